#pragma once

#include "HLVPlatform/Scheduling/Scheduler.h"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

namespace hlv {

// Virtual time for tests: nothing runs until advance() moves the clock; due work then runs
// in time order (ties in the order it was scheduled), with now() set to each item's time.
class VirtualScheduler final : public Scheduler {
public:
    VirtualScheduler();
    ~VirtualScheduler() override { cancelSleeps(); }

    TimePoint now() const override { return m_now; }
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

    TimePoint m_start;
    TimePoint m_now;
    std::uint64_t m_sequence = 0;
    std::multimap<std::pair<TimePoint, std::uint64_t>, Item> m_queue;
    // Cancelling a handle that outlives the scheduler does nothing.
    std::shared_ptr<char> m_alive = std::make_shared<char>();
};

} // namespace hlv
