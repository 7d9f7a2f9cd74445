#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hlv::speech {

// The worker's side of the line protocol: one JSON object per line each way.
namespace WorkerProtocol {

constexpr int kVersion = 1;
constexpr int kSampleRate = 16000;
// Ten minutes of 16-bit samples; longer audio is refused rather than held in memory.
constexpr size_t kMaxAudioBytes = size_t(600) * kSampleRate * 2;
// Room for the base64 of the longest audio plus JSON escapes ("\/") and keys.
constexpr size_t kMaxLineBytes = size_t(32) * 1024 * 1024;
// A request is one flat object; this leaves room for nested values of keys it ignores.
constexpr int kMaxNestingDepth = 8;

struct Request {
    int64_t id = 0;
    std::vector<float> samples; // in [-1, 1)
    std::optional<std::string> language;
};

struct Parsed {
    std::optional<int64_t> id; // known whenever the line carried a usable id
    std::optional<Request> request;
    std::string error; // short reason when request is empty
};

Parsed parseRequest(std::string_view line);

// Standard base64 with padding; false on any other character or a bad length.
bool decodeBase64(std::string_view text, std::vector<uint8_t>& out);

// `text` (a runtime's message, say) as one line of plain text: terminal control sequences
// dropped, line breaks and other control characters as spaces, runs of spaces as one.
std::string plainLine(std::string_view text);

std::string readyLine();
std::string resultLine(int64_t id, const std::string& text);
std::string errorLine(std::optional<int64_t> id, const std::string& reason);

} // namespace WorkerProtocol

} // namespace hlv::speech
