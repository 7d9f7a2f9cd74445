#pragma once

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace hlv {

using Duration = std::chrono::nanoseconds;

// Seconds as a Duration: seconds(0.8), seconds(120).
constexpr Duration seconds(double s) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}
constexpr double toSeconds(Duration d) {
    return std::chrono::duration<double>(d).count();
}

// A scheduled timer. Dropping the handle or calling cancel() stops it; detach() lets a
// one-shot timer run without keeping the handle.
class [[nodiscard]] TimerHandle {
public:
    struct State {
        bool active = true;
        std::function<void()> cancel;
    };

    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    TimerHandle(TimerHandle&&) noexcept = default;
    TimerHandle& operator=(TimerHandle&& other) noexcept {
        if (this != &other) {
            cancel();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    TimerHandle(const TimerHandle&) = delete;
    TimerHandle& operator=(const TimerHandle&) = delete;
    ~TimerHandle() { cancel(); }

    void cancel();
    void detach() { m_state.reset(); }
    // True while a one-shot timer has not fired or a repeating timer runs.
    bool isActive() const { return m_state && m_state->active; }

private:
    std::shared_ptr<State> m_state;
};

class Scheduler;

// Thrown out of a sleep that was cancelled: its owner stopped it, or its scheduler went away.
// It unwinds the sleeping coroutine and the ones awaiting it, so their frames are freed; not a
// std::exception, so handlers of real errors leave it alone.
struct SleepCancelled {};

// `co_await scheduler.sleep(d)` inside a coroutine. Destroying the suspended coroutine
// cancels the wake-up. The sleep ends with SleepCancelled, at once, when its stop token is
// stopped (on the scheduler's thread) or when its scheduler goes away.
class SleepAwaitable {
public:
    SleepAwaitable(Scheduler& scheduler, Duration delay, std::stop_token stop = {})
        : m_scheduler(scheduler), m_delay(delay), m_stop(std::move(stop)) {}
    // Moved only before it is awaited (the coroutine machinery may), never while suspended.
    SleepAwaitable(SleepAwaitable&& other) noexcept
        : m_scheduler(other.m_scheduler), m_delay(other.m_delay), m_stop(std::move(other.m_stop)) {}
    SleepAwaitable& operator=(SleepAwaitable&&) = delete;
    ~SleepAwaitable();

    bool await_ready() const noexcept { return false; }
    // Does not suspend when already stopped or when the scheduler is going away.
    bool await_suspend(std::coroutine_handle<> handle);
    void await_resume() const {
        if (m_cancelled)
            throw SleepCancelled{};
    }

private:
    friend class Scheduler;
    struct Cancel {
        SleepAwaitable* sleep;
        void operator()() const noexcept { sleep->cancel(); }
    };
    void forget();
    // Resumes the coroutine with SleepCancelled; it may free this awaitable with its frame.
    void cancel();

    Scheduler& m_scheduler;
    Duration m_delay;
    std::stop_token m_stop;
    TimerHandle m_timer;
    std::optional<std::stop_callback<Cancel>> m_onStop;
    std::coroutine_handle<> m_handle;
    bool m_pending = false;
    bool m_cancelled = false;
};

// Time and timers: the one source of time for the app's code. The app uses QtScheduler (QTimer
// on the thread that calls it); tests use VirtualScheduler, whose advance() runs due work in
// order without waiting.
class Scheduler {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~Scheduler();

    // Monotonic time, for delays and deadlines.
    virtual TimePoint now() const = 0;
    // The calendar time, for dates that are stored or compared with stored ones. It jumps when
    // the system clock is set. May be read from any thread.
    virtual WallTime wallClock() const = 0;
    // Runs `fn` once after `delay` (0 or less: on the next turn of the loop).
    virtual TimerHandle after(Duration delay, std::function<void()> fn) = 0;
    // Runs `fn` every `interval` until cancelled.
    virtual TimerHandle every(Duration interval, std::function<void()> fn) = 0;

    SleepAwaitable sleep(Duration delay, std::stop_token stop = {}) {
        return SleepAwaitable(*this, delay, std::move(stop));
    }

protected:
    // Ends every pending sleep with SleepCancelled, and any sleep begun from now on. A scheduler
    // calls it first in its destructor, while its timers still exist.
    void cancelSleeps();

private:
    friend class SleepAwaitable;
    // The suspended sleeps: a coroutine left on one would never be resumed nor freed.
    std::vector<SleepAwaitable*> m_sleeps;
    bool m_closing = false;
};

} // namespace hlv
