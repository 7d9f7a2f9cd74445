// The built app as the new version of an update that awaits its trial, started by the real
// launcher, and quit by the user or the session meanwhile.
// Before Xlib (through AppProcessSupport.h), whose None would break them.
#include <QJsonDocument>
#include <QJsonObject>

#include "AppProcessSupport.h"
#include "HLVInstall/AppStart.h"
#include "HLVInstall/BundleSwap.h"
#include "HLVInstall/HandoverProtocol.h"
#include "TestSupport/PrivateSessionBus.h"
#include "TestSupport/PrivateXServer.h"
#include "TestSupport/TestHelpers.h"
#include "WindowProperties.h"
#include "XTestKeyboard.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <functional>
#include <memory>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

namespace {

using namespace hlv;
using test::AppUnderTest;
namespace swap = bundle_swap;

// The processes that run `program` (by its file), zombies left out.
std::vector<pid_t> processesRunning(const QString& program) {
    std::vector<pid_t> found;
    const auto file = swap::identityOf(QFile::encodeName(program).toStdString());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const int pid = entry.toInt(&number);
        if (number && file && processRunsProgram(pid, QFile::encodeName(program).toStdString())) {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (stat.open(QIODevice::ReadOnly) && !stat.readAll().contains(") Z "))
                found.push_back(pid);
        }
    }
    return found;
}

// A folder of apps as an update leaves it before the new version settled: this build as the new
// version (200) in place, the old copy (100) aside in the staging folder, the journal that names
// it, and the launcher installed beside the bundle's folder, which the desktop entry starts.
class TrialOfTheBuiltApp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        const QString busFailure = bus.start();
        ASSERT_TRUE(busFailure.isEmpty()) << busFailure.toStdString();
        user = std::make_unique<AppUnderTest>(bus.address());
        const QString root = dir.filePath(QStringLiteral("apps"));
        bundle = root + QStringLiteral("/Halvane");
        aside = root + QStringLiteral("/.Halvane.update-Ab12Cd/bundle");
        ASSERT_NO_FATAL_FAILURE(arrangePendingTrial());
        ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("bin")));
        launcherPath = root + QStringLiteral("/bin/halvane");
        ASSERT_TRUE(QFile::copy(QStringLiteral(HLV_LAUNCHER), launcherPath));
    }

    // The new version in place, the old copy aside and the journal that names it, afresh.
    void arrangePendingTrial() {
        QDir(bundle).removeRecursively();
        QDir(aside).removeRecursively();
        QFile::remove(QString::fromStdString(swap::journalPath(bundle.toStdString())));
        ASSERT_TRUE(test::makeCopyOfTheApp(bundle, "200"));
        ASSERT_TRUE(test::makeCopyOfTheApp(aside, "100"));
        const auto old = swap::identityOf(aside.toStdString());
        ASSERT_TRUE(old.has_value());
        ASSERT_TRUE(swap::Journal::begin(bundle.toStdString(), *old, aside.toStdString()).has_value());
    }

    // Ends an app this test started, and reaps it.
    void endStarted(pid_t pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        std::erase(started, pid);
    }

    void TearDown() override {
        for (const pid_t pid : processesRunning(newProgram()))
            ::kill(pid, SIGKILL);
        for (const pid_t pid : processesRunning(aside + QStringLiteral("/bin/HLVPrototype")))
            ::kill(pid, SIGKILL);
        launcher.reset();
        for (const pid_t pid : started) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        test::failForEachChildLeft({bus.pid()});
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    QString newProgram() const { return bundle + QStringLiteral("/bin/HLVPrototype"); }

    // The user's environment, on `display` when given.
    QProcessEnvironment environment(const QString& display = {}) const {
        QProcessEnvironment env = user->environment();
        if (!display.isEmpty())
            env.insert(QStringLiteral("DISPLAY"), display);
        return env;
    }

    // The launcher started as the desktop entry starts it, with `faults` for its trial and
    // `arguments` for the app.
    QProcess& startLauncher(const QString& faults, const QString& display = {},
                            const QStringList& arguments = {}) {
        launcher = std::make_unique<QProcess>();
        QProcessEnvironment env = environment(display);
        env.insert(QStringLiteral("HLV_UPDATE_INSTALLER_TEST_FAULTS"), faults);
        launcher->setProcessEnvironment(env);
        launcher->setProcessChannelMode(QProcess::MergedChannels);
        launcher->start(launcherPath, arguments);
        EXPECT_TRUE(launcher->waitForStarted(10'000));
        return *launcher;
    }

    // The new version started under watch by an installer or launcher that was killed since: it
    // runs on, and no one holds the other end of its start's channel.
    pid_t newVersionLeftByAKilledWatcher(const QString& display) {
        test::ScopedEnvironment watcher(environment(display));
        const app_start::Launch launch = app_start::launch(QFile::encodeName(newProgram()).toStdString(), {},
                                                           true, std::chrono::seconds(60));
        EXPECT_EQ(launch.result, app_start::Start::reported) << launch.detail;
        if (launch.channel >= 0)
            ::close(launch.channel);
        if (launch.pid > 0)
            started.push_back(launch.pid);
        return launch.pid;
    }

    // `server` started, and on it the new version as a killed watcher left it: `instance`.
    void newVersionOnADisplayOfItsOwn(test::PrivateXServer& server, pid_t& instance) {
        const QString serverFailure = server.start();
        ASSERT_TRUE(serverFailure.isEmpty()) << serverFailure.toStdString();
        output.clear();
        instance = newVersionLeftByAKilledWatcher(server.display());
        ASSERT_GT(instance, 0);
    }

    // Waits for the launcher to end; its exit code, or -1 when it still runs after `limitMs`.
    int launcherEnds(int limitMs = 90'000) {
        // It may have ended while the test pumped events already.
        if (launcher->state() != QProcess::NotRunning && !launcher->waitForFinished(limitMs))
            return -1;
        output += launcher->readAll();
        return launcher->exitStatus() == QProcess::NormalExit ? launcher->exitCode() : -1;
    }

    // Reads the launcher's output (the app it starts writes there too) until it holds `text`.
    bool launcherSays(const QByteArray& text, int limitMs = 60'000) {
        return AppUnderTest::waitForOutput(*launcher, output, text, limitMs);
    }

    QString buildInPlace() const {
        QFile info(bundle + QStringLiteral("/Info.json"));
        return info.open(QIODevice::ReadOnly)
                   ? QJsonDocument::fromJson(info.readAll()).object().value("CFBundleVersion").toString()
                   : QString();
    }

    // The trial is left to the next start: the new version in place, the old copy aside, the
    // journal not settled and no quit counted against the release, no failure left.
    void expectTrialPending() {
        EXPECT_EQ(buildInPlace(), "200") << output.toStdString();
        const auto journal = swap::readJournal(bundle.toStdString());
        ASSERT_TRUE(journal.has_value()) << "the trial is pending: " << output.toStdString();
        EXPECT_FALSE(journal->settled);
        EXPECT_EQ(journal->quits, 0) << "a quit the user asked for counted against the release";
        EXPECT_TRUE(swap::isBundleRoot(journal->aside)) << "the old copy stays";
        EXPECT_EQ(swap::takeFailure(bundle.toStdString()), std::nullopt);
    }

    // No app runs, a few seconds after the quit: nothing was started after it.
    void expectNothingStarted() {
        test::pumpUntil([] { return false; }, 3'000);
        EXPECT_TRUE(processesRunning(newProgram()).empty()) << "the new version was started again";
        EXPECT_TRUE(processesRunning(aside + QStringLiteral("/bin/HLVPrototype")).empty())
            << "the old version was started";
    }

    test::PrivateSessionBus bus;
    std::unique_ptr<AppUnderTest> user;
    QTemporaryDir dir;
    QString bundle, aside, launcherPath;
    std::unique_ptr<QProcess> launcher;
    QByteArray output;
    std::vector<pid_t> started;
};

// A start made just before the user's click on Install (the launcher found nothing at work and
// started the app) takes the display's lock once the app that held it has quit for its install,
// which it took before its installer started: the start looks once more then, lets go of the lock,
// waits for the install through the launcher and runs the version in place once it has ended.
TEST_F(TrialOfTheBuiltApp, AStartThatTakesTheLockWhileAnInstallIsAtWorkWaitsForItThenRuns) {
    // The version in place settled long ago; the install the app took is at work.
    ASSERT_TRUE(QFile::remove(QString::fromStdString(swap::journalPath(bundle.toStdString()))));
    ASSERT_TRUE(QDir(aside).removeRecursively());
    auto taken = handover_protocol::take(bundle.toStdString(), aside.toStdString());
    ASSERT_TRUE(taken.has_value());
    launcher = std::make_unique<QProcess>();
    QProcessEnvironment env = environment();
    env.insert(QString::fromLatin1(app_start::fromLauncherVariable), QStringLiteral("1"));
    launcher->setProcessEnvironment(env);
    launcher->setProcessChannelMode(QProcess::MergedChannels);
    launcher->start(newProgram());
    ASSERT_TRUE(launcher->waitForStarted(10'000));
    ASSERT_TRUE(launcherSays("event=install_at_work_once_locked", 30'000)) << output.toStdString();
    test::pumpUntil([] { return false; }, 1'000);
    EXPECT_TRUE(processesRunning(newProgram()).empty()) << "it waits for the install as the launcher";
    EXPECT_EQ(launcher->state(), QProcess::Running);

    taken->finish();
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            output += launcher->readAll();
            return processesRunning(newProgram()) ==
                   std::vector<pid_t>{static_cast<pid_t>(launcher->processId())};
        },
        30'000))
        << output.toStdString();
}

// Quits the app `pid` as the user does from its menu: the menu's Quit
// has Ctrl+Q, which the app's window takes.
bool quitFromTheMenu(pid_t pid) {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    std::vector<Window> windows;
    test::pumpUntil(
        [&] {
            windows = test::viewableWindowsOf(display, pid);
            return !windows.empty();
        },
        20'000);
    if (windows.empty()) {
        XCloseDisplay(display);
        return false;
    }
    XSetInputFocus(display, windows.front(), RevertToParent, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    test::XTestKeyboard keyboard;
    keyboard.press(XK_Control_L);
    keyboard.tap(XK_q);
    keyboard.release(XK_Control_L);
    return true;
}

// The user quits the new version within its settling time at two starts in a row, from the menu
// or with SIGTERM: each quit is the user's, not the release's. The new version stays in place
// with its trial pending, and nothing starts after the quit. A start made during the second trial
// reaches the instance that holds the display's lock (raising its window) and ends: the Quit after
// it stands.
TEST_F(TrialOfTheBuiltApp, TwoQuitsWithinTheSettlingTimeKeepTheNewVersionAndStartNothing) {
    for (const bool fromTheMenu : {true, false}) {
        SCOPED_TRACE(fromTheMenu ? "the menu's Quit" : "SIGTERM");
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE(start);
            output.clear();
            startLauncher(QStringLiteral("settle-ms=30000"));
            ASSERT_TRUE(launcherSays("event=show_window")) << output.toStdString();
            const std::vector<pid_t> running = processesRunning(newProgram());
            ASSERT_EQ(running.size(), 1u);
            const auto journal = swap::readJournal(bundle.toStdString());
            ASSERT_TRUE(journal.has_value());
            EXPECT_EQ(journal->instance, running.front()) << "the new version on trial holds the lock";
            if (start == 2) {
                QProcess again;
                again.setProcessEnvironment(environment());
                again.setProcessChannelMode(QProcess::MergedChannels);
                again.start(launcherPath);
                ASSERT_TRUE(again.waitForFinished(60'000));
                EXPECT_EQ(again.exitCode(), 0) << again.readAll().toStdString();
                EXPECT_TRUE(launcherSays("event=raise_requested")) << output.toStdString();
                EXPECT_EQ(processesRunning(newProgram()), running) << "one app runs";
            }
            if (fromTheMenu)
                ASSERT_TRUE(quitFromTheMenu(running.front()));
            else
                ASSERT_EQ(::kill(running.front(), SIGTERM), 0);
            EXPECT_EQ(launcherEnds(), 0) << output.toStdString();
            EXPECT_TRUE(output.contains(fromTheMenu ? "event=terminate" : "event=termination_signal"))
                << output.toStdString();
            ASSERT_NO_FATAL_FAILURE(expectTrialPending());
            expectNothingStarted();
        }
    }
}

// A release whose own code ends its event loop at every start (here: the release's smoke launch,
// which only starts and quits) has not been quit by the user: the first such end counts against
// it, the second in a row brings the old version back with the reason for it, as a crash does.
TEST_F(TrialOfTheBuiltApp, AVersionThatEndsItsOwnEventLoopAtTwoStartsInARowIsUndone) {
    const QStringList smoke{QStringLiteral("--hlv-release-launch-smoke")};
    output.clear();
    startLauncher(QStringLiteral("settle-ms=30000"), {}, smoke);
    EXPECT_EQ(launcherEnds(), 0) << output.toStdString();
    const auto journal = swap::readJournal(bundle.toStdString());
    ASSERT_TRUE(journal.has_value()) << "one end may be the user's: the trial is pending "
                                     << output.toStdString();
    EXPECT_EQ(journal->quits, 1) << "the end counts against the release";
    EXPECT_EQ(buildInPlace(), "200");
    expectNothingStarted();

    output.clear();
    startLauncher(QStringLiteral("settle-ms=30000"), {}, smoke);
    EXPECT_EQ(launcherEnds(), 1) << output.toStdString();
    EXPECT_TRUE(output.contains("the new version quit by itself before it settled, at 2 starts in a row"))
        << output.toStdString();
    EXPECT_EQ(buildInPlace(), "100") << "the old version is back";
    EXPECT_FALSE(QFile::exists(QString::fromStdString(swap::journalPath(bundle.toStdString()))));
    // The old version started after the undo (with the same launch, which ends at once) took the
    // reason, which its update section shows.
    EXPECT_TRUE(test::pumpUntil([&] { return processesRunning(newProgram()).empty(); }, 60'000));
    EXPECT_EQ(swap::takeFailure(bundle.toStdString()), std::nullopt) << "the reason was left for it";
}

// A user's start found the new version running (its watcher was killed) and handed over to it;
// its launcher watches that instance. The user quits it, or logs out (its display ends), within
// the settling time: nothing starts, and the update is not undone.
TEST_F(TrialOfTheBuiltApp, AQuitOrALogoutAfterAHandOverStartsNothingAndKeepsTheNewVersion) {
    for (const bool logout : {false, true}) {
        SCOPED_TRACE(logout ? "a logout" : "SIGTERM");
        test::PrivateXServer server;
        pid_t instance = 0;
        ASSERT_NO_FATAL_FAILURE(newVersionOnADisplayOfItsOwn(server, instance));
        startLauncher(QStringLiteral("settle-ms=30000"), server.display());
        ASSERT_TRUE(launcherSays("event=raised_running_instance")) << output.toStdString();
        if (logout)
            server.stop(SIGTERM);
        else
            ASSERT_EQ(::kill(instance, SIGTERM), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(instance, &status, 0), instance);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the app ends as after a quit";
        std::erase(started, instance);
        EXPECT_EQ(launcherEnds(), 0) << output.toStdString();
        ASSERT_NO_FATAL_FAILURE(expectTrialPending());
        expectNothingStarted();
    }
}

// The stopped instance `instance` is continued 6 s after another process runs the new version's
// program (the start that asks it): a main loop busy for a few seconds at a start's request.
void stallWhileAsked(const std::function<std::vector<pid_t>()>& running, pid_t instance) {
    const bool asked = test::pumpUntil([&] { return running().size() > 1; }, 30'000);
    QElapsedTimer stalled;
    stalled.start();
    while (stalled.elapsed() < 6'000)
        test::pumpUntil([] { return false; }, 100);
    ::kill(instance, SIGCONT);
    EXPECT_TRUE(asked) << "nothing asked the instance";
}

// After a hand-over, the launcher asks the instance whether it answers once the settling time is
// over. An instance whose main loop is busy for a few seconds just then, or at the request of the
// user's start that handed over to it (stopped here), answers within the same limit as its own
// trial's question, and the new version settles.
TEST_F(TrialOfTheBuiltApp, AHandedOverVersionThatStallsAtTheQuestionSettles) {
    for (const bool atTheQuestion : {true, false}) {
        SCOPED_TRACE(atTheQuestion ? "at the question" : "at the user's start");
        test::PrivateXServer server;
        pid_t instance = 0;
        ASSERT_NO_FATAL_FAILURE(newVersionOnADisplayOfItsOwn(server, instance));
        const auto running = [&] { return processesRunning(newProgram()); };
        if (!atTheQuestion) {
            ASSERT_EQ(::kill(instance, SIGSTOP), 0);
        }
        startLauncher(QStringLiteral("settle-ms=3000"), server.display());
        if (!atTheQuestion)
            stallWhileAsked(running, instance);
        ASSERT_TRUE(launcherSays("event=raised_running_instance")) << output.toStdString();
        if (atTheQuestion) {
            // The start that handed over has ended.
            ASSERT_TRUE(test::pumpUntil([&] { return running().size() == 1; }, 10'000));
            ASSERT_EQ(::kill(instance, SIGSTOP), 0);
            stallWhileAsked(running, instance);
        }

        EXPECT_EQ(launcherEnds(), 0) << output.toStdString();
        EXPECT_FALSE(QFile::exists(QString::fromStdString(swap::journalPath(bundle.toStdString()))))
            << "the new version settled: " << output.toStdString();
        EXPECT_FALSE(QFile::exists(aside)) << "the old copy went once the new version settled";
        EXPECT_EQ(buildInPlace(), "200");
        EXPECT_EQ(running(), std::vector<pid_t>{instance}) << "it runs on";
        endStarted(instance);
        ASSERT_NO_FATAL_FAILURE(arrangePendingTrial());
    }
}

// The new version stops answering (stopped here) during the trial the launcher gives it, and the
// user starts the app again: that start gets no window at once, and the trial decides. A version
// that hangs on is ended: only then is the user told that the previous version is being restored,
// which the launcher then starts. One that answers again before its trial's question, after the
// start's own ask gave up, stays, and the start reaches it then: nothing is said to be restored.
TEST_F(TrialOfTheBuiltApp, AStartDuringTheTrialOfAStalledVersionSaysOnlyWhatTheTrialDecided) {
    // The start asks the stopped instance for as long as any start does (answerLimit); the trial
    // asks only after it, so the start's ask has given up first also on a slow build.
    static_assert(start_handshake::answerLimit < std::chrono::milliseconds(20000));
    for (const bool answersAgain : {false, true}) {
        SCOPED_TRACE(answersAgain ? "it answers again after the start's ask" : "it hangs");
        output.clear();
        startLauncher(QStringLiteral("settle-ms=20000,answer-ms=2000"));
        ASSERT_TRUE(launcherSays("event=show_window")) << output.toStdString();
        const std::vector<pid_t> running = processesRunning(newProgram());
        ASSERT_EQ(running.size(), 1u);
        ASSERT_EQ(::kill(running.front(), SIGSTOP), 0);

        const test::NoticeRecorder notices;
        QProcess start;
        start.setProcessEnvironment(notices.around(environment()));
        start.setProcessChannelMode(QProcess::MergedChannels);
        start.start(launcherPath);
        QByteArray startOutput;
        if (answersAgain) {
            // The start's ask (another process of the new version's program) gave up on it.
            const auto asking = [&] { return processesRunning(newProgram()).size() > 1; };
            EXPECT_TRUE(test::pumpUntil(asking, 30'000)) << "nothing asked the instance";
            EXPECT_TRUE(test::pumpUntil([&] { return !asking(); }, 30'000)) << "the ask never ended";
            ::kill(running.front(), SIGCONT);
        }
        // It ends once it raised the app, or becomes the previous version itself should it come first.
        AppUnderTest::waitForOutput(start, startOutput, "event=show_window", 60'000);
        ASSERT_TRUE(start.state() == QProcess::NotRunning || startOutput.contains("event=show_window"))
            << startOutput.toStdString();
        startOutput += start.readAll();
        if (start.state() == QProcess::NotRunning) {
            EXPECT_EQ(start.exitCode(), 0) << startOutput.toStdString();
        }
        // It waited past the few seconds a start may take, and said so.
        EXPECT_TRUE(notices.saw(user_notice::noticeOf(user_notice::Wait::update)))
            << notices.shown().toStdString();
        if (answersAgain) {
            EXPECT_TRUE(startOutput.contains("event=raised_running_instance")) << startOutput.toStdString();
            EXPECT_FALSE(notices.shown().contains(
                QString::fromStdString(user_notice::noticeOf(user_notice::StartEnd::restoring).text)))
                << notices.shown().toStdString();
            EXPECT_EQ(launcherEnds(), 0) << output.toStdString();
            EXPECT_EQ(buildInPlace(), "200") << output.toStdString();
            EXPECT_EQ(processesRunning(newProgram()), running) << "it runs on";
            for (const pid_t pid : processesRunning(newProgram()))
                endStarted(pid);
            ASSERT_NO_FATAL_FAILURE(arrangePendingTrial());
            continue;
        }
        // The launcher asked the instance on the display's lock to raise its window, and it did not
        // answer.
        EXPECT_TRUE(startOutput.contains("the new version did not answer this start"))
            << startOutput.toStdString() << "\nthe trial's launcher: " << output.toStdString();
        EXPECT_TRUE(notices.saw(user_notice::noticeOf(user_notice::StartEnd::restoring)))
            << notices.shown().toStdString();
        // As it says: the hung version is ended and the previous one comes back.
        EXPECT_EQ(launcherEnds(), 1) << output.toStdString();
        EXPECT_EQ(buildInPlace(), "100") << output.toStdString();
        EXPECT_TRUE(test::pumpUntil([&] { return processesRunning(newProgram()).size() == 1; }, 30'000))
            << "the previous version runs: " << output.toStdString();
        for (const pid_t pid : processesRunning(newProgram()))
            endStarted(pid);
        ASSERT_NO_FATAL_FAILURE(arrangePendingTrial());
    }
}

} // namespace
