#include "HLVUpdatePolicy/UpdateCheckCoordinator.h"

#include "HLVPlatform/Scheduling/Scheduler.h"

#include <utility>

namespace hlv {

UpdateCheckCoordinator::UpdateCheckCoordinator(Channel channel, UpdatePreferences& preferences,
                                               UpdateAdmissionGate& gate, UpdateChecking& backend,
                                               const Scheduler& scheduler)
    : m_channel(channel), m_preferences(preferences), m_gate(gate), m_backend(backend),
      m_scheduler(scheduler), m_self(std::make_shared<UpdateCheckCoordinator*>(this)) {}

QCoro::Task<UpdateCheckCoordinator::Disposition> UpdateCheckCoordinator::check(Trigger trigger) {
    // 1-4: channel, a running interactive update, a running check, the user's work.
    if (m_channel == Channel::appStore)
        co_return Disposition::unsupported;
    if (m_interactiveUpdateActive)
        co_return Disposition::busy;
    if (m_state.kind() == State::Kind::checking)
        co_return Disposition::alreadyChecking;
    if (m_gate.isBusy())
        co_return Disposition::busy;

    // 5: one clock reading serves every following step.
    const UpdateDate reading = std::chrono::time_point_cast<UpdateDate::duration>(m_scheduler.wallClock());

    // 6: a scheduled check needs consent and is due once a day.
    if (trigger == Trigger::scheduled) {
        if (!m_preferences.automaticChecksEnabled())
            co_return Disposition::disabled;
        if (const auto last = m_preferences.lastAttempt()) {
            if (reading < *last) {
                // The stored time lies in the future (the clock was set back): restart the day from now.
                m_preferences.setLastAttempt(reading);
                co_return Disposition::notDue;
            }
            if ((reading - *last).count() < checkInterval)
                co_return Disposition::notDue;
        }
    }

    // 7: the attempt counts before the backend is asked, also for a manual check.
    const State before = m_state;
    m_state = State::checking();
    m_preferences.setLastAttempt(reading);

    // 8: an error is dropped; the attempt stays recorded. A check the user cancelled found
    // nothing, so what the one before found still holds.
    const UpdateCheckOutcome outcome = co_await m_backend.check();
    if (const auto* result = std::get_if<UpdateCheckResult>(&outcome))
        m_state = State::finished(*result);
    else if (std::get<UpdateBackendFailure>(outcome) == UpdateBackendFailure::cancelled)
        m_state = before;
    else
        m_state = State::failed(m_backend.failureReason());
    co_return Disposition::completed;
}

void UpdateCheckCoordinator::cancel() {
    if (m_state.kind() == State::Kind::checking || m_interactiveUpdateActive)
        m_backend.cancel();
}

QCoro::Task<UpdateCheckCoordinator::Disposition> UpdateCheckCoordinator::installAvailable() {
    if (m_channel == Channel::appStore)
        co_return Disposition::unsupported;
    if (m_state.kind() != State::Kind::finished || !m_state.result() || !m_state.result()->isAvailable())
        co_return Disposition::disabled;
    auto* installer = dynamic_cast<UpdateInstalling*>(&m_backend);
    if (!installer)
        co_return Disposition::disabled;
    if (m_interactiveUpdateActive)
        co_return Disposition::busy;

    m_interactiveUpdateActive = true;
    std::weak_ptr<UpdateCheckCoordinator*> weak = m_self;
    auto onFinish = [weak] {
        if (auto self = weak.lock())
            (*self)->m_interactiveUpdateActive = false;
    };
    const std::optional<UpdateBackendFailure> failure =
        co_await installer->startInteractiveUpdate(std::move(onFinish));
    if (failure) {
        m_interactiveUpdateActive = false;
        co_return Disposition::disabled;
    }
    co_return Disposition::completed;
}

} // namespace hlv
