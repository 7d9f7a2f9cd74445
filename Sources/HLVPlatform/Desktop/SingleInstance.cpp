#include "HLVPlatform/Desktop/SingleInstance.h"

#include "HLVPlatform/Logging/Log.h"

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <memory>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace hlv {

namespace {
const QByteArray raiseRequest = QByteArrayLiteral("raise\n");
const QByteArray raiseAnswer = QByteArrayLiteral("raised\n");
// Requests are one short line; anything longer is not ours.
constexpr qint64 maximumRequestSize = 64;
} // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), m_socketPath(std::move(socketPath)) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::askRunningInstanceToRaise() {
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    const int timeout = static_cast<int>(answerTimeout.count());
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
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
    if (m_server->listen(m_socketPath))
        return true;
    // The file of an instance that ended without removing it: nobody answered on it.
    QLocalServer::removeServer(m_socketPath);
    if (m_server->listen(m_socketPath))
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
