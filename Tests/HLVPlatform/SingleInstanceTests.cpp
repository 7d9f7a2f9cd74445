#include "HLVPlatform/Desktop/SingleInstance.h"
#include "HLVPlatform/Process/SpawnedProcess.h"
#include "TestSupport/TestHelpers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace hlv {
namespace {

using test::pumpUntil;

// A later launch asks from its own thread, as it would from its own process, while this thread's
// event loop serves the running instance.
std::optional<bool> askFromAnotherThread(const QString& folder) {
    std::atomic<int> result{-1};
    QThread* thread = QThread::create([&result, folder] {
        SingleInstance later(folder);
        result = later.askRunningInstanceToRaise() ? 1 : 0;
    });
    thread->start();
    const bool ended = pumpUntil([thread] { return thread->isFinished(); });
    thread->wait();
    delete thread;
    if (!ended)
        return std::nullopt;
    return result == 1;
}

struct Rig {
    QTemporaryDir folder;
    QString dir = folder.path();
    QString path = folder.path() + QStringLiteral("/") + QString::fromLatin1(SingleInstance::socketFileName);
};

TEST(SingleInstance, ALaterLaunchRaisesTheRunningInstanceEachTime) {
    Rig rig;
    SingleInstance running(rig.dir);
    int raised = 0;
    running.onRaiseRequested = [&raised] { ++raised; };
    ASSERT_EQ(running.claim(), SingleInstance::Claim::claimed);
    ASSERT_TRUE(running.listen());
    EXPECT_EQ(askFromAnotherThread(rig.dir), std::optional<bool>(true));
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(askFromAnotherThread(rig.dir), std::optional<bool>(true));
    EXPECT_EQ(raised, 2);
    // Only the user may connect.
    EXPECT_EQ(QFile::permissions(rig.path) &
                  (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
              QFile::Permissions());
}

TEST(SingleInstance, WithoutARunningInstanceTheLaunchTakesTheSocketAlsoOverAStaleFile) {
    Rig rig;
    {
        SingleInstance first(rig.dir);
        EXPECT_FALSE(first.askRunningInstanceToRaise());
        ASSERT_EQ(first.claim(), SingleInstance::Claim::claimed);
        ASSERT_TRUE(first.listen());
    }
    // An instance that was killed leaves its socket file behind with nobody on it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(rig.path);
    std::memcpy(address.sun_path, encoded.constData(), static_cast<size_t>(encoded.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(QFile::exists(rig.path));

    SingleInstance next(rig.dir);
    EXPECT_FALSE(next.askRunningInstanceToRaise());
    int raised = 0;
    next.onRaiseRequested = [&raised] { ++raised; };
    ASSERT_EQ(next.claim(), SingleInstance::Claim::claimed);
    ASSERT_TRUE(next.listen());
    EXPECT_EQ(askFromAnotherThread(rig.dir), std::optional<bool>(true));
    EXPECT_EQ(raised, 1);
}

TEST(SingleInstance, AnythingButTheRequestIsDroppedWithoutRaising) {
    Rig rig;
    SingleInstance running(rig.dir);
    int raised = 0;
    running.onRaiseRequested = [&raised] { ++raised; };
    ASSERT_EQ(running.claim(), SingleInstance::Claim::claimed);
    ASSERT_TRUE(running.listen());
    const QByteArray messages[] = {QByteArrayLiteral("quit\n"), QByteArray(200, 'r'),
                                   QByteArrayLiteral("raise\nraise\n")};
    for (const QByteArray& message : messages) {
        QLocalSocket peer;
        peer.connectToServer(rig.path);
        ASSERT_TRUE(pumpUntil([&peer] { return peer.state() == QLocalSocket::ConnectedState; }));
        peer.write(message);
        peer.flush();
        EXPECT_TRUE(pumpUntil([&peer] { return peer.state() == QLocalSocket::UnconnectedState; }))
            << message.left(20).toStdString();
        EXPECT_FALSE(peer.readAll().contains("raised"));
    }
    EXPECT_EQ(raised, 0);
}

// Another process that holds the lock, as a running instance does, with `socket` beside it.
class LockHolder {
public:
    explicit LockHolder(const QString& lockPath) {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("/usr/bin/flock"),
                        {QStringLiteral("--nonblock"), QStringLiteral("--no-fork"), lockPath,
                         QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                         QStringLiteral("echo locked; exec sleep 60")});
    }
    bool waitUntilLocked() {
        QByteArray output;
        return pumpUntil([&] {
                   output += m_process.readAll();
                   return output.contains("locked") || m_process.state() == QProcess::NotRunning;
               }) &&
               output.contains("locked");
    }
    void kill() {
        m_process.kill();
        m_process.waitForFinished(10'000);
    }
    ~LockHolder() { kill(); }

private:
    QProcess m_process;
};

TEST(SingleInstance, WhileAnotherProcessHoldsTheLockALaunchNeverTakesOrRemovesItsSocket) {
    Rig rig;
    SingleInstance probe(rig.dir);
    LockHolder holder(probe.lockPath());
    ASSERT_TRUE(holder.waitUntilLocked());
    // The holder's socket, with nobody answering on it: the holder is stopped or busy.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(rig.path);
    std::memcpy(address.sun_path, encoded.constData(), static_cast<size_t>(encoded.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    struct stat before {};
    ASSERT_EQ(::stat(encoded.constData(), &before), 0);

    SingleInstance later(rig.dir);
    EXPECT_EQ(later.claim(), SingleInstance::Claim::heldByAnother);
    EXPECT_FALSE(later.listen());
    EXPECT_FALSE(later.isListening());
    // Asked, it gets no answer; the request waits in the holder's socket.
    EXPECT_FALSE(later.askRunningInstanceToRaise(std::chrono::milliseconds(100)));
    struct stat after {};
    ASSERT_EQ(::stat(encoded.constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    const int pending = ::accept(fd, nullptr, nullptr);
    ASSERT_GE(pending, 0);
    char request[16] = {};
    EXPECT_EQ(::read(pending, request, sizeof request), 6);
    EXPECT_STREQ(request, "raise\n");
    ::close(pending);
    ::close(fd);

    // However the holder ends, the kernel lets the lock go and the next launch runs.
    holder.kill();
    SingleInstance next(rig.dir);
    ASSERT_EQ(next.claim(), SingleInstance::Claim::claimed);
    ASSERT_TRUE(next.listen());
    EXPECT_EQ(askFromAnotherThread(rig.dir), std::optional<bool>(true));
    // Held in this process too: a second claim through another object is refused.
    SingleInstance again(rig.dir);
    EXPECT_EQ(again.claim(), SingleInstance::Claim::heldByAnother);
}

// The running instance's process names itself in the lock file, so a later launch can wait for it.
TEST(SingleInstance, TheLockFileNamesTheRunningProcess) {
    Rig rig;
    SingleInstance running(rig.dir);
    ASSERT_EQ(running.claim(), SingleInstance::Claim::claimed);
    QFile lock(running.lockPath());
    ASSERT_TRUE(lock.open(QIODevice::ReadOnly));
    EXPECT_EQ(lock.readAll(), QByteArray::number(QCoreApplication::applicationPid()) + '\n');
}

// A launch that finds the lock held waits for the holder only while it is quitting (its socket has
// gone), and only as long as it may; it then runs as the instance.
TEST(SingleInstance, ALaunchDuringAQuitTakesOverOnceTheQuittingProcessHasEnded) {
    struct Case {
        const char* name;
        bool holderListens;
        const char* holderLife;
        std::chrono::milliseconds wait;
        SingleInstance::Claim expected;
    };
    const std::vector<Case> cases{
        {"quitting, ends in time", false, "0.3", std::chrono::milliseconds(20'000),
         SingleInstance::Claim::claimed},
        {"quitting, outlasts the wait", false, "60", std::chrono::milliseconds(200),
         SingleInstance::Claim::heldByAnother},
        {"still listening, as a busy or stopped instance", true, "0.3", std::chrono::milliseconds(20'000),
         SingleInstance::Claim::heldByAnother},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        SingleInstance later(rig.dir);
        // Holds the lock and names itself in it, as a running instance does.
        QProcess holder;
        holder.setProcessChannelMode(QProcess::MergedChannels);
        holder.start(
            QStringLiteral("/usr/bin/flock"),
            {QStringLiteral("--nonblock"), QStringLiteral("--no-fork"), later.lockPath(),
             QStringLiteral("/bin/sh"), QStringLiteral("-c"),
             QStringLiteral("echo $$ > \"$0\"; echo locked; exec sleep %1").arg(QLatin1String(c.holderLife)),
             later.lockPath()});
        QByteArray output;
        ASSERT_TRUE(pumpUntil([&] {
            output += holder.readAll();
            return output.contains("locked") || holder.state() == QProcess::NotRunning;
        }));
        ASSERT_TRUE(output.contains("locked")) << output.toStdString();
        int socketFd = -1;
        if (c.holderListens) {
            socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const QByteArray encoded = QFile::encodeName(rig.path);
            std::memcpy(address.sun_path, encoded.constData(), static_cast<size_t>(encoded.size()));
            ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(::listen(socketFd, 4), 0);
        }
        ASSERT_EQ(later.claim(), SingleInstance::Claim::heldByAnother);

        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(later.claimAfterQuittingInstance(c.wait), c.expected);
        // A listening holder is not waited for at all.
        EXPECT_LT(clock.elapsed(), c.holderListens ? 200 : c.wait.count() + 5'000);
        EXPECT_EQ(later.holdsLock(), c.expected == SingleInstance::Claim::claimed);
        if (later.holdsLock()) {
            // Only once the holder had ended.
            EXPECT_TRUE(holder.waitForFinished(0) || holder.state() == QProcess::NotRunning);
            EXPECT_TRUE(later.listen());
        }
        holder.kill();
        holder.waitForFinished(10'000);
        if (socketFd >= 0)
            ::close(socketFd);
    }
}

// As its quit begins the instance stops answering and its socket file goes; the lock stays.
TEST(SingleInstance, AQuittingInstanceTakesItsSocketAwayAndKeepsTheLock) {
    Rig rig;
    SingleInstance running(rig.dir);
    ASSERT_EQ(running.claim(), SingleInstance::Claim::claimed);
    ASSERT_TRUE(running.listen());
    ASSERT_TRUE(QFile::exists(rig.path));
    running.stopListening();
    EXPECT_FALSE(QFile::exists(rig.path));
    EXPECT_FALSE(running.isListening());
    EXPECT_TRUE(running.holdsLock());
    EXPECT_EQ(askFromAnotherThread(rig.dir), std::optional<bool>(false));
    SingleInstance later(rig.dir);
    EXPECT_EQ(later.claim(), SingleInstance::Claim::heldByAnother);
}

TEST(SingleInstance, WaitsForAnotherProcessToEndWithinTheLimit) {
    auto launched = SpawnedProcess::launch(QStringLiteral("/bin/sleep"), {QStringLiteral("0.3")});
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<SpawnedProcess>>(launched));
    const auto process = std::get<std::shared_ptr<SpawnedProcess>>(launched);
    EXPECT_FALSE(SingleInstance::waitForProcessToEnd(process->pid(), std::chrono::milliseconds(50)));
    EXPECT_TRUE(SingleInstance::waitForProcessToEnd(process->pid(), std::chrono::milliseconds(10'000)));
    // A process that is not there at all has ended.
    process->isRunning();
    EXPECT_TRUE(SingleInstance::waitForProcessToEnd(process->pid(), std::chrono::milliseconds(10)));
}

} // namespace
} // namespace hlv
