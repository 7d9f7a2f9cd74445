/*
 * Moves length-prefixed messages over file descriptors with POSIX read and write. Reading takes
 * the four header bytes, checks the length and only then sizes the payload; writing joins header
 * and payload into one buffer. Both directions rely on loops that carry on after a partial
 * transfer, and no state is kept between calls.
 */
#include "SageFraming.h"

#include <cerrno>
#include <unistd.h>

namespace hlv::sage {

namespace {

bool readExactly(int fd, char* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, out + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means end of input, so a stream that ends early fails even when some bytes have
        // already arrived.
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const char* data, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, data + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

ReadStatus readFrame(int fd, std::string& payload) {
    unsigned char header[4];
    if (!readExactly(fd, reinterpret_cast<char*>(header), 4))
        return ReadStatus::endOfInput;
    // Header bytes 05 01 00 00 give 5 + 256 = 261.
    const std::uint32_t length = std::uint32_t(header[0]) | std::uint32_t(header[1]) << 8 |
                                 std::uint32_t(header[2]) << 16 | std::uint32_t(header[3]) << 24;
    // Checked before the resize, so a header cannot demand gigabytes. The payload stays unread, so
    // the descriptor is no longer at a frame boundary.
    if (length > kMaxRequestBytes)
        return ReadStatus::tooLarge;
    payload.resize(length);
    if (length > 0 && !readExactly(fd, payload.data(), length))
        return ReadStatus::endOfInput;
    return ReadStatus::frame;
}

bool writeFrame(int fd, const std::string& payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    const unsigned char header[4] = {
        static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
        static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    // One buffer, one write where possible, so a reader never sees a header without its payload.
    std::string frame(reinterpret_cast<const char*>(header), 4);
    frame += payload;
    return writeAll(fd, frame.data(), frame.size());
}

} // namespace hlv::sage
