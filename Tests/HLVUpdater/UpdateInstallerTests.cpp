#include "InstallerFixture.h"
#include "UpdateArchiveFixtures.h"

#include <poll.h>
#include <sys/mount.h>

namespace hlv {
namespace {

using test::Installer;
using test::NewApp;
using test::readFile;
using test::snapshot;
using test::writeFile;
namespace swap = bundle_swap;

TEST_F(Installer, TheOldBundleGoesOnlyAfterTheNewAppReportedIn) {
    for (const QString& faults : {QString(), QStringLiteral("no-exchange")}) {
        SCOPED_TRACE(faults.toStdString());
        writeBundle(bundle, "100", NewApp::reports);
        writeBundle(staged, "200", NewApp::reports);
        QFile::remove(log);
        int exitCode = -1;
        ASSERT_EQ(runInstaller(quitApp(), faults, &exitCode), QProcess::NotRunning);
        EXPECT_EQ(exitCode, 0) << stderrText.toStdString();
        EXPECT_EQ(started(), QStringList{"200 aside-kept"});
        EXPECT_EQ(buildInPlace(), "200");
        EXPECT_EQ(readFile(bundle + QStringLiteral("/Resources/notes.txt")), "build 200");
        EXPECT_EQ(besideTheBundle(), (QStringList{"Halvane", "notes of the user.txt"}))
            << "old bundle, staging folder and journal are gone";
    }
}

TEST_F(Installer, ANewVersionThatDoesNotComeUpLeavesTheOldOneRunning) {
    const struct {
        const char* name;
        NewApp kind;
        const char* faults;
        const char* reason;
    } cases[] = {
        {"no execute bit", NewApp::notExecutable, "",
         "the new version could not be started (Permission denied)"},
        {"dynamic linker", NewApp::failsInTheDynamicLinker, "", "the new version ended as it started"},
        {"never reports", NewApp::neverReports, "start-wait-ms=300",
         "the new version did not report that it started"},
        {"two renames", NewApp::notExecutable, "no-exchange",
         "the new version could not be started (Permission denied)"},
        {"ends right after its report", NewApp::endsAfterReporting, "settle-ms=2000",
         "the new version ended soon after it started"},
        {"ends right after its report, two renames", NewApp::endsAfterReporting, "no-exchange,settle-ms=2000",
         "the new version ended soon after it started"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBundle(bundle, "100", NewApp::reports);
        writeBundle(staged, "200", c.kind);
        QFile::remove(log);
        const auto before = snapshot(bundle);
        int exitCode = -1;
        ASSERT_EQ(runInstaller(quitApp(), QString::fromLatin1(c.faults), &exitCode), QProcess::NotRunning);
        EXPECT_EQ(exitCode, 1);
        EXPECT_TRUE(
            test::pumpUntil([&] { return !started().isEmpty() && started().back() == "100"; }, 10'000))
            << "the old app runs again: " << started().join(',').toStdString();
        EXPECT_EQ(snapshot(bundle), before) << "the old bundle is back as it was";
        EXPECT_EQ(besideTheBundle(),
                  (QStringList{".Halvane.update-failed", "Halvane", "notes of the user.txt"}));
        EXPECT_EQ(swap::takeFailure(bundle.toStdString()), std::optional<std::string>(c.reason));
    }
}

TEST_F(Installer, AFolderHoldingMoreThanTheAppIsNeverReplaced) {
    // Files the bundle's list does not name belong to the user, wherever they lie; a folder that
    // does not list the app's files is not known to be the app's.
    const struct {
        const char* name;
        std::function<void()> arrange;
        const char* reason;
    } cases[] = {
        {"the user's files inside the app's folders",
         [&] {
             writeFile(bundle + QStringLiteral("/bin/my-backup-tool"), "#!/bin/sh\n", true);
             writeFile(bundle + QStringLiteral("/Resources/my-notes.txt"), "mine");
         },
         "the app's folder holds files that are not the app's (“Resources/my-notes.txt”)"},
        {"the app copied flat into a shared folder",
         [&] {
             writeFile(bundle + QStringLiteral("/share/halvane/history.sqlite"), "every dictation");
             writeFile(bundle + QStringLiteral("/lib/python3/site.py"), "other programs");
         },
         "the app's folder holds files that are not the app's (“lib”)"},
        {"no marker", [&] { QFile::remove(bundle + QStringLiteral("/.halvane-bundle")); },
         "the app's folder does not list the app's own files"},
        {"a marker without a list",
         [&] { writeFile(bundle + QStringLiteral("/.halvane-bundle"), QByteArray()); },
         "the app's folder does not list the app's own files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(c.arrange, c.reason);
    }
}

TEST_F(Installer, AnUpdateThatIsNotExactlyItsListIsNotInstalled) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        const char* reason;
    } cases[] = {
        {"a file beside the app", [&] { writeFile(staged + QStringLiteral("/README"), "more"); },
         "the update holds a file that is not part of the app (“README”)"},
        {"a listed file missing", [&] { QFile::remove(staged + QStringLiteral("/Resources/notes.txt")); },
         "the update is not a complete app (“Resources/notes.txt” is missing)"},
        {"no list", [&] { QFile::remove(staged + QStringLiteral("/.halvane-bundle")); },
         "the update does not list its own files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(c.arrange, c.reason);
    }
}

// The app withdraws the install it handed over (the user quit or cancelled, or the installer was
// too slow to take it): whenever the installer hears it, before its first step or while it waits
// for the app to quit, it does nothing. Nothing moves, nothing starts, no reason is left, and no
// start waits for the install any more.
TEST_F(Installer, AnInstallTheAppWithdrewIsLeftAsItWas) {
    const struct {
        const char* name;
        bool afterItsWord; // the installer said that it holds the install before the withdrawal
        bool appQuits;     // the app quits right after the withdrawal (the user's Quit)
        const char* faults;
    } cases[] = {
        {"before its first step, the app quits", false, true, ""},
        {"before its first step, the app stays", false, false, ""},
        {"after its word, the app quits", true, true, ""},
        {"after its word, the app stays", true, false, ""},
        {"after its word, the app stays, no pidfd", true, false, ",no-pidfd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBundle(bundle, "100", NewApp::reports);
        writeBundle(staged, "200", NewApp::reports);
        QFile::remove(log);
        const auto before = snapshot(root);
        const pid_t app = liveApp();
        std::optional<swap::Journal> taken;
        int channel = -1;
        const pid_t installer = startInstallerTakenByApp(
            app, QByteArray("stop-at-start,settle-ms=300") + c.faults, taken, channel);
        ASSERT_GT(installer, 0);
        ASSERT_TRUE(taken);
        if (c.afterItsWord) {
            ASSERT_EQ(::kill(installer, SIGCONT), 0);
            pollfd said{channel, POLLIN, 0};
            ASSERT_EQ(::poll(&said, 1, 10'000), 1);
            char byte = 0;
            ASSERT_EQ(::read(channel, &byte, 1), 1) << "the installer holds the install";
        }
        // As the app withdraws it: said on the channel, then the journal goes.
        handover_protocol::withdraw(channel);
        taken->finish();
        ::close(channel);
        if (c.appQuits)
            quit(app);
        if (!c.afterItsWord) {
            ASSERT_EQ(::kill(installer, SIGCONT), 0);
        }
        int status = -1;
        ASSERT_TRUE(
            test::pumpUntil([&] { return ::waitpid(installer, &status, WNOHANG) == installer; }, 10'000))
            << "the installer still waits";
        children.erase(std::remove(children.begin(), children.end(), installer), children.end());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        test::pumpUntil([] { return false; }, 300);
        EXPECT_EQ(started(), QStringList()) << "nothing starts";
        EXPECT_EQ(snapshot(root), before) << "nothing moves";
        EXPECT_EQ(swap::takeFailure(bundle.toStdString()), std::nullopt) << "no reason is left";
        EXPECT_FALSE(swap::installAtWork(bundle.toStdString()));
        if (!c.appQuits)
            quit(app);
    }
}

TEST_F(Installer, AZombieAppCountsAsGone) {
    // With pidfd_open, and without it (an old kernel or a sandbox refuses it): then the
    // installer looks at the process now and then.
    for (const QString& faults : {QString(), QStringLiteral("no-pidfd")}) {
        SCOPED_TRACE(faults.toStdString());
        writeBundle(bundle, "100", NewApp::reports);
        writeBundle(staged, "200", NewApp::reports);
        const pid_t zombie = ::fork();
        if (zombie == 0)
            _exit(0);
        children.push_back(zombie); // reaped only at the end: until then it is a zombie
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
        int exitCode = -1;
        ASSERT_EQ(runInstaller(zombie, faults, &exitCode), QProcess::NotRunning)
            << "the installer waited for a zombie";
        EXPECT_EQ(exitCode, 0) << stderrText.toStdString();
        EXPECT_EQ(buildInPlace(), "200");
    }
}

TEST_F(Installer, WithoutPidfdTheAppIsStillAwaitedAndTheUpdateInstalled) {
    writeBundle(staged, "200", NewApp::reports);
    // The app quits a moment after the installer started.
    const pid_t app = ::fork();
    if (app == 0) {
        const timespec pause{0, 400'000'000};
        ::nanosleep(&pause, nullptr);
        _exit(0);
    }
    children.push_back(app);
    int exitCode = -1;
    ASSERT_EQ(runInstaller(app, QStringLiteral("no-pidfd"), &exitCode), QProcess::NotRunning);
    EXPECT_EQ(exitCode, 0) << stderrText.toStdString();
    EXPECT_EQ(buildInPlace(), "200");
    EXPECT_EQ(started().value(0), "200 aside-kept");
}

// The installer killed between two steps of the swap; the next start of the app finishes or
// undoes it, and no working installer is ever overtaken.
TEST_F(Installer, AKillBetweenTheSwapStepsIsRecoveredAtTheNextStart) {
    // Only a new version that ran through its settling time is kept; any other is taken out
    // again, even one whose program cannot run at all.
    const struct {
        const char* faults;
        NewApp kind;
        swap::Recovery recovery;
        const char* build;
        std::optional<std::string> failure;
    } cases[] = {
        {"no-exchange,stop-after-aside", NewApp::reports, swap::Recovery::restoredOld, "100", std::nullopt},
        {"stop-after-swap", NewApp::notExecutable, swap::Recovery::restoredOld, "100",
         "the new version did not finish starting"},
        {"no-exchange,stop-after-swap", NewApp::reports, swap::Recovery::restoredOld, "100",
         "the new version did not finish starting"},
        {"stop-after-settled", NewApp::reports, swap::Recovery::keptNew, "200", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        writeBundle(bundle, "100", NewApp::reports);
        writeBundle(staged, "200", c.kind);
        const pid_t installer = stoppedInstaller(c.faults);
        ASSERT_GT(installer, 0);
        EXPECT_EQ(swap::recover(bundle.toStdString()), swap::Recovery::busy);
        EXPECT_TRUE(stagingLocked()) << "the app's sweep of staging folders passes over it";
        ::kill(installer, SIGKILL);
        ::waitpid(installer, nullptr, 0);

        EXPECT_EQ(swap::recover(bundle.toStdString()), c.recovery);
        EXPECT_EQ(buildInPlace(), c.build);
        EXPECT_EQ(swap::takeFailure(bundle.toStdString()), c.failure);
        if (QString::fromLatin1(c.faults).contains(QStringLiteral("stop-after-aside")))
            EXPECT_EQ(QDir(staging).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"bundle"})
                << "the update that never moved waits for the app's sweep";
        else
            EXPECT_EQ(besideTheBundle(), (QStringList{"Halvane", "notes of the user.txt"}))
                << "the other copy, its staging folder and the journal are gone";
        EXPECT_TRUE(swap::isBundleRoot(bundle.toStdString()));
        EXPECT_EQ(readFile(root + QStringLiteral("/notes of the user.txt")), "mine");
        EXPECT_FALSE(QFile::exists(QString::fromStdString(swap::journalPath(bundle.toStdString()))));
        EXPECT_EQ(swap::recover(bundle.toStdString()), swap::Recovery::nothing) << "once";
        QDir(staging).removeRecursively();
    }
}

TEST_F(Installer, TheNextInstallerPutsBackABundleLeftAsideAndInstalls) {
    writeBundle(staged, "200", NewApp::reports);
    const pid_t installer = stoppedInstaller("no-exchange,stop-after-aside");
    ASSERT_GT(installer, 0);
    ::kill(installer, SIGKILL);
    ::waitpid(installer, nullptr, 0);
    ASSERT_FALSE(QFile::exists(bundle)) << "killed between the two renames";

    int exitCode = -1;
    ASSERT_EQ(runInstaller(quitApp(), QStringLiteral("no-exchange"), &exitCode), QProcess::NotRunning);
    EXPECT_EQ(exitCode, 0) << stderrText.toStdString();
    EXPECT_EQ(buildInPlace(), "200");
    EXPECT_EQ(besideTheBundle(), (QStringList{"Halvane", "notes of the user.txt"}));
}

// On a FUSE folder (bindfs here) a hard link is another file to the kernel's locks: a lock taken
// before the journal is linked would not hold on the journal everyone opens. It must, or a start
// of the app finishes a swap under the installer that works on it.
TEST_F(Installer, TheJournalsLockHoldsWhereALinkIsAnotherFile) {
    const QString backing = dir.filePath(QStringLiteral("backing"));
    ASSERT_TRUE(QDir().rename(root, backing));
    ASSERT_TRUE(QDir().mkpath(root));
    if (QProcess::execute(QStringLiteral("bindfs"), {backing, root}) != 0)
        GTEST_SKIP() << "no FUSE folder here (bindfs, /dev/fuse and root are needed)";
    struct Unmount {
        QByteArray at;
        ~Unmount() { ::umount2(at.constData(), MNT_DETACH); }
    } unmount{QFile::encodeName(root)};
    {
        // What makes this file system different: a lock on one name of a file does not hold on
        // another.
        writeFile(root + QStringLiteral("/one"), "x");
        ASSERT_EQ(::link(QFile::encodeName(root + QStringLiteral("/one")).constData(),
                         QFile::encodeName(root + QStringLiteral("/two")).constData()),
                  0);
        const int one =
            ::open(QFile::encodeName(root + QStringLiteral("/one")).constData(), O_RDWR | O_CLOEXEC);
        const int two =
            ::open(QFile::encodeName(root + QStringLiteral("/two")).constData(), O_RDWR | O_CLOEXEC);
        EXPECT_EQ(::flock(one, LOCK_EX | LOCK_NB), 0);
        const bool separate = ::flock(two, LOCK_EX | LOCK_NB) == 0;
        ::close(one);
        ::close(two);
        QFile::remove(root + QStringLiteral("/one"));
        QFile::remove(root + QStringLiteral("/two"));
        if (!separate)
            GTEST_SKIP() << "here a link is the same file to the locks";
    }
    writeBundle(staged, "200", NewApp::reports);
    const pid_t installer = stoppedInstaller("stop-before-swap");
    ASSERT_GT(installer, 0);
    EXPECT_EQ(swap::recover(bundle.toStdString()), swap::Recovery::busy) << "the installer holds its journal";
    EXPECT_TRUE(QFile::exists(QString::fromStdString(swap::journalPath(bundle.toStdString()))));
    ::kill(installer, SIGKILL);
    ::waitpid(installer, nullptr, 0);
    EXPECT_EQ(swap::recover(bundle.toStdString()), swap::Recovery::restoredOld) << "nothing had moved";
    EXPECT_EQ(buildInPlace(), "100");
}

} // namespace
} // namespace hlv
