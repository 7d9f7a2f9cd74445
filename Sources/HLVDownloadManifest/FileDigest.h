#pragma once

#include <string>
#include <variant>

namespace hlv {

// Model files are read this many bytes at a time, so none is ever held in memory whole.
inline constexpr std::size_t kDigestChunkBytes = 1'048'576;

// The SHA-256 of everything readable from `fd` (from its current offset), as 64 lower-case
// hexadecimal characters, or the errno of the failed read.
std::variant<std::string, int> sha256OfDescriptor(int fd);
// The same for the file at `path` (opened read-only and closed again).
std::variant<std::string, int> sha256OfFile(const std::string& path);

} // namespace hlv
