#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hlv {

// One file the system may download: where from, and the digest it must have.
struct ApprovedModelDownload {
    std::string identifier;
    std::string url;
    std::string sha256;
    // Set for the speech model's files only.
    std::optional<std::string> relativePath;
    std::optional<std::int64_t> byteCount;

    bool operator==(const ApprovedModelDownload&) const = default;
};

} // namespace hlv
