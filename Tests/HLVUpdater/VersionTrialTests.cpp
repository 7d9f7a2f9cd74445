#include "InstallerFixture.h"

#include <signal.h>

namespace hlv {
namespace {

using test::Installer;
using test::NewApp;
namespace swap = bundle_swap;

// The installer or a launcher killed while the new version runs through its settling time, and
// that version crashes a moment later: the user's next start, through the launcher or from the
// bundle's program, hands over to the running instance and watches it. How a process that is not
// its child ended it cannot read, so it gives the new version its trial itself, which brings the
// old version back when it crashes again: the start ends with one app running. One that closes as
// the start reaches it has gone before the start can tell which copy it was: the start gives the
// new version its trial.
TEST_F(Installer, AUsersStartAfterTheWatcherWasKilledEndsWithOneRunningApp) {
    singleInstance = true;
    const struct {
        const char* name;
        bool launcherWatched;
        bool fromTheBundle;
        NewApp newVersion = NewApp::crashesSoon;
    } cases[] = {
        {"the installer killed, a start through the launcher", false, false},
        {"a launcher killed, a start through the launcher", true, false},
        {"the installer killed, a start from the bundle's program", false, true},
        {"a launcher killed, the new version closes as a start through the launcher reaches it", true, false,
         NewApp::quitsAsAStartReachesIt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBundle(bundle, "100", NewApp::reports);
        writeBundle(staged, "200", c.newVersion);
        QFile::remove(log);
        if (c.launcherWatched) {
            killInstallerAt("stop-after-swap");
            killLauncherAt("settle-ms=4000,stop-after-report");
        } else {
            killInstallerAt("settle-ms=4000,stop-after-report");
        }
        ASSERT_EQ(runningBuilds(), QStringList{"200"});

        const QString faults = QStringLiteral("settle-ms=4000");
        if (c.newVersion == NewApp::quitsAsAStartReachesIt) {
            // Its trial, given by this start, settles it: the new version runs, as its own instance.
            EXPECT_EQ(runLauncher(faults), 0) << stderrText.toStdString();
            EXPECT_EQ(buildInPlace(), "200");
            EXPECT_TRUE(test::pumpUntil([&] { return runningBuilds() == QStringList{"200"}; }, 10'000))
                << "running: " << runningBuilds().join(',').toStdString() << stderrText.toStdString();
            stopApps();
            continue;
        }
        EXPECT_EQ(c.fromTheBundle ? startFromTheBundle(faults) : runLauncher(faults), 1)
            << stderrText.toStdString();
        // The start that handed over, then the trial of its own after the instance crashed.
        expectOldVersionBack({"200 aside-kept", "200 aside-kept", "200 aside-kept", "100"});
        EXPECT_TRUE(test::pumpUntil([&] { return runningBuilds() == QStringList{"100"}; }, 10'000))
            << "running: " << runningBuilds().join(',').toStdString();
        stopApps();
    }
}

// A new version that hangs (here: stopped) during its trial never settles, however it is
// watched: the installer's question at the end of the settling time, a user's start that meets
// it, and the question of a launcher that watches it after a hand-over all go unanswered. It is
// ended and the old version comes back.
TEST_F(Installer, ANewVersionThatHangsDuringItsTrialIsEndedAndUndone) {
    singleInstance = true;
    enum class Stopped { duringTheInstallersTrial, beforeAUsersStart, afterTheHandOver };
    const struct {
        const char* name;
        Stopped when;
        QStringList started;
    } cases[] = {
        {"during the installer's trial", Stopped::duringTheInstallersTrial, {"200 aside-kept", "100"}},
        {"before a user's start", Stopped::beforeAUsersStart, {"200 aside-kept", "200 aside-kept", "100"}},
        {"after the hand-over", Stopped::afterTheHandOver, {"200 aside-kept", "200 aside-kept", "100"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBundle(bundle, "100", NewApp::reports);
        writeBundle(staged, "200", NewApp::reports);
        QFile::remove(log);
        QProcess* watcher = nullptr;
        if (c.when == Stopped::duringTheInstallersTrial) {
            watcher = startInstaller(quitApp(), staged, QStringLiteral("settle-ms=2000,answer-ms=1000"));
            // Past its report, well within its settling time.
            ASSERT_TRUE(test::pumpUntil([&] { return reportedItsStart(runningApp("200")); }, 10'000));
            signalApp(runningApp("200"), SIGSTOP);
        } else {
            killInstallerAt("stop-after-report");
            ASSERT_GT(runningApp("200"), 0);
            if (c.when == Stopped::beforeAUsersStart)
                signalApp(runningApp("200"), SIGSTOP);
            watcher = startLauncher(QStringLiteral("settle-ms=2000,answer-ms=1000"));
            if (c.when == Stopped::afterTheHandOver) {
                ASSERT_TRUE(test::pumpUntil([&] { return started().size() == 2; }, 10'000));
                signalApp(runningApp("200"), SIGSTOP);
            }
        }
        ASSERT_TRUE(watcher->waitForFinished(20'000));
        EXPECT_EQ(watcher->exitCode(), 1) << watcher->readAllStandardError().toStdString();
        expectOldVersionBack(c.started, "the new version did not answer");
        EXPECT_TRUE(test::pumpUntil([&] { return runningBuilds() == QStringList{"100"}; }, 10'000))
            << "the hung version was ended: " << runningBuilds().join(',').toStdString();
        stopApps();
    }
}

// A release that quits by itself (a zero status) within its settling time at every start is no
// user's quit: its second quit in a row brings the old version back as a crash does. The count
// lies in the journal, so it holds across the installer, the launcher and the bundle's program.
TEST_F(Installer, AReleaseThatQuitsAtEveryStartIsUndoneAtItsSecondQuit) {
    singleInstance = true;
    for (const bool fromTheBundle : {false, true}) {
        SCOPED_TRACE(fromTheBundle ? "from the bundle's program" : "through the launcher");
        writeBundle(bundle, "100", NewApp::reports);
        writeBundle(staged, "200", NewApp::quitsAtOnce);
        QFile::remove(log);
        int exitCode = -1;
        ASSERT_EQ(runInstaller(quitApp(), {}, &exitCode), QProcess::NotRunning);
        EXPECT_EQ(exitCode, 0) << stderrText.toStdString();
        const auto journal = swap::readJournal(bundle.toStdString());
        ASSERT_TRUE(journal.has_value()) << "one quit may be the user's: the trial is pending";
        EXPECT_EQ(journal->quits, 1);
        EXPECT_EQ(buildInPlace(), "200");

        EXPECT_EQ(fromTheBundle ? startFromTheBundle() : runLauncher(), 1) << stderrText.toStdString();
        expectOldVersionBack({"200 aside-kept", "200 aside-kept", "100"},
                             "the new version quit by itself before it settled, at 2 starts in a row");
        EXPECT_TRUE(test::pumpUntil([&] { return runningBuilds() == QStringList{"100"}; }, 10'000));
        stopApps();
    }
}

// Only zero-status ends the app did not announce count, and only in a row: a quit the user or the
// session asked for (the app says so before it ends, even before its start's report, or it ends by
// SIGTERM or SIGHUP before its handlers are in place) counts for nothing and ends the row, so a
// release quit by the user between two quits of its own is still pending after the second, and
// nothing starts after any of them.
TEST_F(Installer, OnlyUnannouncedQuitsInARowUndoARelease) {
    writeBundle(bundle, "100", NewApp::reports);
    writeBundle(staged, "200", NewApp::quitsAtOnce);
    const struct {
        const char* name;
        NewApp kind;
        int quits;
    } starts[] = {
        {"a quit of its own", NewApp::quitsAtOnce, 1},
        {"the user's quit", NewApp::quitsOnRequest, 0},
        {"a quit of its own again", NewApp::quitsAtOnce, 1},
        {"the user's quit again", NewApp::quitsOnRequest, 0},
        {"a quit of its own once more", NewApp::quitsAtOnce, 1},
        {"the user's quit while it starts", NewApp::quitsOnRequestAtStart, 0},
        {"a quit of its own after those", NewApp::quitsAtOnce, 1},
        {"SIGTERM before its handlers are in place", NewApp::sigtermAtStart, 0},
        {"a quit of its own after that", NewApp::quitsAtOnce, 1},
        {"SIGHUP before its handlers are in place", NewApp::sighupAtStart, 0},
    };
    bool first = true;
    for (const auto& s : starts) {
        SCOPED_TRACE(s.name);
        QFile::remove(log);
        int exitCode = -1;
        if (first) {
            ASSERT_EQ(runInstaller(quitApp(), {}, &exitCode), QProcess::NotRunning);
        } else {
            writeProgram(bundle, "200", s.kind);
            exitCode = runLauncher();
        }
        first = false;
        EXPECT_EQ(exitCode, 0) << stderrText.toStdString();
        EXPECT_EQ(started(), QStringList{"200 aside-kept"}) << "nothing started after the quit";
        const auto journal = swap::readJournal(bundle.toStdString());
        ASSERT_TRUE(journal.has_value()) << "the trial is pending";
        EXPECT_EQ(journal->quits, s.quits);
        EXPECT_EQ(buildInPlace(), "200");
        EXPECT_EQ(swap::takeFailure(bundle.toStdString()), std::nullopt);
    }
}

} // namespace
} // namespace hlv
