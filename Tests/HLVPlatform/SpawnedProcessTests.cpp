#include "HLVPlatform/Process/SpawnedProcess.h"
#include "ProcessTestSupport.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace hlv {
namespace {

// A program that ends on SIGTERM is reaped without being killed; one that ignores it (as a
// server stuck in its shutdown does) is killed once the grace has passed. Both leave no zombie.
TEST(SpawnedProcess, TerminateEndsTheProcessAndKillsOneThatIgnoresIt) {
    struct Case {
        bool ignoresTerm;
        int graceMs;
    };
    for (const Case& c : {Case{false, 60000}, Case{true, 200}}) {
        SCOPED_TRACE(c.ignoresTerm);
        const auto process = test::startSleepingChild(c.ignoresTerm);
        ASSERT_TRUE(process);
        const pid_t pid = process->pid();
        process->terminate(c.graceMs);
        EXPECT_TRUE(test::goneWithin(pid, 10000));
        EXPECT_FALSE(process->isRunning());
    }
}

TEST(SpawnedProcess, DroppingTheLastHandleEndsAndReapsTheProcess) {
    pid_t pid = -1;
    {
        const auto process = test::startSleepingChild(false);
        ASSERT_TRUE(process);
        pid = process->pid();
        EXPECT_TRUE(process->isRunning());
    }
    EXPECT_TRUE(test::goneWithin(pid, 10000));
}

} // namespace
} // namespace hlv
