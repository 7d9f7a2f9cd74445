/*
 * Steers the app from launch to quit: it installs the tray item, picks the first window, turns
 * named notifications into calls on its collaborators, and polls downloads and permissions until
 * they settle. The launch window is chosen in steps that may each wait: model verification if it
 * is under way, the microphone's first answer, then a sound server that is slow to appear. The
 * coroutines here can outlast the delegate, so they hold a guarded pointer and test it after a
 * wait before using it again. Effects that must not run inside the caller go through later(),
 * which defers them by one event loop turn.
 */
#include "HLVPrototype/Shell/AppDelegate.h"

#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Scheduling/Scheduler.h"
#include "HLVPrototype/Shell/ApplicationRelauncher.h"
#include "HLVPrototype/Shell/Kit/IntelCommandTarget.h"
#include "HLVPrototype/Shell/Services/LocalModelServers.h"
#include "HLVPrototype/Shell/Services/PermissionPlatform.h"
#include "HLVPrototype/Shell/Services/PermissionService.h"
#include "HLVPrototype/Shell/Services/RequiredSpeechModel.h"
#include "HLVPrototype/Shell/Tray/StatusMenu.h"
#include "HLVPrototype/Shell/Windows/SettingsWindowHost.h"
#include "HLVPrototype/Shell/Windows/SetupWindowPresenter.h"

#include <QCoroTask>

namespace hlv {

namespace {
// Set at a normal launch and cleared by QPointer itself when the delegate is destroyed, so
// current() can return null at both ends of the app's life.
QPointer<AppDelegate> currentDelegate;
} // namespace

// State shared by the launch steps. `known` goes from false to true once; until then callbacks
// collect in `then`, and `limit` bounds the wait for the first answer.
struct AppDelegate::MicrophoneWait {
    bool known = false;
    TimerHandle limit;
    std::vector<std::function<void(AppDelegate&)>> then;
    // Waiting for the sound server before the launch window opens.
    TimerHandle serverLimit;
    // Used with `serverLimit` only while the launch follows the permission readings; whichever of
    // the two decides first ends both.
    QMetaObject::Connection following;
};

AppDelegate::AppDelegate(Collaborators collaborators, QObject* parent)
    : QObject(parent), m_c(std::move(collaborators)), m_microphoneWait(std::make_unique<MicrophoneWait>()) {
    m_c.setup.startDownloadMonitor = [this] { monitorIntelDownloadProgress(); };
    m_c.statusMenu.onMenuWillOpen = [this] { menuWillOpen(); };
    // A reading that comes while the menu is closed shows at its next opening, not one later.
    connect(&m_c.permissions, &PermissionService::changed, this, [this] {
        // Readings can change before the tray item is installed; installing it fills in the entry
        // anyway.
        if (m_c.statusMenu.isInstalled())
            updateIntelPermissionMenuVisibility();
    });
}

AppDelegate::~AppDelegate() {
    // Both handlers capture a bare `this`, so they are cleared before the delegate goes. The
    // signal connection needs no such step, because Qt drops it with its context object.
    m_c.setup.startDownloadMonitor = nullptr;
    m_c.statusMenu.onMenuWillOpen = nullptr;
    // Destroying a std::stop_source does not request a stop, so the running monitors are told
    // here.
    if (m_modelProgressTask)
        m_modelProgressTask->request_stop();
    if (m_permissionProgressTask)
        m_permissionProgressTask->request_stop();
}

AppDelegate* AppDelegate::current() {
    return currentDelegate.data();
}

// The effect receives the delegate as an argument, so callers need not capture `this`; if the
// delegate has gone by the next turn, the effect is dropped.
void AppDelegate::later(std::function<void(AppDelegate&)> effect) {
    QPointer<AppDelegate> self(this);
    m_c.scheduler
        .after(Duration::zero(),
               [self, effect = std::move(effect)] {
                   if (self)
                       effect(*self);
               })
        .detach();
}

// ---- Launch, activation, termination

bool AppDelegate::requiresSetupWindow() const {
    // A missing value counts as not completed, so a first launch leads to setup. Afterwards a
    // missing model or microphone grant is enough to bring setup back.
    const bool completed =
        m_c.defaults.boolValue(QString::fromLatin1(onboardingCompletedKey)).value_or(false);
    return !completed || !(m_c.models.isReady() && m_c.permissions.microphoneGranted());
}

void AppDelegate::applicationDidFinishLaunching(const QStringList& arguments) {
    if (arguments.contains(QLatin1String(releaseLaunchSmokeArgument))) {
        // This path returns before anything is installed, and current() stays null. The callable
        // is copied so that the timer does not depend on the delegate.
        auto endLaunch = m_c.endLaunch;
        m_c.scheduler.after(Duration::zero(), [endLaunch] { endLaunch(); }).detach();
        return;
    }
    currentDelegate = this;
    installIntelCommandObservers();
    installIntelStatusItemIfNeeded();
    // Started one turn later, so a check that ends at once still finds the launch decided
    // below and opens the only window.
    if (m_c.models.isVerifyingCore()) {
        later([](AppDelegate& self) {
            auto verification = runLaunchVerification(QPointer<AppDelegate>(&self));
            Q_UNUSED(verification); // runs on by itself
        });
    }
    if (m_c.scheduledUpdateCheck)
        m_c.scheduledUpdateCheck();
    m_c.permissions.refresh();
    m_c.models.refresh();
    // Waits for the microphone's first answer: read before it, the microphone of a set-up app
    // is not granted yet, and the setup window would open at every launch.
    m_microphoneWait->limit = m_c.scheduler.after(seconds(launchMicrophoneWaitSeconds), [this] {
        // No answer in time counts as an answer: the launch goes on with the readings at hand, and
        // a read that finishes later changes nothing here, because microphoneKnown() acts once.
        Log::info("app", QStringLiteral("event=launch_microphone_unanswered"));
        microphoneKnown();
    });
    // Started after the limit is set: a QCoro task runs at once up to its first suspension, so a
    // quick read can call microphoneKnown() inside this line, and that must find the timer to
    // cancel.
    auto reading = runLaunchMicrophoneRead(QPointer<AppDelegate>(this));
    Q_UNUSED(reading); // runs on by itself
    // While verification runs, runLaunchVerification() makes the decision at its end; deciding
    // here as well would show a window twice.
    if (m_c.models.isVerifyingCore())
        return;
    // Decided once the microphone is known, shown one turn later.
    whenMicrophoneKnown([](AppDelegate& self) { self.decideLaunchWindow(); });
}

bool AppDelegate::waitsForSoundServer() const {
    const bool completed =
        m_c.defaults.boolValue(QString::fromLatin1(onboardingCompletedKey)).value_or(false);
    // Waiting helps only when the microphone is the single open question. Unfinished onboarding or
    // a missing model calls for setup whatever the sound server says, and a granted microphone
    // needs no setup.
    if (!completed || !m_c.models.isReady() || m_c.permissions.microphoneGranted())
        return false;
    // With onboarding done, models ready and no grant, a missing server gives true. Once the
    // server is there and the microphone has been read as not granted, this turns false and setup
    // may open.
    return m_c.permissions.soundServerMissing() || m_c.permissions.microphoneUnread();
}

// A set-up user whose microphone is not known to be missing gets no setup window for a sound
// server that has not answered yet: the launch follows the readings until one tells, or until
// the wait is over.
void AppDelegate::decideLaunchWindow() {
    if (!waitsForSoundServer())
        return launchWindowDecided();
    Log::info("app", QStringLiteral("event=launch_waits_for_sound_server"));
    // Each change of the readings asks the question again; the launch goes on at the first one
    // that leaves nothing to wait for.
    m_microphoneWait->following = connect(&m_c.permissions, &PermissionService::changed, this, [this] {
        if (!waitsForSoundServer())
            launchWindowDecided();
    });
    m_microphoneWait->serverLimit = m_c.scheduler.after(seconds(launchSoundServerWaitSeconds), [this] {
        Log::info("app", QStringLiteral("event=launch_sound_server_unanswered"));
        launchWindowDecided();
    });
}

void AppDelegate::launchWindowDecided() {
    // Also reached without any wait, when the connection is still empty and disconnecting it does
    // nothing. After a wait, ending both the connection and the timer keeps the loser of the two
    // from opening a second window.
    disconnect(m_microphoneWait->following);
    m_microphoneWait->serverLimit.cancel();
    later([](AppDelegate& delegate) { delegate.showLaunchWindow(); });
}

QCoro::Task<void> AppDelegate::runLaunchMicrophoneRead(QPointer<AppDelegate> self) {
    // The pointer needs no test yet: the task starts inside the caller, while the delegate is
    // alive. It is passed by value so that it lives in the coroutine's own frame.
    co_await self->m_c.permissions.refreshMicrophone();
    if (self)
        self->microphoneKnown();
}

void AppDelegate::microphoneKnown() {
    // Called by both the read and its time limit; the second call stops here.
    if (std::exchange(m_microphoneWait->known, true))
        return;
    m_microphoneWait->limit.cancel();
    // `known` is already true, so a callback that calls whenMicrophoneKnown() runs its own at once
    // rather than joining a list that has been taken.
    for (const auto& then : std::exchange(m_microphoneWait->then, {}))
        then(*this);
}

// The callback may run inside this call or much later, so callers must not rely on either.
void AppDelegate::whenMicrophoneKnown(std::function<void(AppDelegate&)> then) {
    if (m_microphoneWait->known)
        then(*this);
    else
        m_microphoneWait->then.push_back(std::move(then));
}

QCoro::Task<void> AppDelegate::runLaunchVerification(QPointer<AppDelegate> self) {
    // Copied to a local, so the callable stays alive during the wait even if the delegate goes. An
    // empty one means there is nothing to wait for.
    auto wait = self->m_c.awaitCoreModels;
    if (wait)
        co_await wait();
    if (!self)
        co_return;
    // Comes before the decision, which reads the state of the models. The microphone may still be
    // unanswered here, hence the second wait.
    self->m_c.models.finishPersistentCoreVerification();
    self->whenMicrophoneKnown([](AppDelegate& delegate) { delegate.decideLaunchWindow(); });
}

void AppDelegate::showLaunchWindow() {
    // Asked afresh at each showing, so reopening the app leads to setup if a grant or the model
    // has gone since launch.
    if (requiresSetupWindow())
        showOnboarding();
    else
        presentSettings();
}

void AppDelegate::reopen() {
    showLaunchWindow();
}

void AppDelegate::applicationDidBecomeActive() {
    auto activation = runActivation(QPointer<AppDelegate>(this));
    Q_UNUSED(activation); // runs on by itself
}

QCoro::Task<void> AppDelegate::runActivation(QPointer<AppDelegate> self) {
    if (!self)
        co_return;
    const bool offerRelaunch = co_await self->m_c.permissions.refreshAfterSystemSettings();
    if (!self)
        co_return;
    self->m_c.models.refresh();
    self->updateIntelPermissionVisibility();
    self->updateIntelPermissionMenuVisibility();
    // Comes last because the alert returns only when it is answered; the models, setup window and
    // menu are up to date by then.
    if (offerRelaunch)
        self->offerAutomaticPasteRelaunch();
}

void AppDelegate::applicationWillTerminate() {
    Log::info("app", QStringLiteral("event=terminate"));
    m_c.servers.shutdownAll();
}

void AppDelegate::presentSettings() {
    Log::info("app", QStringLiteral("event=show_window window=settings"));
    m_c.settingsHost.presentSettings();
}

void AppDelegate::showOnboarding() {
    Log::info("app", QStringLiteral("event=show_window window=setup"));
    m_c.setup.showOnboarding();
}

void AppDelegate::showRequiredModelSetup() {
    presentSettings();
}

// ---- Status item and menu

void AppDelegate::installIntelStatusItemIfNeeded() {
    if (!m_c.statusMenu.installIfNeeded())
        return;
    // Without a tray now the item still exists: it docks when a panel starts later.
    const bool tray = m_c.trayAvailable && m_c.trayAvailable();
    Log::info("app", QStringLiteral("event=status_item installed=true tray=%1").arg(tray ? "true" : "false"));
    updateIntelPermissionMenuVisibility();
    updateIntelModelVisibility();
}

void AppDelegate::menuWillOpen() {
    // Refreshes before the entries are filled in, so what is read at once shows in this opening;
    // later readings arrive through the `changed` signal.
    m_c.permissions.refresh();
    updateIntelPermissionMenuVisibility();
    updateIntelModelVisibility();
}

void AppDelegate::updateIntelPermissionMenuVisibility() {
    m_c.statusMenu.updatePermissionEntry(m_c.permissions.microphoneGranted(),
                                         m_c.permissions.inputMonitoringGranted(),
                                         m_c.permissions.accessibilityGranted());
}

void AppDelegate::updateIntelPermissionVisibility() {
    m_c.setup.updateIntelPermissionVisibility();
}

void AppDelegate::updateIntelModelVisibility() {
    m_c.setup.updateIntelModelVisibility();
    m_c.statusMenu.updateDownloadEntry(m_c.models.isReady(), m_c.models.isVerifyingCore());
}

void AppDelegate::updateDictationState(const DictationState& state) {
    m_c.statusMenu.updateDictationState(state);
}

void AppDelegate::updateCopyLastTranscriptAvailability(bool available) {
    m_c.statusMenu.setCopyLastTranscriptEnabled(available);
}

// ---- Command observers

void AppDelegate::installIntelCommandObservers() {
    std::vector<ObserverToken> observers;
    QStringList names;
    for (IntelCommand command : allIntelCommands)
        names << intelCommandName(command);
    // Not a command, but it takes the same deferred route and ends in performCommand() too.
    names << QString::fromLatin1(modelInventoryDidChange);
    for (const QString& name : names) {
        QPointer<AppDelegate> self(this);
        // `name` is captured by value, since the list it comes from is gone when a notification
        // arrives. The delegate is tested here and again in later(), as it can go between the two.
        observers.push_back(m_c.center.addObserver(name, [self, name](const Notification&) {
            // The effect runs in a later turn, never inside the posting call.
            if (self)
                self->later([name](AppDelegate& delegate) { delegate.performCommand(name); });
        }));
    }
    m_commandObservers = std::move(observers);
}

// Runs one turn after the notification. Callbacks that were not set are skipped, and a name that
// matches nothing has no effect.
void AppDelegate::performCommand(const QString& name) {
    if (name == QLatin1String(intelToggleDictation)) {
        if (toggleDictation)
            toggleDictation();
    } else if (name == QLatin1String(intelOpenSettings)) {
        presentSettings();
    } else if (name == QLatin1String(intelOpenSetup)) {
        showOnboarding();
    } else if (name == QLatin1String(intelRevealApplication)) {
        m_c.permissions.revealCurrentApplication();
    } else if (name == QLatin1String(intelDownloadSpeechModel)) {
        m_c.models.downloadRecommendedModel();
        updateIntelModelVisibility();
        // Ends at once if no download is under way after the request.
        monitorIntelDownloadProgress();
    } else if (name == QLatin1String(intelCancelSpeechModelDownload)) {
        m_c.models.cancelDownload();
        // The monitor is not stopped here; its next pass finds no download and ends by itself.
        updateIntelModelVisibility();
    } else if (name == QLatin1String(intelRequestMicrophone)) {
        auto request = runMicrophoneRequest(QPointer<AppDelegate>(this));
        Q_UNUSED(request); // runs on by itself
    } else if (name == QLatin1String(intelOpenMicrophoneSettings)) {
        m_c.permissions.openMicrophoneSettings();
    } else if (name == QLatin1String(intelRequestInputMonitoring)) {
        m_c.permissions.requestInputMonitoring();
        updateIntelPermissionVisibility();
        // The setup window is updated at once, and the monitor picks up a grant that comes later.
        monitorIntelPermissionProgress();
    } else if (name == QLatin1String(intelRequestAutomaticPaste)) {
        m_c.permissions.requestAutomaticPaste();
        updateIntelPermissionVisibility();
        monitorIntelPermissionProgress();
    } else if (name == QLatin1String(intelCopyLastTranscript)) {
        if (copyLastTranscript)
            copyLastTranscript();
    } else if (name == QLatin1String(intelQuit)) {
        m_c.quitOnRequest();
    } else if (name == QLatin1String(modelInventoryDidChange)) {
        updateIntelModelVisibility();
    }
}

QCoro::Task<void> AppDelegate::runMicrophoneRequest(QPointer<AppDelegate> self) {
    co_await self->m_c.permissions.requestMicrophone();
    if (!self)
        co_return;
    self->updateIntelPermissionVisibility();
    self->updateIntelPermissionMenuVisibility();
}

// ---- Progress monitors

void AppDelegate::monitorIntelDownloadProgress() {
    if (!m_c.models.isDownloading())
        return;
    // A new request replaces the old monitor, so two do not keep polling side by side. The old one
    // holds its own token, which stays valid after its source is replaced.
    if (m_modelProgressTask)
        m_modelProgressTask->request_stop();
    m_modelProgressTask = std::make_unique<std::stop_source>();
    auto monitor = runDownloadMonitor(QPointer<AppDelegate>(this), m_modelProgressTask->get_token());
    Q_UNUSED(monitor); // runs on by itself
}

QCoro::Task<void> AppDelegate::runDownloadMonitor(QPointer<AppDelegate> self, std::stop_token stop) {
    for (;;) {
        if (stop.stop_requested() || !self)
            co_return;
        // Updated before the test below, so the last pass still shows the finished, failed or
        // cancelled state.
        self->updateIntelModelVisibility();
        if (!self->m_c.models.isDownloading())
            co_return;
        co_await self->m_c.scheduler.sleep(seconds(monitorIntervalSeconds), stop);
    }
}

void AppDelegate::monitorIntelPermissionProgress() {
    if (m_permissionProgressTask)
        m_permissionProgressTask->request_stop();
    m_permissionProgressTask = std::make_unique<std::stop_source>();
    auto monitor = runPermissionMonitor(QPointer<AppDelegate>(this), m_permissionProgressTask->get_token());
    Q_UNUSED(monitor); // runs on by itself
}

QCoro::Task<void> AppDelegate::runPermissionMonitor(QPointer<AppDelegate> self, std::stop_token stop) {
    // Bounded, unlike the download monitor, because the user may never grant the permissions. It
    // polls for roughly `permissionMonitorPasses` times `monitorIntervalSeconds`.
    for (int pass = 0; pass < permissionMonitorPasses; ++pass) {
        // A cancelled monitor runs out its passes at once.
        if (stop.stop_requested())
            continue;
        if (!self)
            co_return;
        // Bound anew in each pass, after the pointer test; the reference must not be carried over
        // the sleep below, during which the delegate may go.
        PermissionService& permissions = self->m_c.permissions;
        permissions.refresh();
        self->updateIntelPermissionVisibility();
        self->updateIntelPermissionMenuVisibility();
        if (permissions.microphoneGranted() && permissions.inputMonitoringGranted() &&
            permissions.accessibilityGranted())
            co_return;
        co_await self->m_c.scheduler.sleep(seconds(monitorIntervalSeconds), stop);
    }
}

// ---- Relaunch

void AppDelegate::offerAutomaticPasteRelaunch() {
    // The app can become active again while the alert is open; without this flag a second alert
    // would be put on top.
    if (m_relaunchAlertVisible)
        return;
    m_relaunchAlertVisible = true;
    QPointer<AppDelegate> self(this);
    const int choice = m_c.alerts.present(
        QStringLiteral("Finish enabling Automatic Paste"),
        QStringLiteral("A fresh ") + m_c.displayName +
            QStringLiteral(
                " process is needed to apply this permission. The app will reopen automatically, and an "
                "active Parakeet download will resume. You do not need to restart your computer."),
        {QStringLiteral("Quit & Reopen"), QStringLiteral("Not Now")});
    // The delegate may have been destroyed while the alert was open, so no member is touched
    // before this test.
    if (!self)
        return;
    // The choice is the button's index: 0 is "Quit & Reopen", 1 is "Not Now", and other values
    // also leave the app running.
    if (choice == 0)
        relaunchApplication();
    // Cleared last, so the flag still holds while relaunchApplication() shows its own failure
    // alert.
    m_relaunchAlertVisible = false;
}

void AppDelegate::relaunchApplication() {
    // The new instance is started before this one quits, so a failed start leaves the user with a
    // running app and the reason in an alert.
    const std::optional<QString> error = m_c.relauncher.startNewInstance();
    if (!error) {
        Log::info("app", QStringLiteral("event=relaunch started=true"));
        m_c.quitOnRequest();
        return;
    }
    Log::warning("app", QStringLiteral("event=relaunch started=false reason=\"%1\"").arg(*error));
    m_c.alerts.present(m_c.displayName + QStringLiteral(" could not reopen"), *error, {QStringLiteral("OK")});
}

} // namespace hlv
