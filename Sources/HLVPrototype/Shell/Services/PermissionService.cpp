/*
 * Reads the microphone, listen-event and post-event permissions through a backend, publishes them
 * and runs the requests for them. A request never sets a granted flag itself: refresh() reads the
 * backend, publishes what differs and reacts to a new grant. The two keyboard permissions also get
 * a follow-up, which waits, refreshes, may open the privacy page and then polls until the grant or
 * its last pass. Follow-up timers hold raw pointers, so they are cancelled before their follow-up
 * goes; the coroutines check m_alive after each wait.
 */
#include "HLVPrototype/Shell/Services/PermissionService.h"

#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Scheduling/Scheduler.h"
#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Dictation/Hotkey/HotkeyService.h"
#include "HLVPrototype/Shell/Services/PermissionBackend.h"
#include "HLVPrototype/Shell/Services/PermissionPlatform.h"

#include <QCoroTask>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <utility>
#include <vector>

namespace hlv {

// One request's delayed look and polling. Its timer callbacks hold a raw pointer to it, so
// cancel() has to run before it is replaced or destroyed.
struct PermissionService::FollowUp {
    FollowUpKind kind;
    bool alwaysOpensPage;
    bool cancelled = false;
    TimerHandle timer;

    // Stopping the timer is not enough: refresh() can cancel the very follow-up whose callback is
    // running, and the flag is what ends the pass that comes next.
    void cancel() {
        cancelled = true;
        timer.cancel();
    }
};

struct PermissionService::DragChecks {
    std::vector<TimerHandle> timers;
};

PermissionService::PermissionService(Collaborators collaborators, QObject* parent)
    : QObject(parent), m_c(collaborators), m_dragChecks(std::make_unique<DragChecks>()) {
    m_c.backend.setChangeHandler([this] { refresh(); });
    refresh();
}

PermissionService::~PermissionService() {
    // The backend is only borrowed and may outlive the service, while the handler captures this;
    // an empty handler keeps a late change from reaching a destroyed object.
    m_c.backend.setChangeHandler({});
    if (m_inputMonitoringFollowUp)
        m_inputMonitoringFollowUp->cancel();
    if (m_automaticPasteFollowUp)
        m_automaticPasteFollowUp->cancel();
}

// Equal values send no signal, so polling stays quiet while nothing changes. The signal goes out
// at once, between two fields of a refresh, so a slot sees the earlier fields new and the later
// ones still old.
template <class T> void PermissionService::publish(T& field, T value) {
    if (field == value)
        return;
    field = value;
    Q_EMIT changed();
}

void PermissionService::refresh() {
    const MicrophonePermissionPhase phase =
        hlv::microphonePermissionPhase(m_c.backend.microphoneAuthorizationStatus());
    // The reason first: whoever redraws on the phase reads it along.
    publish(m_soundServerMissing,
            phase == MicrophonePermissionPhase::notDetermined && m_c.backend.soundServerMissing());
    publish(m_microphoneUnread,
            phase == MicrophonePermissionPhase::notDetermined && m_c.backend.microphoneUnread());
    publish(m_microphonePhase, phase);
    // Kept before publishing overwrites them, so that only the step from missing to granted counts
    // below. Without them a standing grant would post the notification again on every refresh,
    // polling passes included.
    const bool inputMonitoringWasGranted = m_inputMonitoringGranted;
    const bool accessibilityWasGranted = m_accessibilityGranted;
    publish(m_microphoneGranted, phase == MicrophonePermissionPhase::authorized);
    publish(m_inputMonitoringGranted, m_c.backend.listenEventAccess());
    publish(m_accessibilityGranted, m_c.backend.postEventAccess());

    // Without a panel this is an empty optional, which equals neither destination, so close() is
    // not called.
    const auto shown = m_c.dragAssistant.destination();
    if ((shown == PermissionDragDestination::inputMonitoring && m_inputMonitoringGranted) ||
        (shown == PermissionDragDestination::accessibility && m_accessibilityGranted))
        m_c.dragAssistant.close();

    if (!inputMonitoringWasGranted && m_inputMonitoringGranted)
        m_c.center.post(QString::fromLatin1(hlvInputMonitoringDidChange));
    // A new post-event grant ends its request here, wherever the refresh came from. Input
    // monitoring has no such shortcut: its in-progress flag stays set until its follow-up finds
    // the grant.
    if (!accessibilityWasGranted && m_accessibilityGranted) {
        publish(m_automaticPasteRequestInProgress, false);
        if (m_automaticPasteFollowUp)
            m_automaticPasteFollowUp->cancel();
    }
}

QCoro::Task<void> PermissionService::refreshMicrophone() {
    // Copied into the coroutine before the wait, because afterwards the service, and m_alive with
    // it, may be gone.
    const std::weak_ptr<bool> alive = m_alive;
    co_await m_c.backend.readMicrophoneAfresh();
    if (!alive.expired())
        refresh();
}

QCoro::Task<void> PermissionService::requestMicrophone() {
    if (!preparePermissionIdentity())
        co_return;
    // Decides by the phase of the last refresh. Only an undetermined status can still be asked
    // for; after a refusal, or for an unknown number such as 7, the settings page is opened
    // instead.
    switch (m_microphonePhase) {
    case MicrophonePermissionPhase::notDetermined: {
        const std::weak_ptr<bool> alive = m_alive;
        co_await m_c.backend.requestMicrophoneAccess();
        if (alive.expired())
            co_return;
        refresh();
        break;
    }
    case MicrophonePermissionPhase::denied:
    case MicrophonePermissionPhase::restricted:
    case MicrophonePermissionPhase::unknown:
        openSettings(microphoneAnchor, false, std::nullopt);
        break;
    case MicrophonePermissionPhase::authorized:
        break;
    }
}

void PermissionService::openMicrophoneSettings() {
    if (!preparePermissionIdentity())
        return;
    openSettings(microphoneAnchor, false, std::nullopt);
}

void PermissionService::requestInputMonitoring() {
    if (!preparePermissionIdentity())
        return;
    // Set before the refresh, so slots it triggers already see the request running. The follow-up
    // starts even if the grant is there: it then opens no page and clears the flag after 1.5
    // seconds.
    publish(m_inputMonitoringRequestInProgress, true);
    m_c.backend.requestListenEventAccess();
    refresh();
    beginFollowUp(FollowUpKind::inputMonitoring, false);
}

// The page opens after the follow-up's delay; the follow-up then polls and clears the
// in-progress flag, so a visit that ends without a grant does not leave it set.
void PermissionService::openInputMonitoringSettings() {
    if (!preparePermissionIdentity())
        return;
    publish(m_inputMonitoringRequestInProgress, true);
    m_c.backend.requestListenEventAccess();
    refresh();
    beginFollowUp(FollowUpKind::inputMonitoring, true);
}

void PermissionService::requestAutomaticPaste() {
    if (!preparePermissionIdentity())
        return;
    publish(m_automaticPasteRequestInProgress, true);
    m_c.backend.requestPostEventAccess();
    // May find a new grant and clear the flag just set; the follow-up begun next then ends at its
    // first pass.
    refresh();
    beginFollowUp(FollowUpKind::automaticPaste, false);
}

void PermissionService::openAccessibilitySettings() {
    if (!preparePermissionIdentity())
        return;
    publish(m_automaticPasteRequestInProgress, true);
    m_c.backend.requestPostEventAccess();
    refresh();
    beginFollowUp(FollowUpKind::automaticPaste, true);
}

QCoro::Task<bool> PermissionService::refreshAfterSystemSettings() {
    // Taken and cleared before the wait, so a second call during the 0.3 seconds does a plain
    // refresh and returns false.
    const bool visitPending = std::exchange(m_automaticPasteSettingsVisitPending, false);
    if (!visitPending) {
        refresh();
        co_return false;
    }
    const std::weak_ptr<bool> alive = m_alive;
    co_await m_c.scheduler.sleep(seconds(settingsReturnDelaySeconds));
    if (alive.expired())
        co_return false;
    m_c.backend.requestPostEventAccess();
    refresh();
    co_return !m_accessibilityGranted;
}

bool PermissionService::isRunningFromDiskImage() const {
    return isRunningFromDiskImage(m_c.installLocation.bundlePath(), m_c.installLocation.temporaryFolder());
}

// A temporary or removable place: an AppImage's mount and anything else under the temporary
// folder, or a removable medium. A read-only system install (/opt, /usr, a package store) is
// a normal install.
bool PermissionService::isRunningFromDiskImage(const QString& bundlePath, const QString& temporaryFolder) {
    // An empty path counts as a normal install, so requests go ahead.
    if (bundlePath.isEmpty())
        return false;
    const QString clean = QDir::cleanPath(QFileInfo(bundlePath).absoluteFilePath());
    const auto under = [&clean](const QString& folder) {
        const QString base = QDir::cleanPath(folder);
        // The added slash keeps the match to whole folder names: /media covers /media/usb/app but
        // not /mediathek/app. The size check leaves out an empty base and the root.
        return base.size() > 1 && clean.startsWith(base + QLatin1Char('/'));
    };
    return under(QStringLiteral("/media")) || under(QStringLiteral("/run/media")) ||
           (!temporaryFolder.isEmpty() && under(QFileInfo(temporaryFolder).absoluteFilePath()));
}

bool PermissionService::hasPrivacyPages() const {
    return m_c.pageOpener.canOpen();
}

void PermissionService::revealCurrentApplication() {
    m_c.fileRevealer.reveal(m_c.installLocation.bundlePath());
}

bool PermissionService::preparePermissionIdentity() {
    if (!isRunningFromDiskImage())
        return true;
    const QString name = HLVAppIdentity::displayName();
    const int choice = m_c.alerts.present(
        QStringLiteral("Move ") + name + QStringLiteral(" to a folder on this computer first"),
        QStringLiteral("The app is running from a temporary or removable place that can go away at any "
                       "time. Copy the app to a folder on this computer, launch that installed copy, "
                       "then allow access."),
        {QStringLiteral("Show in Files"), QStringLiteral("Cancel")});
    // Only the first button shows the app's folder; Cancel (1) and a dismissed alert (-1) do
    // nothing. The caller is told to stop in each case, as the copy still has to be made.
    if (choice == 0)
        revealCurrentApplication();
    return false;
}

void PermissionService::openSettings(const char* anchor, bool tracksAutomaticPaste,
                                     std::optional<PermissionDragDestination> dragDestination) {
    const QString address = QString::fromLatin1(privacyAddressPrefix) + QString::fromLatin1(anchor);
    if (!QUrl(address, QUrl::StrictMode).isValid())
        return;
    // Without such a page there is no visit to come back from and no list to drag the app into.
    if (!m_c.pageOpener.canOpen())
        return;
    // Marked only once a page will really open; refreshAfterSystemSettings() uses the mark up.
    if (tracksAutomaticPaste)
        m_automaticPasteSettingsVisitPending = true;
    m_c.pageOpener.open(address);
    if (!dragDestination)
        return;
    // Several checks can be waiting at once, one for each page opened, so each handle is kept;
    // those that have fired are dropped here to keep the list short.
    auto& checks = m_dragChecks->timers;
    std::erase_if(checks, [](const TimerHandle& check) { return !check.isActive(); });
    const PermissionDragDestination destination = *dragDestination;
    checks.push_back(m_c.scheduler.after(seconds(dragAssistantDelaySeconds), [this, destination] {
        // Read again, so a grant given within the 0.45 seconds keeps the panel away.
        refresh();
        const bool granted = destination == PermissionDragDestination::inputMonitoring
                                 ? m_inputMonitoringGranted
                                 : m_accessibilityGranted;
        if (!granted)
            m_c.dragAssistant.show(destination);
    }));
}

// Returns the owning slot itself, so beginFollowUp() can replace its content in place.
std::unique_ptr<PermissionService::FollowUp>& PermissionService::storedFollowUp(FollowUpKind kind) {
    return kind == FollowUpKind::inputMonitoring ? m_inputMonitoringFollowUp : m_automaticPasteFollowUp;
}

bool PermissionService::watchedFlag(FollowUpKind kind) const {
    return kind == FollowUpKind::inputMonitoring ? m_inputMonitoringGranted : m_accessibilityGranted;
}

void PermissionService::beginFollowUp(FollowUpKind kind, bool alwaysOpensPage) {
    auto& stored = storedFollowUp(kind);
    // One follow-up per kind: a repeated request stops the old one first, since the assignment
    // below destroys it, and starts the delay and the passes anew.
    if (stored)
        stored->cancel();
    stored = std::make_unique<FollowUp>(FollowUp{kind, alwaysOpensPage});
    FollowUp* followUp = stored.get();
    followUp->timer = m_c.scheduler.after(seconds(followUpDelaySeconds), [this, followUp] {
        if (followUp->cancelled)
            return;
        refresh();
        if (followUp->alwaysOpensPage || !watchedFlag(followUp->kind)) {
            if (followUp->kind == FollowUpKind::inputMonitoring)
                openSettings(inputMonitoringAnchor, false, PermissionDragDestination::inputMonitoring);
            else
                openSettings(accessibilityAnchor, true, PermissionDragDestination::accessibility);
        }
        // Polling starts whether or not a page was opened; with the grant already there, this
        // first pass finishes at once and clears the flag.
        runFollowUpPass(followUp, 1);
    });
}

// Checks first, then waits. Passes 1 to 60 each wait 0.5 seconds and pass 61 gives up, so without
// a grant the polling lasts about 30 seconds, after the first 1.5.
void PermissionService::runFollowUpPass(FollowUp* followUp, int pass) {
    if (pass > followUpPasses || followUp->cancelled || watchedFlag(followUp->kind)) {
        finishFollowUp(followUp);
        return;
    }
    followUp->timer = m_c.scheduler.after(seconds(followUpIntervalSeconds), [this, followUp, pass] {
        refresh();
        runFollowUpPass(followUp, pass + 1);
    });
}

// Only the current follow-up clears the flag: a cancelled one was replaced by a newer
// request, or its grant has cleared the flag already.
void PermissionService::finishFollowUp(FollowUp* followUp) {
    // The cancelled test comes first, then the pointer test confirms that this follow-up still
    // holds its kind's slot.
    if (followUp->cancelled || storedFollowUp(followUp->kind).get() != followUp)
        return;
    if (followUp->kind == FollowUpKind::inputMonitoring)
        publish(m_inputMonitoringRequestInProgress, false);
    else
        publish(m_automaticPasteRequestInProgress, false);
}

} // namespace hlv
