#pragma once

#include "HLVDownloadManifest/DownloadError.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

namespace hlv {

// An owned file descriptor, closed when the object goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// The connection between the app and the download service: a Unix sequenced-packet socket, one
// JSON object per packet, and at most one file descriptor riding along (the finished file).
namespace ModelDownloaderWire {

// The largest message either side accepts; real messages are a few hundred bytes.
inline constexpr std::size_t kMaximumMessageBytes = 64 * 1024;

struct Frame {
    nlohmann::json message;
    UniqueFd fd;
};

enum class ReceiveStatus { frame, closed, timedOut, failed };

struct Received {
    ReceiveStatus status = ReceiveStatus::failed;
    Frame frame;
};

// A connected pair (close-on-exec), the service's end and the app's end.
std::optional<std::pair<UniqueFd, UniqueFd>> makeSocketPair();

bool send(int socket, const nlohmann::json& message, int passedFd = -1);
// Waits at most timeoutMs (negative: without limit). A message that is not a JSON object, or
// too large, or carries more than one descriptor, counts as failed.
Received receive(int socket, int timeoutMs);

nlohmann::json encodeError(const DownloadError& error);
std::optional<DownloadError> decodeError(const nlohmann::json& value);

} // namespace ModelDownloaderWire
} // namespace hlv
