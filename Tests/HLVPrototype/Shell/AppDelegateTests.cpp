/*
 * Drives a real AppDelegate through launch, activation, command notifications, progress monitors
 * and quit, and checks which window opens, what the tray menu shows and which collaborator was
 * called. A test sets the fields of a Rig, lets it build the delegate, then moves time on by hand,
 * because the delegate's timed work hangs on a virtual scheduler. Fakes count calls or replay
 * scripted answers, so a check compares counts and widget state instead of waiting. The order
 * matters: settings that the launch reads have to be in place before launch(), and a window the
 * launch decides on shows after a later scheduler turn.
 */
#include "HLVPrototype/Shell/AppDelegate.h"

#include "../Core/IdentityBundle.h"
#include "../Refinement/QwenTestSupport.h"
#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Process/ChildProcessSweep.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPrototype/Refinement/QwenServerPool.h"
#include "HLVPrototype/Shell/ApplicationRelauncher.h"
#include "HLVPrototype/Shell/Kit/IntelCommandTarget.h"
#include "HLVPrototype/Shell/Services/LocalModelServers.h"
#include "HLVPrototype/Shell/Services/PermissionService.h"
#include "HLVPrototype/Shell/Services/RequiredSpeechModel.h"
#include "HLVPrototype/Shell/Tray/StatusMenu.h"
#include "HLVPrototype/Shell/Windows/SettingsWindowHost.h"
#include "HLVPrototype/Shell/Windows/SetupWindow.h"
#include "HLVPrototype/Shell/Windows/SetupWindowPresenter.h"
#include "ShellFakes.h"
#include "TestSupport/TestHelpers.h"

#include <QAction>
#include <QApplication>
#include <QCoroTask>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>

#include <gtest/gtest.h>

#include <optional>

using namespace hlv;
using namespace hlv::test;

namespace {

// A model whose state is plain fields. Tests write them directly, and the overrides change them
// just as far as the delegate's own calls would show: a download starts, a cancel or the end of
// the check clears a flag. A download never finishes by itself; a test ends it by writing
// downloading and ready.
class FakeRequiredModel final : public RequiredSpeechModel {
public:
    bool ready = false;
    bool downloading = false;
    bool verifyingCore = false;
    double progress = 0;
    int refreshes = 0;
    int downloads = 0;
    int cancels = 0;
    int finishedVerifications = 0;
    // Every update of the setup window's model section reads the progress once.
    mutable int progressReads = 0;

    bool isReady() const override { return ready; }
    bool isDownloading() const override { return downloading; }
    bool isVerifyingCore() const override { return verifyingCore; }
    double downloadProgress() const override {
        // Counted in the getter, and so mutable: the number of reads tells how many updates ran,
        // even when the progress stayed the same.
        ++progressReads;
        return progress;
    }
    QString status() const override { return QStringLiteral("status"); }
    void refresh() override { ++refreshes; }
    void downloadRecommendedModel() override {
        // Each request is counted, also one for a model that is ready or already downloading. The
        // flag goes up only while the model is missing, so a ready model does not start to
        // download.
        ++downloads;
        if (!ready)
            downloading = true;
    }
    void cancelDownload() override {
        ++cancels;
        downloading = false;
    }
    void finishPersistentCoreVerification() override {
        // The count shows whether the delegate ended the check exactly once; the flag alone would
        // look the same after a second call.
        ++finishedVerifications;
        verifyingCore = false;
    }
};

// Counts shutdowns and passes calls on to a pool when a test gives it one. With the null default,
// activate does nothing and the status is idle, so most tests need no server at all.
class RecordingServers final : public LocalModelServers {
public:
    int shutdowns = 0;
    // Not owned. The pool has to be declared before the Rig, so that it is destroyed after it.
    QwenServerPool* pool = nullptr;
    void activate(SmartLocalModel model) override {
        if (pool)
            pool->activate(model);
    }
    void shutdownAll() override {
        ++shutdowns;
        if (pool)
            pool->shutdownAll();
    }
    QwenPreparationStatus preparationStatus(SmartLocalModel model) const override {
        return pool ? pool->preparationStatus(model) : QwenPreparationStatus::idle;
    }
};

class ScriptedRelauncher final : public ApplicationRelauncher {
public:
    // Empty means the new instance started; a text is the reason it did not. The value stays set,
    // so repeated starts give the same result.
    std::optional<QString> error;
    int starts = 0;
    std::optional<QString> startNewInstance() override {
        ++starts;
        return error;
    }
};

// An alert presenter that can act while its alert is on screen.
class ActingAlertPresenter final : public AlertPresenter {
public:
    ScriptedAlertPresenter record;
    // Runs inside present(), after the alert is recorded and before its answer is returned. To the
    // delegate the alert is still on screen at that moment.
    std::function<void()> whileShown;
    int present(const QString& message, const QString& informativeText, const QStringList& buttons) override {
        const int answer = record.present(message, informativeText, buttons);
        // The exchange empties whileShown before the action runs. If the action leads to another
        // alert, that one finds no action and the calls do not recurse without end.
        if (auto act = std::exchange(whileShown, nullptr))
            act();
        return answer;
    }
    size_t count() const { return record.alerts.size(); }
};

// Stands for the check of the shipped models. With a zero delay the coroutine does not suspend, so
// the task is already finished when the caller receives it. The scheduler is held by reference and
// must outlive a pending sleep.
QCoro::Task<void> sleepOn(Scheduler& scheduler, Duration delay) {
    if (delay > Duration::zero())
        co_await scheduler.sleep(delay);
}

// Counts the windows the delegate brings to the front, by their log records.
struct ShownWindows {
    QStringList shown;
    ShownWindows() {
        // The sink captures this, so the object must stay where it was made, and the destructor
        // takes the sink away before the list dies. Tests declare it before the Rig to keep it
        // listening for the Rig's whole life.
        Log::setSinkForTesting([this](const QString&, QtMsgType, const QString& record) {
            if (record.startsWith(QStringLiteral("event=show_window")))
                shown << record.section(QLatin1Char('='), 2);
        });
    }
    ~ShownWindows() { Log::setSinkForTesting(nullptr); }
};

// The default bundle information with its display name replaced, since insert overwrites an
// existing key. It is the same name that the Rig hands to the menu and the delegate.
QVariantMap namedBundle() {
    QVariantMap info = TemporaryBundle::defaultInfo();
    info.insert(QStringLiteral("CFBundleDisplayName"), builtAtRunTime(QStringLiteral("Halvane")));
    return info;
}

// The microphone status that counts as granted in these tests; they use 0 for a microphone that is
// not granted or not read yet.
constexpr int authorized = 3;

// Holds the fakes and the objects built from them. The members are declared in order of
// dependence: C++ destroys them in reverse, so the menu, the windows and the permission service go
// before the backend, scheduler and center they refer to. Keep a new collaborator above whatever
// uses it.
struct Rig {
    IdentityBundle bundle{namedBundle()};
    VirtualScheduler scheduler;
    NotificationCenter center;
    InMemoryUserDefaults defaults;
    SimulatedPermissionBackend backend;
    RecordingDragPresenter drag;
    RecordingPageOpener pages;
    RecordingFileRevealer revealer;
    ActingAlertPresenter alerts;
    FakeInstallLocation location;
    FakeRequiredModel models;
    RecordingServers servers;
    ScriptedRelauncher relauncher;
    IntelCommandTarget commands{center};
    QString name = builtAtRunTime(QStringLiteral("Halvane"));
    // Read through a callback each time the delegate asks, so a test may change it after make().
    bool trayAvailable = true;
    int terminations = 0;
    int launchEnds = 0; // ends of the event loop nobody asked for
    int updateChecks = 0;
    // Read once, in make(). When false the delegate gets an empty function, so a launch has to
    // manage without calling it.
    bool withUpdater = true;
    // Read when the delegate starts the check, so it must be set before the launch. It matters
    // only when models.verifyingCore is true as well.
    Duration verification = seconds(5);
    int toggles = 0;
    int copies = 0;

    std::unique_ptr<PermissionService> permissions;
    std::unique_ptr<SetupWindowPresenter> setup;
    std::unique_ptr<SettingsWindowHost> settings;
    std::unique_ptr<StatusMenu> menu;
    std::unique_ptr<AppDelegate> delegate;

    // Building is kept apart from the Rig's constructor so that a test can set fields first. Each
    // object takes references to the ones made above it, and the delegate comes last because it
    // needs them all.
    AppDelegate& make() {
        permissions = std::make_unique<PermissionService>(PermissionService::Collaborators{
            backend, scheduler, center, drag, pages, revealer, alerts, location});
        setup = std::make_unique<SetupWindowPresenter>(*permissions, models, commands, defaults);
        settings =
            std::make_unique<SettingsWindowHost>([] { return SettingsWindowHost::makePlaceholderPage(); });
        menu = std::make_unique<StatusMenu>(commands, name);
        // The collaborators are given by position, and several of the callbacks look alike. The
        // last two before the name are the quit the user asks for and the plain end of the event
        // loop; swapping them would still compile and would count one as the other.
        delegate = std::make_unique<AppDelegate>(AppDelegate::Collaborators{
            scheduler, center, defaults, *permissions, models, *setup, *settings, *menu, servers, alerts,
            relauncher, [this] { return sleepOn(scheduler, verification); },
            withUpdater ? std::function<void()>([this] { ++updateChecks; }) : std::function<void()>(),
            [this] { return trayAvailable; }, [this] { ++terminations; }, [this] { ++launchEnds; }, name});
        // The hooks are set after construction and before any launch, so a command that arrives
        // after the launch finds them.
        delegate->toggleDictation = [this] { ++toggles; };
        delegate->copyLastTranscript = [this] { ++copies; };
        return *delegate;
    }

    // Changes the backend only. The permission service learns of it at its next reading, so call
    // this before launch() or cause a reading afterwards.
    void grantAll() {
        backend.microphoneStatus = authorized;
        backend.listen = true;
        backend.post = true;
    }
    // Builds and launches in one step. Fields that make() or the launch reads have to be set
    // before this call.
    void launch() { make().applicationDidFinishLaunching({QStringLiteral("/bin/halvane")}); }

    // The service objects are null until make() and the window may not have been built yet, so
    // both are tested before the visibility.
    bool setupShown() const { return setup && setup->window() && setup->window()->isVisible(); }
    bool settingsShown() const {
        return settings && settings->hostedSettingsWindow() && settings->hostedSettingsWindow()->isVisible();
    }
    // Needs a setup window that is already built and has a progress bar; neither pointer is
    // tested. The bar counts in ten-thousandths: a progress of 0.1 reads as 1000.
    int progressValue() const { return setup->window()->findChild<QProgressBar*>()->value(); }

    // The delegate goes first, while everything it refers to is alive. Top-level widgets belong to
    // the whole application, so windows and menus left open are hidden here and do not show up in
    // the next test.
    ~Rig() {
        delegate.reset();
        for (QWidget* widget : QApplication::topLevelWidgets())
            widget->hide();
    }
};

// ---- Launch

TEST(AppDelegate, LaunchOpensTheSetupWindowOrTheSettingsWindowOneTurnLater) {
    // An empty first column leaves the key unset, as on a first start. Only the row with setup
    // completed, model ready and microphone granted leads to the settings window; each other row
    // lacks at least one of the three.
    const struct {
        std::optional<bool> completed;
        bool ready;
        bool microphone;
        bool setup;
    } cases[] = {
        {std::nullopt, true, true, true}, // fresh defaults: setup even when all is in place
        {false, true, true, true},        {true, true, true, false},  {true, false, true, true},
        {true, true, false, true},        {true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.completed.value_or(false) << c.ready << c.microphone);
        ShownWindows windows;
        Rig rig;
        if (c.completed)
            rig.defaults.set(QString::fromLatin1(onboardingCompletedKey), *c.completed);
        rig.models.ready = c.ready;
        rig.backend.microphoneStatus = c.microphone ? authorized : 0;
        rig.launch();
        EXPECT_EQ(AppDelegate::current(), rig.delegate.get());
        EXPECT_EQ(rig.delegate->requiresSetupWindow(), c.setup);
        // The launch has made its decision but must not show a window inside the call. The turn
        // that runDue() runs brings it up.
        EXPECT_FALSE(rig.setupShown() || rig.settingsShown());
        rig.scheduler.runDue();
        EXPECT_EQ(rig.setupShown(), c.setup);
        EXPECT_EQ(rig.settingsShown(), !c.setup);
        EXPECT_EQ(windows.shown, QStringList{c.setup ? QStringLiteral("setup") : QStringLiteral("settings")});
        EXPECT_EQ(rig.updateChecks, 1);
        EXPECT_TRUE(rig.menu->isInstalled());
        // Twelve intel commands and the model inventory notification, the same thirteen that the
        // table of the command test goes through. A new command changes this number and needs a
        // row there.
        EXPECT_EQ(rig.delegate->commandObserverCount(), 13u);
    }
}

// The microphone is read by the audio helper, whose first answer comes after the launch began. A
// set-up app waits for it, at most a second, instead of deciding on a microphone not read yet;
// without an answer by then it goes by what it knows. One window opens, once.
TEST(AppDelegate, LaunchWaitsForTheMicrophonesFirstAnswerAtMostASecond) {
    // The decision falls at the later of two moments: the end of the check, and the answer, for
    // which the wait is capped at 1 s. An answer after 0.2 s with a check of 1.5 s decides at 1.5;
    // an answer after 2.5 s without a check decides at 1.0, with the microphone still unread, and
    // so opens the setup window.
    const struct {
        const char* name;
        double answerAfter;
        int answer;
        std::optional<double> verification; // the shipped models' check, when one runs
        double decidedAt;
        const char* window;
    } cases[] = {
        {"allowed", 0.3, authorized, std::nullopt, 0.3, "settings"},
        {"noMicrophone", 0.3, 0, std::nullopt, 0.3, "setup"},
        {"tooLate", 2.5, authorized, std::nullopt, 1.0, "setup"},
        {"checkedFirst", 0.8, authorized, 0.2, 0.8, "settings"},
        {"answeredFirst", 0.2, authorized, 1.5, 1.5, "settings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShownWindows windows;
        Rig rig;
        rig.defaults.set(QString::fromLatin1(onboardingCompletedKey), true);
        rig.models.ready = true;
        rig.grantAll();
        // Has to follow grantAll(), which sets the same field to authorized.
        rig.backend.microphoneStatus = 0; // not read yet
        rig.backend.scheduler = &rig.scheduler;
        rig.backend.freshReadingDelay = seconds(c.answerAfter);
        rig.backend.freshStatus = c.answer;
        if (c.verification) {
            rig.models.verifyingCore = true;
            rig.verification = seconds(*c.verification);
        }
        rig.launch();
        EXPECT_EQ(rig.backend.count(QStringLiteral("readMicrophoneAfresh")), 1);
        // Stops 0.01 s short of the expected moment, so a decision made too early fails here. The
        // next step crosses it, and runDue() then runs work that became due at that moment.
        rig.scheduler.advance(seconds(c.decidedAt - 0.01));
        EXPECT_TRUE(windows.shown.isEmpty());
        rig.scheduler.advance(seconds(0.01));
        rig.scheduler.runDue();
        EXPECT_EQ(windows.shown, QStringList{QString::fromLatin1(c.window)});
        // Long enough for the answer after 2.5 s to arrive. It must not open a second window or
        // swap the first.
        rig.scheduler.advance(seconds(5));
        EXPECT_EQ(windows.shown, QStringList{QString::fromLatin1(c.window)});
        // Holds for the late answer too: it came too late for the choice of window, but the
        // permission service still takes it in.
        EXPECT_EQ(rig.permissions->microphoneGranted(), c.answer == authorized);
    }
}

// At a login the app may start before the sound server, or the server may stall: a set-up user's
// launch does not take a server that has not answered for a missing microphone. It follows the
// readings: the settings window once one finds the microphone, the setup window once one finds
// the server without a microphone, and the setup window when no server answered by the end.
TEST(AppDelegate, ASetUpUsersLaunchFollowsASoundServerThatAnswersLate) {
    // Either the first reading finds no server or, with serverMissing false, it brings no reading
    // at all. The column decidedAt is used in the row where no server ever answers; the other rows
    // go by serverAfter, which has the same value there.
    const struct {
        const char* name;
        bool serverMissing; // the first reading: no server; else no reading at all
        std::optional<double> serverAfter;
        bool microphone;
        double decidedAt;
        const char* window;
    } cases[] = {
        {"server started 2 s after the launch", true, 2.0, true, 2.0, "settings"},
        {"server answered after a stall of 5 s", false, 5.0, true, 5.0, "settings"},
        {"server without a microphone", true, 2.0, false, 2.0, "setup"},
        // The wait begins with the first reading, 0.3 s in.
        {"no server at all", true, std::nullopt, false, 0.3 + AppDelegate::launchSoundServerWaitSeconds,
         "setup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShownWindows windows;
        Rig rig;
        rig.defaults.set(QString::fromLatin1(onboardingCompletedKey), true);
        rig.models.ready = true;
        rig.grantAll();
        // Overrides the microphone that grantAll() has just set, so the launch starts without a
        // usable reading.
        rig.backend.microphoneStatus = 0;
        rig.backend.serverMissing = c.serverMissing;
        rig.backend.unread = !c.serverMissing;
        rig.backend.scheduler = &rig.scheduler;
        rig.backend.freshReadingDelay = seconds(0.3);
        rig.launch();
        if (c.serverAfter) {
            rig.scheduler.advance(seconds(*c.serverAfter - 0.01));
            rig.scheduler.runDue();
            EXPECT_TRUE(windows.shown.isEmpty());
            // The helper tells of the server; the reading that follows finds what it has.
            rig.backend.serverMissing = false;
            rig.backend.unread = false;
            rig.backend.microphoneStatus = c.microphone ? authorized : 0;
            // Time moves to the exact moment first, then the handler reports the change. The new
            // backend state was written before both, so the reading that the handler causes finds
            // it.
            rig.scheduler.advance(seconds(0.01));
            rig.backend.changeHandler();
        } else {
            // Without a server nothing reports a change, so time alone has to end the wait.
            rig.scheduler.advance(seconds(c.decidedAt - 0.01));
            rig.scheduler.runDue();
            EXPECT_TRUE(windows.shown.isEmpty());
            rig.scheduler.advance(seconds(0.01));
        }
        rig.scheduler.runDue();
        EXPECT_EQ(windows.shown, QStringList{QString::fromLatin1(c.window)});
        // Once the launch has chosen, neither more time nor the end of a wait may open another
        // window.
        rig.scheduler.advance(seconds(20));
        EXPECT_EQ(windows.shown, QStringList{QString::fromLatin1(c.window)});
    }
}

// The tray menu shows the microphone as the last reading found it, also one that came while the
// menu was closed.
TEST(AppDelegate, TheTrayMenuFollowsAMicrophoneReadingThatComesWhileItIsClosed) {
    Rig rig;
    rig.defaults.set(QString::fromLatin1(onboardingCompletedKey), true);
    rig.models.ready = true;
    rig.grantAll();
    rig.launch();
    // Takes the launch past its window decision, so the changes below are ordinary readings and
    // not part of the launch.
    rig.scheduler.advance(seconds(2));
    ASSERT_TRUE(rig.menu->isInstalled());
    EXPECT_FALSE(rig.menu->setupEntry()->isVisible());
    // The source went: the helper tells, and the reading that follows finds no microphone.
    rig.backend.microphoneStatus = 0;
    // No scheduler turn runs between this call and the check, so both the reading and the update
    // of the menu have to happen inside the handler.
    rig.backend.changeHandler();
    EXPECT_TRUE(rig.menu->setupEntry()->isVisible());
    rig.backend.microphoneStatus = authorized;
    rig.backend.changeHandler();
    EXPECT_FALSE(rig.menu->setupEntry()->isVisible());
}

TEST(AppDelegate, SmokeLaunchOnlyQuitsAndTouchesNothing) {
    Rig rig;
    AppDelegate& delegate = rig.make();
    // Building the permission service and the delegate may already have asked the backend
    // something. Clearing the list leaves only what the smoke launch itself does, which must be
    // nothing.
    rig.backend.calls.clear();
    delegate.applicationDidFinishLaunching(
        {QStringLiteral("/bin/halvane"), QStringLiteral("--hlv-release-launch-smoke")});
    EXPECT_EQ(rig.launchEnds, 0); // scheduled, not run inside the launch
    rig.scheduler.runDue();
    EXPECT_EQ(rig.launchEnds, 1);
    EXPECT_EQ(rig.terminations, 0) << "no quit the user asked for";
    EXPECT_FALSE(rig.menu->isInstalled());
    EXPECT_EQ(delegate.commandObserverCount(), 0u);
    EXPECT_EQ(rig.updateChecks, 0);
    EXPECT_EQ(rig.models.refreshes, 0);
    EXPECT_TRUE(rig.backend.calls.isEmpty());
    // A window or check put off to a later time would show up within these ten seconds.
    rig.scheduler.advance(seconds(10));
    EXPECT_FALSE(rig.setupShown() || rig.settingsShown());
    // A flag that only resembles the smoke flag launches normally.
    Rig other;
    // The flag must match a whole argument. With "=1" added it is another argument, so the normal
    // launch runs and fresh defaults bring the setup window.
    other.make().applicationDidFinishLaunching({QStringLiteral("--hlv-release-launch-smoke=1")});
    other.scheduler.runDue();
    EXPECT_EQ(other.terminations, 0);
    EXPECT_EQ(other.launchEnds, 0);
    EXPECT_TRUE(other.setupShown());
}

// The check takes the Rig's default of 5 s. Both outcomes are tried, because the window is chosen
// from the state at the end of the check: setup with nothing in place, settings with everything in
// place.
TEST(AppDelegate, WhileTheShippedModelsAreCheckedNoWindowOpensUntilTheCheckEnds) {
    for (bool allInPlace : {false, true}) {
        SCOPED_TRACE(allInPlace);
        Rig rig;
        rig.withUpdater = false;
        rig.models.verifyingCore = true;
        if (allInPlace) {
            rig.defaults.set(QString::fromLatin1(onboardingCompletedKey), true);
            rig.models.ready = true;
            rig.grantAll();
        }
        rig.launch();
        rig.scheduler.advance(seconds(4.9));
        EXPECT_FALSE(rig.setupShown() || rig.settingsShown());
        EXPECT_EQ(rig.models.finishedVerifications, 0);
        // In the first pass the model is not ready, yet the menu offers no download: until the
        // check ends it is not known that one is needed.
        EXPECT_FALSE(rig.menu->downloadEntry()->isVisible());
        rig.scheduler.advance(seconds(0.1));
        EXPECT_EQ(rig.models.finishedVerifications, 1);
        EXPECT_EQ(rig.setupShown(), !allInPlace);
        EXPECT_EQ(rig.settingsShown(), allInPlace);
        // Time goes on to make sure that the end of the check is handled once and not again by a
        // later pass.
        rig.scheduler.advance(seconds(10));
        EXPECT_EQ(rig.models.finishedVerifications, 1);
        EXPECT_EQ(rig.updateChecks, 0);
    }
}

TEST(AppDelegate, ACheckThatEndsAtOnceStillOpensOneWindow) {
    for (bool allInPlace : {false, true}) {
        SCOPED_TRACE(allInPlace);
        ShownWindows windows;
        Rig rig;
        rig.models.verifyingCore = true;
        // The check is over before the launch call returns. Its end and the launch's own decision
        // then fall together, and just one of them may open the window.
        rig.verification = Duration::zero();
        if (allInPlace) {
            rig.defaults.set(QString::fromLatin1(onboardingCompletedKey), true);
            rig.models.ready = true;
            rig.grantAll();
        }
        rig.launch();
        rig.scheduler.advance(seconds(1));
        EXPECT_EQ(rig.models.finishedVerifications, 1);
        EXPECT_EQ(windows.shown,
                  QStringList{allInPlace ? QStringLiteral("settings") : QStringLiteral("setup")});
    }
}

TEST(AppDelegate, DelegateGoneBeforeTheCheckEndsOpensNothing) {
    Rig rig;
    rig.models.verifyingCore = true;
    rig.launch();
    // The sleep goes on in the scheduler, which the Rig still owns, and wakes after 5 s. What
    // would follow it must notice that the delegate is gone, so the check is never reported as
    // finished.
    rig.delegate.reset();
    EXPECT_EQ(AppDelegate::current(), nullptr);
    rig.scheduler.advance(seconds(10));
    EXPECT_EQ(rig.models.finishedVerifications, 0);
    EXPECT_FALSE(rig.setupShown() || rig.settingsShown());
}

TEST(AppDelegate, WithoutATrayTheAppStaysReachableThroughItsWindows) {
    Rig rig;
    rig.trayAvailable = false;
    rig.launch();
    // The item waits for a tray with its menu up to date.
    ASSERT_TRUE(rig.menu->isInstalled());
    EXPECT_TRUE(rig.menu->downloadEntry()->isVisible());
    EXPECT_TRUE(rig.menu->setupEntry()->isVisible());
    rig.delegate->updateDictationState(DictationState::listening());
    rig.delegate->updateCopyLastTranscriptAvailability(true);
    EXPECT_EQ(rig.menu->dictationEntry()->text(), QStringLiteral("Stop and Transcribe"));
    EXPECT_TRUE(rig.menu->copyLastTranscriptEntry()->isEnabled());
    rig.scheduler.runDue();
    EXPECT_TRUE(rig.setupShown());
    // A later launch asks for the window: the one the launch decision picks now.
    rig.defaults.set(QString::fromLatin1(onboardingCompletedKey), true);
    rig.models.ready = true;
    rig.backend.microphoneStatus = authorized;
    // Lets the permission service read the new microphone status, so that reopen() decides on it.
    // The defaults and the model were changed above for the same decision.
    rig.permissions->refresh();
    rig.delegate->reopen();
    EXPECT_TRUE(rig.settingsShown());
}

TEST(AppDelegate, RequiredModelMissingOpensTheSettingsWindow) {
    Rig rig;
    rig.launch();
    // Shows the window within the call. No scheduler turn has run, so the window of the launch,
    // setup with fresh defaults, is still waiting and cannot be mistaken for this one.
    rig.delegate->showRequiredModelSetup();
    EXPECT_TRUE(rig.settingsShown());
    EXPECT_FALSE(rig.setupShown());
}

TEST(AppDelegate, StateAndCopyAvailabilityReachTheMenu) {
    Rig rig;
    rig.launch();
    rig.delegate->updateDictationState(DictationState::transcribing());
    EXPECT_EQ(rig.menu->dictationEntry()->text(), QStringLiteral("Transcribing…"));
    EXPECT_EQ(rig.menu->iconSymbol(), QStringLiteral("ellipsis.circle"));
    // The state and the copy entry are separate: a change of dictation state does not enable
    // copying, which waits for its own call.
    EXPECT_FALSE(rig.menu->copyLastTranscriptEntry()->isEnabled());
    rig.delegate->updateCopyLastTranscriptAvailability(true);
    EXPECT_TRUE(rig.menu->copyLastTranscriptEntry()->isEnabled());
}

TEST(AppDelegate, OpeningTheMenuReadsThePermissionsAgain) {
    Rig rig;
    rig.grantAll();
    rig.launch();
    EXPECT_FALSE(rig.menu->setupEntry()->isVisible());
    rig.backend.post = false; // revoked while the app runs
    // No change handler ran after the permission went, so the entry can only be right if opening
    // the menu causes a new reading.
    rig.menu->menu()->popup(QPoint(5, 5));
    EXPECT_TRUE(rig.menu->setupEntry()->isVisible());
    rig.menu->menu()->hide();
    // The download entry follows the model the same way, also while a download runs.
    rig.models.downloading = true;
    rig.menu->menu()->popup(QPoint(5, 5));
    EXPECT_TRUE(rig.menu->downloadEntry()->isVisible());
    // downloading is still true here. A ready model outweighs it, and the entry goes away.
    rig.models.ready = true;
    rig.menu->menu()->popup(QPoint(5, 5));
    EXPECT_FALSE(rig.menu->downloadEntry()->isVisible());
    rig.menu->menu()->hide();
}

// ---- Activation and relaunch

// Puts the permission service in the state of a user back from the accessibility page.
void visitAccessibilityPage(Rig& rig) {
    rig.permissions->requestAutomaticPaste();
    // The service acts on the request after this delay. Without the wait no page would have been
    // opened, and there would be no visit to come back from.
    rig.scheduler.advance(seconds(PermissionService::followUpDelaySeconds));
}

TEST(AppDelegate, ActivationOffersTheRelaunchOnlyWhenTheServiceSaysSo) {
    const struct {
        bool visited;
        bool grantedMeanwhile;
        bool offered;
        bool pages = true;
    } cases[] = {{false, false, false},
                 {true, true, false},
                 {true, false, true},
                 // An X11 desktop: no page was opened, so there is no visit to finish.
                 {true, false, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.visited << c.grantedMeanwhile << c.pages);
        Rig rig;
        rig.pages.pages = c.pages;
        // With the microphone and listening granted, post is the one permission left, so the setup
        // entry checked below follows grantedMeanwhile alone.
        rig.backend.microphoneStatus = authorized;
        rig.backend.listen = true;
        rig.launch();
        rig.scheduler.runDue();
        if (c.visited)
            visitAccessibilityPage(rig);
        rig.backend.post = c.grantedMeanwhile;
        rig.alerts.record.answer = 1; // "Not Now"
        // The launch refreshes the model as well, so the test compares with the count just before
        // the activation.
        const int refreshes = rig.models.refreshes;
        rig.delegate->applicationDidBecomeActive();
        rig.scheduler.advance(seconds(PermissionService::settingsReturnDelaySeconds));
        EXPECT_EQ(rig.models.refreshes, refreshes + 1);
        // Stops the test when the count is wrong, because the next block reads the first alert by
        // index.
        ASSERT_EQ(rig.alerts.count(), c.offered ? 1u : 0u);
        EXPECT_EQ(rig.menu->setupEntry()->isVisible(), !c.grantedMeanwhile);
        if (c.offered) {
            const auto& alert = rig.alerts.record.alerts[0];
            EXPECT_EQ(alert.message, QStringLiteral("Finish enabling Automatic Paste"));
            EXPECT_EQ(alert.informativeText,
                      QStringLiteral(
                          "A fresh Halvane process is needed to apply this permission. The app will reopen "
                          "automatically, and an active Parakeet download will resume. You do not need to "
                          "restart your computer."));
            EXPECT_EQ(alert.buttons, QStringList({"Quit & Reopen", "Not Now"}));
        }
        // "Not Now" changes nothing.
        EXPECT_EQ(rig.relauncher.starts, 0);
        EXPECT_EQ(rig.terminations, 0);
        EXPECT_FALSE(rig.delegate->automaticPasteRelaunchAlertVisible());
    }
}

TEST(AppDelegate, TwoActivationsWhileTheOfferIsOnScreenShowOneAlert) {
    Rig rig;
    rig.launch();
    rig.scheduler.runDue();
    visitAccessibilityPage(rig);
    // Makes a second visit and activation while the first alert is still inside present(). The
    // delegate's visible flag is already up at that point, and it has to hold back another alert
    // although the service is once more in the state that offers one.
    rig.alerts.whileShown = [&rig] {
        EXPECT_TRUE(rig.delegate->automaticPasteRelaunchAlertVisible());
        visitAccessibilityPage(rig);
        rig.delegate->applicationDidBecomeActive();
        rig.scheduler.advance(seconds(PermissionService::settingsReturnDelaySeconds));
    };
    rig.delegate->applicationDidBecomeActive();
    rig.scheduler.advance(seconds(PermissionService::settingsReturnDelaySeconds));
    EXPECT_EQ(rig.alerts.count(), 1u);
    // Declined: the next visit offers it again.
    visitAccessibilityPage(rig);
    rig.delegate->applicationDidBecomeActive();
    rig.scheduler.advance(seconds(PermissionService::settingsReturnDelaySeconds));
    EXPECT_EQ(rig.alerts.count(), 2u);
}

TEST(AppDelegate, RelaunchQuitsOnSuccessAndStaysWithTheErrorOnFailure) {
    {
        Rig rig;
        rig.launch();
        rig.alerts.record.answer = 0; // "Quit & Reopen"
        // Called directly, without a visit, so the test covers the answer to the offer and not the
        // conditions for making it.
        rig.delegate->offerAutomaticPasteRelaunch();
        EXPECT_EQ(rig.relauncher.starts, 1);
        EXPECT_EQ(rig.terminations, 1);
        EXPECT_EQ(rig.alerts.count(), 1u);
    }
    {
        Rig rig;
        rig.launch();
        // Without a new instance a quit would leave the user with no running app. The delegate
        // therefore stays and shows the reason in a second alert.
        rig.relauncher.error = builtAtRunTime(QStringLiteral("No such file or directory"));
        rig.alerts.record.answer = 0;
        rig.delegate->offerAutomaticPasteRelaunch();
        EXPECT_EQ(rig.relauncher.starts, 1);
        EXPECT_EQ(rig.terminations, 0);
        // The offer is the first alert and the failure message the second. The scripted answer 0
        // serves both.
        ASSERT_EQ(rig.alerts.count(), 2u);
        EXPECT_EQ(rig.alerts.record.alerts[1].message, QStringLiteral("Halvane could not reopen"));
        EXPECT_EQ(rig.alerts.record.alerts[1].informativeText, QStringLiteral("No such file or directory"));
        EXPECT_FALSE(rig.delegate->automaticPasteRelaunchAlertVisible());
    }
}

// ---- Command observers

TEST(AppDelegate, EachCommandTakesEffectOneTurnAfterItsNotification) {
    struct Case {
        const char* name;
        // Evaluated twice: it has to be false right after the post and true after the turn. Write
        // it so that it tests something that does not hold beforehand, such as a count of exactly
        // one.
        std::function<bool(Rig&)> effect;
        // What the effect itself waits for before it shows.
        Duration settle = Duration::zero();
    };
    const Case cases[] = {
        {intelToggleDictation, [](Rig& r) { return r.toggles == 1; }},
        {intelOpenSettings, [](Rig& r) { return r.settingsShown(); }},
        {intelOpenSetup, [](Rig& r) { return r.setupShown(); }},
        {intelRevealApplication, [](Rig& r) { return r.revealer.revealed.size() == 1; }},
        {intelDownloadSpeechModel,
         [](Rig& r) { return r.models.downloads == 1 && r.menu->downloadEntry()->isVisible(); }},
        {intelCancelSpeechModelDownload, [](Rig& r) { return r.models.cancels == 1; }},
        {intelRequestMicrophone, [](Rig& r) { return r.backend.count("requestMicrophone") == 1; }},
        {intelOpenMicrophoneSettings,
         [](Rig& r) {
             // The page is opened after the service's follow-up delay, which is why this row has a
             // settle time. Without it the list would still be empty at the second check.
             return r.pages.opened.size() == 1 && r.pages.opened[0].endsWith("Privacy_Microphone");
         },
         seconds(PermissionService::followUpDelaySeconds)},
        {intelRequestInputMonitoring, [](Rig& r) { return r.backend.count("requestListen") == 1; }},
        {intelRequestAutomaticPaste, [](Rig& r) { return r.backend.count("requestPost") == 1; }},
        {intelCopyLastTranscript, [](Rig& r) { return r.copies == 1; }},
        {intelQuit, [](Rig& r) { return r.terminations == 1; }},
        {AppDelegate::modelInventoryDidChange, [](Rig& r) { return !r.menu->downloadEntry()->isVisible(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.launch();
        rig.scheduler.runDue();
        // Start from no window, the model ready only where the inventory case needs it.
        rig.setup->window()->hide();
        // The counts for requests made by a command start from zero here, free of what the launch
        // asked of the backend.
        rig.backend.calls.clear();
        const bool inventory = QLatin1String(c.name) == QLatin1String(AppDelegate::modelInventoryDidChange);
        // Setting the field does not touch the menu. For the inventory case the download entry
        // therefore stays visible until the notification makes the menu look at the model again.
        rig.models.ready = inventory;
        rig.center.post(builtAtRunTime(QString::fromLatin1(c.name)));
        EXPECT_FALSE(c.effect(rig)) << "effect ran inside the posting call";
        // The turn delivers the command first; only then does the settle time begin to run. For
        // most rows it is zero.
        rig.scheduler.runDue();
        rig.scheduler.advance(c.settle);
        EXPECT_TRUE(c.effect(rig));
    }
}

TEST(AppDelegate, CommandsBeforeTheHooksAreSetOrAfterTheDelegateIsGoneDoNothing) {
    Rig rig;
    rig.launch();
    // make() has set both hooks, so they are emptied again to stand for the time before anyone
    // sets them. The commands still arrive and must cope with an empty function.
    rig.delegate->toggleDictation = nullptr;
    rig.delegate->copyLastTranscript = nullptr;
    rig.center.post(QString::fromLatin1(intelToggleDictation));
    rig.center.post(QString::fromLatin1(intelCopyLastTranscript));
    rig.scheduler.runDue();
    EXPECT_EQ(rig.toggles + rig.copies, 0);
    // Posted, then the delegate goes before the next turn.
    rig.center.post(QString::fromLatin1(intelQuit));
    // The quit is already on its way and would run at the next turn. Destroying the delegate has
    // to make that pending turn harmless; the second post below finds no observer left.
    rig.delegate.reset();
    rig.scheduler.runDue();
    rig.center.post(QString::fromLatin1(intelQuit));
    rig.scheduler.runDue();
    EXPECT_EQ(rig.terminations, 0);
}

TEST(AppDelegate, SettingsCommandFromAnotherThreadOpensTheWindowOnTheMainThread) {
    Rig rig;
    rig.launch();
    rig.scheduler.runDue();
    rig.setup->window()->hide();
    // QThread::create leaves the thread to the caller, so it is deleted by hand, and only after
    // wait() has seen it end. The wait also means that the post is complete before this thread
    // touches the Rig again.
    QThread* poster = QThread::create([&rig] { rig.commands.openSettings(); });
    poster->start();
    poster->wait();
    delete poster;
    ASSERT_TRUE(pumpUntil([&rig] {
        rig.scheduler.runDue();
        return rig.settingsShown();
    }));
    // Qt widgets may be used only on the GUI thread, so the command has to cross over before the
    // window is made or shown.
    EXPECT_EQ(rig.settings->hostedSettingsWindow()->thread(), QThread::currentThread());
}

// ---- Monitors

TEST(AppDelegate, DownloadMonitorFollowsTheDownloadAndUpdatesOnceMoreAfterItEnds) {
    Rig rig;
    rig.launch();
    rig.scheduler.runDue(); // the setup window is built
    rig.delegate->monitorIntelDownloadProgress();
    EXPECT_EQ(rig.scheduler.pendingCount(), 0u) << "no download: no monitor";

    rig.models.downloading = true;
    rig.models.progress = 0.1;
    // The monitor updates once as it starts, so the bar shows 0.1 as 1000 before any time has
    // passed. The next pass comes 0.25 s later: at 0.24 s the bar is unchanged, at 0.25 s it shows
    // 5000.
    rig.delegate->monitorIntelDownloadProgress();
    EXPECT_EQ(rig.progressValue(), 1000);
    rig.models.progress = 0.5;
    rig.scheduler.advance(seconds(0.24));
    EXPECT_EQ(rig.progressValue(), 1000);
    rig.scheduler.advance(seconds(0.01));
    EXPECT_EQ(rig.progressValue(), 5000);
    EXPECT_TRUE(rig.menu->downloadEntry()->isVisible());

    // The download ends between two passes: one last update, then nothing.
    rig.models.downloading = false;
    rig.models.ready = true;
    rig.scheduler.advance(seconds(0.25));
    EXPECT_FALSE(rig.menu->downloadEntry()->isVisible());
    const int reads = rig.models.progressReads;
    // A trap for a monitor that runs on: with the model missing again, any further update would
    // read the progress and bring the download entry back.
    rig.models.ready = false;
    rig.scheduler.advance(seconds(10));
    EXPECT_EQ(rig.models.progressReads, reads);
    EXPECT_FALSE(rig.menu->downloadEntry()->isVisible());
}

TEST(AppDelegate, ASecondDownloadMonitorReplacesTheFirst) {
    Rig rig;
    rig.launch();
    rig.scheduler.runDue();
    rig.models.downloading = true;
    rig.delegate->monitorIntelDownloadProgress();
    // Starts the second monitor between two passes of the first. If both ran, their passes would
    // fall at different times and give twice as many reads.
    rig.scheduler.advance(seconds(0.1));
    rig.delegate->monitorIntelDownloadProgress();
    // From here one update every 0.25 s, not two.
    const int reads = rig.models.progressReads;
    rig.scheduler.advance(seconds(2.5));
    EXPECT_EQ(rig.models.progressReads - reads, 10);
    // The download command restarts the monitor too, and the manager ignores the second request.
    rig.center.post(QString::fromLatin1(intelDownloadSpeechModel));
    // The turn runs the command and the first update of the restarted monitor, and the count is
    // taken after both.
    rig.scheduler.runDue();
    const int after = rig.models.progressReads;
    rig.scheduler.advance(seconds(2.5));
    EXPECT_EQ(rig.models.progressReads - after, 10);
}

TEST(AppDelegate, PermissionMonitorPollsAtMost120PassesAndStopsWhenAllAreGranted) {
    {
        Rig rig;
        rig.launch();
        rig.scheduler.runDue();
        rig.backend.calls.clear();
        rig.delegate->monitorIntelPermissionProgress();
        // Passes come four to the second, so 120 of them are done after about 30 s. The full
        // minute leaves time for as many again, which must not happen.
        rig.scheduler.advance(seconds(60));
        EXPECT_EQ(rig.backend.count("readListen"), AppDelegate::permissionMonitorPasses);
    }
    {
        // Input monitoring granted 5 s after the request, the other two already granted.
        Rig rig;
        rig.backend.microphoneStatus = authorized;
        rig.backend.post = true;
        rig.launch();
        rig.scheduler.runDue();
        rig.setup->showOnboarding();
        rig.delegate->monitorIntelPermissionProgress();
        rig.scheduler.advance(seconds(5));
        rig.backend.listen = true;
        // One pass after the grant is enough to update the window and the menu and to find that
        // everything is granted, which ends the monitor.
        rig.scheduler.advance(seconds(0.25));
        auto* button =
            rig.setup->window()->findChild<QPushButton*>(QStringLiteral("setupInputMonitoringButton"));
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), QStringLiteral("Allowed"));
        EXPECT_FALSE(rig.menu->setupEntry()->isVisible());
        rig.backend.calls.clear();
        rig.scheduler.advance(seconds(30));
        EXPECT_EQ(rig.backend.count("readListen"), 0);
    }
}

TEST(AppDelegate, ACancelledPermissionMonitorEndsWithoutAnotherReading) {
    Rig rig;
    rig.launch();
    rig.scheduler.runDue();
    rig.delegate->monitorIntelPermissionProgress();
    rig.scheduler.advance(seconds(1));
    rig.delegate->monitorIntelPermissionProgress();
    // Cleared after the restart, so only timed passes count. One second gives four; a first
    // monitor still running would make it eight.
    rig.backend.calls.clear();
    // Only the new monitor reads: four passes a second.
    rig.scheduler.advance(seconds(1));
    EXPECT_EQ(rig.backend.count("readListen"), 4);
}

// ---- Termination

TEST(AppDelegate, QuitShutsTheServerPoolDownAndLeavesNoChildProcess) {
    // The environment and the pool are declared before the Rig, whose servers keep a bare pointer
    // to the pool, and so they outlive it.
    auto environment = std::make_shared<FakeQwenServerEnvironment>();
    QwenServerPool pool(environment);
    Rig rig;
    rig.servers.pool = &pool;
    rig.launch();
    rig.servers.activate(SmartLocalModel::qwen06);
    // The pool's environment has a virtual scheduler of its own, apart from the Rig's. Its time
    // moves on only when something is pending there, one readiness poll at a time, until the
    // server counts as ready.
    ASSERT_TRUE(pumpUntil([&] {
        if (environment->virtualScheduler.pendingCount() > 0)
            environment->virtualScheduler.advance(QwenPersistentServer::kReadinessPollInterval);
        return pool.preparationStatus(SmartLocalModel::qwen06) == QwenPreparationStatus::ready;
    }));
    // The pid is kept now because the shutdown empties the pool, and the check at the end still
    // needs to know which process to look for.
    const pid_t server = environment->launches().at(0).process->pid();
    ASSERT_FALSE(ChildProcessSweep::liveChildren().empty());

    rig.center.post(QString::fromLatin1(intelQuit));
    rig.scheduler.runDue();
    // In the Rig a quit is just a count and ends no event loop, so the test itself makes the call
    // that the ending application would make.
    ASSERT_EQ(rig.terminations, 1);
    // What the application's quit signal runs.
    rig.delegate->applicationWillTerminate();
    EXPECT_EQ(rig.servers.shutdowns, 1);
    EXPECT_TRUE(pool.models().empty());
    EXPECT_TRUE(ChildProcessSweep::endAll(std::chrono::milliseconds(3500)).empty());
    EXPECT_TRUE(processGone(server));
    EXPECT_TRUE(ChildProcessSweep::liveChildren().empty());
}

} // namespace
