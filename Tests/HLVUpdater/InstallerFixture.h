#pragma once

// An installed bundle, a staged update and the real installer (and launcher) around them, for
// the tests of installs, their interruptions and their recovery.

#include "HLVInstall/BundleSwap.h"
#include "HLVInstall/HandoverProtocol.h"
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
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace hlv::test {

namespace swap = bundle_swap;

inline void writeFile(const QString& path, const QByteArray& contents, bool executable = false) {
    ASSERT_TRUE(test::writeTreeFile(path, contents));
    QFile file(path);
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                        (executable ? QFileDevice::ExeOwner : QFileDevice::Permissions()));
}

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every file below `root` with its contents: what must stay as it was.
inline std::map<QString, QByteArray> snapshot(const QString& root) {
    std::map<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files[QDir(root).relativeFilePath(path)] = readFile(path);
    }
    return files;
}

enum class NewApp {
    reports,
    notExecutable,
    failsInTheDynamicLinker,
    neverReports,
    endsAfterReporting,
    crashesSoon,            // reports, then crashes a second and a half later
    quitsAtOnce,            // reports, then ends with a zero status, as a release that quits by itself
    quitsOnRequest,         // reports, then reports that it quits on request and ends with a zero status
    quitsOnRequestAtStart,  // reports that it quits on request before its start's report
    sigtermAtStart,         // ended by SIGTERM before its start's report (its handlers not yet in place)
    sighupAtStart,          // the same with SIGHUP
    locksLate,              // under watch, takes the instance lock (and reports) a second late
    quitsWhenAsked,         // under watch, reports, then ends with a zero status as a start asks it for its
                            // window (that start gets no answer)
    quitsAsAStartReachesIt, // under watch, reports, then ends with a zero status once another start
                            // under watch reached it: that start is handed over to it as it goes
};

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
        runs = dir.filePath(QStringLiteral("started.runs"));
        arguments = dir.filePath(QStringLiteral("started.arguments"));
        notices = dir.filePath(QStringLiteral("notices"));
        reported = dir.filePath(QStringLiteral("started.reported"));
        // What the launcher shows the user goes through notify-send: this one writes it down, and a
        // start's own mark should a start pass it on.
        notifier = dir.filePath(QStringLiteral("notifier"));
        writeFile(notifier + QStringLiteral("/notify-send"),
                  "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + QFile::encodeName(notices) +
                      "'\n[ -z \"$HLV_UPDATE_IN_PLACE\" ] || echo \"HLV_UPDATE_IN_PLACE passed on\" >> '" +
                      QFile::encodeName(notices) + "'\n",
                  true);
        writeBundle(bundle, "100", NewApp::reports);
        writeFile(root + QStringLiteral("/notes of the user.txt"), "mine");
    }

    void TearDown() override {
        for (const pid_t pid : liveApps)
            ::kill(pid, SIGKILL);
        // Apps that are still running belong to this test only.
        for (const pid_t pid : children)
            ::waitpid(pid, nullptr, 0);
        stopApps();
    }

    // Ends every app and launcher this test started so far.
    void stopApps() {
        for (auto& process : processes)
            process->kill();
        processes.clear();
        for (const QByteArray& pid : readFile(pids).split('\n')) {
            if (pid.toInt() > 0)
                ::kill(pid.toInt(), SIGKILL);
        }
        QFile::remove(pids);
        QFile::remove(runs);
        QFile::remove(reported);
        for (const QString& instance : QDir(dir.path()).entryList({QStringLiteral("instance-*")}))
            QFile::remove(dir.filePath(instance));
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
        const QByteArray journal = QByteArray::fromStdString(swap::journalPath(bundle.toStdString()));
        // Where a start that asks the version that quits when asked leaves its mark.
        const QByteArray asked =
            QFile::encodeName(dir.filePath(QStringLiteral("asked-")) + QLatin1String(build));
        // Where a start under watch that reached the version that quits then leaves its mark.
        const QByteArray reached =
            QFile::encodeName(dir.filePath(QStringLiteral("reached-")) + QLatin1String(build));
        // The report goes to a descriptor of any number (a socket, which no /proc path opens).
        // The app's process: the program that runs the script where there is one (singleInstance).
        QByteArray script = "#!/bin/bash\nme=${HLV_TEST_APP_PID:-$$}\nfd=$HLV_UPDATE_STARTED_FD\n";
        // A start that only asks the running instance is no start of the app: it leaves no trace.
        script += "if [ -z \"$HLV_UPDATE_ONLY_ASK\" ]; then\n";
        script += "if [ -e '" + aside + "/bundle/Info.json' ] || [ -e '" + aside +
                  "/previous/Info.json' ]; then aside=' aside-kept'; fi\necho \"" + build + "$aside\" >> '" +
                  QFile::encodeName(log) + "'\n";
        // Each app the installer starts notes its process, so that none outlives the test.
        script += "echo $me >> '" + QFile::encodeName(pids) + "'\n";
        script += "echo \"$me " + QByteArray(build) + "\" >> '" + QFile::encodeName(runs) + "'\n";
        script += "printf '%s|' \"$@\" >> '" + QFile::encodeName(arguments) + "'\necho >> '" +
                  QFile::encodeName(arguments) + "'\nfi\n";
        if (kind == NewApp::locksLate)
            script += "[ -z \"$fd\" ] || [ -n \"$HLV_UPDATE_ONLY_ASK\" ] || sleep 1\n";
        if (singleInstance) {
            // As the app: a lock held while it runs, and a start while this version runs hands
            // over to that instance, when it answers (a stopped one does not).
            const QByteArray instance = QFile::encodeName(dir.filePath(QStringLiteral("instance-"))) + build;
            // The lock's descriptor is never the report's.
            // The lock file names the running instance, which a start hands over to.
            script +=
                "l=8; [ \"$fd\" != 8 ] || l=7\neval \"exec $l>>'" + instance +
                "'\"\nif ! flock -n $l; then\nh=$(cat '" + instance + "')\nif [ -n \"$fd\" ]; then\n" +
                (kind == NewApp::quitsWhenAsked
                     ? "if [ -n \"$HLV_UPDATE_ONLY_ASK\" ]; then touch '" + asked +
                           "'\nfor i in $(seq 100); do kill -0 $h 2>/dev/null || break; sleep 0.05; done\n"
                           "printf \"4$h\" >&$fd; exit 0; fi\n"
                     : QByteArray()) +
                (kind == NewApp::quitsAsAStartReachesIt
                     ? "if [ -z \"$HLV_UPDATE_ONLY_ASK\" ]; then touch '" + reached +
                           "'\nfor i in $(seq 100); do kill -0 $h 2>/dev/null || break; sleep 0.05; done\n"
                           "printf \"2$h\" >&$fd; exit 0; fi\n"
                     : QByteArray()) +
                "if [ \"$(sed -n 's/.*) \\(.\\).*/\\1/p' /proc/$h/stat)\" = T ]; then touch '" +
                askedStopped(build) +
                "'; printf \"4$h\" >&$fd; "
                "else printf \"2$h\" >&$fd; fi\nfi\nexit 0\nfi\n"
                "echo $me > '" +
                instance + "'\n";
            // As the app: the new version on trial notes that it holds the lock.
            script += "[ -z \"$fd\" ] || [ -n \"$HLV_UPDATE_ONLY_ASK\" ] || [ ! -f '" + journal +
                      "' ] || echo \"instance $me\" >> '" + journal + "'\n";
        }
        script += "[ -z \"$HLV_UPDATE_ONLY_ASK\" ] || exit 0\n";
        if (kind == NewApp::sigtermAtStart || kind == NewApp::sighupAtStart)
            script +=
                kind == NewApp::sigtermAtStart ? "kill -TERM $me\nsleep 5\n" : "kill -HUP $me\nsleep 5\n";
        if (kind == NewApp::neverReports) {
            script += "exec sleep 30\n";
        } else {
            // A version that works runs on after its report, and so does one started without
            // being watched: well past the settling time and the checks of a loaded machine, until
            // stopApps ends it. It answers its watcher's questions while it runs.
            script += kind == NewApp::quitsOnRequestAtStart
                          ? "if [ -n \"$fd\" ]; then printf 5 >&$fd; exit 0\n"
                          : "if [ -n \"$fd\" ]; then printf 1 >&$fd\necho $me >> '" +
                                QFile::encodeName(reported) + "'\n";
            // Ends with a failure, as a version that gives up at its start does (a zero status is a quit).
            script += kind == NewApp::endsAfterReporting ? "exit 3\n"
                      : kind == NewApp::quitsAtOnce      ? "exit 0\n"
                      : kind == NewApp::quitsOnRequest   ? "printf 5 >&$fd\nexit 0\n"
                                                         : "";
            script += "fi\n";
            if (kind == NewApp::crashesSoon)
                script += "( sleep 1.5; kill -SEGV $$ ) &\n";
            // It reads a question only once one waits: a read that times out as the byte comes
            // takes it, and the question goes unanswered.
            if (kind == NewApp::quitsWhenAsked || kind == NewApp::quitsAsAStartReachesIt) {
                const QByteArray& mark = kind == NewApp::quitsWhenAsked ? asked : reached;
                script += "if [ -n \"$fd\" ]; then\nwhile [ ! -e '" + mark +
                          "' ]; do if read -t 0 -u $fd && read -r -n1 -u $fd q; then printf 3 >&$fd; "
                          "else sleep 0.1; fi; done\nrm -f '" +
                          mark + "'\nexit 0\nfi\n";
            }
            script +=
                "[ -z \"$fd\" ] || while read -r -n1 -u $fd q; do printf 3 >&$fd; done\nexec sleep 30\n";
        }
        if (singleInstance) {
            writeFile(program + QStringLiteral(".sh"), script);
            QFile::remove(program);
            ASSERT_TRUE(QFile::copy(QStringLiteral(HLV_INSTALLER_TEST_APP), program));
            QFile(program).setPermissions(
                QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                (kind != NewApp::notExecutable ? QFileDevice::ExeOwner : QFileDevice::Permissions()));
            return;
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
        // The test's own settling time, when it sets one, comes first and counts.
        const QByteArray fault = QByteArray("HLV_UPDATE_INSTALLER_TEST_FAULTS=") + faults + ",settle-ms=300";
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

    // The installer stopped at a fault point, then killed there.
    void killInstallerAt(const char* faults) {
        const pid_t installer = stoppedInstaller(faults);
        ASSERT_GT(installer, 0);
        ::kill(installer, SIGKILL);
        ::waitpid(installer, nullptr, 0);
    }

    // As the app starts its installer: the install taken first (its journal begun and locked, in
    // `journal`), then handed over with the channel on which the installer says it holds it and
    // hears a withdrawal (the app's end in `channel`). `faults` holds the installer before its first step
    // with "stop-at-start": this returns once it has stopped there.
    pid_t startInstallerTakenByApp(pid_t app, const QByteArray& faults, std::optional<swap::Journal>& journal,
                                   int& channel) {
        journal = handover_protocol::take(bundle.toStdString(), staged.toStdString());
        EXPECT_TRUE(journal) << std::strerror(errno);
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        channel = ends[0];
        // Everything the child needs is made before the fork.
        const QByteArray a = QByteArray::number(app), b = QFile::encodeName(bundle),
                         s = QFile::encodeName(staged);
        const QByteArray fault = "HLV_UPDATE_INSTALLER_TEST_FAULTS=" + faults;
        const QByteArray journalOption =
            handover_protocol::journalOption + QByteArray::number(handover_protocol::journalFd);
        const QByteArray takenOption =
            handover_protocol::takenOption + QByteArray::number(handover_protocol::takenFd);
        const char* argv[] = {HLV_UPDATE_INSTALLER,    journalOption.constData(),
                              takenOption.constData(), a.constData(),
                              b.constData(),           s.constData(),
                              "bin/HLVPrototype",      nullptr};
        const char* envp[] = {"PATH=/usr/bin:/bin", fault.constData(), nullptr};
        const int journalFd = journal ? journal->descriptor() : -1;
        const pid_t installer = ::fork();
        if (installer == 0) {
            ::dup2(journalFd, handover_protocol::journalFd);
            ::dup2(ends[1], handover_protocol::takenFd);
            ::execve(HLV_UPDATE_INSTALLER, const_cast<char**>(argv), const_cast<char**>(envp));
            _exit(127);
        }
        ::close(ends[1]);
        children.push_back(installer);
        if (faults.contains("stop-at-start")) {
            int status = 0;
            EXPECT_EQ(::waitpid(installer, &status, WUNTRACED), installer);
            EXPECT_TRUE(WIFSTOPPED(status)) << "the installer ended before its first step";
        }
        return installer;
    }

    // The launcher (installed beside the bundle) stopped at a fault point, then killed there.
    void killLauncherAt(const char* faults) {
        const QByteArray launcher = QFile::encodeName(installLauncher());
        const QByteArray fault = QByteArray("HLV_UPDATE_INSTALLER_TEST_FAULTS=") + faults;
        const char* argv[] = {launcher.constData(), nullptr};
        const char* envp[] = {"PATH=/usr/bin:/bin", fault.constData(), nullptr};
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(envp));
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(status)) << "the launcher ended before the fault point";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    // Stops (as a hung app) or continues the started app `pid` with all its processes.
    static void signalApp(pid_t pid, int signal) {
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(-pid, signal), 0) << "a started app leads a process group of its own";
    }

    // Where a start that found the instance of `build` stopped, and so unanswered, leaves its mark.
    QByteArray askedStopped(const char* build) const {
        return QFile::encodeName(dir.filePath(QStringLiteral("asked-stopped-")) + QLatin1String(build));
    }

    // The process of the first started app of `build` that still runs; 0 when none does.
    pid_t runningApp(const char* build) const {
        for (const QByteArray& line : readFile(runs).split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() == 2 && fields[1] == build && ::kill(fields[0].toInt(), 0) == 0)
                return fields[0].toInt();
        }
        return 0;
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

    // A stand-in for an app that runs until the test quits it (killApp).
    pid_t liveApp() {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::pause();
            _exit(0);
        }
        liveApps.push_back(pid);
        return pid;
    }

    void quit(pid_t app) {
        ::kill(app, SIGKILL);
        ::waitpid(app, nullptr, 0);
        liveApps.erase(std::remove(liveApps.begin(), liveApps.end(), app), liveApps.end());
    }

    // An installer that waits for `app` and installs `stagedBundle`; it runs on meanwhile.
    QProcess* startInstaller(pid_t app, const QString& stagedBundle, const QString& faults = {}) {
        auto installer = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HLV_UPDATE_INSTALLER_TEST_FAULTS"),
                   faults + QStringLiteral(",settle-ms=300"));
        installer->setProcessEnvironment(env);
        installer->start(QStringLiteral(HLV_UPDATE_INSTALLER),
                         {QString::number(app), bundle, stagedBundle, QStringLiteral("bin/HLVPrototype")});
        EXPECT_TRUE(installer->waitForStarted(10'000));
        processes.push_back(std::move(installer));
        return processes.back().get();
    }

    // The launcher where it is installed, beside the bundle's folder; it starts the app the way
    // the desktop entry does. Returns its exit code once it ended, or once it became the app it
    // starts (-2); -1 when neither happened.
    // `wrapper` runs before the launcher and execs it (a private mount namespace, say).
    int runLauncher(const QString& faults = {}, const QStringList& launcherArguments = {},
                    const QStringList& wrapper = {}) {
        QProcess& process = *startLauncher(faults, launcherArguments, wrapper);
        return awaitStart(process);
    }

    // The app started straight from the bundle's program, as a user may (it hands a pending trial
    // to the launcher); returns as runLauncher does.
    int startFromTheBundle(const QString& faults = {}) {
        installLauncher();
        return awaitStart(*startLauncher(faults, {}, {}, bundle + QStringLiteral("/bin/HLVPrototype")));
    }

    // The launcher (or `program`) started as runLauncher starts it; it runs on meanwhile.
    QProcess* startLauncher(const QString& faults = {}, const QStringList& launcherArguments = {},
                            const QStringList& wrapper = {}, const QString& program = {}) {
        const QString launcher = program.isEmpty() ? installLauncher() : program;
        auto owned = std::make_unique<QProcess>();
        QProcess& process = *owned;
        processes.push_back(std::move(owned));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HLV_UPDATE_INSTALLER_TEST_FAULTS"),
                   faults + QStringLiteral(",settle-ms=300"));
        env.insert(QStringLiteral("PATH"), notifier + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        process.setProcessEnvironment(env);
        if (wrapper.isEmpty())
            process.start(launcher, launcherArguments);
        else
            process.start(wrapper.first(), wrapper.mid(1) + QStringList{launcher} + launcherArguments);
        return &process;
    }

    // The exit code of a started launcher once it ended, or -2 once it became the app it starts;
    // -1 when neither happened.
    int awaitStart(QProcess& process) {
        const QByteArray self = QByteArray::number(process.processId()) + ' ';
        const bool ended = test::pumpUntil(
            [&] {
                return process.state() == QProcess::NotRunning || readFile(runs).startsWith(self) ||
                       readFile(runs).contains('\n' + self);
            },
            20'000);
        if (!ended)
            return -1;
        if (process.state() != QProcess::NotRunning)
            return -2;
        stderrText = process.readAllStandardError();
        return process.exitCode();
    }

    QString installLauncher() {
        const QString launcher = root + QStringLiteral("/bin/halvane");
        if (!QFile::exists(launcher)) {
            QDir(root).mkpath(QStringLiteral("bin"));
            EXPECT_TRUE(QFile::copy(QStringLiteral(HLV_LAUNCHER), launcher));
        }
        return launcher;
    }

    // The builds of the started apps that still run.
    QStringList runningBuilds() const {
        QStringList builds;
        for (const QByteArray& line : readFile(runs).split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() != 2)
                continue;
            const pid_t pid = fields[0].toInt();
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            // Gone, or a zombie that nobody has reaped yet: not running.
            if (pid > 0 && stat.open(QIODevice::ReadOnly) && !stat.readAll().contains(") Z "))
                builds << QString::fromLatin1(fields[1]);
        }
        return builds;
    }

    bool stagingLocked() const {
        const int fd = ::open(QFile::encodeName(staging).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return locked;
    }

    // The process that holds the instance lock of `build`'s app, as it wrote; 0 when none.
    pid_t instanceHolder(const char* build) const {
        return readFile(dir.filePath(QStringLiteral("instance-")) + QLatin1String(build)).trimmed().toInt();
    }

    // Whether the app `pid` reported its start to its watcher: a start then finds it named in the
    // journal, and asks it.
    bool reportedItsStart(pid_t pid) const {
        return pid > 0 && readFile(reported).split('\n').contains(QByteArray::number(pid));
    }

    QString buildInPlace() const {
        return QJsonDocument::fromJson(readFile(bundle + QStringLiteral("/Info.json")))
            .object()
            .value("CFBundleVersion")
            .toString();
    }

    QStringList started() const { return QString::fromUtf8(readFile(log)).split('\n', Qt::SkipEmptyParts); }

    // The arguments each started app was given, one line an app ("a|b c|").
    QStringList startedArguments() const {
        return QString::fromUtf8(readFile(arguments)).split('\n', Qt::SkipEmptyParts);
    }

    // What the launcher told the user, one notice a line.
    QString noticesShown() const { return QString::fromUtf8(readFile(notices)); }
    // Waits for a notice that holds each of `parts` (the notifier runs on its own).
    bool noticeShown(const QStringList& parts) const {
        return test::pumpUntil(
            [&] {
                const QString shown = noticesShown();
                return std::all_of(parts.begin(), parts.end(),
                                   [&](const QString& part) { return shown.contains(part); });
            },
            10'000);
    }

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

    // After the new version failed its trial: the apps in `order` were started, the old version is
    // back in place with the reason left for it, and the journal is gone.
    void expectOldVersionBack(const QStringList& order,
                              const std::string& reason = "the new version ended soon after it started") {
        EXPECT_TRUE(test::pumpUntil([&] { return started() == order; }, 10'000))
            << "started: " << started().join(',').toStdString();
        EXPECT_EQ(buildInPlace(), "100");
        EXPECT_EQ(swap::checkBundle(bundle.toStdString()).verdict, swap::BundleCheck::Verdict::whole);
        EXPECT_EQ(swap::takeFailure(bundle.toStdString()), std::optional<std::string>(reason));
        EXPECT_FALSE(QFile::exists(QString::fromStdString(swap::journalPath(bundle.toStdString()))));
    }

    QTemporaryDir dir;
    // Started apps model the app's one instance per display.
    // Each bundle's program is then an executable file of its own (a copy of the stand-in app),
    // as which copy of the app runs is told by the process's executable file.
    bool singleInstance = false;
    QString root, bundle, staging, staged, log, pids, runs, arguments, notices, notifier, reported;
    QByteArray stderrText;
    std::vector<pid_t> children, liveApps;
    std::vector<std::unique_ptr<QProcess>> processes;
};

} // namespace hlv::test
