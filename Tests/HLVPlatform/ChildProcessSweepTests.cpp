/*
 * Runs ChildProcessSweep against real child processes to see which ones it counts as live, which
 * it kills and how long it waits. Most children belong to a SpawnedProcess, which reaps them; one
 * is spawned directly so that it can be kept as a zombie. Elapsed time tells an early return from
 * a full wait, so the upper limits lie well below the grace given.
 */
#include "HLVPlatform/Process/ChildProcessSweep.h"
#include "HLVPlatform/Process/SpawnedProcess.h"
#include "ProcessTestSupport.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace hlv {
namespace {

// Reaps through the owner, as the app's owners do.
bool endsWithin(SpawnedProcess& process, int limitMs) {
    return test::pumpUntil([&] { return !process.isRunning(); }, limitMs);
}

bool contains(const std::vector<pid_t>& pids, pid_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

TEST(ChildProcessSweep, ChildrenThatEndOnRequestAreNotKilledAndTheWaitEndsWithThem) {
    auto a = test::startSleepingChild(false);
    auto b = test::startSleepingChild(false);
    const auto live = ChildProcessSweep::liveChildren();
    EXPECT_TRUE(contains(live, a->pid()));
    EXPECT_TRUE(contains(live, b->pid()));
    QElapsedTimer clock;
    clock.start();
    // Empty means that no child had to be killed. The limit below is half the grace, so sitting
    // out all 10 seconds would fail.
    EXPECT_TRUE(ChildProcessSweep::endAll(std::chrono::milliseconds(10'000)).empty());
    EXPECT_LT(clock.elapsed(), 5'000);
    EXPECT_TRUE(ChildProcessSweep::liveChildren().empty());
    // Ended, and reaped by their owners as usual.
    EXPECT_FALSE(a->isRunning());
    EXPECT_FALSE(b->isRunning());
    EXPECT_TRUE(test::goneWithin(a->pid(), 5'000));
    EXPECT_TRUE(test::goneWithin(b->pid(), 5'000));
}

TEST(ChildProcessSweep, AChildThatIgnoresTheRequestIsKilledAfterTheGrace) {
    // The argument decides whether the child ignores the request to end.
    auto stubborn = test::startSleepingChild(true);
    auto polite = test::startSleepingChild(false);
    QElapsedTimer clock;
    clock.start();
    const auto killed = ChildProcessSweep::endAll(std::chrono::milliseconds(300));
    // One stubborn child holds the sweep for the whole 300 ms, yet only its pid is reported as
    // killed.
    EXPECT_GE(clock.elapsed(), 300);
    EXPECT_EQ(killed, std::vector<pid_t>{stubborn->pid()});
    // The kill lands a moment later; the owners reap as usual.
    EXPECT_TRUE(endsWithin(*stubborn, 5'000));
    EXPECT_TRUE(endsWithin(*polite, 5'000));
    EXPECT_TRUE(ChildProcessSweep::liveChildren().empty());
}

TEST(ChildProcessSweep, AnEndedChildNotYetReapedIsNotWaitedFor) {
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ), 0);
    // Ended, but not reaped yet: a zombie.
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the zombie in place for the sweep to meet.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(contains(ChildProcessSweep::liveChildren(), pid));
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(ChildProcessSweep::endAll(std::chrono::milliseconds(5'000)).empty());
    EXPECT_LT(clock.elapsed(), 1'000);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid); // still ours to reap
}

} // namespace
} // namespace hlv
