#include "HLVPlatform/Desktop/SingleInstance.h"

#include "HLVPlatform/Logging/Log.h"

#include <QByteArray>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace hlv {

namespace {
const QByteArray raiseRequest = QByteArrayLiteral("raise\n");
const QByteArray raiseAnswer = QByteArrayLiteral("raised\n");
// Requests are one short line; anything longer is not ours.
constexpr qint64 maximumRequestSize = 64;
} // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent), m_folder(std::move(folder)) {}

SingleInstance::~SingleInstance() {
    // The socket file goes while the lock is still held, so no later instance can have taken it.
    m_server.reset();
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

QString SingleInstance::socketPath() const {
    return m_folder + QLatin1Char('/') + QLatin1String(socketFileName);
}

QString SingleInstance::lockPath() const {
    return m_folder + QLatin1Char('/') + QLatin1String(lockFileName);
}

SingleInstance::Claim SingleInstance::claim() {
    if (m_lockFd >= 0)
        return Claim::claimed;
    const QByteArray path = QFile::encodeName(lockPath());
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        Log::warning("app", QStringLiteral("event=instance_lock_failed errno=%1").arg(errno));
        return Claim::failed;
    }
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return Claim::heldByAnother;
        Log::warning("app", QStringLiteral("event=instance_lock_failed errno=%1").arg(error));
        return Claim::failed;
    }
    m_lockFd = fd;
    return Claim::claimed;
}

bool SingleInstance::askRunningInstanceToRaise(std::chrono::milliseconds limit) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    const int timeout = static_cast<int>(limit.count());
    if (!socket.waitForConnected(timeout))
        return false;
    socket.write(raiseRequest);
    if (!socket.waitForBytesWritten(timeout))
        return false;
    QByteArray answer;
    while (!answer.endsWith('\n') && answer.size() < maximumRequestSize) {
        if (!socket.waitForReadyRead(timeout))
            return false;
        answer += socket.readAll();
    }
    return answer == raiseAnswer;
}

bool SingleInstance::listen() {
    if (m_server)
        return m_server->isListening();
    // Without the lock the socket may be a running instance's: never touch it.
    if (m_lockFd < 0)
        return false;
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
    const QString path = socketPath();
    if (m_server->listen(path))
        return true;
    // The lock is ours, so a file there is one an ended instance left behind.
    QLocalServer::removeServer(path);
    if (m_server->listen(path))
        return true;
    Log::warning("app",
                 QStringLiteral("event=instance_socket_failed error=\"%1\"").arg(m_server->errorString()));
    return false;
}

bool SingleInstance::isListening() const {
    return m_server && m_server->isListening();
}

void SingleInstance::acceptConnections() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        auto pending = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, pending] {
            QByteArray& buffered = *pending;
            buffered += socket->readAll();
            if (buffered.size() > maximumRequestSize) {
                socket->abort();
                return;
            }
            if (!buffered.endsWith('\n'))
                return;
            const bool isRaise = buffered == raiseRequest;
            buffered.clear();
            if (!isRaise) {
                socket->abort();
                return;
            }
            socket->write(raiseAnswer);
            socket->flush();
            Log::info("app", QStringLiteral("event=raise_requested"));
            if (onRaiseRequested)
                onRaiseRequested();
        });
    }
}

bool SingleInstance::waitForProcessToEnd(pid_t pid, std::chrono::milliseconds timeout) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return errno == ESRCH;
    pollfd ended{pidfd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&ended, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    ::close(pidfd);
    return ready > 0;
}

} // namespace hlv
