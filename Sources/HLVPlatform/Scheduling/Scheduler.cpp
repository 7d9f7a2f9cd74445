/*
 * Lets coroutines sleep on a scheduler timer, with m_sleeps listing the suspended ones so that a
 * stop request or the scheduler's closing can wake them early.
 */
#include "HLVPlatform/Scheduling/Scheduler.h"

#include <algorithm>

namespace hlv {

void TimerHandle::cancel() {
    if (!m_state)
        return;
    // Empties the handle, so a second cancel returns at once.
    auto state = std::move(m_state);
    if (state->active) {
        state->active = false;
        if (state->cancel)
            state->cancel();
    }
}

SleepAwaitable::~SleepAwaitable() {
    forget();
}

void SleepAwaitable::forget() {
    if (!m_pending)
        return;
    m_pending = false;
    auto& sleeps = m_scheduler.m_sleeps;
    sleeps.erase(std::remove(sleeps.begin(), sleeps.end(), this), sleeps.end());
}

bool SleepAwaitable::await_suspend(std::coroutine_handle<> handle) {
    if (m_scheduler.m_closing || m_stop.stop_requested()) {
        m_cancelled = true;
        // False resumes the coroutine immediately, with no timer made.
        return false;
    }
    m_handle = handle;
    m_pending = true;
    m_scheduler.m_sleeps.push_back(this);
    m_timer = m_scheduler.after(m_delay, [this] {
        // Comes before the resume, which may destroy this awaitable.
        forget();
        m_handle.resume();
    });
    if (m_stop.stop_possible())
        m_onStop.emplace(m_stop, Cancel{this});
    return true;
}

void SleepAwaitable::cancel() {
    if (!m_pending)
        return;
    forget();
    m_cancelled = true;
    m_timer.cancel();
    m_handle.resume();
}

Scheduler::~Scheduler() {
    cancelSleeps();
}

void Scheduler::cancelSleeps() {
    // Makes later sleeps refuse to suspend; each cancel() below removes its own entry, so the loop
    // ends.
    m_closing = true;
    while (!m_sleeps.empty())
        m_sleeps.back()->cancel();
}

} // namespace hlv
