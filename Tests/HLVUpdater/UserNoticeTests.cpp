// The launcher's notices reach the desktop's notification service, through notify-send or, where
// that is missing, gdbus: a receiver on a private session bus records what arrives. A start that
// ends without the app sends one.
#include "HLVInstall/UserNotice.h"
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
#include <stdlib.h>
#include <string.h>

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

} // namespace
} // namespace hlv
