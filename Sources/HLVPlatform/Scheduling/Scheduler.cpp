#include "HLVPlatform/Scheduling/Scheduler.h"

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

void SleepAwaitable::await_suspend(std::coroutine_handle<> handle) {
    m_timer = m_scheduler.after(m_delay, [handle] { handle.resume(); });
}

} // namespace hlv
