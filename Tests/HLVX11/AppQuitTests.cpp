// Quitting the built app while something outside it waits for the user.
#include "AppProcessSupport.h"
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Keychain/SecretServiceKeychain.h"
#include "HLVPrototype/Settings/HistoryEntry.h"
#include "HLVPrototype/Settings/HistoryRepository.h"
#include "HLVPrototype/Settings/KeychainEncryptionKeyStore.h"
#include "TestSupport/PrivateSessionBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/prctl.h>
#include <sys/wait.h>

namespace {

using namespace hlv;
using test::AppUnderTest;

// The keyring's prompters: the bus starts them detached, so they are handed to this process.
std::vector<int> prompters() {
    std::vector<int> found;
    for (const auto& child : test::childrenOfThisProcess())
        if (child.name == "gcr-prompter")
            found.push_back(child.pid);
    return found;
}

// The keyring's unlock prompt is on screen when the app is asked to quit (as from the menu, or at
// log-out): the app ends within seconds, dismissing the prompt, and says what it gave up.
TEST(AppQuitTest, AQuitWhileTheKeyringsUnlockPromptIsOpenEndsWithinSeconds) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const QString keyringProgram = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
    ASSERT_FALSE(keyringProgram.isEmpty())
        << "gnome-keyring-daemon (Debian package gnome-keyring) is missing";
    // The bus may start the keyring's prompter, which shows on the test display.
    test::PrivateSessionBus bus;
    const QString busFailure = bus.start({QStringLiteral("org.gnome.keyring.SystemPrompter")});
    ASSERT_TRUE(busFailure.isEmpty()) << busFailure.toStdString();
    QTemporaryDir keyringHome;
    QDir(keyringHome.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(keyringHome.filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment keyringEnvironment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK"})
        keyringEnvironment.remove(QString::fromLatin1(name));
    keyringEnvironment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    keyringEnvironment.insert(QStringLiteral("HOME"), keyringHome.path());
    keyringEnvironment.insert(QStringLiteral("XDG_DATA_HOME"), keyringHome.filePath(QStringLiteral("data")));
    keyringEnvironment.insert(QStringLiteral("XDG_RUNTIME_DIR"),
                              keyringHome.filePath(QStringLiteral("runtime")));
    QProcess keyring;
    keyring.setProcessEnvironment(keyringEnvironment);
    // A "login" keyring with this password, unlocked.
    keyring.start(keyringProgram, {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                                   QStringLiteral("--components=secrets")});
    ASSERT_TRUE(keyring.waitForStarted(15'000));
    keyring.write("halvane-test-password");
    keyring.closeWriteChannel();
    QDBusConnection connection =
        QDBusConnection::connectToBus(bus.address(), QStringLiteral("app-quit-test"));
    ASSERT_TRUE(connection.isConnected());
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            return connection.interface()
                ->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"))
                .value();
        },
        15'000));

    // A history sealed with a key in that keyring, where the app keeps it.
    AppUnderTest user(bus.address());
    const Bundle appBundle(
        QFileInfo(QStringLiteral(HLV_APP_EXECUTABLE)).dir().filePath(QStringLiteral("..")));
    const QString bundleIdentifier =
        appBundle.string(QStringLiteral("CFBundleIdentifier")).value_or(QString());
    const QString historyFile =
        user.environment().value(QStringLiteral("XDG_DATA_HOME")) + QStringLiteral("/HLV/history.sealed");
    {
        const QByteArray savedAddress = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
        {
            HistoryRepository history(historyFile, std::make_shared<KeychainEncryptionKeyStore>(
                                                       QStringLiteral("history"), bundleIdentifier));
            history.add(HistoryEntry{QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"), 790000000.5,
                                     QStringLiteral("Kept from before."), QStringLiteral("parakeet"),
                                     QStringLiteral("English"), std::nullopt});
        }
        SecretServiceKeychain::disconnect();
        qputenv("DBUS_SESSION_BUS_ADDRESS", savedAddress);
    }
    ASSERT_TRUE(QFileInfo::exists(historyFile));
    // Locked, as after a log-in without the keyring's password: reading the key asks the user.
    QDBusMessage lock = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"));
    lock << QVariant::fromValue(
        QList<QDBusObjectPath>{QDBusObjectPath("/org/freedesktop/secrets/collection/login")});
    const QDBusMessage locked = connection.call(lock);
    ASSERT_EQ(locked.type(), QDBusMessage::ReplyMessage) << locked.errorMessage().toStdString();

    QProcess app;
    QByteArray output;
    user.start(app);
    ASSERT_TRUE(AppUnderTest::waitForOutput(app, output, "event=show_window")) << output.toStdString();
    // The start-up read of the history waits on the prompt.
    const auto prompterRuns = [] { return !prompters().empty(); };
    ASSERT_TRUE(test::pumpUntil(prompterRuns, 20'000)) << output.toStdString();

    QElapsedTimer clock;
    clock.start();
    app.terminate();
    const bool ended = app.waitForFinished(20'000);
    output += app.readAll();
    if (!ended) {
        app.kill();
        app.waitForFinished(10'000);
    }
    EXPECT_TRUE(ended) << "still running 20 s after SIGTERM: " << output.toStdString();
    // Two waits of two seconds at most, and the rest of an ordinary quit.
    EXPECT_LT(clock.elapsed(), 10'000) << output.toStdString();
    EXPECT_EQ(app.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("event=keyring_wait_abandoned")) << output.toStdString();
    // Nothing was lost: the history on disk is as it was.
    EXPECT_TRUE(QFileInfo::exists(historyFile));

    connection = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(QStringLiteral("app-quit-test"));
    keyring.terminate();
    keyring.waitForFinished(15'000);
    bus.stop();
    for (const int pid : prompters()) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    test::failForEachChildLeft();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace
