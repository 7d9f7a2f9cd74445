/*
 * Carries JSON messages over a socket pair and turns download errors into JSON and back. An
 * outgoing message is dumped to text and sent as one packet, with a descriptor attached as
 * ancillary data when one is given. The receiving side waits, reads one packet, takes charge of
 * its descriptors and only then judges size, count and syntax. The status starts as failed, so an
 * early return needs to set it only for a time-out or a closed peer.
 */
#include "HLVDownloadManifest/ModelDownloaderWire.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hlv {

void UniqueFd::reset(int fd) {
    // A negative number means nothing is held, so an empty or moved-from object closes nothing.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

namespace ModelDownloaderWire {

std::optional<std::pair<UniqueFd, UniqueFd>> makeSocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        return std::nullopt;
    return std::make_pair(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

bool send(int socket, const nlohmann::json& message, int passedFd) {
    const std::string text = message.dump();
    // An oversized message is refused before anything is written, because the receiver would
    // reject it anyway.
    if (text.size() > kMaximumMessageBytes)
        return false;
    iovec io{const_cast<char*>(text.data()), text.size()};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (passedFd >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof(control);
        cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        // The kernel gives the receiver its own duplicate, so the caller still owns passedFd and
        // has to close it.
        std::memcpy(CMSG_DATA(cmsg), &passedFd, sizeof(int));
    }
    for (;;) {
        // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE and by default end the
        // process; this way it is an ordinary false.
        const ssize_t sent = ::sendmsg(socket, &header, MSG_NOSIGNAL);
        if (sent >= 0)
            return static_cast<std::size_t>(sent) == text.size();
        if (errno != EINTR)
            return false;
    }
}

Received receive(int socket, int timeoutMs) {
    Received result;
    pollfd waiting{socket, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&waiting, 1, timeoutMs);
        if (ready > 0)
            break;
        if (ready == 0) {
            result.status = ReceiveStatus::timedOut;
            return result;
        }
        if (errno != EINTR)
            return result;
    }
    // The spare byte exposes oversized packets: 65536 bytes still pass, while a longer packet
    // fills all 65537 or sets MSG_TRUNC.
    std::string buffer(kMaximumMessageBytes + 1, '\0');
    iovec io{buffer.data(), buffer.size()};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    // Room for more than the one permitted descriptor lets a second one arrive, be counted and be
    // closed.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    ssize_t received;
    do {
        // Close-on-exec is set as the descriptors arrive, leaving no gap in which another thread's
        // fork and exec could inherit them.
        received = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received == 0) {
        result.status = ReceiveStatus::closed;
        return result;
    }
    if (received < 0)
        return result;

    // Take ownership of every descriptor first, so none leaks whatever the verdict.
    std::vector<UniqueFd> passed;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&header); cmsg; cmsg = CMSG_NXTHDR(&header, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS)
            continue;
        // cmsg_len includes the header. With a 16-byte header and 4-byte ints, a length of 24
        // gives (24 - 16) / 4 = 2 descriptors.
        const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
            passed.emplace_back(fd);
        }
    }
    // Returning here destroys the vector, which closes whatever descriptors came with the refused
    // packet.
    if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || passed.size() > 1 ||
        static_cast<std::size_t>(received) > kMaximumMessageBytes)
        return result;
    // Parsing stops at the received length, since the rest of the buffer is zero padding. With
    // exceptions off, bad syntax gives a discarded value instead of a throw.
    auto message = nlohmann::json::parse(buffer.begin(), buffer.begin() + received, nullptr, false);
    if (message.is_discarded() || !message.is_object())
        return result;
    result.status = ReceiveStatus::frame;
    result.frame.message = std::move(message);
    if (!passed.empty())
        result.frame.fd = std::move(passed.front());
    return result;
}

nlohmann::json encodeError(const DownloadError& error) {
    nlohmann::json info = nlohmann::json::object();
    for (const auto& [key, value] : error.userInfo)
        std::visit([&info, &key](const auto& v) { info[key] = v; }, value);
    return {{"domain", error.domain},
            {"code", error.code},
            {"description", error.localizedDescription},
            {"userInfo", info}};
}

std::optional<DownloadError> decodeError(const nlohmann::json& value) {
    // Domain and code are required; a missing or mistyped description or userInfo merely leaves
    // that field at its default.
    if (!value.is_object() || !value.contains("domain") || !value["domain"].is_string() ||
        !value.contains("code") || !value["code"].is_number_integer())
        return std::nullopt;
    DownloadError error;
    error.domain = value["domain"].get<std::string>();
    error.code = value["code"].get<long long>();
    if (value.contains("description") && value["description"].is_string())
        error.localizedDescription = value["description"].get<std::string>();
    if (value.contains("userInfo") && value["userInfo"].is_object()) {
        for (const auto& [key, item] : value["userInfo"].items()) {
            // Integers are tested before numbers in general, because is_number() also accepts
            // them: 5 stays a long long, 5.5 becomes a double. Nulls, arrays and nested objects
            // are dropped.
            if (item.is_boolean())
                error.userInfo[key] = item.get<bool>();
            else if (item.is_number_integer())
                error.userInfo[key] = item.get<long long>();
            else if (item.is_number())
                error.userInfo[key] = item.get<double>();
            else if (item.is_string())
                error.userInfo[key] = item.get<std::string>();
        }
    }
    return error;
}

} // namespace ModelDownloaderWire
} // namespace hlv
