#include "HLVPlatform/Desktop/SingleInstance.h"

#include "HLVPlatform/Logging/Log.h"

#include <QByteArray>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace hlv {

namespace {
const QByteArray raiseRequest = QByteArrayLiteral("raise\n");
const QByteArray raiseAnswer = QByteArrayLiteral("raised\n");
// Asks only whether the instance's event loop turns.
const QByteArray answerRequest = QByteArrayLiteral("answer\n");
const QByteArray answerAnswer = QByteArrayLiteral("answered\n");
// Requests are one short line; anything longer is not ours.
constexpr qint64 maximumRequestSize = 64;
// How soon a wait for the lock looks again when the lock file names no process that runs: its
// holder is claiming it this very moment and has not written its process yet.
constexpr std::chrono::milliseconds holderRecheck{500};

int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
} // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent), m_folder(std::move(folder)) {}

SingleInstance::~SingleInstance() {
    stopWatchingLockHolder();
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
    // The holder's process, for a launch that waits for it to end. A failure to write costs only
    // that wait.
    const QByteArray pid = QByteArray::number(::getpid()) + '\n';
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.constData(), static_cast<size_t>(pid.size()), 0) != pid.size())
        Log::warning("app", QStringLiteral("event=instance_lock_unnamed errno=%1").arg(errno));
    return Claim::claimed;
}

SingleInstance::Claim SingleInstance::claimAfterQuittingInstance(std::chrono::milliseconds timeout) {
    if (m_lockFd >= 0)
        return Claim::claimed;
    // A socket file while the lock is held is the holder's: it still takes requests.
    struct stat socketFile {};
    if (::lstat(QFile::encodeName(socketPath()).constData(), &socketFile) == 0)
        return Claim::heldByAnother;
    const pid_t holder = lockHolder();
    if (holder <= 0 || holder == ::getpid())
        return Claim::heldByAnother;
    Log::info("app", QStringLiteral("event=waiting_for_quitting_instance pid=%1").arg(holder));
    if (!waitForProcessToEnd(holder, timeout))
        return Claim::heldByAnother;
    return claim();
}

pid_t SingleInstance::lockHolder() const {
    const int fd = ::open(QFile::encodeName(lockPath()).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    char text[32] = {};
    const ssize_t length = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    if (length <= 0)
        return 0;
    bool ok = false;
    const long pid = QByteArray(text, length).trimmed().toLong(&ok);
    return ok && pid > 0 && pid <= std::numeric_limits<pid_t>::max() ? static_cast<pid_t>(pid) : 0;
}

bool SingleInstance::askRunningInstanceToRaise(std::chrono::milliseconds limit) {
    return ask(raiseRequest, raiseAnswer, limit);
}

bool SingleInstance::askRunningInstanceToAnswer(std::chrono::milliseconds limit) {
    return ask(answerRequest, answerAnswer, limit);
}

bool SingleInstance::ask(const QByteArray& request, const QByteArray& expected,
                         std::chrono::milliseconds limit) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    const int timeout = static_cast<int>(limit.count());
    if (!socket.waitForConnected(timeout))
        return false;
    socket.write(request);
    if (!socket.waitForBytesWritten(timeout))
        return false;
    QByteArray answer;
    while (!answer.endsWith('\n') && answer.size() < maximumRequestSize) {
        if (!socket.waitForReadyRead(timeout))
            return false;
        answer += socket.readAll();
    }
    return answer == expected;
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

void SingleInstance::stopListening() {
    // A quitting instance takes over from no one.
    m_awaitingRelease = false;
    stopWatchingLockHolder();
    // Closing removes the socket file; the lock is still ours, so it cannot be another's.
    if (m_server)
        m_server->close();
}

void SingleInstance::claimOnceReleased() {
    if (m_lockFd >= 0 || m_awaitingRelease)
        return;
    m_awaitingRelease = true;
    watchLockHolder();
}

void SingleInstance::watchLockHolder() {
    stopWatchingLockHolder();
    if (!m_awaitingRelease)
        return;
    switch (claim()) {
    case Claim::claimed:
        m_awaitingRelease = false;
        Log::info("app", QStringLiteral("event=instance_lock_taken_over"));
        listen();
        return;
    case Claim::failed:
        m_awaitingRelease = false;
        return;
    case Claim::heldByAnother:
        break;
    }
    // The kernel lets the lock go as the holder's process ends, before a pidfd reads as ended.
    const pid_t holder = lockHolder();
    m_holderPidfd = holder > 0 && holder != ::getpid() ? openPidfd(holder) : -1;
    if (m_holderPidfd < 0) {
        QTimer::singleShot(holderRecheck, this, [this] { watchLockHolder(); });
        return;
    }
    m_holderEnded = std::make_unique<QSocketNotifier>(m_holderPidfd, QSocketNotifier::Read);
    connect(m_holderEnded.get(), &QSocketNotifier::activated, this, [this] { watchLockHolder(); });
}

void SingleInstance::stopWatchingLockHolder() {
    if (m_holderEnded) {
        m_holderEnded->setEnabled(false);
        // Later: this may run inside the notifier's own signal.
        m_holderEnded.release()->deleteLater();
    }
    if (m_holderPidfd >= 0)
        ::close(m_holderPidfd);
    m_holderPidfd = -1;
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
            const bool isAnswer = buffered == answerRequest;
            buffered.clear();
            if (isAnswer) {
                socket->write(answerAnswer);
                socket->flush();
                return;
            }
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
    const int pidfd = openPidfd(pid);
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
