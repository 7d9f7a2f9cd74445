#include "HLVDirectUpdater/BundleInPlace.h"
#include "HLVInstall/AppStart.h"
#include "HLVInstall/UserNotice.h"
#include "InstallerFixture.h"

#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

namespace hlv {
namespace {

using test::Installer;
using test::NewApp;
using test::readFile;
using test::snapshot;
using test::writeFile;
namespace swap = bundle_swap;

// The installer killed after the swap, before the new version settled: the new app's first start
// (straight from its folder) keeps the old copy the journal names, while the start-up sweep still
// removes other leftovers; the new version then crashes, and the next start, from the desktop
// entry, puts the old version back and runs it.
TEST_F(Installer, TheOldCopyStaysUntilTheNewVersionSettlesAndABrokenOneRollsBackLater) {
    writeBundle(staged, "200", NewApp::endsAfterReporting);
    const QString leftover = root + QStringLiteral("/.Halvane.update-Zz99Yy");
    writeFile(leftover + QStringLiteral("/update.archive"), "an update the app quit before");
    const pid_t installer = stoppedInstaller("stop-after-swap");
    ASSERT_GT(installer, 0);
    ::kill(installer, SIGKILL);
    ::waitpid(installer, nullptr, 0);
    ASSERT_EQ(buildInPlace(), "200");

    EXPECT_EQ(swap::recover(bundle.toStdString(), swap::Recoverer::runningApp), swap::Recovery::settling);
    EXPECT_EQ(BundleInPlace::leftoverStagingFolders(bundle), QStringList{leftover})
        << "the sweep passes over the old copy the journal still needs";
    EXPECT_TRUE(swap::isBundleRoot((staging + QStringLiteral("/bundle")).toStdString()));

    QFile::remove(log);
    EXPECT_EQ(runLauncher(), 1) << stderrText.toStdString();
    // The new version had its trial, then the old one came back.
    expectOldVersionBack({"200 aside-kept", "100"});
    EXPECT_FALSE(QFile::exists(staging));
}

// Killed at any point of the exchange and started again from the desktop entry, the app runs: one
// instance, from a complete bundle in place; a broken new version never stays.
TEST_F(Installer, AKillAtAnyPointOfTheSwapEndsWithOneCompleteAppRunningAtTheNextStart) {
    const struct {
        const char* faults;
        NewApp kind;
        const char* build;
        std::optional<std::string> failure;
    } cases[] = {
        {"stop-before-swap", NewApp::endsAfterReporting, "100", std::nullopt},
        {"stop-after-swap", NewApp::endsAfterReporting, "100", "the new version ended soon after it started"},
        {"stop-after-report", NewApp::endsAfterReporting, "100",
         "the new version ended soon after it started"},
        {"stop-after-swap", NewApp::failsInTheDynamicLinker, "100", "the new version ended as it started"},
        {"no-exchange,stop-after-aside", NewApp::endsAfterReporting, "100", std::nullopt},
        {"no-exchange,stop-after-swap", NewApp::endsAfterReporting, "100",
         "the new version ended soon after it started"},
        {"stop-before-swap", NewApp::reports, "100", std::nullopt},
        {"stop-after-swap", NewApp::reports, "200", std::nullopt},
        // The new version runs already: the launch hands over to it and watches it through its
        // settling time, then settles the swap.
        {"stop-after-report", NewApp::reports, "200", std::nullopt},
        {"stop-after-settled", NewApp::reports, "200", std::nullopt},
    };
    singleInstance = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.faults) + " " + std::to_string(int(c.kind)));
        writeBundle(bundle, "100", NewApp::reports);
        writeBundle(staged, "200", c.kind);
        const pid_t installer = stoppedInstaller(c.faults);
        ASSERT_GT(installer, 0);
        ::kill(installer, SIGKILL);
        ::waitpid(installer, nullptr, 0);
        const int launched = runLauncher();
        EXPECT_NE(launched, -1) << "the launcher neither ended nor became the app";
        EXPECT_TRUE(test::pumpUntil([&] { return runningBuilds() == QStringList{c.build}; }, 10'000))
            << "running: " << runningBuilds().join(',').toStdString() << "; launcher: " << launched << ' '
            << stderrText.toStdString() << "; started: " << started().join(',').toStdString();
        EXPECT_EQ(buildInPlace(), c.build);
        EXPECT_EQ(swap::checkBundle(bundle.toStdString()).verdict, swap::BundleCheck::Verdict::whole);
        EXPECT_FALSE(QFile::exists(QString::fromStdString(swap::journalPath(bundle.toStdString()))));
        EXPECT_EQ(swap::takeFailure(bundle.toStdString()), c.failure);
        EXPECT_EQ(readFile(root + QStringLiteral("/notes of the user.txt")), "mine");
        stopApps();
        QDir(staging).removeRecursively();
    }
}

// Another copy of the app (a bundle elsewhere, of the same release) runs on the same display
// while this bundle's new version awaits its trial: the start that meets it never takes that copy
// for the new version. The trial stays pending, the old copy stays, and the other copy's folder
// is left as it was; once that copy has gone, the next start tries the new version itself.
TEST_F(Installer, AnotherCopyOfTheAppRunningOnTheDisplayNeverSettlesThisBundlesTrial) {
    singleInstance = true;
    const QString otherCopy = dir.filePath(QStringLiteral("elsewhere/Halvane"));
    writeBundle(otherCopy, "200", NewApp::reports);
    QProcess other;
    other.start(otherCopy + QStringLiteral("/bin/HLVPrototype"), {});
    ASSERT_TRUE(other.waitForStarted(10'000));
    ASSERT_TRUE(test::pumpUntil([&] { return runningBuilds() == QStringList{"200"}; }, 10'000));
    const auto otherFiles = snapshot(otherCopy);

    writeBundle(staged, "200", NewApp::crashesSoon);
    killInstallerAt("stop-after-swap");
    QFile::remove(log);
    EXPECT_EQ(runLauncher(), 0) << stderrText.toStdString();
    const auto journal = swap::readJournal(bundle.toStdString());
    ASSERT_TRUE(journal.has_value()) << "the trial is pending";
    EXPECT_FALSE(journal->settled);
    EXPECT_TRUE(swap::isBundleRoot(journal->aside)) << "the old copy stays";
    EXPECT_EQ(snapshot(otherCopy), otherFiles);
    EXPECT_EQ(other.state(), QProcess::Running);
    EXPECT_EQ(swap::takeFailure(bundle.toStdString()), std::nullopt);

    other.kill();
    other.waitForFinished(10'000);
    QFile::remove(log);
    EXPECT_EQ(runLauncher(QStringLiteral("settle-ms=4000")), 1) << stderrText.toStdString();
    expectOldVersionBack({"200 aside-kept", "100"});
}

// The old version runs from where it lies aside (started there after a put-back failed) when the
// new version settles: its folder stays while it runs, and the start-up sweep passes over it too.
TEST_F(Installer, AFolderAnInstanceRunsFromIsNeverRemoved) {
    singleInstance = true;
    writeBundle(bundle, "100", NewApp::reports);
    writeBundle(staged, "200", NewApp::reports);
    killInstallerAt("stop-after-swap");
    // Started where it lies aside, as the launcher starts an old copy where nothing can move: a
    // user's start from there would run the version in place instead.
    QProcess old;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(app_start::fromLauncherVariable), QStringLiteral("1"));
    old.setProcessEnvironment(env);
    old.start(staged + QStringLiteral("/bin/HLVPrototype"), {});
    ASSERT_TRUE(old.waitForStarted(10'000));
    ASSERT_TRUE(test::pumpUntil([&] { return runningBuilds() == QStringList{"100"}; }, 10'000));
    const auto oldFiles = snapshot(staged);

    EXPECT_EQ(runLauncher(), 0) << stderrText.toStdString();
    EXPECT_EQ(buildInPlace(), "200");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(swap::journalPath(bundle.toStdString()))))
        << "the new version settled";
    EXPECT_EQ(snapshot(staged), oldFiles) << "the running old version's folder stays";
    EXPECT_EQ(BundleInPlace::leftoverStagingFolders(bundle), QStringList{}) << "and the sweep passes over it";
    old.kill();
    old.waitForFinished(10'000);
    EXPECT_TRUE(test::pumpUntil([&] { return !runningBuilds().contains("100"); }, 10'000));
    EXPECT_EQ(BundleInPlace::leftoverStagingFolders(bundle), QStringList{staging}) << "swept once it ended";
}

// The new version quit by the user or the session (logout, the tray's Quit) within its settling
// time is no broken version: nothing moves, no reason is left and nothing is started again; the
// next start decides. A crash still brings the old version back (the tests above).
TEST_F(Installer, QuittingTheNewVersionWithinItsSettlingTimeLeavesTheTrialPending) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        writeBundle(bundle, "100", NewApp::reports);
        writeBundle(staged, "200", NewApp::reports);
        QFile::remove(log);
        QProcess* installer = startInstaller(quitApp(), staged, QStringLiteral("settle-ms=6000"));
        ASSERT_TRUE(test::pumpUntil([&] { return runningBuilds() == QStringList{"200"}; }, 20'000));
        test::pumpUntil([] { return false; }, 2'000);
        const pid_t newVersion = readFile(runs).split(' ').value(0).toInt();
        ASSERT_GT(newVersion, 0);
        ASSERT_EQ(::kill(newVersion, signal), 0);
        ASSERT_TRUE(installer->waitForFinished(20'000));
        EXPECT_EQ(installer->exitCode(), 0) << installer->readAllStandardError().toStdString();

        EXPECT_EQ(buildInPlace(), "200");
        const auto journal = swap::readJournal(bundle.toStdString());
        ASSERT_TRUE(journal.has_value()) << "the trial is pending";
        EXPECT_FALSE(journal->settled);
        EXPECT_TRUE(swap::isBundleRoot(journal->aside)) << "the old copy stays";
        EXPECT_EQ(swap::takeFailure(bundle.toStdString()), std::nullopt);
        EXPECT_EQ(started(), QStringList{"200 aside-kept"}) << "nothing was started again";

        // The next start gives the new version its trial, which it passes.
        stopApps();
        QFile::remove(log);
        EXPECT_EQ(runLauncher(), 0) << stderrText.toStdString();
        EXPECT_EQ(started(), QStringList{"200 aside-kept"});
        EXPECT_FALSE(QFile::exists(QString::fromStdString(swap::journalPath(bundle.toStdString()))));
        EXPECT_FALSE(QFile::exists(staging)) << "the old copy went once the new version settled";
        stopApps();
    }
}

// The user starts the app again while the installer tries the new version, then quits it within
// its settling time. A start that finds the new version running reaches it at once (it hands over
// to that instance); a start that is still waiting for the installer when the trial ends in the
// user's quit (here the new version is a script, which no start can tell for the app) starts
// nothing. Either way nothing runs after the quit, and the trial stays pending.
TEST_F(Installer, AStartDuringTheTrialFollowedByTheUsersQuitLeavesNothingRunning) {
    const struct {
        const char* name;
        bool instanceSeen;
    } cases[] = {
        {"a start that finds the new version running", true},
        {"a start still waiting when the trial ends", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        singleInstance = c.instanceSeen;
        QFile::remove(QString::fromStdString(swap::journalPath(bundle.toStdString())));
        writeBundle(bundle, "100", NewApp::reports);
        writeBundle(staged, "200", NewApp::reports);
        QFile::remove(log);
        QProcess* installer = startInstaller(quitApp(), staged, QStringLiteral("settle-ms=8000"));
        ASSERT_TRUE(test::pumpUntil([&] { return runningApp("200") > 0; }, 20'000));
        const pid_t newVersion = runningApp("200");
        QProcess* start = startLauncher(QStringLiteral("settle-ms=8000"));
        if (c.instanceSeen) {
            EXPECT_TRUE(start->waitForFinished(5'000)) << "the start reached the running instance at once";
            EXPECT_EQ(start->exitCode(), 0) << start->readAllStandardError().toStdString();
        } else {
            test::pumpUntil([] { return false; }, 1'000);
            EXPECT_EQ(start->state(), QProcess::Running) << "it waits for the installer";
        }
        ASSERT_EQ(::kill(newVersion, SIGTERM), 0);
        ASSERT_TRUE(installer->waitForFinished(20'000));
        EXPECT_EQ(installer->exitCode(), 0) << installer->readAllStandardError().toStdString();
        ASSERT_TRUE(start->state() == QProcess::NotRunning || start->waitForFinished(20'000));
        EXPECT_EQ(start->exitCode(), 0) << start->readAllStandardError().toStdString();

        test::pumpUntil([] { return false; }, 2'000);
        EXPECT_EQ(runningBuilds(), QStringList{}) << "nothing runs after the user's quit";
        EXPECT_EQ(buildInPlace(), "200");
        const auto journal = swap::readJournal(bundle.toStdString());
        ASSERT_TRUE(journal.has_value()) << "the trial is pending";
        EXPECT_FALSE(journal->settled);
        EXPECT_EQ(swap::takeFailure(bundle.toStdString()), std::nullopt);
        stopApps();
    }
}

// The user starts the app while it quits for its install, through the launcher or straight from
// the bundle's program (with no launcher installed, too): the install is at work from its first
// step, so the start waits for it and then reaches the new version. One app runs, the new one;
// never the old one beside it. The app takes the install before it starts the installer: a start
// made before the installer's first step (one held there, as on a loaded machine) waits too, and
// the app quits only once the installer holds the install.
TEST_F(Installer, AStartWhileTheAppQuitsForItsInstallLeavesOneAppTheNewVersion) {
    singleInstance = true;
    const struct {
        const char* name;
        bool fromTheBundle;
        bool launcherInstalled;
        bool heldBeforeFirstStep; // the app took the install; the start comes before the installer runs
    } cases[] = {
        {"through the launcher", false, true, false},
        {"from the bundle's program", true, true, false},
        {"from the bundle's program, no launcher installed", true, false, false},
        {"through the launcher, the installer held before its first step", false, true, true},
        {"from the bundle's program, the installer held before its first step", true, true, true},
        {"from the bundle's program, no launcher, the installer held before its first step", true, false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool fromTheBundle = c.fromTheBundle;
        writeBundle(bundle, "100", NewApp::reports);
        writeBundle(staged, "200", NewApp::reports);
        QFile::remove(log);
        const pid_t app = liveApp();
        QProcess* installer = nullptr;
        pid_t heldInstaller = 0;
        std::optional<swap::Journal> taken;
        int channel = -1;
        if (c.heldBeforeFirstStep) {
            heldInstaller = startInstallerTakenByApp(app, "stop-at-start,settle-ms=2000", taken, channel);
        } else {
            installer = startInstaller(app, staged, QStringLiteral("settle-ms=2000"));
            // The installer holds the staging folder from its first step.
            ASSERT_TRUE(test::pumpUntil([&] { return stagingLocked(); }, 10'000));
        }
        EXPECT_TRUE(test::pumpUntil([&] { return swap::installAtWork(bundle.toStdString()); }, 2'000))
            << "the install is at work while the app quits";
        const QString launcher = installLauncher();
        if (!c.launcherInstalled)
            QFile::remove(launcher);
        QProcess* start = startLauncher(
            {}, {}, {}, fromTheBundle ? bundle + QStringLiteral("/bin/HLVPrototype") : launcher);
        test::pumpUntil([] { return false; }, 500);
        EXPECT_EQ(start->state(), QProcess::Running) << "it waits for the install";
        if (c.heldBeforeFirstStep) {
            ASSERT_EQ(::kill(heldInstaller, SIGCONT), 0);
            // The app quits once the installer says it holds the install, and lets go of its end.
            pollfd said{channel, POLLIN, 0};
            ASSERT_EQ(::poll(&said, 1, 10'000), 1);
            char byte = 0;
            EXPECT_EQ(::read(channel, &byte, 1), 1) << "the installer holds the install";
            ::close(channel);
            taken.reset();
        }
        quit(app);

        if (installer) {
            ASSERT_TRUE(installer->waitForFinished(20'000));
            EXPECT_EQ(installer->exitCode(), 0) << installer->readAllStandardError().toStdString();
        } else {
            int status = -1;
            ASSERT_EQ(::waitpid(heldInstaller, &status, 0), heldInstaller);
            children.erase(std::remove(children.begin(), children.end(), heldInstaller), children.end());
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        ASSERT_TRUE(test::pumpUntil([&] { return start->state() == QProcess::NotRunning; }, 20'000))
            << "the start ended once it reached the new version";
        EXPECT_EQ(start->exitCode(), 0) << start->readAllStandardError().toStdString();
        test::pumpUntil([] { return false; }, 1'000);
        EXPECT_EQ(runningBuilds(), QStringList{"200"});
        EXPECT_EQ(buildInPlace(), "200");
        EXPECT_FALSE(QFile::exists(QString::fromStdString(swap::journalPath(bundle.toStdString()))));
        stopApps();
    }
}

// A start of the bundle's program made just before a swap or an undo reaches its first step after
// it, its program's folder moved aside into the staging folder: it runs the version in place (which
// hands over to the app that runs there), never the copy aside beside it: after an install's swap
// the new version, after a failed trial's undo the previous one, by one exchange or two renames.
// So does a start that took its first step before and meets the swap or the undo before it reads its
// bundle: the place it found at its first step is its bundle, and its program lies aside from there.
TEST_F(Installer, AStartMadeJustBeforeTheSwapOrTheUndoRunsTheVersionInPlace) {
    singleInstance = true;
    const struct {
        const char* name;
        bool undo;          // made after the swap, before the failed trial's undo; else before the swap
        const char* faults; // the installer's
        bool launcherInstalled;
        const char* runsAfter;
        bool afterItsFirstStep = false; // held once it found where it runs, not at its entry
        // Let go while the installer is held between its two renames: nothing lies in place, and the
        // launcher it becomes waits for the install long enough to say so.
        bool inTheGap = false;
    } cases[] = {
        {"before the swap", false, "", true, "200"},
        {"before the swap, no launcher", false, "", false, "200"},
        {"before the swap by two renames", false, "no-exchange", true, "200"},
        {"before the undo", true, "", true, "100"},
        {"before the undo, no launcher", true, "", false, "100"},
        {"before the undo by two renames", true, "no-exchange", true, "100"},
        {"held after its first step across the swap", false, "", true, "200", true},
        {"held after its first step across the swap, no launcher", false, "", false, "200", true},
        {"held after its first step across the undo", true, "", true, "100", true},
        {"let go between the two renames", false, "no-exchange", true, "200", false, true},
    };
    // The bundle's program started now, stopped before its first step (or just after it) until the
    // test continues it.
    const auto startStopped = [&](bool afterItsFirstStep) -> pid_t {
        // Everything the child needs is made before the fork.
        const QByteArray program = QFile::encodeName(bundle + QStringLiteral("/bin/HLVPrototype"));
        const QByteArray path = "PATH=" + QFile::encodeName(notifier) + ":/usr/bin:/bin";
        const char* argv[] = {program.constData(), nullptr};
        const char* envp[] = {path.constData(),
                              afterItsFirstStep
                                  ? "HLV_UPDATE_INSTALLER_TEST_FAULTS=settle-ms=300,stop-after-in-place"
                                  : "HLV_UPDATE_INSTALLER_TEST_FAULTS=settle-ms=300",
                              afterItsFirstStep ? nullptr : "HLV_TEST_APP_STOP_AT_ENTRY=1", nullptr};
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(envp));
            _exit(127);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
        EXPECT_TRUE(WIFSTOPPED(status)) << "the start ended before its first step";
        return pid;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(QString::fromStdString(swap::journalPath(bundle.toStdString())));
        QDir(staging).removeRecursively();
        QDir(root + QStringLiteral("/bin")).removeRecursively();
        if (c.launcherInstalled)
            installLauncher();
        writeBundle(bundle, "100", NewApp::reports);
        writeBundle(staged, "200", c.undo ? NewApp::endsAfterReporting : NewApp::reports);
        QFile::remove(log);
        QFile::remove(notices);
        pid_t start = 0;
        if (c.inTheGap) {
            start = startStopped(false);
            const pid_t installer = stoppedInstaller("no-exchange,stop-after-aside");
            ASSERT_GT(installer, 0);
            ::kill(start, SIGCONT);
            test::pumpUntil([] { return false; }, 4'000);
            ::kill(installer, SIGCONT);
            int status = 0;
            ASSERT_EQ(::waitpid(installer, &status, 0), installer);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the new version settled";
            EXPECT_TRUE(noticesShown().contains(
                QString::fromStdString(user_notice::noticeOf(user_notice::Wait::update).summary)))
                << "the launcher waited: " << noticesShown().toStdString();
        } else if (c.undo) {
            // The new version lies in place: the start runs its program, which its trial then rejects.
            const pid_t installer = stoppedInstaller(
                (std::string(c.faults) + (*c.faults ? "," : "") + "stop-after-swap").c_str());
            ASSERT_GT(installer, 0);
            ASSERT_EQ(buildInPlace(), "200");
            start = startStopped(c.afterItsFirstStep);
            ::kill(installer, SIGCONT);
            int status = 0;
            ASSERT_EQ(::waitpid(installer, &status, 0), installer);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the new version failed its trial";
        } else {
            start = startStopped(c.afterItsFirstStep);
            ASSERT_EQ(runInstaller(quitApp(), QString::fromLatin1(c.faults)), QProcess::NotRunning);
        }
        ASSERT_GT(start, 0);
        ASSERT_EQ(buildInPlace(), c.runsAfter);
        ASSERT_TRUE(test::pumpUntil([&] { return runningBuilds() == QStringList{c.runsAfter}; }, 10'000))
            << runningBuilds().join(',').toStdString();
        // Its folder lies aside now, and it reaches its first step.
        ::kill(start, SIGCONT);
        int status = -1;
        const bool ended =
            test::pumpUntil([&] { return ::waitpid(start, &status, WNOHANG) == start; }, 10'000);
        if (!ended) {
            ::kill(-start, SIGKILL);
            ::waitpid(start, nullptr, 0);
        }
        EXPECT_TRUE(ended) << "it handed over to the app that runs in place";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(runningBuilds(), QStringList{c.runsAfter});
        EXPECT_EQ(started().count(QString::fromLatin1(c.undo ? "200" : "100")) +
                      started().count(QString::fromLatin1(c.undo ? "200 aside-kept" : "100 aside-kept")),
                  c.undo ? 1 : 0)
            << "the copy aside never started: " << started().join(',').toStdString();
        EXPECT_FALSE(noticesShown().contains(QStringLiteral("HLV_UPDATE_IN_PLACE")))
            << "what marks the program started in place reached no other program";
        stopApps();
    }
}

// A start and the user's Quit of the new version on trial within moments of each other end as the
// user's last act says: a Quit after the start stands (nothing runs), a start after the Quit runs
// the app. The start reaches only the instance that holds the display's lock, never a process that
// merely exists, and one quit is one quit however many note it.
TEST_F(Installer, AStartAroundTheUsersQuitOfTheTrialEndsAsTheUsersLastActSays) {
    singleInstance = true;
    enum class Order {
        startThenQuit,      // the start, then the Quit while it reaches the instance
        quitThenStart,      // the Quit, then the start
        quitHangsThenStart, // the Quit hangs after the app noted it; the start; the quit goes on
    };
    const struct {
        const char* name;
        NewApp kind;
        Order order;
        bool installerHeld; // stopped while it notes the quit
        bool runs;
        // The start found the instance hanging, and its trial ended in the Quit: the start says so,
        // and never that the previous version comes back, which it does not.
        bool saysQuit;
    } cases[] = {
        {"a start while the instance hangs, then the Quit", NewApp::reports, Order::startThenQuit, false,
         false, true},
        {"a start that could win the lock during the trial, then the Quit", NewApp::locksLate,
         Order::startThenQuit, false, false, false},
        {"a start just after the Quit, the installer held while it notes it", NewApp::reports,
         Order::quitThenStart, true, true, false},
        {"a start during a quit that hangs", NewApp::reports, Order::quitHangsThenStart, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(QString::fromStdString(swap::journalPath(bundle.toStdString())));
        writeBundle(bundle, "100", NewApp::reports);
        writeBundle(staged, "200", c.kind);
        QFile::remove(log);
        QProcess* installer = startInstaller(quitApp(), staged, QStringLiteral("settle-ms=8000"));
        ASSERT_TRUE(test::pumpUntil([&] { return runningApp("200") > 0; }, 20'000));
        const pid_t newVersion = runningApp("200");
        const bool lateLock = c.kind == NewApp::locksLate;
        if (!lateLock) {
            ASSERT_TRUE(test::pumpUntil(
                [&] {
                    const auto journal = swap::readJournal(bundle.toStdString());
                    return journal && journal->instance == newVersion && reportedItsStart(newVersion);
                },
                10'000));
            signalApp(newVersion, SIGSTOP); // it does not answer, or its quit hangs
        }
        QProcess* start = nullptr;
        const auto userStarts = [&] {
            start = startLauncher();
            test::pumpUntil([] { return false; }, 1'000);
        };
        // The app notes the quit it was asked for, as it begins; its end follows.
        const auto quitBegins = [&] {
            if (lateLock) {
                ASSERT_TRUE(test::pumpUntil([&] { return instanceHolder("200") > 0; }, 10'000));
            } else {
                swap::noteAppQuitAsked(bundle.toStdString(), newVersion);
            }
        };
        const auto quitEnds = [&] {
            if (lateLock) {
                ASSERT_EQ(::kill(instanceHolder("200"), SIGTERM), 0);
            } else {
                signalApp(newVersion, SIGTERM);
                signalApp(newVersion, SIGCONT);
            }
        };
        const pid_t installerPid = static_cast<pid_t>(installer->processId());
        if (c.installerHeld) {
            ASSERT_EQ(::kill(installerPid, SIGSTOP), 0);
        }
        switch (c.order) {
        case Order::startThenQuit:
            userStarts();
            if (lateLock)
                test::pumpUntil([] { return false; }, 1'000);
            quitBegins();
            quitEnds();
            break;
        case Order::quitThenStart:
            quitBegins();
            quitEnds();
            userStarts();
            break;
        case Order::quitHangsThenStart:
            quitBegins();
            userStarts();
            EXPECT_EQ(start->state(), QProcess::Running) << "it waits for the quit to end";
            quitEnds();
            break;
        }
        if (c.installerHeld) {
            ASSERT_EQ(::kill(installerPid, SIGCONT), 0);
        }

        ASSERT_TRUE(installer->state() == QProcess::NotRunning || installer->waitForFinished(20'000));
        EXPECT_EQ(installer->exitCode(), 0) << installer->readAllStandardError().toStdString();
        if (c.runs) {
            EXPECT_TRUE(test::pumpUntil([&] { return runningBuilds() == QStringList{"200"}; }, 20'000))
                << "running: " << runningBuilds().join(',').toStdString();
        } else {
            test::pumpUntil([] { return false; }, 3'000);
            EXPECT_EQ(runningBuilds(), QStringList{}) << "nothing runs after the user's quit";
            const auto journal = swap::readJournal(bundle.toStdString());
            EXPECT_TRUE(journal && !journal->settled) << "the trial is pending";
        }
        EXPECT_TRUE(test::pumpUntil([&] { return start->state() == QProcess::NotRunning; }, 20'000));
        EXPECT_EQ(start->exitCode(), 0) << start->readAllStandardError().toStdString();
        if (c.saysQuit) {
            EXPECT_TRUE(noticeShown({"Halvane was quit while it was starting."}))
                << noticesShown().toStdString();
        }
        EXPECT_FALSE(noticesShown().contains("previous version is being restored"))
            << noticesShown().toStdString();
        EXPECT_EQ(buildInPlace(), "200");
        EXPECT_EQ(swap::takeFailure(bundle.toStdString()), std::nullopt);
        QFile::remove(notices);
        stopApps();
    }
}

// The trial's watcher decided that the new version failed, noted so, and was killed before it put the
// previous version back: the next start puts it back and starts it, and never tries the new version
// again.
TEST_F(Installer, ATrialWhoseWatcherDecidedToRestoreIsNotGivenAgain) {
    writeBundle(staged, "200", NewApp::reports);
    killInstallerAt("stop-after-swap");
    {
        QFile journal(QString::fromStdString(swap::journalPath(bundle.toStdString())));
        ASSERT_TRUE(journal.open(QIODevice::Append));
        journal.write("restoring\n");
    }
    QFile::remove(log);
    EXPECT_NE(runLauncher(), -1) << stderrText.toStdString();
    EXPECT_TRUE(test::pumpUntil([&] { return started() == QStringList{"100"}; }, 10'000))
        << started().join(',').toStdString();
    EXPECT_EQ(buildInPlace(), "100");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(swap::journalPath(bundle.toStdString()))));
}

// Whatever the trial ends in, the app gets the arguments the launcher was given.
TEST_F(Installer, TheLaunchersArgumentsReachTheAppThroughATrial) {
    const struct {
        NewApp kind;
        QStringList started;
    } cases[] = {
        {NewApp::reports, {"200 aside-kept"}},
        {NewApp::endsAfterReporting, {"200 aside-kept", "100"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.started.join(',').toStdString());
        writeBundle(bundle, "100", NewApp::reports);
        writeBundle(staged, "200", c.kind);
        killInstallerAt("stop-after-swap");
        QFile::remove(log);
        QFile::remove(arguments);
        EXPECT_NE(runLauncher({}, {QStringLiteral("--hidden"), QStringLiteral("two words")}), -1);
        // Each app notes its start, then its arguments: both are in once the last app's are.
        EXPECT_TRUE(test::pumpUntil(
            [&] { return started() == c.started && startedArguments().size() >= c.started.size(); }, 10'000))
            << started().join(',').toStdString();
        EXPECT_EQ(startedArguments(), QStringList(c.started.size(), QStringLiteral("--hidden|two words|")));
        stopApps();
        QDir(staging).removeRecursively();
        QFile::remove(QString::fromStdString(swap::failurePath(bundle.toStdString())));
    }
}

// A folder over itself, read-only for everyone, until the guard goes; not mounted where this
// process may not mount (that needs root).
struct ReadOnlyFolder {
    explicit ReadOnlyFolder(const QString& folder) : at(QFile::encodeName(folder)) {
        if (::mount(at.constData(), at.constData(), nullptr, MS_BIND, nullptr) != 0) {
            error = errno;
            return;
        }
        mounted = true;
        if (::mount(nullptr, at.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            error = errno;
            release();
        }
    }
    ~ReadOnlyFolder() { release(); }
    void release() {
        if (mounted)
            ::umount2(at.constData(), MNT_DETACH);
        mounted = false;
    }
    QByteArray at;
    bool mounted = false;
    int error = 0;
};

// The app's folder went read-only with a trial pending (as an ext4 does after an error): the
// launcher cannot finish the swap, so it tries the version in place once and says why, and the
// app started from its folder never hands the start back to it. Once the folder can be written
// again, the next start gives the new version its trial.
TEST_F(Installer, AReadOnlyFolderWithATrialPendingStartsTheAppOnceAndSaysWhy) {
    writeBundle(staged, "200", NewApp::reports);
    installLauncher();
    killInstallerAt("stop-after-swap");
    const std::string b = bundle.toStdString();
    {
        ReadOnlyFolder readOnly(root);
        if (!readOnly.mounted)
            GTEST_SKIP() << "no read-only bind mount here (mounting needs root): "
                         << std::strerror(readOnly.error);
        EXPECT_EQ(swap::launcherForTrial(b),
                  std::optional((root + QStringLiteral("/bin/halvane")).toStdString()))
            << "the launcher tries the new version without moving anything";
        EXPECT_EQ(swap::recover(b, swap::Recoverer::launcher), swap::Recovery::cannotFinish);
        EXPECT_EQ(runLauncher(), 0) << stderrText.toStdString();
        EXPECT_TRUE(test::pumpUntil([&] { return !started().isEmpty(); }, 10'000));
        EXPECT_EQ(started(), QStringList{"200 aside-kept"}) << "one start, of the version in place";
        EXPECT_TRUE(noticeShown(
            {QStringLiteral("Halvane could not finish an update."), QStringLiteral("cannot be written")}))
            << noticesShown().toStdString();
        stopApps();
    }
    QFile::remove(log);
    EXPECT_EQ(runLauncher(), 0) << stderrText.toStdString();
    EXPECT_EQ(started(), QStringList{"200 aside-kept"});
    EXPECT_EQ(buildInPlace(), "200");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(swap::journalPath(b))));
    EXPECT_FALSE(QFile::exists(staging)) << "the old copy went once the new version settled";
}

// The same read-only folder with a new version that fails at its start: the launcher starts the
// old one from where it lies aside, and says so. Nothing moves.
TEST_F(Installer, AReadOnlyFolderWhoseNewVersionFailsStartsTheOldCopyWhereItLies) {
    writeBundle(staged, "200", NewApp::endsAfterReporting);
    installLauncher();
    killInstallerAt("stop-after-swap");
    ReadOnlyFolder readOnly(root);
    if (!readOnly.mounted)
        GTEST_SKIP() << "no read-only bind mount here (mounting needs root): "
                     << std::strerror(readOnly.error);
    const auto before = snapshot(root);
    EXPECT_EQ(runLauncher(), 1) << stderrText.toStdString();
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            return started() == QStringList({"200 aside-kept", "100 aside-kept"});
        },
        10'000))
        << started().join(',').toStdString();
    EXPECT_TRUE(test::pumpUntil([&] { return runningBuilds() == QStringList{"100"}; }, 10'000));
    EXPECT_TRUE(noticeShown(
        {QStringLiteral("cannot be written"), QStringLiteral("the previous one was started from ") + staged}))
        << noticesShown().toStdString();
    EXPECT_EQ(snapshot(root), before);
    stopApps();
}

// The app started from its own folder, read-only now, while a new version that crashes awaits its
// trial: the start goes to the launcher, which tries the new version without moving anything and
// starts the old one from where it lies.
TEST_F(Installer, AStartFromTheBundlesProgramInAReadOnlyFolderFallsBackToTheOldCopy) {
    singleInstance = true;
    writeBundle(bundle, "100", NewApp::reports);
    writeBundle(staged, "200", NewApp::crashesSoon);
    installLauncher();
    killInstallerAt("stop-after-swap");
    ReadOnlyFolder readOnly(root);
    if (!readOnly.mounted)
        GTEST_SKIP() << "no read-only bind mount here (mounting needs root): "
                     << std::strerror(readOnly.error);
    const auto before = snapshot(root);
    EXPECT_EQ(startFromTheBundle(QStringLiteral("settle-ms=4000")), 1) << stderrText.toStdString();
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            return started() == QStringList({"200 aside-kept", "100 aside-kept"});
        },
        10'000))
        << started().join(',').toStdString();
    EXPECT_TRUE(test::pumpUntil([&] { return runningBuilds() == QStringList{"100"}; }, 10'000));
    EXPECT_TRUE(noticeShown({QStringLiteral("the previous one was started from ") + staged}))
        << noticesShown().toStdString();
    EXPECT_EQ(snapshot(root), before);
    stopApps();
}

// A journal whose first lines are whole is enough to roll back: a "settled" line that a crash cut
// short keeps no broken new version.
TEST_F(Installer, AJournalWithACutShortSettledLineStillRollsBack) {
    const QString journal = QString::fromStdString(swap::journalPath(bundle.toStdString()));
    for (const QByteArray& tail : {QByteArray("settl"), QByteArray("settled")}) {
        SCOPED_TRACE(tail.toStdString());
        writeBundle(bundle, "100", NewApp::reports);
        writeBundle(staged, "200", NewApp::endsAfterReporting);
        killInstallerAt("stop-after-swap");
        {
            QFile file(journal);
            ASSERT_TRUE(file.open(QIODevice::Append));
            file.write(tail);
        }
        QFile::remove(log);
        EXPECT_EQ(runLauncher(), 1) << stderrText.toStdString();
        expectOldVersionBack({"200 aside-kept", "100"});
        stopApps();
        QDir(staging).removeRecursively();
    }
}

// A journal that truly cannot be read (a symbolic link in its place): nothing moves and the
// launcher tells the user what happened and the way out; once the version in place has run for
// its settling time the journal is set aside, and the start-up sweep and later installs go on.
TEST_F(Installer, AJournalThatCannotBeReadIsExplainedAndSetAsideOnceTheVersionInPlaceSettles) {
    const std::string b = bundle.toStdString();
    const QString journal = QString::fromStdString(swap::journalPath(b));
    writeBundle(staged, "200", NewApp::reports);
    killInstallerAt("stop-after-swap");
    ASSERT_TRUE(QFile::rename(journal, dir.filePath(QStringLiteral("journal copy"))));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("journal copy")), journal));

    EXPECT_EQ(runLauncher(), -2) << "the version in place starts: " << stderrText.toStdString();
    EXPECT_TRUE(test::pumpUntil([&] { return started() == QStringList{"200 aside-kept"}; }, 10'000));
    EXPECT_TRUE(noticeShown({journal, QStringLiteral("rm -r '") + journal + QLatin1Char('\'')}))
        << noticesShown().toStdString();
    EXPECT_EQ(BundleInPlace::leftoverStagingFolders(bundle), QStringList{}) << "kept while unclear";
    stopApps();

    EXPECT_EQ(swap::settle(b), swap::Recovery::setAside);
    EXPECT_FALSE(QFileInfo::exists(journal));
    EXPECT_TRUE(QFileInfo(QString::fromStdString(swap::unreadableJournalPath(b))).isSymLink())
        << "kept for the user to look at";
    EXPECT_EQ(BundleInPlace::leftoverStagingFolders(bundle), QStringList{staging}) << "the sweep goes on";
    QDir(staging).removeRecursively();
    writeBundle(staged, "300", NewApp::reports);
    int exitCode = -1;
    ASSERT_EQ(runInstaller(quitApp(), {}, &exitCode), QProcess::NotRunning);
    EXPECT_EQ(exitCode, 0) << stderrText.toStdString();
    EXPECT_EQ(buildInPlace(), "300") << "a later install runs";
}

// The way out the notice of an unreadable journal gives, followed as it is written, brings the old
// version back whole in place of a new one that does not start, and later updates work. Followed a
// second time it stops at its first step, and a second way out beside the folder the first one
// left brings the old version back again: it never removes the journal while the old copy is
// still aside, where the next start would sweep it away.
TEST_F(Installer, TheWayOutOfAnUnreadableJournalWorksWhenFollowedLiterally) {
    const std::string b = bundle.toStdString();
    const QString journal = QString::fromStdString(swap::journalPath(b));
    // The new version `build` swapped in, its installer killed and its journal damaged; the
    // notice's commands, as a script of the lines it gives.
    const auto unreadableSwap = [&](const char* faults, const char* build) {
        writeBundle(staged, build, NewApp::notExecutable);
        killInstallerAt(faults);
        QFile::remove(journal);
        QDir().mkpath(journal + QStringLiteral("/damaged"));
        const QString notice = QString::fromStdString(swap::unreadableJournalNotice(b));
        QStringList commands;
        for (const QString& line : notice.split(QLatin1Char('\n'))) {
            if (line.startsWith(QStringLiteral("  ")))
                commands << line.trimmed();
        }
        EXPECT_FALSE(commands.isEmpty()) << notice.toStdString();
        return commands.join(QLatin1Char('\n'));
    };
    const auto follow = [](const QString& script, QByteArray* errors = nullptr) {
        QProcess shell;
        shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
        EXPECT_TRUE(shell.waitForFinished(20'000));
        if (errors)
            *errors = shell.readAllStandardError();
        return shell.exitCode();
    };
    const auto expectOldVersionStarts = [&] {
        EXPECT_EQ(buildInPlace(), "100");
        EXPECT_EQ(swap::checkBundle(b).verdict, swap::BundleCheck::Verdict::whole);
        EXPECT_FALSE(QFileInfo::exists(journal));
        QFile::remove(log);
        EXPECT_EQ(runLauncher(), -2) << stderrText.toStdString();
        EXPECT_TRUE(test::pumpUntil([&] { return started().value(0).startsWith("100"); }, 10'000));
        stopApps();
    };
    for (const char* faults : {"stop-after-swap", "no-exchange,stop-after-swap"}) {
        SCOPED_TRACE(faults);
        writeBundle(bundle, "100", NewApp::reports);
        const QString first = unreadableSwap(faults, "200");
        QByteArray errors;
        EXPECT_EQ(follow(first, &errors), 0) << first.toStdString() << ": " << errors.toStdString();
        expectOldVersionStarts();

        // The same commands once more, from the notice still on the screen.
        const auto before = snapshot(root);
        EXPECT_NE(follow(first), 0) << first.toStdString();
        EXPECT_EQ(snapshot(root), before) << "nothing moved or went";

        // A later update that fails in the same way: its way out goes back to the old version too,
        // beside the folder the first one moved away.
        QDir(staging).removeRecursively();
        const QString second = unreadableSwap(faults, "300");
        EXPECT_EQ(follow(second, &errors), 0) << second.toStdString() << ": " << errors.toStdString();
        expectOldVersionStarts();
        // Each version that did not start lies where its way out moved it, for the user to look at;
        // those folders are the user's, and an update of the bundle goes on.
        QStringList movedAway;
        for (const QString& moved :
             QDir(root).entryList({QStringLiteral("Halvane.not-starting*")}, QDir::Dirs | QDir::Hidden)) {
            movedAway << QString::fromUtf8(
                readFile(root + QLatin1Char('/') + moved + QStringLiteral("/Resources/notes.txt")));
            QDir(root + QLatin1Char('/') + moved).removeRecursively();
        }
        movedAway.sort();
        EXPECT_EQ(movedAway, (QStringList{QStringLiteral("build 200"), QStringLiteral("build 300")}));
        QDir(staging).removeRecursively();
        writeBundle(staged, "400", NewApp::reports);
        int exitCode = -1;
        ASSERT_EQ(runInstaller(quitApp(), {}, &exitCode), QProcess::NotRunning);
        EXPECT_EQ(exitCode, 0) << stderrText.toStdString();
        EXPECT_EQ(buildInPlace(), "400");
        stopApps();
        QDir(staging).removeRecursively();
    }
}

// A damaged journal of any kind is set aside once the version in place settles, however many
// were set aside before: none holds back later updates.
TEST_F(Installer, EveryDamagedJournalIsSetAsideBesideTheOnesBefore) {
    const std::string b = bundle.toStdString();
    const QString journal = QString::fromStdString(swap::journalPath(b));
    const std::vector<std::function<void()>> damaged{
        [&] { writeFile(journal, "not a journal"); },
        [&] { ASSERT_TRUE(QDir().mkpath(journal + QStringLiteral("/inside"))); },
        [&] { ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("nowhere")), journal)); },
        [&] { ASSERT_TRUE(QDir().mkpath(journal)); },
        [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(journal).constData(), 0600), 0); },
    };
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        SCOPED_TRACE(i);
        damaged[i]();
        EXPECT_EQ(swap::settle(b), swap::Recovery::setAside);
        EXPECT_FALSE(QFileInfo::exists(journal) || QFileInfo(journal).isSymLink());
    }
    EXPECT_EQ(QDir(root)
                  .entryList({QStringLiteral(".Halvane.update-journal.unreadable*")},
                             QDir::AllEntries | QDir::Hidden | QDir::System)
                  .size(),
              int(damaged.size()))
        << "each kept for the user to look at";
    writeBundle(staged, "300", NewApp::reports);
    int exitCode = -1;
    ASSERT_EQ(runInstaller(quitApp(), {}, &exitCode), QProcess::NotRunning);
    EXPECT_EQ(exitCode, 0) << stderrText.toStdString();
    EXPECT_EQ(buildInPlace(), "300") << "a later install runs";
}

// A bundle the user moved away from beside the launcher: the start fails, and says so.
TEST_F(Installer, ALauncherWhoseBundleWasMovedSaysSo) {
    installLauncher();
    ASSERT_TRUE(QDir().rename(bundle, root + QStringLiteral("/Halvane (moved)")));
    EXPECT_EQ(runLauncher(), 1);
    EXPECT_TRUE(
        noticeShown({QStringLiteral("Halvane cannot start."), bundle + QStringLiteral(" is missing")}))
        << noticesShown().toStdString();
}

// The app started straight from its folder hands over to the launcher only while a new version
// lies in place unsettled and unwatched, with the old one aside to go back to.
TEST_F(Installer, AStartStraightFromTheBundleHandsAnUnsettledVersionToTheLauncher) {
    const struct {
        const char* faults;
        bool launcherInstalled;
        bool handsOver;
    } cases[] = {
        {"stop-after-swap", true, true},   {"no-exchange,stop-after-swap", true, true},
        {"stop-after-swap", false, false}, {"stop-after-settled", true, false},
        {"stop-before-swap", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.faults) + (c.launcherInstalled ? "" : ", no launcher"));
        writeBundle(bundle, "100", NewApp::reports);
        writeBundle(staged, "200", NewApp::reports);
        QDir(root + QStringLiteral("/bin")).removeRecursively();
        if (c.launcherInstalled)
            installLauncher();
        const pid_t installer = stoppedInstaller(c.faults);
        ASSERT_GT(installer, 0);
        EXPECT_EQ(swap::launcherForTrial(bundle.toStdString()), std::nullopt) << "the installer watches";
        ::kill(installer, SIGKILL);
        ::waitpid(installer, nullptr, 0);
        const auto launcher = swap::launcherForTrial(bundle.toStdString());
        if (c.handsOver)
            EXPECT_EQ(launcher,
                      std::optional<std::string>((root + QStringLiteral("/bin/halvane")).toStdString()));
        else
            EXPECT_EQ(launcher, std::nullopt);
        swap::recover(bundle.toStdString());
        stopApps();
        QDir(staging).removeRecursively();
        QFile::remove(QString::fromStdString(swap::failurePath(bundle.toStdString())));
    }
}

// Two instances of the app (on two displays) install from the same bundle: the second installer
// never swaps over the first one's install, whether that is still at work or has finished.
TEST_F(Installer, ASecondInstallOfTheSameBundleNeverOvertakesTheFirst) {
    const QString secondStaged = root + QStringLiteral("/.Halvane.update-Xy34Zw/bundle");
    const auto ended = [](QProcess* installer) {
        return installer->state() == QProcess::NotRunning || installer->waitForFinished(20'000);
    };
    for (const bool firstStillAtWork : {true, false}) {
        SCOPED_TRACE(firstStillAtWork ? "the first one is at work" : "the first one has finished");
        writeBundle(bundle, "100", NewApp::reports);
        writeBundle(staged, "200", NewApp::reports);
        writeBundle(secondStaged, "201", NewApp::reports);
        QFile::remove(log);
        const pid_t firstApp = liveApp(), secondApp = liveApp();
        // The first new version runs long enough for the second install to come in under it.
        QProcess* first = startInstaller(firstApp, staged, QStringLiteral("settle-ms=1500"));
        // The first one is at work from its first step, while its app quits.
        ASSERT_TRUE(test::pumpUntil([&] { return swap::installAtWork(bundle.toStdString()); }, 10'000));
        QProcess* second = startInstaller(secondApp, secondStaged);
        const auto firstNewVersion = snapshot(staged);
        quit(firstApp);
        ASSERT_TRUE(test::pumpUntil([&] { return started().value(0) == "200 aside-kept"; }, 10'000));
        if (!firstStillAtWork) {
            ASSERT_TRUE(ended(first)) << first->readAllStandardError().toStdString();
        }
        quit(secondApp);
        ASSERT_TRUE(ended(second));
        EXPECT_EQ(second->exitCode(), 1) << second->readAllStandardError().toStdString();
        ASSERT_TRUE(ended(first));
        EXPECT_EQ(first->exitCode(), 0) << first->readAllStandardError().toStdString();

        EXPECT_EQ(buildInPlace(), "200");
        EXPECT_EQ(snapshot(bundle), firstNewVersion) << "the folder the first new app runs from stays";
        EXPECT_TRUE(test::pumpUntil([&] { return started().mid(1) == QStringList{"200"}; }, 10'000))
            << "the second instance comes back, on the new version: " << started().join(',').toStdString();
        EXPECT_EQ(swap::takeFailure(bundle.toStdString()),
                  std::optional<std::string>("another install replaced the app meanwhile"));
        EXPECT_FALSE(QFile::exists(QString::fromStdString(swap::journalPath(bundle.toStdString()))));
        EXPECT_FALSE(QFile::exists(staging)) << "the first install finished";
        stopApps();
    }
}

// A pipe (or any special file) where the app or the installer expects one of its small files:
// nothing waits for a writer that never comes.
class SpecialFiles : public Installer {
protected:
    // Runs `call` on a thread; a call still blocked after a few seconds fails, and the pipe then
    // gets writers until it ends.
    bool endsOnItsOwn(const QString& fifo, const std::function<void()>& call) {
        std::promise<void> done;
        std::future<void> ended = done.get_future();
        std::thread thread([&] {
            call();
            done.set_value();
        });
        const bool onItsOwn = ended.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        const QByteArray block(64 * 1024, 'x');
        while (ended.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) {
                (void)!::write(writer, block.constData(), block.size());
                ::close(writer);
            }
        }
        thread.join();
        return onItsOwn;
    }

    void makeFifo(const QString& path) {
        QFile::remove(path);
        ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }
};

TEST_F(SpecialFiles, ThePipeIsRefusedAtTheAppsStart) {
    const std::string b = bundle.toStdString();
    const QString marker = bundle + QStringLiteral("/.halvane-bundle");
    const QString journal = QString::fromStdString(swap::journalPath(b));
    const QString failure = QString::fromStdString(swap::failurePath(b));
    const struct {
        const char* name;
        QString fifo;
        std::function<void()> call;
    } cases[] = {
        {"the marker, checked before an update", marker,
         [&] {
             EXPECT_EQ(swap::checkBundle(b).verdict, swap::BundleCheck::Verdict::unmarked);
             EXPECT_TRUE(BundleInPlace::refusal(bundle).has_value());
         }},
        {"the journal, at the start-up recovery", journal,
         [&] { EXPECT_EQ(swap::recover(b, swap::Recoverer::runningApp), swap::Recovery::unreadable); }},
        {"the journal, at the start-up sweep", journal,
         [&] { EXPECT_TRUE(swap::neededByJournal(b, staging.toStdString())) << "kept while unclear"; }},
        {"the journal, at the launcher's recovery", journal,
         [&] { EXPECT_EQ(swap::recover(b, swap::Recoverer::launcher), swap::Recovery::unreadable); }},
        {"the failure reason", failure, [&] { EXPECT_EQ(swap::takeFailure(b), std::nullopt); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBundle(bundle, "100", NewApp::reports);
        makeFifo(c.fifo);
        EXPECT_TRUE(endsOnItsOwn(c.fifo, c.call));
        QFile::remove(c.fifo);
    }
}

TEST_F(SpecialFiles, ThePipeIsRefusedByTheInstaller) {
    const QString journal = QString::fromStdString(swap::journalPath(bundle.toStdString()));
    expectRefused([&] { makeFifo(bundle + QStringLiteral("/.halvane-bundle")); },
                  "the app's folder does not list the app's own files");
    expectRefused([&] { makeFifo(staged + QStringLiteral("/.halvane-bundle")); },
                  "the update does not list its own files");
    expectRefused([&] { makeFifo(journal); }, "an earlier install left a journal that cannot be read");
    QFile::remove(journal);
}

// The disk is full by the time the install fails: the reason still reaches the app that is
// started again, through room the installer took while there was some.
TEST_F(Installer, AFullDiskStillGetsTheReasonToTheRelaunchedApp) {
    const QString disk = dir.filePath(QStringLiteral("disk"));
    QDir().mkpath(disk);
    if (::mount("tmpfs", QFile::encodeName(disk).constData(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "no small file system of our own here (mounting needs root): "
                     << std::strerror(errno);
    struct Unmount {
        QByteArray at;
        ~Unmount() { ::umount2(at.constData(), MNT_DETACH); }
    } unmount{QFile::encodeName(disk)};
    root = disk + QStringLiteral("/apps");
    bundle = root + QStringLiteral("/Halvane");
    staging = root + QStringLiteral("/.Halvane.update-Ab12Cd");
    staged = staging + QStringLiteral("/bundle");
    writeBundle(bundle, "100", NewApp::reports);
    writeBundle(staged, "200", NewApp::endsAfterReporting);

    const pid_t app = liveApp();
    QProcess* installer = startInstaller(app, staged);
    ASSERT_TRUE(test::pumpUntil([&] { return stagingLocked(); }, 10'000));
    ASSERT_TRUE(test::pumpUntil(
        [&] { return QFile::exists(staging + QLatin1Char('/') + swap::failureReservationName); }, 10'000));
    // Its journal is written from its first step, before the disk fills: the install goes on.
    ASSERT_TRUE(test::pumpUntil([&] { return swap::installAtWork(bundle.toStdString()); }, 10'000));
    {
        // Everything left of the disk, while the app still runs.
        QFile filler(disk + QStringLiteral("/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size()) {
        }
    }
    QFile probe(disk + QStringLiteral("/probe"));
    ASSERT_TRUE(probe.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    ASSERT_NE(probe.write("x"), 1) << "the disk is full";
    probe.close();
    probe.remove();

    quit(app);
    ASSERT_TRUE(installer->waitForFinished(20'000));
    EXPECT_EQ(installer->exitCode(), 1) << installer->readAllStandardError().toStdString();
    EXPECT_EQ(buildInPlace(), "100");
    EXPECT_TRUE(test::pumpUntil([&] { return started().value(1).startsWith("100"); }, 10'000))
        << "the old app runs again after the new one: " << started().join(',').toStdString();
    EXPECT_EQ(swap::takeFailure(bundle.toStdString()),
              std::optional<std::string>("the new version ended soon after it started"));
}

} // namespace
} // namespace hlv
