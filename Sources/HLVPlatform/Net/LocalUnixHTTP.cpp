/*
 * Sends one HTTP request over a Unix domain socket and returns the body of a 200 answer, blocking
 * the caller meanwhile. The request is checked, connected and sent, then the answer is read until
 * the server closes and split into head and body. Every failure, from an unusable time-out to
 * another status, comes back as nullopt, so callers cannot tell them apart. SocketGuard closes the
 * descriptor on each way out.
 */
#include "HLVPlatform/Net/LocalUnixHTTP.h"

#include <QFile>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace hlv::LocalUnixHTTP {

namespace {

class SocketGuard {
public:
    explicit SocketGuard(int fd) : m_fd(fd) {}
    ~SocketGuard() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

QByteArray requestHead(const QString& token, const QString& method, const QString& path,
                       const std::optional<QByteArray>& body) {
    // "Connection: close" asks the server to end the connection after its answer, which is the end
    // request() reads up to.
    QString head = method + QLatin1Char(' ') + path +
                   QStringLiteral(" HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer ") + token +
                   QStringLiteral("\r\nConnection: close\r\n");
    // A body that is present but empty still sends "Content-Length: 0"; only nullopt leaves both
    // headers out.
    if (body)
        head += QStringLiteral("Content-Type: application/json\r\nContent-Length: ") +
                QString::number(body->size()) + QStringLiteral("\r\n");
    head += QStringLiteral("\r\n");
    return head.toUtf8();
}

bool sendAll(const QByteArray& bytes, int descriptor) {
    qsizetype offset = 0;
    while (offset < bytes.size()) {
        // MSG_NOSIGNAL makes a vanished peer an ordinary error here instead of a SIGPIPE, which by
        // default ends the process.
        const ssize_t sent = ::send(descriptor, bytes.constData() + offset,
                                    static_cast<size_t>(bytes.size() - offset), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        offset += sent;
    }
    return true;
}

std::optional<QByteArray> request(const QString& socketPath, const QString& token, const QString& method,
                                  const QString& path, const std::optional<QByteArray>& body,
                                  double timeoutSeconds) {
    // A zero time-out would mean "wait for ever" to the socket layer.
    if (!std::isfinite(timeoutSeconds) || timeoutSeconds <= 0)
        return std::nullopt;

    const QByteArray socketBytes = QFile::encodeName(socketPath);
    if (static_cast<std::size_t>(socketBytes.size()) >= kMaximumSocketPathBytes)
        return std::nullopt;

    SocketGuard socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0)
        return std::nullopt;

    timeval tv{};
    // 2.5 seconds become 2 s and 500000 µs. A time-out under a microsecond would round down to
    // zero, so it is raised to 1 µs. The limit applies to each socket call, not to the whole
    // exchange.
    const double whole = std::floor(timeoutSeconds);
    tv.tv_sec = static_cast<time_t>(whole);
    tv.tv_usec = static_cast<suseconds_t>((timeoutSeconds - whole) * 1'000'000);
    if (tv.tv_sec == 0 && tv.tv_usec == 0)
        tv.tv_usec = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    // Zeroed first: the path is copied without its terminator, and the zeros behind it end it.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketBytes.constData(), static_cast<size_t>(socketBytes.size()));
    int connected;
    do {
        connected = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected < 0 && errno == EINTR);
    if (connected < 0)
        return std::nullopt;

    QByteArray message = requestHead(token, method, path, body);
    if (body)
        message += *body;
    if (!sendAll(message, socket.get()))
        return std::nullopt;

    // The server closes the connection after its answer: only that end completes it. An error
    // or a time-out before then leaves a cut-off answer, which is not used.
    QByteArray answer;
    char buffer[kReceiveChunkBytes];
    for (;;) {
        const ssize_t received = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (received == 0)
            break;
        if (received < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        // Checked before appending, so the answer never grows past the limit.
        if (static_cast<std::size_t>(answer.size()) + static_cast<std::size_t>(received) >
            kMaximumAnswerBytes)
            return std::nullopt;
        answer.append(buffer, received);
    }

    // The first blank line ends the head. In "HTTP/1.1 200 OK\r\n\r\n{}" it is found at 15, and
    // the body starts at 19.
    const qsizetype headEnd = answer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return std::nullopt;
    const QString head = QString::fromUtf8(answer.constData(), headEnd);
    // Other statuses are refused, 204 included, and so is an HTTP/1.0 answer.
    if (!head.startsWith(QStringLiteral("HTTP/1.1 200")))
        return std::nullopt;
    return answer.mid(headEnd + 4);
}

} // namespace hlv::LocalUnixHTTP
