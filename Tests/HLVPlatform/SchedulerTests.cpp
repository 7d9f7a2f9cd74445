#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "TestSupport/TestHelpers.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

using namespace hlv;

namespace {

TEST(VirtualScheduler, FiresDueWorkInTimeOrderAndSetsNow) {
    VirtualScheduler s;
    std::vector<std::string> log;
    const auto start = s.now();
    auto a = s.after(seconds(1.5), [&] { log.push_back("a@" + std::to_string(toSeconds(s.now() - start))); });
    auto b = s.after(seconds(0.8), [&] { log.push_back("b"); });
    auto c = s.after(seconds(0.8), [&] { log.push_back("c"); }); // same time: scheduling order
    s.advance(seconds(0.79));
    EXPECT_TRUE(log.empty());
    s.advance(seconds(0.01));
    EXPECT_EQ(log, (std::vector<std::string>{"b", "c"}));
    s.advance(seconds(10));
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].rfind("a@1.5", 0), 0u);
    EXPECT_EQ(toSeconds(s.now() - start), 10.8);
}

TEST(VirtualScheduler, CancelAndDropStopWorkDetachKeepsIt) {
    VirtualScheduler s;
    int fired = 0;
    auto cancelled = s.after(seconds(1), [&] { fired += 1; });
    cancelled.cancel();
    {
        auto dropped = s.after(seconds(1), [&] { fired += 10; });
    }
    s.after(seconds(1), [&] { fired += 100; }).detach();
    EXPECT_EQ(s.pendingCount(), 1u);
    s.advance(seconds(2));
    EXPECT_EQ(fired, 100);
}

// A cancelled timer lets go of what its work holds at once, as a stopped Qt timer does; a
// repeating timer may cancel itself while it runs.
TEST(VirtualScheduler, CancelReleasesTheWorkAtOnce) {
    VirtualScheduler scheduler;
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = held;
    TimerHandle later = scheduler.after(seconds(5), [held] { ++*held; });
    TimerHandle repeating;
    repeating = scheduler.every(seconds(1), [held, &repeating] {
        if (++*held == 2)
            repeating.cancel();
    });
    held.reset();
    later.cancel();
    scheduler.advance(seconds(3));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST(VirtualScheduler, RepeatingTimerAndWorkScheduledFromWork) {
    VirtualScheduler s;
    std::vector<double> ticks;
    const auto start = s.now();
    TimerHandle inner;
    auto every = s.every(seconds(1.0 / 30), [&] { ticks.push_back(toSeconds(s.now() - start)); });
    auto chain = s.after(seconds(0.5), [&] { inner = s.after(seconds(0.25), [&] { every.cancel(); }); });
    s.advance(seconds(5));
    EXPECT_EQ(ticks.size(), 22u); // 1/30 s steps up to 0.75 s
    EXPECT_FALSE(every.isActive());
}

QCoro::Task<int> sleeper(Scheduler& s, std::vector<int>& log) {
    log.push_back(1);
    co_await s.sleep(seconds(6));
    log.push_back(2);
    co_await s.sleep(seconds(1.5));
    log.push_back(3);
    co_return 7;
}

TEST(VirtualScheduler, CoroutineSleepsInVirtualTime) {
    VirtualScheduler s;
    std::vector<int> log;
    auto task = sleeper(s, log);
    EXPECT_EQ(log, std::vector<int>{1});
    s.advance(seconds(5.9));
    EXPECT_EQ(log, std::vector<int>{1});
    s.advance(seconds(0.1));
    EXPECT_EQ(log, (std::vector<int>{1, 2}));
    s.advance(seconds(1.5));
    EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(test::await(std::move(task)), 7);
}

// Coroutines left on sleeps, each frame holding `held`: one awaited by another inside a
// dropped task, one whose task is still held, and one that sleeps again when woken.
QCoro::Task<void> sleepsLong(Scheduler& s, [[maybe_unused]] std::shared_ptr<int> held,
                             std::vector<std::string>& log) {
    co_await s.sleep(seconds(60));
    log.push_back("woke");
}

QCoro::Task<void> awaitsASleeper(Scheduler& s, std::shared_ptr<int> held, std::vector<std::string>& log) {
    try {
        co_await sleepsLong(s, held, log);
    } catch (const std::exception&) {
        log.push_back("error handled");
    }
    log.push_back("went on");
}

QCoro::Task<void> sleepsAgainWhenCancelled(Scheduler& s, [[maybe_unused]] std::shared_ptr<int> held,
                                           std::vector<std::string>& log) {
    for (int round = 0; round < 3; ++round) {
        try {
            co_await s.sleep(seconds(60));
            log.push_back("woke");
        } catch (const SleepCancelled&) {
            log.push_back("cancelled");
        }
    }
}

// A scheduler that goes away ends the sleeps left on it: the coroutines unwind without running
// on, and their frames (with all they hold) are freed, however they were left.
TEST(Scheduler, GoingAwayFreesTheCoroutinesLeftOnItsSleeps) {
    for (const bool qt : {false, true}) {
        std::vector<std::string> log;
        auto held = std::make_shared<int>(0);
        const std::weak_ptr<int> watch = held;
        std::unique_ptr<Scheduler> scheduler;
        if (qt)
            scheduler = std::make_unique<QtScheduler>();
        else
            scheduler = std::make_unique<VirtualScheduler>();
        { auto dropped = awaitsASleeper(*scheduler, held, log); }
        std::optional<QCoro::Task<void>> kept = sleepsLong(*scheduler, held, log);
        { auto again = sleepsAgainWhenCancelled(*scheduler, held, log); }
        held.reset();
        // Nothing that is already posted frees them while the scheduler lives.
        EXPECT_FALSE(test::pumpUntil([&] { return watch.expired(); }, test::kOnePass)) << qt;
        scheduler.reset();
        ASSERT_TRUE(kept->isReady()) << qt;
        EXPECT_THROW(test::await(std::move(*kept)), SleepCancelled) << qt;
        kept.reset();
        EXPECT_TRUE(watch.expired()) << qt;
        // Once cancelled, a sleep on the going scheduler ends at once.
        EXPECT_EQ(log, (std::vector<std::string>{"cancelled", "cancelled", "cancelled"})) << qt;
    }
}

QCoro::Task<void> sleepsUntilStopped(Scheduler& s, [[maybe_unused]] std::shared_ptr<int> held,
                                     std::stop_token stop, std::vector<std::string>& log) {
    co_await s.sleep(seconds(60), stop);
    log.push_back("woke");
}

// An owner that stops a sleep ends it at once: the coroutine unwinds and its frame goes while
// what it holds still exists; an unstopped sleep wakes as usual.
TEST(VirtualScheduler, StoppedSleepEndsAtOnceAndFreesItsCoroutine) {
    enum class Stop { before, during, never };
    for (const Stop when : {Stop::before, Stop::during, Stop::never}) {
        VirtualScheduler s;
        std::vector<std::string> log;
        auto held = std::make_shared<int>(0);
        const std::weak_ptr<int> watch = held;
        std::stop_source stop;
        if (when == Stop::before)
            stop.request_stop();
        { auto dropped = sleepsUntilStopped(s, held, stop.get_token(), log); }
        held.reset();
        EXPECT_EQ(watch.expired(), when == Stop::before) << int(when);
        if (when == Stop::during) {
            stop.request_stop();
            EXPECT_TRUE(watch.expired());
            EXPECT_EQ(s.pendingCount(), 0u);
        }
        s.advance(seconds(60));
        EXPECT_TRUE(watch.expired()) << int(when);
        EXPECT_EQ(log, when == Stop::never ? std::vector<std::string>{"woke"} : std::vector<std::string>{})
            << int(when);
    }
}

// The wall clock moves with virtual time, inside due work as between advances, and from a
// time set back or forward as from its start.
TEST(VirtualScheduler, WallClockMovesWithVirtualTime) {
    using std::chrono::hours;
    VirtualScheduler s;
    const auto start = s.wallClock();
    EXPECT_EQ(start, VirtualScheduler::kStartWallTime);
    std::vector<Scheduler::WallTime> seen;
    auto timer = s.after(seconds(1.5), [&] { seen.push_back(s.wallClock()); });
    s.advance(seconds(10));
    EXPECT_EQ(seen, std::vector<Scheduler::WallTime>{start + seconds(1.5)});
    EXPECT_EQ(s.wallClock(), start + seconds(10));

    s.setWallClock(start - hours(24)); // the user sets the clock back a day
    EXPECT_EQ(s.wallClock(), start - hours(24));
    const auto monotonic = s.now();
    s.advance(seconds(5));
    EXPECT_EQ(s.wallClock(), start - hours(24) + seconds(5));
    EXPECT_EQ(s.now(), monotonic + seconds(5)) << "setting the wall clock leaves now() alone";
}

TEST(QtScheduler, WallClockIsTheSystemClock) {
    QtScheduler s;
    const auto before = std::chrono::system_clock::now();
    const auto reading = s.wallClock();
    const auto after = std::chrono::system_clock::now();
    EXPECT_LE(before, reading);
    EXPECT_LE(reading, after);
}

TEST(QtScheduler, FiresOnTheEventLoop) {
    QtScheduler s;
    std::vector<int> log;
    auto t = sleeper(s, log);
    auto quick = s.after(Duration::zero(), [&] { log.push_back(0); });
    EXPECT_EQ(log, std::vector<int>{1});
    // Only checks that the Qt timers resume the coroutine; virtual time covers the ordering rules.
    auto slow = s.after(seconds(60), [&] { log.push_back(99); });
    slow.cancel();
    ASSERT_TRUE(test::pumpUntil([&] { return log.size() >= 2; }));
    EXPECT_EQ(log, (std::vector<int>{1, 0}));
}

} // namespace
