#include "HLVDirectUpdater/BundleSwap.h"
#include "TestSupport/BundleFileList.h"
#include "TestSupport/TestHelpers.h"
#include "UpdateArchiveFixtures.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

namespace hlv {
namespace {

namespace swap = bundle_swap;

void writeFile(const QString& path, const QByteArray& contents, bool executable = false) {
    ASSERT_TRUE(test::writeTreeFile(path, contents));
    QFile file(path);
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                        (executable ? QFileDevice::ExeOwner : QFileDevice::Permissions()));
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every file below `root` with its contents: what must stay as it was.
std::map<QString, QByteArray> snapshot(const QString& root) {
    std::map<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files[QDir(root).relativeFilePath(path)] = readFile(path);
    }
    return files;
}

enum class NewApp { reports, notExecutable, failsInTheDynamicLinker, neverReports, endsAfterReporting };

// An installed bundle of build 100 beside a foreign file, a staged bundle of build 200 in its
// staging folder, and a log in which each started app writes its name.
class Installer : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.filePath(QStringLiteral("apps"));
        bundle = root + QStringLiteral("/Halvane");
        staging = root + QStringLiteral("/.Halvane.update-Ab12Cd");
        staged = staging + QStringLiteral("/bundle");
        log = dir.filePath(QStringLiteral("started.log"));
        pids = dir.filePath(QStringLiteral("started.pids"));
        writeBundle(bundle, "100", NewApp::reports);
        writeFile(root + QStringLiteral("/notes of the user.txt"), "mine");
    }

    void TearDown() override {
        // Apps that are still running belong to this test only.
        for (const pid_t pid : children)
            ::waitpid(pid, nullptr, 0);
        for (const QByteArray& pid : readFile(pids).split('\n')) {
            if (pid.toInt() > 0)
                ::kill(pid.toInt(), SIGKILL);
        }
    }

    // The app writes its build to the log, whether an old bundle still lies aside, and reports
    // its start on the installer's pipe. The bundle lists its files, as a built one does.
    void writeBundle(const QString& at, const char* build, NewApp kind) {
        QDir(at).removeRecursively();
        writeProgram(at, build, kind);
        QJsonObject info{{"CFBundleIdentifier", "app.halvane.mac"}, {"CFBundleVersion", build}};
        writeFile(at + QStringLiteral("/Info.json"), QJsonDocument(info).toJson());
        writeFile(at + QStringLiteral("/Resources/notes.txt"), QByteArray("build ") + build);
        ASSERT_TRUE(test::writeBundleFileList(at));
    }

    void writeProgram(const QString& at, const char* build, NewApp kind) {
        const QString program = at + QStringLiteral("/bin/HLVPrototype");
        if (kind == NewApp::failsInTheDynamicLinker) {
            // A real program whose library the dynamic linker cannot find.
            QByteArray binary = readFile(QStringLiteral("/usr/bin/true"));
            ASSERT_TRUE(binary.contains("libc.so.6"));
            binary.replace("libc.so.6", "libX.so.6");
            writeFile(program, binary, true);
            return;
        }
        const QByteArray aside = QFile::encodeName(staging);
        QByteArray script = "#!/bin/sh\nif [ -e '" + aside + "/bundle/Info.json' ] || [ -e '" + aside +
                            "/previous/Info.json' ]; then aside=' aside-kept'; fi\necho \"" + build +
                            "$aside\" >> '" + QFile::encodeName(log) + "'\n";
        // Each app the installer starts notes its process, so that none outlives the test.
        script += "echo $$ >> '" + QFile::encodeName(pids) + "'\n";
        if (kind == NewApp::neverReports) {
            script += "exec sleep 30\n";
        } else {
            // A version that works runs on after its report (past the tests' settling time).
            script += "[ -n \"$HLV_UPDATE_STARTED_FD\" ] || exit 0\nprintf 1 > "
                      "/proc/self/fd/$HLV_UPDATE_STARTED_FD\n";
            if (kind != NewApp::endsAfterReporting)
                script += "exec sleep 3\n";
        }
        writeFile(program, script, kind != NewApp::notExecutable);
    }

    // A stand-in for the app that asked for the install and has quit by now.
    pid_t quitApp() {
        const pid_t pid = ::fork();
        if (pid == 0)
            _exit(0);
        ::waitpid(pid, nullptr, 0);
        return pid;
    }

    // Starts the installer to stop itself at a fault point; returns once it has stopped there.
    pid_t stoppedInstaller(const char* faults) {
        // Everything the child needs is made before the fork.
        const QByteArray app = QByteArray::number(quitApp());
        const QByteArray b = QFile::encodeName(bundle), s = QFile::encodeName(staged);
        const QByteArray fault = QByteArray("HLV_UPDATE_INSTALLER_TEST_FAULTS=settle-ms=300,") + faults;
        const char* argv[] = {HLV_UPDATE_INSTALLER, app.constData(),    b.constData(),
                              s.constData(),        "bin/HLVPrototype", nullptr};
        const char* envp[] = {"PATH=/usr/bin:/bin", fault.constData(), nullptr};
        const pid_t installer = ::fork();
        if (installer == 0) {
            ::execve(HLV_UPDATE_INSTALLER, const_cast<char**>(argv), const_cast<char**>(envp));
            _exit(127);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(installer, &status, WUNTRACED), installer);
        EXPECT_TRUE(WIFSTOPPED(status)) << "the installer ended before the fault point";
        return installer;
    }

    QProcess::ProcessState runInstaller(pid_t app, const QString& faults = {}, int* exitCode = nullptr) {
        QProcess installer;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A short settling time, unless the test sets its own.
        env.insert(QStringLiteral("HLV_UPDATE_INSTALLER_TEST_FAULTS"),
                   faults.contains(QStringLiteral("settle-ms=")) ? faults
                                                                 : faults + QStringLiteral(",settle-ms=300"));
        installer.setProcessEnvironment(env);
        installer.start(QStringLiteral(HLV_UPDATE_INSTALLER),
                        {QString::number(app), bundle, staged, QStringLiteral("bin/HLVPrototype")});
        installer.waitForFinished(20'000);
        if (exitCode)
            *exitCode = installer.exitCode();
        stderrText = installer.readAllStandardError();
        return installer.state();
    }

    bool stagingLocked() const {
        const int fd = ::open(QFile::encodeName(staging).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return locked;
    }

    QString buildInPlace() const {
        return QJsonDocument::fromJson(readFile(bundle + QStringLiteral("/Info.json")))
            .object()
            .value("CFBundleVersion")
            .toString();
    }

    QStringList started() const { return QString::fromUtf8(readFile(log)).split('\n', Qt::SkipEmptyParts); }

    QStringList besideTheBundle() const {
        return QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }

    // An install that `arrange` makes refusable leaves the folder as it was, brings the old app
    // back and keeps `reason` for the app to show.
    void expectRefused(const std::function<void()>& arrange, const char* reason) {
        writeBundle(bundle, "100", NewApp::reports);
        writeBundle(staged, "200", NewApp::reports);
        arrange();
        QFile::remove(log);
        const auto before = snapshot(bundle);
        int exitCode = -1;
        ASSERT_EQ(runInstaller(quitApp(), {}, &exitCode), QProcess::NotRunning);
        EXPECT_EQ(exitCode, 1);
        EXPECT_EQ(snapshot(bundle), before) << "nothing of the folder changed";
        EXPECT_TRUE(test::pumpUntil([&] { return started().value(0).startsWith("100"); }, 10'000))
            << "the app runs again";
        EXPECT_EQ(swap::takeFailure(bundle.toStdString()), std::optional<std::string>(reason));
    }

    QTemporaryDir dir;
    QString root, bundle, staging, staged, log, pids;
    QByteArray stderrText;
    std::vector<pid_t> children;
};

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

} // namespace
} // namespace hlv
