// The launcher's notices reach the desktop's notification service, through notify-send or, where
// that is missing, gdbus: a receiver on a private session bus records what arrives. A start that
// ends without the app sends one.
#include "HLVDirectUpdater/HandoverToInstaller.h"
#include "HLVInstall/UserNotice.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "InstallerFixture.h"
#include "TestSupport/PrivateSessionBus.h"
#include "TestSupport/TestHelpers.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>

namespace hlv {
namespace {

// Owns org.freedesktop.Notifications and answers Notify as a desktop's service does.
class NotificationReceiver final : public QDBusVirtualObject {
public:
    struct Notice {
        QString appName, summary, body;
        int timeout = 0;
    };

    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.freedesktop.Notifications\">"
            "<method name=\"Notify\"><arg type=\"s\" direction=\"in\"/><arg type=\"u\" direction=\"in\"/>"
            "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/><arg type=\"s\" "
            "direction=\"in\"/>"
            "<arg type=\"as\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"in\"/>"
            "<arg type=\"i\" direction=\"in\"/><arg type=\"u\" direction=\"out\"/></method>"
            "<method name=\"GetCapabilities\"><arg type=\"as\" direction=\"out\"/></method>"
            "<method name=\"GetServerInformation\"><arg type=\"s\" direction=\"out\"/>"
            "<arg type=\"s\" direction=\"out\"/><arg type=\"s\" direction=\"out\"/><arg type=\"s\" "
            "direction=\"out\"/></method></interface>");
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QLatin1String("org.freedesktop.Notifications"))
            return false;
        const QVariantList a = message.arguments();
        if (message.member() == QLatin1String("Notify") &&
            message.signature() == QLatin1String("susssasa{sv}i")) {
            notices.push_back({a[0].toString(), a[3].toString(), a[4].toString(), a[7].toInt()});
            connection.send(message.createReply(QVariant::fromValue(uint(notices.size()))));
        } else if (message.member() == QLatin1String("GetCapabilities")) {
            connection.send(message.createReply(QVariant(QStringList{QStringLiteral("body")})));
        } else if (message.member() == QLatin1String("GetServerInformation")) {
            connection.send(
                message.createReply(QVariantList{QStringLiteral("test"), QStringLiteral("halvane"),
                                                 QStringLiteral("1"), QStringLiteral("1.2")}));
        } else {
            connection.send(message.createErrorReply(
                QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), message.member()));
        }
        return true;
    }

    std::vector<Notice> notices;
};

TEST(UserNotice, ReachesTheNotificationServiceThroughEitherTool) {
    test::PrivateSessionBus bus;
    const QString busFailure = bus.start();
    ASSERT_TRUE(busFailure.isEmpty()) << busFailure.toStdString();
    QDBusConnection connection = QDBusConnection::connectToBus(bus.address(), QStringLiteral("notices"));
    ASSERT_TRUE(connection.isConnected());
    NotificationReceiver receiver;
    ASSERT_TRUE(
        connection.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &receiver));
    ASSERT_TRUE(connection.registerService(QStringLiteral("org.freedesktop.Notifications")));

    const QByteArray savedPath = qgetenv("PATH"), savedBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    // Quotes, a backslash, a new line and a leading dash: all of it arrives as it was.
    const std::string summary = "Halvane could not finish an update.";
    const std::string text =
        "-1 The folder '/home/a \"b\"\\c' cannot be written.\nThe next start tries again.";
    for (const char* tool : {"gdbus", "notify-send"}) {
        SCOPED_TRACE(tool);
        const QString program = QStandardPaths::findExecutable(QString::fromLatin1(tool));
        ASSERT_FALSE(program.isEmpty()) << tool
                                        << " is missing (Debian packages libglib2.0-bin, libnotify-bin; "
                                           "`make test` installs them)";
        // The only tool the notice finds.
        QTemporaryDir tools;
        ASSERT_TRUE(QFile::link(program, tools.filePath(QString::fromLatin1(tool))));
        qputenv("PATH", QFile::encodeName(tools.path()));
        receiver.notices.clear();
        user_notice::tell(summary, text);
        qputenv("PATH", savedPath);
        ASSERT_TRUE(test::pumpUntil([&] { return !receiver.notices.empty(); }, 20'000))
            << "no Notify arrived";
        const auto& notice = receiver.notices.front();
        EXPECT_EQ(notice.appName, QStringLiteral("Halvane"));
        EXPECT_EQ(notice.summary.toStdString(), summary);
        EXPECT_EQ(notice.body.toStdString(), text);
        EXPECT_EQ(notice.timeout, -1);
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", savedBus);
    connection.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    QDBusConnection::disconnectFromBus(QStringLiteral("notices"));
}

// A notice is shown before tell() returns, so a start that ends right after its verdict never
// leaves the notice to come after its end; a notifier that hangs holds the caller no longer than
// user_notice::notifierWait.
TEST(UserNotice, ReturnsOnceTheNotifierHandedTheNoticeOnAndNoLaterThanItsWait) {
    using std::chrono::milliseconds;
    const struct {
        const char* name;
        const char* before; // what the stand-in notify-send does before it writes the notice down
        bool shown;         // the notice is written down by the time tell() returns
    } cases[] = {
        // As a notification service that takes a moment to answer.
        {"a notifier slow to answer", "sleep 0.2", true},
        // As a bus that never answers: the notice is left to it.
        {"a notifier that hangs", "exec sleep 60", false},
    };
    const QByteArray savedPath = qgetenv("PATH");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir tools;
        const QString shown = tools.filePath(QStringLiteral("shown")),
                      pid = tools.filePath(QStringLiteral("pid"));
        QFile script(tools.filePath(QStringLiteral("notify-send")));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\necho $$ > '" + QFile::encodeName(pid) + "'\n" + c.before +
                     "\necho \"$*\" >> '" + QFile::encodeName(shown) + "'\n");
        script.close();
        ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("PATH", QFile::encodeName(tools.path()) + ":/usr/bin:/bin");
        const auto began = std::chrono::steady_clock::now();
        user_notice::tell("Halvane closed as it started.", "The new version closed by itself.");
        const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
        qputenv("PATH", savedPath);
        QFile written(shown);
        EXPECT_EQ(written.exists() && written.open(QIODevice::ReadOnly) &&
                      written.readAll().contains("Halvane closed as it started."),
                  c.shown);
        // Well within a test, far past a start's own steps.
        EXPECT_LT(took, user_notice::notifierWait + milliseconds(3'000)) << took.count() << " ms";
        QFile pidFile(pid);
        if (!c.shown && pidFile.open(QIODevice::ReadOnly))
            ::kill(static_cast<pid_t>(pidFile.readAll().trimmed().toLong()), SIGKILL);
    }
}

using test::Installer;
using test::NewApp;
namespace swap = bundle_swap;

// A start through the launcher that ends without the app tells the user why and what to do in a
// notice: whoever started it from the desktop's menu reads no error output. A start whose app came
// up, and was quit afterwards, tells nothing.
TEST_F(Installer, AStartThatEndsWithoutTheAppSaysWhyInANotice) {
    using user_notice::StartEnd;
    const struct {
        const char* name;
        NewApp newVersion, oldVersion;
        bool whileTheInstallerTries; // the start waits for the installer's trial, which the user quits
        int exitCode;
        std::optional<StartEnd> notice;
        QString alsoSays;
    } cases[] = {
        {"the new version closes by itself as it starts",
         NewApp::quitsAtOnce,
         NewApp::reports,
         false,
         0,
         StartEnd::closedAsItStarted,
         {}},
        {"the new version is quit before it comes up",
         NewApp::quitsOnRequestAtStart,
         NewApp::reports,
         false,
         0,
         StartEnd::quitWhileStarting,
         {}},
        {"the new version is ended by SIGTERM as it starts",
         NewApp::sigtermAtStart,
         NewApp::reports,
         false,
         0,
         StartEnd::quitWhileStarting,
         {}},
        {"the new version is quit while the start waits for the installer",
         NewApp::reports,
         NewApp::reports,
         true,
         0,
         StartEnd::quitWhileStarting,
         {}},
        {"the new version fails and the old one cannot be started", NewApp::endsAfterReporting,
         NewApp::notExecutable, false, 1, StartEnd::cannotStart,
         bundle + QStringLiteral("/bin/HLVPrototype failed: ") + QString::fromLatin1(strerror(EACCES)) +
             QStringLiteral(". Install the app again.")},
        {"the new version is quit after it came up",
         NewApp::quitsOnRequest,
         NewApp::reports,
         false,
         0,
         std::nullopt,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(QString::fromStdString(swap::journalPath(bundle.toStdString())));
        swap::takeFailure(bundle.toStdString());
        writeBundle(bundle, "100", c.oldVersion);
        writeBundle(staged, "200", c.newVersion);
        QFile::remove(log);
        QFile::remove(notices);
        QFile::remove(QFile::decodeName(askedStopped("200")));
        int exitCode = -1;
        if (c.whileTheInstallerTries) {
            QProcess* installer = startInstaller(quitApp(), staged, QStringLiteral("settle-ms=8000"));
            ASSERT_TRUE(test::pumpUntil([&] { return runningApp("200") > 0; }, 20'000));
            const pid_t newVersion = runningApp("200");
            QProcess* start = startLauncher(QStringLiteral("settle-ms=8000"));
            test::pumpUntil([] { return false; }, 1'000);
            ASSERT_EQ(start->state(), QProcess::Running) << "it waits for the installer";
            ASSERT_EQ(::kill(newVersion, SIGTERM), 0);
            ASSERT_TRUE(installer->waitForFinished(20'000));
            exitCode = awaitStart(*start);
        } else {
            // The new version in place awaits its trial, which this start gives it.
            killInstallerAt("stop-after-swap");
            exitCode = runLauncher();
        }
        EXPECT_EQ(exitCode, c.exitCode) << stderrText.toStdString();
        if (c.notice) {
            const user_notice::Notice notice = user_notice::noticeOf(*c.notice);
            EXPECT_TRUE(noticeShown(
                {QString::fromStdString(notice.summary), QString::fromStdString(notice.text), c.alsoSays}))
                << noticesShown().toStdString();
        } else {
            test::pumpUntil([] { return false; }, 1'000);
            EXPECT_EQ(noticesShown(), QString()) << "the app came up";
        }
        EXPECT_EQ(runningBuilds(), QStringList{}) << "nothing runs";
        stopApps();
    }
}

// The notices shown so far, one a line, each checked against `expected` (in any order); empty when
// they match.
std::string unexpectedNotices(const QString& shown, const std::vector<user_notice::Notice>& expected) {
    const QStringList lines = shown.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    std::string out;
    if (lines.size() != static_cast<qsizetype>(expected.size()))
        out += "shown " + std::to_string(lines.size()) + " notices, expected " +
               std::to_string(expected.size()) + "; ";
    for (const auto& notice : expected) {
        const QString summary = QString::fromStdString(notice.summary),
                      text = QString::fromStdString(notice.text);
        if (!std::any_of(lines.begin(), lines.end(),
                         [&](const QString& line) { return line.contains(summary) && line.contains(text); }))
            out += "missing \"" + notice.summary + "\"; ";
    }
    return out.empty() ? out : out + "shown:\n" + shown.toStdString();
}

// A user's start during the trial of a new version, whose instance does not answer that start: the
// trial's watcher decides what becomes of it, and the start says only what was decided, once.
TEST_F(Installer, AStartDuringATrialTellsOnlyWhatTheTrialDecided) {
    // How long a stalled instance stays stopped once the start's ask waits for it: past
    // user_notice::longWait, and well within the trial's settling time (9 s) the installer is given.
    constexpr int stalledAfterTheAsk = 4'000;
    using user_notice::noticeOf;
    using user_notice::StartEnd;
    using user_notice::Wait;
    singleInstance = true;
    const struct {
        const char* name;
        NewApp newVersion;
        bool stopped;          // the instance is stopped as the start asks it
        bool continued;        // and continued a moment after, well within its settling time
        const char* runsAfter; // the build that runs in the end
        std::vector<user_notice::Notice> notices;
    } cases[] = {
        // It answers its watcher at the end of its settling time, and stays: the start waited for
        // that, and reaches it then.
        {"the new version stalls past the start's ask, then answers",
         NewApp::reports,
         true,
         true,
         "200",
         {noticeOf(Wait::update)}},
        // The watcher ends it: only then is the previous version said to be restored.
        {"the new version hangs",
         NewApp::reports,
         true,
         false,
         "100",
         {noticeOf(Wait::update), noticeOf(StartEnd::restoring)}},
        // Its watcher tells the user, and this start, which waited, gives it its trial again.
        {"the new version closes by itself as it is asked",
         NewApp::quitsWhenAsked,
         false,
         false,
         "200",
         {noticeOf(StartEnd::closedAsItStarted)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(QString::fromStdString(swap::journalPath(bundle.toStdString())));
        swap::takeFailure(bundle.toStdString());
        writeBundle(bundle, "100", NewApp::reports);
        writeBundle(staged, "200", c.newVersion);
        QFile::remove(log);
        QFile::remove(notices);
        // The installer's notices are written down too.
        qputenv("PATH", QFile::encodeName(notifier) + ':' + qgetenv("PATH"));
        QProcess* installer =
            startInstaller(quitApp(), staged, QStringLiteral("settle-ms=9000,answer-ms=1000"));
        // Stopped only once a start can find it: it holds the instance, the journal names it, and
        // it reported its start.
        ASSERT_TRUE(test::pumpUntil([&] { return reportedItsStart(instanceHolder("200")); }, 20'000));
        const pid_t newVersion = runningApp("200");
        if (c.stopped)
            signalApp(newVersion, SIGSTOP);
        QProcess* start = startLauncher();
        if (c.continued) {
            // Its start asked, and heard nothing for longer than a start waits without saying so
            // (however late a loaded machine made the start): then the version goes on.
            EXPECT_TRUE(test::pumpUntil([&] { return QFile::exists(QFile::decodeName(askedStopped("200"))); },
                                        20'000));
            test::pumpUntil([] { return false; }, stalledAfterTheAsk);
            signalApp(newVersion, SIGCONT);
        }
        EXPECT_TRUE(installer->waitForFinished(20'000));
        // It ended, or became the app that raised the instance.
        const int exitCode = awaitStart(*start);
        EXPECT_TRUE(exitCode == 0 || exitCode == -2) << exitCode << stderrText.toStdString();
        test::pumpUntil([] { return false; }, 1'000);
        EXPECT_EQ(unexpectedNotices(noticesShown(), c.notices), "");
        EXPECT_TRUE(test::pumpUntil([&] { return runningBuilds() == QStringList{c.runsAfter}; }, 10'000))
            << runningBuilds().join(',').toStdString();
        EXPECT_EQ(buildInPlace(), c.runsAfter);
        qputenv("PATH", qgetenv("PATH").mid(notifier.size() + 1));
        stopApps();
    }
}

// A start that waits for an install at work past user_notice::longWait tells the user so once, and
// nothing more when it then reaches the new version: through the launcher, or from the bundle's
// program with no launcher installed. One that waits less tells nothing. One whose wait passes its
// limit ends there, and says why, once: it never starts afresh to wait again. One whose install is
// withdrawn as it waits (the app gave it back) reaches the version in place, and says no more; one
// whose install the user's Quit of the app withdrew stays quit, and says why the app did not open
// (never that the update is done), while a start made after that opens the app.
TEST_F(Installer, AStartThatWaitsLongForAnInstallSaysSoOnce) {
    using user_notice::noticeOf;
    using user_notice::StartEnd;
    using user_notice::Wait;
    singleInstance = true;
    enum class End {
        installed, // the installer goes on, and installs the new version
        pastLimit, // the start's wait (shortened to waitLimit) passes while the installer is held
        withdrawn, // the app withdraws the install it took while its installer is held
        quit,      // the app's hand-over withdraws it as the user quits the app
    };
    // Well past user_notice::longWait, well within a test.
    const QString waitLimit = QStringLiteral("install-wait-ms=4500");
    const struct {
        const char* name;
        bool launcher;
        int heldMs; // how long the installer is held before it swaps, after the start was made
        End end;
        std::vector<user_notice::Notice> notices;
        const char* runsAfter;
        // Started from the bundle's program with the launcher installed, which it becomes.
        bool programThenLauncher = false;
    } cases[] = {
        {"through the launcher", true, 5'000, End::installed, {noticeOf(Wait::update)}, "200"},
        {"from the bundle's program, no launcher",
         false,
         5'000,
         End::installed,
         {noticeOf(Wait::update)},
         "200"},
        {"a short wait", true, 200, End::installed, {}, "200"},
        {"past the wait's limit, through the launcher",
         true,
         1'000,
         End::pastLimit,
         {noticeOf(Wait::update), noticeOf(StartEnd::updateStillAtWork)},
         ""},
        {"past the wait's limit, from the bundle's program, no launcher",
         false,
         1'000,
         End::pastLimit,
         {noticeOf(Wait::update), noticeOf(StartEnd::updateStillAtWork)},
         ""},
        {"withdrawn, through the launcher", true, 4'000, End::withdrawn, {noticeOf(Wait::update)}, "100"},
        {"withdrawn, from the bundle's program, no launcher",
         false,
         4'000,
         End::withdrawn,
         {noticeOf(Wait::update)},
         "100"},
        {"withdrawn by the user's quit, through the launcher",
         true,
         4'000,
         End::quit,
         {noticeOf(Wait::update), noticeOf(StartEnd::quitDuringUpdate)},
         ""},
        {"withdrawn by the user's quit, from the bundle's program through the launcher",
         true,
         4'000,
         End::quit,
         {noticeOf(Wait::update), noticeOf(StartEnd::quitDuringUpdate)},
         "",
         true},
        {"withdrawn by the user's quit, from the bundle's program, no launcher",
         false,
         4'000,
         End::quit,
         {noticeOf(Wait::update), noticeOf(StartEnd::quitDuringUpdate)},
         ""},
    };
    // The installer the app's hand-over starts, held before its first step; it notes its process.
    const QString heldPid = dir.filePath(QStringLiteral("held.pid"));
    const QString heldInstaller = dir.filePath(QStringLiteral("held installer"));
    test::writeFile(heldInstaller,
                    "#!/bin/sh\necho $$ > '" + QFile::encodeName(heldPid) +
                        "'\nexport HLV_UPDATE_INSTALLER_TEST_FAULTS=stop-at-start\nexec '" +
                        QByteArray(HLV_UPDATE_INSTALLER) + "' \"$@\"\n",
                    true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(QString::fromStdString(swap::journalPath(bundle.toStdString())));
        QFile::remove(QString::fromStdString(swap::quitWithdrawalPath(bundle.toStdString())));
        QFile::remove(root + QStringLiteral("/bin/halvane"));
        writeBundle(bundle, "100", NewApp::reports);
        writeBundle(staged, "200", NewApp::reports);
        QFile::remove(notices);
        // Held with the install begun: every start sees it at work.
        std::optional<swap::Journal> taken;
        int channel = -1;
        VirtualScheduler time;
        std::unique_ptr<HandoverToInstaller> handover;
        pid_t installer = 0;
        if (c.end == End::quit) {
            // As the app hands its install over: the app's own hand-over, with the installer held.
            QFile::remove(heldPid);
            const HandoverToInstaller::Request request{.installer = heldInstaller,
                                                       .bundle = bundle,
                                                       .staged = staged,
                                                       .executable = QStringLiteral("bin/HLVPrototype"),
                                                       .processToAwait = quitApp()};
            int error = 0;
            handover = HandoverToInstaller::start(
                request, time, [](HandoverToInstaller::Outcome) {}, error);
            ASSERT_TRUE(handover) << std::strerror(error);
            ASSERT_TRUE(
                test::pumpUntil([&] { return test::readFile(heldPid).trimmed().toInt() > 0; }, 10'000));
            installer = test::readFile(heldPid).trimmed().toInt();
        } else {
            installer = c.end == End::withdrawn
                            ? startInstallerTakenByApp(quitApp(), "stop-at-start", taken, channel)
                            : stoppedInstaller("stop-before-swap");
        }
        ASSERT_GT(installer, 0);
        if (c.end == End::installed || c.end == End::pastLimit)
            children.push_back(installer);
        const QString faults = c.end == End::pastLimit ? waitLimit : QString();
        // The bundle's program, or the launcher (installed beside the bundle either way when it is).
        const QString program =
            c.launcher && !c.programThenLauncher ? QString() : bundle + QStringLiteral("/bin/HLVPrototype");
        if (c.launcher)
            installLauncher();
        QProcess* start = startLauncher(faults, {}, {}, program);
        test::pumpUntil([] { return false; }, c.heldMs);
        EXPECT_EQ(start->state(), QProcess::Running) << "it waits for the install";
        int exitCode = -1;
        if (c.end == End::pastLimit) {
            exitCode = awaitStart(*start);
            EXPECT_EQ(exitCode, 0) << "it ended without the app: " << stderrText.toStdString();
            EXPECT_EQ(runningBuilds(), QStringList{});
            test::pumpUntil([] { return false; }, 1'000);
            EXPECT_EQ(unexpectedNotices(noticesShown(), c.notices), "");
            // The installer held no longer.
            ::kill(installer, SIGKILL);
        } else if (c.end == End::withdrawn) {
            // As the app gives its install back: the journal it began goes, and its installer.
            taken->finish();
            taken.reset();
            ::close(channel);
            ::kill(installer, SIGKILL);
        } else if (c.end == End::quit) {
            // The user quits the app: its hand-over withdraws the install as the app's objects go.
            ASSERT_TRUE(handover->withdraw(HandoverToInstaller::Withdrawal::quit));
            handover.reset();
            ::kill(installer, SIGKILL);
        } else {
            ::kill(installer, SIGCONT);
        }
        if (c.end != End::pastLimit) {
            // It ended, or became the app that raises the new version (or the version in place).
            exitCode = awaitStart(*start);
            EXPECT_TRUE(exitCode == 0 || exitCode == -2) << exitCode << stderrText.toStdString();
            test::pumpUntil([] { return false; }, 1'000);
            EXPECT_EQ(unexpectedNotices(noticesShown(), c.notices), "");
            EXPECT_EQ(buildInPlace(), c.end == End::quit ? "100" : c.runsAfter);
            const QStringList runsAfter = *c.runsAfter ? QStringList{c.runsAfter} : QStringList{};
            EXPECT_TRUE(test::pumpUntil([&] { return runningBuilds() == runsAfter; }, 10'000))
                << runningBuilds().join(',').toStdString();
        }
        if (c.end == End::quit) {
            // A start the user makes after the Quit opens the app.
            QProcess* again = startLauncher({}, {}, {}, program);
            EXPECT_EQ(awaitStart(*again), -2) << stderrText.toStdString();
            EXPECT_TRUE(test::pumpUntil([&] { return runningBuilds() == QStringList{"100"}; }, 10'000))
                << runningBuilds().join(',').toStdString();
        }
        stopApps();
    }
}

} // namespace
} // namespace hlv
