/*
 * Turns the coordinator's answers and the reports of a running interactive update into one status,
 * and derives from it what the user may do. A check or install sets m_isChecking and a provisional
 * status, awaits the coordinator, then replaces that status with the outcome. An install outlives
 * its awaited call: updateCycleActive() covers the rest, while downloadStarted(),
 * installDeferred() and installStarted() move the status on until interactiveCycleFinished() ends
 * it. Changes go through setStatus() and setChecking(), which also keep m_canCancel in step.
 */
#include "HLVUpdatePolicy/UpdatePresentation.h"

#include <utility>

namespace hlv {

using Disposition = UpdateCheckCoordinator::Disposition;
using Trigger = UpdateCheckCoordinator::Trigger;
using Kind = UpdatePresentation::Status::Kind;

QString UpdatePresentation::Status::message() const {
    switch (m_kind) {
    case Kind::available:
        return QStringLiteral("An update is available (build ") + QString::number(m_build) +
               QStringLiteral(").");
    case Kind::notChecked:
        return QStringLiteral("Updates have not been checked in this session.");
    case Kind::checking:
    case Kind::checkingBeforeDownload:
        return QStringLiteral("Checking for updates…");
    case Kind::verifyingModels:
        return QStringLiteral("Verifying local models before download…");
    case Kind::upToDate:
        return QStringLiteral("Your app is up to date.");
    case Kind::downloading:
        return QStringLiteral("Downloading and preparing the update. You can keep dictating.");
    case Kind::waitingForCurrentActivity:
        return QStringLiteral("Update ready. Installation waits for the current activity to finish, then the "
                              "app will restart.");
    case Kind::installing:
        return QStringLiteral("Installing…");
    case Kind::updateCycleEnded:
        return QStringLiteral("Update action ended. Check again to see the current version status.");
    case Kind::failed:
        if (!m_reason.isEmpty())
            return QStringLiteral("Could not check for updates. ") + m_reason;
        return QStringLiteral("Could not check for updates. Please try again later.");
    case Kind::busy:
        return QStringLiteral("Finish the current activity, then check again.");
    case Kind::unsupported:
        return QStringLiteral("Updates are managed by the store this copy was installed from.");
    // Shown as it is, without the prefix that `failed` puts before its reason, because here the
    // update itself failed and not the check.
    case Kind::cycleFailed:
        return m_reason;
    }
    return {};
}

UpdatePresentation::UpdatePresentation(UpdateCheckCoordinator& coordinator, QObject* parent)
    : QObject(parent), m_automaticChecksEnabled(coordinator.preferences().automaticChecksEnabled()),
      m_isSupported(coordinator.channel() == UpdateCheckCoordinator::Channel::direct),
      m_preferences(coordinator.preferences()), m_coordinator(coordinator) {
    // Assigned directly, since nothing can be connected to the signals during construction.
    if (!m_isSupported)
        m_status = Kind::unsupported;
}

// Model verification is left out: m_isChecking is set during that phase, so canCancel() still
// holds there.
bool UpdatePresentation::updateCycleActive() const {
    switch (m_status.kind()) {
    case Kind::checkingBeforeDownload:
    case Kind::downloading:
    case Kind::waitingForCurrentActivity:
    case Kind::installing:
        return true;
    default:
        return false;
    }
}

void UpdatePresentation::setAutomaticChecksEnabled(bool enabled) {
    if (!m_isSupported)
        return;
    // Stored even when the cached value is equal, so choosing false while nothing is stored yet
    // still records an explicit false.
    m_preferences.setAutomaticChecksEnabled(enabled);
    if (m_automaticChecksEnabled == enabled)
        return;
    m_automaticChecksEnabled = enabled;
    Q_EMIT automaticChecksEnabledChanged(enabled);
}

QCoro::Task<void> UpdatePresentation::manualCheck() {
    return perform(Trigger::manual);
}

QCoro::Task<void> UpdatePresentation::scheduledCheck() {
    return perform(Trigger::scheduled);
}

// Shared path of both triggers. It does nothing while another check, the start of an install or an
// update cycle is under way, so a scheduled check cannot replace the status of a running download.
QCoro::Task<void> UpdatePresentation::perform(Trigger trigger) {
    if (!m_isSupported || m_isChecking || updateCycleActive())
        co_return;
    // Copied before the provisional status overwrites it; cancelled checks and checks that did not
    // run put it back.
    const Status remembered = m_status;
    // Cleared before setChecking(), whose updateCanCancel() would otherwise keep Cancel disabled
    // because of an old request.
    m_cancelRequested = false;
    setChecking(true);
    setStatus(Kind::checking);

    const Disposition disposition = co_await m_coordinator.check(trigger);
    // A cancelled check drops whatever the coordinator answered, even a completed result, and
    // clears the request for the next run.
    if (std::exchange(m_cancelRequested, false)) {
        // The user stopped it: the section shows what stood before.
        setStatus(remembered);
        setChecking(false);
        co_return;
    }
    switch (disposition) {
    case Disposition::completed: {
        const auto& state = m_coordinator.state();
        // A completed check may still have failed: without a finished state and its result, the
        // state's reason is shown instead.
        if (state.kind() == UpdateCheckCoordinator::State::Kind::finished && state.result()) {
            setStatus(state.result()->isAvailable() ? Status::available(state.result()->build())
                                                    : Status(Kind::upToDate));
        } else {
            setStatus(Status::failed(state.reason()));
        }
        break;
    }
    case Disposition::disabled:
    case Disposition::notDue:
    case Disposition::alreadyChecking:
        // In these cases no new result exists, so an earlier answer such as an available build
        // stays on display.
        setStatus(remembered);
        break;
    case Disposition::busy:
        // Only the user's own check is told to wait for the current activity.
        setStatus(trigger == Trigger::manual ? Status(Kind::busy) : remembered);
        break;
    case Disposition::unsupported:
        setStatus(Kind::unsupported);
        break;
    }
    // Last, so listeners of isCheckingChanged already read the final status, and a check started
    // from a statusChanged slot is still turned away.
    setChecking(false);
}

QCoro::Task<void> UpdatePresentation::installAvailable() {
    if (m_isChecking)
        co_return;
    m_cancelRequested = false;
    setChecking(true);
    setStatus(Kind::verifyingModels);

    const Disposition disposition = co_await m_coordinator.installAvailable();
    // The request counts only while the status is untouched; once the cycle has moved on, its own
    // reports decide what is shown.
    if (m_status.kind() == Kind::verifyingModels && m_cancelRequested) {
        m_cancelRequested = false;
        setStatus(Kind::updateCycleEnded);
        setChecking(false);
        co_return;
    }
    // The cycle may already have moved on while we waited (postponed or even ended); a late
    // answer never overwrites that newer status.
    if (m_status.kind() == Kind::verifyingModels) {
        // Completed means here that the update has started, not that it is done. The other
        // dispositions, apart from busy, end as a failure without a reason, which shows the
        // general advice to try again later.
        if (disposition == Disposition::completed)
            setStatus(Kind::checkingBeforeDownload); // the update reads the feed once more first
        else if (disposition == Disposition::busy)
            setStatus(Kind::busy);
        else
            setStatus(Kind::failed);
    }
    // With checkingBeforeDownload already set, updateCycleActive() takes over from m_isChecking,
    // so canCancel() stays true without a gap.
    setChecking(false);
}

void UpdatePresentation::installDeferred() {
    setStatus(Kind::waitingForCurrentActivity);
}

void UpdatePresentation::downloadStarted() {
    // Only within the update that asked for it: a late report never overwrites its end.
    if (m_status.kind() == Kind::verifyingModels || m_status.kind() == Kind::checkingBeforeDownload)
        setStatus(Kind::downloading);
}

void UpdatePresentation::installStarted() {
    // Only within the update that downloaded it: a late report never overwrites its end.
    if (m_status.kind() == Kind::downloading || m_status.kind() == Kind::waitingForCurrentActivity)
        setStatus(Kind::installing);
}

void UpdatePresentation::interactiveCycleFinished(const QString& failure) {
    m_cancelRequested = false;
    setStatus(failure.isEmpty() ? Status(Kind::updateCycleEnded) : Status::cycleFailed(failure));
    // Needed besides setStatus(), which returns early on an equal status and would then miss that
    // the cancel request was just cleared.
    updateCanCancel();
}

void UpdatePresentation::cancel() {
    if (!m_canCancel)
        return;
    // Recorded before the backend is told, so a check that resumes during that call already sees
    // the request. It also makes canCancel() false, so a second cancel() returns at once.
    m_cancelRequested = true;
    updateCanCancel();
    m_coordinator.cancel();
}

void UpdatePresentation::updateCanCancel() {
    const bool can = m_isSupported && !m_cancelRequested && (m_isChecking || updateCycleActive());
    if (m_canCancel == can)
        return;
    m_canCancel = can;
    Q_EMIT canCancelChanged(can);
}

void UpdatePresentation::setChecking(bool checking) {
    if (m_isChecking == checking)
        return;
    m_isChecking = checking;
    updateCanCancel();
    Q_EMIT isCheckingChanged(checking);
}

void UpdatePresentation::setStatus(const Status& status) {
    // Equality covers kind, build and reason, so a change from available build 41 to available
    // build 42 is still announced.
    if (m_status == status)
        return;
    m_status = status;
    // Brought up to date before statusChanged, so its listeners read a matching canCancel().
    updateCanCancel();
    Q_EMIT statusChanged();
}

} // namespace hlv
