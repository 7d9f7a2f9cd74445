#pragma once

#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPrototype/Dictation/DictationShell.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

// moc cannot read QCoro's headers, so this one names them only.
namespace QCoro {
template <typename T> class Task;
}

namespace hlv {

class AlertPresenter;
class ApplicationRelauncher;
class LocalModelServers;
class PermissionService;
class RequiredSpeechModel;
class Scheduler;
class SettingsWindowHost;
class SetupWindowPresenter;
class StatusMenu;
class UserDefaults;

// The menu-bar application's delegate: the launch decision between the setup window and the
// settings window, what happens when the application becomes active, the observers of the user
// commands, the download and permission monitors, the relaunch offer and what must end before
// the process does. Delayed work runs on the injected scheduler and holds the delegate weakly.
// Main thread only.
class AppDelegate final : public QObject, public DictationShell {
    Q_OBJECT
public:
    static constexpr const char* releaseLaunchSmokeArgument = "--hlv-release-launch-smoke";
    static constexpr const char* modelInventoryDidChange = "HLV.ModelInventoryDidChange";
    // Both monitors poll this often; the permission monitor gives up after this many passes.
    static constexpr double monitorIntervalSeconds = 0.25;
    static constexpr int permissionMonitorPasses = 120;
    // The microphone's state comes from the audio helper, which answers some time after the
    // launch began: the launch window waits this long for that answer, then goes by what it knows.
    static constexpr double launchMicrophoneWaitSeconds = 1.0;
    // A set-up user's launch whose microphone could not be read yet because no sound server
    // answered (at a login the app may start before the server) waits for the server this much
    // longer: a reading that then finds the microphone opens the settings window.
    static constexpr double launchSoundServerWaitSeconds = 15.0;

    struct Collaborators {
        Scheduler& scheduler;
        NotificationCenter& center;
        UserDefaults& defaults;
        PermissionService& permissions;
        RequiredSpeechModel& models;
        SetupWindowPresenter& setup;
        SettingsWindowHost& settingsHost;
        StatusMenu& statusMenu;
        LocalModelServers& servers;
        AlertPresenter& alerts;
        ApplicationRelauncher& relauncher;
        // Waits for the launch-time check of the verified copy of the shipped models.
        std::function<QCoro::Task<void>()> awaitCoreModels;
        // The updater's scheduled check; empty in builds that do not update themselves.
        std::function<void()> scheduledUpdateCheck;
        // Whether the desktop shows tray items now.
        std::function<bool()> trayAvailable;
        // The quit the user asked for (the menu's Quit, a relaunch), announced to a watcher of this
        // start, which learns that it is no failure of the version; the shell's only way to quit.
        std::function<void()> quitOnRequest;
        // Ends the event loop unasked (the release's smoke launch): to a watcher of this start, the
        // version quit by itself.
        std::function<void()> endLaunch;
        QString displayName;
    };

    explicit AppDelegate(Collaborators collaborators, QObject* parent = nullptr);
    ~AppDelegate() override;

    // The delegate of the running launch; null before it and after the delegate is gone.
    static AppDelegate* current();

    // Set by the application object: toggle the dictation and copy the last transcript.
    std::function<void()> toggleDictation;
    std::function<void()> copyLastTranscript;

    void applicationDidFinishLaunching(const QStringList& arguments);
    void applicationDidBecomeActive();
    void applicationWillTerminate();

    bool requiresSetupWindow() const;
    void presentSettings();
    void showOnboarding();
    // Raises the window the launch decision picks now (a second launch asked for it).
    void reopen();

    // DictationShell.
    void updateDictationState(const DictationState& state) override;
    void updateCopyLastTranscriptAvailability(bool available) override;
    void showRequiredModelSetup() override;

    void installIntelCommandObservers();
    void installIntelStatusItemIfNeeded();
    void menuWillOpen();
    void updateIntelPermissionMenuVisibility();
    void updateIntelPermissionVisibility();
    void updateIntelModelVisibility();

    void monitorIntelDownloadProgress();
    void monitorIntelPermissionProgress();
    void offerAutomaticPasteRelaunch();
    void relaunchApplication();

    bool automaticPasteRelaunchAlertVisible() const { return m_relaunchAlertVisible; }
    std::size_t commandObserverCount() const { return m_commandObservers.size(); }

private:
    static QCoro::Task<void> runLaunchVerification(QPointer<AppDelegate> self);
    static QCoro::Task<void> runActivation(QPointer<AppDelegate> self);
    static QCoro::Task<void> runDownloadMonitor(QPointer<AppDelegate> self, std::stop_token stop);
    static QCoro::Task<void> runPermissionMonitor(QPointer<AppDelegate> self, std::stop_token stop);
    static QCoro::Task<void> runMicrophoneRequest(QPointer<AppDelegate> self);
    static QCoro::Task<void> runLaunchMicrophoneRead(QPointer<AppDelegate> self);
    // Runs `then` once the launch's microphone reading is in or its wait is over.
    void whenMicrophoneKnown(std::function<void(AppDelegate&)> then);
    void microphoneKnown();
    void performCommand(const QString& name);
    // Runs `effect` one turn of the event loop later, while the delegate still exists.
    void later(std::function<void(AppDelegate&)> effect);
    void showLaunchWindow();
    // Opens the launch window, once the sound server answered where a set-up user waits for it.
    void decideLaunchWindow();
    bool waitsForSoundServer() const;
    void launchWindowDecided();

    Collaborators m_c;
    std::vector<ObserverToken> m_commandObservers;
    std::unique_ptr<std::stop_source> m_modelProgressTask;
    std::unique_ptr<std::stop_source> m_permissionProgressTask;
    bool m_relaunchAlertVisible = false;
    // The launch's wait for the microphone's first answer.
    struct MicrophoneWait;
    std::unique_ptr<MicrophoneWait> m_microphoneWait;
};

} // namespace hlv
