#pragma once

#include "HLVPrototype/Shell/Services/MicrophonePermissionPhase.h"
#include "HLVPrototype/Shell/Services/PermissionDragDestination.h"

#include <QObject>

#include <memory>
#include <optional>

// moc cannot read the scheduler's and QCoro's headers, so this one names them only.
namespace QCoro {
template <typename T> class Task;
}

namespace hlv {

class AlertPresenter;
class FileRevealer;
class InstallLocation;
class NotificationCenter;
class PermissionBackend;
class PrivacyPageOpener;
class Scheduler;

// The one place that knows whether the application may use the microphone, post keyboard
// events (automatic paste) and listen to keyboard events (the shortcut): it reads and
// publishes the three states, asks for them, opens the matching privacy page, polls for the
// user's decision afterwards and shows the drag assistant while the user is on that page.
// It asks for nothing while the application runs from a temporary or removable place.
// Main thread only.
class PermissionService final : public QObject {
    Q_OBJECT
public:
    // Wait before a follow-up (or an "open" operation) looks again and opens the page.
    static constexpr double followUpDelaySeconds = 1.5;
    // A follow-up's polling: passes and the pause of each.
    static constexpr int followUpPasses = 60;
    static constexpr double followUpIntervalSeconds = 0.5;
    // Wait after opening a page before the drag assistant appears, if still needed.
    static constexpr double dragAssistantDelaySeconds = 0.45;
    // Wait after coming back from the settings before asking for post-event access again.
    static constexpr double settingsReturnDelaySeconds = 0.3;

    static constexpr const char* privacyAddressPrefix =
        "x-apple.systempreferences:com.apple.preference.security?";
    static constexpr const char* microphoneAnchor = "Privacy_Microphone";
    static constexpr const char* inputMonitoringAnchor = "Privacy_ListenEvent";
    static constexpr const char* accessibilityAnchor = "Privacy_Accessibility";

    struct Collaborators {
        PermissionBackend& backend;
        Scheduler& scheduler;
        NotificationCenter& center;
        PermissionDragPresenter& dragAssistant;
        PrivacyPageOpener& pageOpener;
        FileRevealer& fileRevealer;
        AlertPresenter& alerts;
        InstallLocation& installLocation;
    };

    // Reads the three permissions once (which posts the input-monitoring notification when
    // that permission is already granted).
    explicit PermissionService(Collaborators collaborators, QObject* parent = nullptr);
    ~PermissionService() override;

    bool microphoneGranted() const { return m_microphoneGranted; }
    MicrophonePermissionPhase microphonePermissionPhase() const { return m_microphonePhase; }
    bool accessibilityGranted() const { return m_accessibilityGranted; }
    bool inputMonitoringGranted() const { return m_inputMonitoringGranted; }
    bool inputMonitoringRequestInProgress() const { return m_inputMonitoringRequestInProgress; }
    bool automaticPasteRequestInProgress() const { return m_automaticPasteRequestInProgress; }
    // The microphone is not there because no sound server runs (only while not granted).
    bool soundServerMissing() const { return m_soundServerMissing; }
    // Whether the microphone has not been read yet: the sound server has not answered.
    bool microphoneUnread() const { return m_microphoneUnread; }

    void refresh();
    // Has the microphone read afresh, then refreshes; done when its answer is in.
    QCoro::Task<void> refreshMicrophone();
    QCoro::Task<void> requestMicrophone();
    void openMicrophoneSettings();
    void requestInputMonitoring();
    void openInputMonitoringSettings();
    void requestAutomaticPaste();
    void openAccessibilitySettings();
    // True when the user came back from a tracked visit to the accessibility page and
    // post-event access is still missing.
    QCoro::Task<bool> refreshAfterSystemSettings();

    // Whether the desktop has the privacy pages the settings operations open.
    bool hasPrivacyPages() const;

    bool isRunningFromDiskImage() const;
    static bool isRunningFromDiskImage(const QString& bundlePath, const QString& temporaryFolder);
    void revealCurrentApplication();

Q_SIGNALS:
    // Any published field changed.
    void changed();

private:
    enum class FollowUpKind { inputMonitoring, automaticPaste };
    struct FollowUp;

    bool preparePermissionIdentity();
    void openSettings(const char* anchor, bool tracksAutomaticPaste,
                      std::optional<PermissionDragDestination> dragDestination);
    // `alwaysOpensPage`: the user asked for the page, so it opens even when granted.
    void beginFollowUp(FollowUpKind kind, bool alwaysOpensPage);
    void runFollowUpPass(FollowUp* followUp, int pass);
    void finishFollowUp(FollowUp* followUp);
    std::unique_ptr<FollowUp>& storedFollowUp(FollowUpKind kind);
    bool watchedFlag(FollowUpKind kind) const;
    template <class T> void publish(T& field, T value);

    Collaborators m_c;
    bool m_microphoneGranted = false;
    MicrophonePermissionPhase m_microphonePhase = MicrophonePermissionPhase::notDetermined;
    bool m_accessibilityGranted = false;
    bool m_inputMonitoringGranted = false;
    bool m_inputMonitoringRequestInProgress = false;
    bool m_automaticPasteRequestInProgress = false;
    bool m_soundServerMissing = false;
    bool m_microphoneUnread = false;
    std::unique_ptr<FollowUp> m_inputMonitoringFollowUp;
    std::unique_ptr<FollowUp> m_automaticPasteFollowUp;
    bool m_automaticPasteSettingsVisitPending = false;
    struct DragChecks;
    std::unique_ptr<DragChecks> m_dragChecks;
    // Lets a suspended request notice that the service is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace hlv
