#pragma once

#include "HLVPlatform/Scheduling/Scheduler.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

namespace hlv {

// Virtual time for tests: nothing runs until advance() moves the clock; due work then runs
// in time order (ties in the order it was scheduled), with now() set to each item's time.
// The wall clock moves with virtual time, from a fixed date unless a test sets another.
class VirtualScheduler final : public Scheduler {
public:
    // 2026-01-01 00:00 UTC.
    static constexpr WallTime kStartWallTime{std::chrono::seconds(1'767'225'600)};

    VirtualScheduler();
    ~VirtualScheduler() override { cancelSleeps(); }

    TimePoint now() const override { return m_now; }
    WallTime wallClock() const override { return WallTime(WallTime::duration(m_wall.load())); }
    // Sets the wall clock, forward or back as a user or a time server would; it moves on from
    // there with virtual time.
    void setWallClock(WallTime time) { m_wall.store(time.time_since_epoch().count()); }
    TimerHandle after(Duration delay, std::function<void()> fn) override;
    TimerHandle every(Duration interval, std::function<void()> fn) override;

    // Moves time forward by `d`, running everything that falls due, including work that
    // the running work schedules within the window.
    void advance(Duration d);
    // Runs what is due now (zero-delay work) without moving the clock.
    void runDue() { advance(Duration::zero()); }
    // Active scheduled items.
    std::size_t pendingCount() const;
    // Time since this scheduler was made.
    Duration elapsed() const { return m_now - m_start; }

private:
    struct Item {
        std::shared_ptr<TimerHandle::State> state;
        Duration interval;
        bool repeating;
        std::shared_ptr<std::function<void()>> fn;
    };
    TimerHandle schedule(Duration delay, Duration interval, bool repeating, std::function<void()> fn);
    // Moves now() and the wall clock with it.
    void moveTo(TimePoint time);

    TimePoint m_start;
    TimePoint m_now;
    // Atomic: the wall clock may be read from other threads.
    std::atomic<WallTime::rep> m_wall{kStartWallTime.time_since_epoch().count()};
    std::uint64_t m_sequence = 0;
    std::multimap<std::pair<TimePoint, std::uint64_t>, Item> m_queue;
    // Cancelling a handle that outlives the scheduler does nothing.
    std::shared_ptr<char> m_alive = std::make_shared<char>();
};

} // namespace hlv
