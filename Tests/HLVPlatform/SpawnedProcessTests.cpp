#include "HLVPlatform/Process/SpawnedProcess.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace hlv {
namespace {

bool goneWithin(pid_t pid, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    while (!(::kill(pid, 0) != 0 && errno == ESRCH)) {
        if (clock.elapsed() > limitMs)
            return false;
        QThread::msleep(5);
    }
    return true;
}

// An ignored signal stays ignored across exec, so a child started while SIGTERM is ignored here
// ignores it from its first instruction.
std::shared_ptr<SpawnedProcess> start(bool ignoresTerm) {
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    if (ignoresTerm)
        ::sigaction(SIGTERM, &ignore, &previous);
    auto launched = SpawnedProcess::launch(QStringLiteral("/bin/sleep"), {QStringLiteral("30")});
    if (ignoresTerm)
        ::sigaction(SIGTERM, &previous, nullptr);
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<SpawnedProcess>>(launched));
    return std::get<std::shared_ptr<SpawnedProcess>>(launched);
}

// A program that ends on SIGTERM is reaped without being killed; one that ignores it (as a
// server stuck in its shutdown does) is killed once the grace has passed. Both leave no zombie.
TEST(SpawnedProcess, TerminateEndsTheProcessAndKillsOneThatIgnoresIt) {
    struct Case {
        bool ignoresTerm;
        int graceMs;
    };
    for (const Case& c : {Case{false, 60000}, Case{true, 200}}) {
        SCOPED_TRACE(c.ignoresTerm);
        const auto process = start(c.ignoresTerm);
        ASSERT_TRUE(process);
        const pid_t pid = process->pid();
        process->terminate(c.graceMs);
        EXPECT_TRUE(goneWithin(pid, 10000));
        EXPECT_FALSE(process->isRunning());
    }
}

TEST(SpawnedProcess, DroppingTheLastHandleEndsAndReapsTheProcess) {
    pid_t pid = -1;
    {
        const auto process = start(false);
        ASSERT_TRUE(process);
        pid = process->pid();
        EXPECT_TRUE(process->isRunning());
    }
    EXPECT_TRUE(goneWithin(pid, 10000));
}

} // namespace
} // namespace hlv
