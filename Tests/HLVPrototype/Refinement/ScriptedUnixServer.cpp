#include "ScriptedUnixServer.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace hlv::test {

ScriptedUnixServer::ScriptedUnixServer(const QString& socketPath) : m_path(socketPath) {
    // Set before the thread starts, so a request always finds a default to call.
    m_default = [](const QByteArray&) { return raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); };
    const QByteArray encoded = QFile::encodeName(socketPath);
    ::unlink(encoded.constData());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero. With the 108 bytes that Linux gives
    // sun_path, the longest accepted path is 107 bytes.
    if (static_cast<size_t>(encoded.size()) >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, encoded.constData(), static_cast<size_t>(encoded.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
        ::pipe2(m_wake, O_CLOEXEC) != 0) {
        ::close(fd);
        return;
    }
    // Set only after every step has succeeded, and before the thread that reads it. The destructor
    // takes it as the sign that there is a thread to join.
    m_listenFd = fd;
    m_thread = std::thread([this] { serve(); });
}

ScriptedUnixServer::~ScriptedUnixServer() {
    if (m_listenFd >= 0) {
        // The byte is never read, so the pipe stays readable and any later poll sees it too. The
        // descriptors are closed only after the join, as the thread uses them until then.
        const char byte = 0;
        (void)!::write(m_wake[1], &byte, 1);
        m_thread.join();
        ::close(m_listenFd);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
        ::unlink(QFile::encodeName(m_path).constData());
    }
}

void ScriptedUnixServer::enqueue(Reply reply) {
    std::lock_guard lock(m_mutex);
    m_replies.push_back(std::move(reply));
}

void ScriptedUnixServer::setDefault(std::function<Reply(const QByteArray&)> reply) {
    std::lock_guard lock(m_mutex);
    m_default = std::move(reply);
}

std::vector<QByteArray> ScriptedUnixServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

bool ScriptedUnixServer::waitForRequests(std::size_t count, int timeoutMs) const {
    std::unique_lock lock(m_mutex);
    // Returns true at once if enough requests were already logged, and false if the time runs out
    // first.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_requests.size() >= count; });
}

void ScriptedUnixServer::serve() {
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Each early return in handle ends up here, where closing the descriptor is what the
        // client sees as the end of the connection.
        handle(fd);
        ::close(fd);
    }
}

void ScriptedUnixServer::handle(int fd) {
    Reply reply;
    {
        std::lock_guard lock(m_mutex);
        // This kind of reply must be taken before anything is read: the connection closes at once
        // and the request never reaches the log.
        if (!m_replies.empty() && m_replies.front().end == Reply::End::readNothing) {
            m_replies.pop_front();
            return;
        }
    }
    // Read the head, then as much body as Content-Length names.
    QByteArray request;
    char buffer[4096];
    qsizetype wanted = -1;
    while (wanted < 0 || request.size() < wanted) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // Five seconds without data, or a stopping server, abandons the request without logging it
        // or using up a reply.
        if (::poll(fds, 2, 5000) <= 0 || fds[1].revents)
            return;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        request.append(buffer, n);
        const qsizetype headEnd = request.indexOf("\r\n\r\n");
        if (wanted < 0 && headEnd >= 0) {
            qsizetype length = 0;
            const qsizetype at = request.indexOf("Content-Length: ");
            if (at >= 0 && at < headEnd)
                length = request.mid(at + 16, request.indexOf("\r\n", at) - at - 16).toLongLong();
            // The total size: if the blank line starts at byte 80 and Content-Length is 20, wanted
            // is 80 + 4 + 20 = 104. Without that header only the head is awaited. The header is
            // looked for before headEnd only, so the same words in a body don't count.
            wanted = headEnd + 4 + length;
        }
    }
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        if (!m_replies.empty()) {
            reply = std::move(m_replies.front());
            m_replies.pop_front();
        } else {
            // Runs with m_mutex held, so the function must not call this server's own methods,
            // which would lock it again.
            reply = m_default(request);
        }
    }
    // Comes before the reply is sent, so waitForRequests can return while the client is still
    // waiting for its answer.
    m_changed.notify_all();
    qsizetype offset = 0;
    while (offset < reply.bytes.size()) {
        // May send only part, hence the offset. MSG_NOSIGNAL turns a client that has gone away
        // into an error instead of a SIGPIPE that would end the test program.
        const ssize_t n =
            ::send(fd, reply.bytes.constData() + offset, reply.bytes.size() - offset, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        offset += n;
    }
    if (reply.end == Reply::End::hold) {
        // Until the client gives up (closes) or the server stops.
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno == EINTR)
                continue;
            if (fds[1].revents)
                return;
            // Further data from the client is discarded; 0 means that it has closed its side.
            if (::recv(fd, buffer, sizeof buffer, 0) <= 0)
                return;
        }
    }
}

} // namespace hlv::test
