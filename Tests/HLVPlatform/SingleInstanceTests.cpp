#include "HLVPlatform/Desktop/SingleInstance.h"
#include "HLVPlatform/Process/SpawnedProcess.h"
#include "TestSupport/TestHelpers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace hlv {
namespace {

using test::pumpUntil;

// A later launch asks from its own thread, as it would from its own process, while this thread's
// event loop serves the running instance.
std::optional<bool> askFromAnotherThread(const QString& path) {
    std::atomic<int> result{-1};
    QThread* thread = QThread::create([&result, path] {
        SingleInstance later(path);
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
    QString path = folder.path() + QStringLiteral("/") + QString::fromLatin1(SingleInstance::socketFileName);
};

TEST(SingleInstance, ALaterLaunchRaisesTheRunningInstanceEachTime) {
    Rig rig;
    SingleInstance running(rig.path);
    int raised = 0;
    running.onRaiseRequested = [&raised] { ++raised; };
    ASSERT_TRUE(running.listen());
    EXPECT_EQ(askFromAnotherThread(rig.path), std::optional<bool>(true));
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(askFromAnotherThread(rig.path), std::optional<bool>(true));
    EXPECT_EQ(raised, 2);
    // Only the user may connect.
    EXPECT_EQ(QFile::permissions(rig.path) &
                  (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
              QFile::Permissions());
}

TEST(SingleInstance, WithoutARunningInstanceTheLaunchTakesTheSocketAlsoOverAStaleFile) {
    Rig rig;
    {
        SingleInstance first(rig.path);
        EXPECT_FALSE(first.askRunningInstanceToRaise());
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

    SingleInstance next(rig.path);
    EXPECT_FALSE(next.askRunningInstanceToRaise());
    int raised = 0;
    next.onRaiseRequested = [&raised] { ++raised; };
    ASSERT_TRUE(next.listen());
    EXPECT_EQ(askFromAnotherThread(rig.path), std::optional<bool>(true));
    EXPECT_EQ(raised, 1);
}

TEST(SingleInstance, AnythingButTheRequestIsDroppedWithoutRaising) {
    Rig rig;
    SingleInstance running(rig.path);
    int raised = 0;
    running.onRaiseRequested = [&raised] { ++raised; };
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
