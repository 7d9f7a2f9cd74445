#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Process/ChildProcess.h"
#include "HLVPlatform/Process/StandardErrorLog.h"
#include "HLVPlatform/Security/ExecutableRuntimePolicy.h"
#include "ProcessTestSupport.h"
#include "TestSupport/TestHelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace hlv {
namespace {

class ChildProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir(m_dir.path()).mkpath(QStringLiteral("B/Resources/Workers"));
        bundle = std::make_unique<Bundle>(m_dir.filePath(QStringLiteral("B")));
    }
    VettedExecutable program(const char* system, const char* name) {
        const QString destination = bundle->workersPath() + QLatin1Char('/') + QLatin1String(name);
        EXPECT_TRUE(QFile::copy(QString::fromLatin1(system), destination));
        ::chmod(QFile::encodeName(destination).constData(), 0755);
        auto vetted = ExecutableRuntimePolicy::vet(destination, *bundle);
        EXPECT_TRUE(vetted.has_value());
        return std::move(*vetted);
    }
    QTemporaryDir m_dir;
    std::unique_ptr<Bundle> bundle;
};

TEST_F(ChildProcessTest, pipesCarryBytesBothWays) {
    const VettedExecutable cat = program("/bin/cat", "cat");
    auto child = ChildProcess::launch(cat, {});
    ASSERT_TRUE(child);
    const QByteArray line("hello worker\n");
    ASSERT_EQ(writeAllWithTimeout(child->inputFd(), line.constData(), size_t(line.size()),
                                  std::chrono::milliseconds(5000)),
              0);
    child->closeInput();
    QByteArray received;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(child->outputFd(), buffer, sizeof buffer)) > 0)
        received.append(buffer, int(n));
    EXPECT_EQ(received, line);
}

TEST_F(ChildProcessTest, writingToAnEndedWorkerGivesEpipeInsteadOfASignal) {
    // Even with the default disposition, which would end the test process.
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    const VettedExecutable truth = program("/bin/true", "true");
    auto child = ChildProcess::launch(truth, {});
    ASSERT_TRUE(child);
    // Wait until it is a zombie without reaping it: only then are all its pipe ends released
    // (end of file on its output can arrive before its input is closed).
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT), 0);
    const QByteArray data(1024, 'x');
    EXPECT_EQ(writeAllWithTimeout(child->inputFd(), data.constData(), size_t(data.size()),
                                  std::chrono::milliseconds(5000)),
              EPIPE);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    std::signal(SIGPIPE, previous);
}

TEST_F(ChildProcessTest, aWorkerThatStopsReadingMakesTheWriteTimeOut) {
    const VettedExecutable sleeper = program("/bin/sleep", "sleep");
    auto child = ChildProcess::launch(sleeper, {QStringLiteral("30")});
    ASSERT_TRUE(child);
    // More than a pipe holds; the reader never reads.
    const QByteArray data(4 * 1024 * 1024, 'x');
    EXPECT_EQ(writeAllWithTimeout(child->inputFd(), data.constData(), size_t(data.size()),
                                  std::chrono::milliseconds(20)),
              ETIMEDOUT);
}

TEST_F(ChildProcessTest, terminateEndsAndReapsTheWorker) {
    const VettedExecutable sleeper = program("/bin/sleep", "sleep");
    auto child = ChildProcess::launch(sleeper, {QStringLiteral("30")});
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->isRunning());
    child->terminate();
    EXPECT_FALSE(child->isRunning());
    ASSERT_TRUE(child->exitStatus().has_value());
    EXPECT_TRUE(WIFSIGNALED(*child->exitStatus()));
    EXPECT_EQ(WTERMSIG(*child->exitStatus()), SIGTERM);
    EXPECT_EQ(::kill(child->pid(), 0), -1); // reaped: the pid is gone
}

// A child handed to the reaper is no longer ended by its owner: the owner goes at once, the child
// runs until its grace is over and is then killed and reaped.
TEST_F(ChildProcessTest, aChildHandedOverRunsUntilItsGraceAndIsThenKilledAndReaped) {
    const VettedExecutable sleeper = program("/bin/sleep", "sleep");
    auto child = ChildProcess::launch(sleeper, {QStringLiteral("30")});
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    const auto grace = std::chrono::milliseconds(500);
    child->handOver(grace);
    child.reset();
    EXPECT_FALSE(test::processEnded(pid));
    EXPECT_TRUE(test::pumpUntil([&] { return test::processEnded(pid); }, 10'000));
    // Reaped as well: no zombie answers for the pid.
    EXPECT_TRUE(test::pumpUntil([&] { return ::kill(pid, 0) == -1; }, 10'000));
}

TEST_F(ChildProcessTest, theWorkerInheritsNoOtherDescriptors) {
    const int leaked = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    const VettedExecutable ls = program("/bin/ls", "ls");
    auto child = ChildProcess::launch(ls, {QStringLiteral("/proc/self/fd")});
    ::close(leaked);
    ASSERT_TRUE(child);
    QByteArray listing;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(child->outputFd(), buffer, sizeof buffer)) > 0)
        listing.append(buffer, int(n));
    // 0, 1, 2 and the descriptor ls itself opens for the listing.
    EXPECT_LE(listing.split('\n').count(), 5) << listing.constData();
}

// What a worker writes to standard error reaches the app's log, line by line under the worker's
// name, with long lines cut and a flood cut short; the last, unfinished line is not lost.
TEST_F(ChildProcessTest, theWorkersStandardErrorReachesTheLogLineByLineAndBounded) {
    std::mutex mutex;
    QStringList records;
    Log::setSinkForTesting([&](const QString& category, QtMsgType, const QString& record) {
        const std::lock_guard lock(mutex);
        if (category == QLatin1String("worker"))
            records << record;
    });
    const VettedExecutable shell = program("/bin/sh", "talkative-worker");
    const QString script = QStringLiteral(
        "{ echo 'converted the encoder'; head -c 3000 /dev/zero | tr '\\0' x; echo; i=0;"
        "  while [ $i -lt 300 ]; do echo line$i; i=$((i+1)); done; printf unfinished; } >&2; echo done");
    auto child = ChildProcess::launch(shell, {QStringLiteral("-c"), script});
    ASSERT_TRUE(child);
    char buffer[16];
    EXPECT_EQ(::read(child->outputFd(), buffer, sizeof buffer), 5); // its output is still its own
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT), 0);
    const pid_t pid = child->pid();
    child.reset();
    Log::setSinkForTesting(nullptr);

    const QString prefix =
        QStringLiteral("event=worker_stderr worker=talkative-worker pid=%1 line=").arg(pid);
    ASSERT_EQ(records.size(), StandardErrorLog::kMaxLines + 1);
    EXPECT_EQ(records[0], prefix + QStringLiteral("converted the encoder"));
    EXPECT_EQ(records[1],
              prefix + QString(int(StandardErrorLog::kMaxLineBytes), QLatin1Char('x')) + QStringLiteral("…"));
    EXPECT_EQ(records[2], prefix + QStringLiteral("line0"));
    EXPECT_EQ(records[StandardErrorLog::kMaxLines - 1],
              prefix + QStringLiteral("line%1").arg(StandardErrorLog::kMaxLines - 3));
    EXPECT_EQ(records.back(), QStringLiteral("event=worker_stderr_dropped worker=talkative-worker pid=%1 "
                                             "after_lines=%2")
                                  .arg(pid)
                                  .arg(StandardErrorLog::kMaxLines));
}

// A worker's last words, an unfinished line among them, are logged when it ends.
TEST_F(ChildProcessTest, anUnfinishedLastLineIsLoggedWhenTheWorkerEnds) {
    std::mutex mutex;
    QStringList records;
    Log::setSinkForTesting([&](const QString&, QtMsgType, const QString& record) {
        const std::lock_guard lock(mutex);
        records << record;
    });
    const VettedExecutable shell = program("/bin/sh", "sh");
    auto child =
        ChildProcess::launch(shell, {QStringLiteral("-c"), QStringLiteral("printf 'model load failed' >&2")});
    ASSERT_TRUE(child);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT), 0);
    const pid_t pid = child->pid();
    child.reset();
    Log::setSinkForTesting(nullptr);
    EXPECT_EQ(
        records,
        QStringList{QStringLiteral("event=worker_stderr worker=sh pid=%1 line=model load failed").arg(pid)});
}

// The app of the test below: starts a worker from a thread that ends at once, reports the
// worker's process number and waits to be killed. Runs only in that role.
TEST_F(ChildProcessTest, DISABLED_appThatStartsAWorkerAndWaits) {
    if (qEnvironmentVariableIsEmpty("HLV_CHILD_PROCESS_APP"))
        GTEST_SKIP();
    const VettedExecutable sleeper = program("/bin/sleep", "sleep");
    std::unique_ptr<ChildProcess> child;
    std::thread([&] { child = ChildProcess::launch(sleeper, {QString::number(60)}); }).join();
    ASSERT_TRUE(child);
    std::printf("worker=%d\n", static_cast<int>(child->pid()));
    std::fflush(stdout);
    for (;;)
        ::pause();
}

TEST_F(ChildProcessTest, aWorkerOutlivesTheThreadThatStartedItButNotTheApp) {
    QProcess app;
    test::startAppRole(app, QStringLiteral("HLV_CHILD_PROCESS_APP"), QStringLiteral("1"),
                       QStringLiteral("ChildProcessTest.DISABLED_appThatStartsAWorkerAndWaits"));
    ASSERT_TRUE(app.waitForStarted(10'000));
    QByteArray output;
    const pid_t worker = test::reportedProcess(app, "worker", output);
    ASSERT_GT(worker, 0) << output.constData();
    // The thread that started it has ended; the worker has not, and does not.
    EXPECT_FALSE(test::pumpUntil([&] { return test::processEnded(worker); }, 1'000));
    // The app is killed without a chance to end anything: its worker goes with it.
    app.kill();
    ASSERT_TRUE(app.waitForFinished(10'000));
    EXPECT_TRUE(test::pumpUntil([&] { return test::processEnded(worker); }, 10'000));
    if (!test::processEnded(worker))
        ::kill(worker, SIGKILL);
}

} // namespace
} // namespace hlv
