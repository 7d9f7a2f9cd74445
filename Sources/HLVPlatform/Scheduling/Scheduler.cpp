#include "HLVPlatform/Scheduling/Scheduler.h"

#include <algorithm>

namespace hlv {

void TimerHandle::cancel() {
    if (!m_state)
        return;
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
    if (m_scheduler.m_closing) {
        m_cancelled = true;
        return false;
    }
    m_handle = handle;
    m_pending = true;
    m_scheduler.m_sleeps.push_back(this);
    m_timer = m_scheduler.after(m_delay, [this] {
        forget();
        m_handle.resume();
    });
    return true;
}

Scheduler::~Scheduler() {
    cancelSleeps();
}

void Scheduler::cancelSleeps() {
    m_closing = true;
    while (!m_sleeps.empty()) {
        SleepAwaitable* sleep = m_sleeps.back();
        m_sleeps.pop_back();
        sleep->m_pending = false;
        sleep->m_cancelled = true;
        sleep->m_timer.cancel();
        // Unwinds the coroutine, which may end and free `sleep` with its frame.
        sleep->m_handle.resume();
    }
}

} // namespace hlv
