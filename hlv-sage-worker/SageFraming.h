#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hlv::sage {

// Frames on the worker's pipes: a 32-bit little-endian byte count, then that many bytes.
constexpr std::uint32_t kMaxRequestBytes = 1u << 20;

enum class ReadStatus { frame, endOfInput, tooLarge };

// Reads one request frame from `fd`. endOfInput also covers a read error or a frame cut short.
ReadStatus readFrame(int fd, std::string& payload);
// Writes one frame; false when the reader has gone.
bool writeFrame(int fd, const std::string& payload);

} // namespace hlv::sage
