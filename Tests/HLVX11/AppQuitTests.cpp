// Quitting the built app while something outside it waits for the user.
#include "AppProcessSupport.h"
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Keychain/SecretServiceKeychain.h"
#include "HLVPrototype/Settings/HistoryEntry.h"
#include "HLVPrototype/Settings/HistoryRepository.h"
#include "HLVPrototype/Settings/KeychainEncryptionKeyStore.h"
#include "TestSupport/PrivateSessionBus.h"
#include "TestSupport/PrivateXServer.h"
#include "WindowProperties.h"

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
#include <memory>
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

// The viewable windows of the keyring's prompters: the prompt the user sees.
std::vector<Window> promptWindows() {
    std::vector<Window> windows;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return windows;
    for (const int pid : prompters()) {
        const std::vector<Window> own = test::viewableWindowsOf(display, pid);
        windows.insert(windows.end(), own.begin(), own.end());
    }
    XCloseDisplay(display);
    return windows;
}

// A user's session whose login keyring is locked: a private bus that may start the keyring's
// prompter (it shows on the test display), the keyring, and the user's history sealed with a key
// in that keyring, where the app keeps it. Made while the keyring was unlocked, then locked as the
// desktop locks it, or by a login that did not unlock it (the keyring is started again without its
// password).
class LockedKeyringSession {
public:
    enum class Lock { whileRunning, sinceLogin };

    ~LockedKeyringSession() {
        m_connection = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(QStringLiteral("app-quit-test"));
        m_keyring.terminate();
        m_keyring.waitForFinished(15'000);
        m_bus.stop();
        for (const int pid : prompters()) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }

    void start(Lock lock) {
        const QString keyringProgram = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
        ASSERT_FALSE(keyringProgram.isEmpty())
            << "gnome-keyring-daemon (Debian package gnome-keyring) is missing";
        const QString busFailure = m_bus.start({QStringLiteral("org.gnome.keyring.SystemPrompter")});
        ASSERT_TRUE(busFailure.isEmpty()) << busFailure.toStdString();
        QDir(m_keyringHome.path()).mkpath(QStringLiteral("runtime"));
        QFile::setPermissions(m_keyringHome.filePath(QStringLiteral("runtime")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment keyringEnvironment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK"})
            keyringEnvironment.remove(QString::fromLatin1(name));
        keyringEnvironment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
        keyringEnvironment.insert(QStringLiteral("HOME"), m_keyringHome.path());
        keyringEnvironment.insert(QStringLiteral("XDG_DATA_HOME"),
                                  m_keyringHome.filePath(QStringLiteral("data")));
        keyringEnvironment.insert(QStringLiteral("XDG_RUNTIME_DIR"),
                                  m_keyringHome.filePath(QStringLiteral("runtime")));
        m_keyring.setProcessEnvironment(keyringEnvironment);
        m_connection = QDBusConnection::connectToBus(m_bus.address(), QStringLiteral("app-quit-test"));
        ASSERT_TRUE(m_connection.isConnected());
        // A "login" keyring with this password, unlocked.
        ASSERT_NO_FATAL_FAILURE(startKeyring(true));

        m_user = std::make_unique<AppUnderTest>(m_bus.address());
        const Bundle appBundle(
            QFileInfo(QStringLiteral(HLV_APP_EXECUTABLE)).dir().filePath(QStringLiteral("..")));
        const QString bundleIdentifier =
            appBundle.string(QStringLiteral("CFBundleIdentifier")).value_or(QString());
        m_historyFile = m_user->environment().value(QStringLiteral("XDG_DATA_HOME")) +
                        QStringLiteral("/HLV/history.sealed");
        {
            const QByteArray savedAddress = qgetenv("DBUS_SESSION_BUS_ADDRESS");
            qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus.address().toUtf8());
            {
                HistoryRepository history(m_historyFile, std::make_shared<KeychainEncryptionKeyStore>(
                                                             QStringLiteral("history"), bundleIdentifier));
                history.add(HistoryEntry{QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"), 790000000.5,
                                         QStringLiteral("Kept from before."), QStringLiteral("parakeet"),
                                         QStringLiteral("English"), std::nullopt});
            }
            SecretServiceKeychain::disconnect();
            qputenv("DBUS_SESSION_BUS_ADDRESS", savedAddress);
        }
        ASSERT_TRUE(QFileInfo::exists(m_historyFile));

        if (lock == Lock::sinceLogin) {
            m_keyring.terminate();
            ASSERT_TRUE(m_keyring.waitForFinished(15'000));
            ASSERT_NO_FATAL_FAILURE(startKeyring(false));
            return;
        }
        QDBusMessage lockCall = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
            QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"));
        lockCall << QVariant::fromValue(
            QList<QDBusObjectPath>{QDBusObjectPath("/org/freedesktop/secrets/collection/login")});
        const QDBusMessage locked = m_connection.call(lockCall);
        ASSERT_EQ(locked.type(), QDBusMessage::ReplyMessage) << locked.errorMessage().toStdString();
    }

    AppUnderTest& user() { return *m_user; }
    bool keyringRuns() const { return m_keyring.state() == QProcess::Running; }
    const QString& historyFile() const { return m_historyFile; }

private:
    void startKeyring(bool withPassword) {
        QStringList arguments{QStringLiteral("--foreground"), QStringLiteral("--components=secrets")};
        if (withPassword)
            arguments.append(QStringLiteral("--unlock"));
        m_keyring.start(QStringLiteral("gnome-keyring-daemon"), arguments);
        ASSERT_TRUE(m_keyring.waitForStarted(15'000));
        if (withPassword)
            m_keyring.write("halvane-test-password");
        m_keyring.closeWriteChannel();
        ASSERT_TRUE(test::pumpUntil(
            [&] {
                return m_connection.interface()
                    ->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"))
                    .value();
            },
            15'000));
    }

    test::PrivateSessionBus m_bus;
    QTemporaryDir m_keyringHome;
    QProcess m_keyring;
    QDBusConnection m_connection{QString()};
    std::unique_ptr<AppUnderTest> m_user;
    QString m_historyFile;
};

// Ends `app` with SIGTERM, as a quit from the menu or at log-out does; true when it ended within 20 s.
bool terminate(QProcess& app, QByteArray& output) {
    app.terminate();
    const bool ended = app.waitForFinished(20'000);
    output += app.readAll();
    if (!ended) {
        app.kill();
        app.waitForFinished(10'000);
    }
    return ended;
}

// The keyring's unlock prompt is on screen when the app is asked to quit (as from the menu, or at
// log-out): the app ends within seconds, leaves the user's keyring running, and says what it gave
// up.
TEST(AppQuitTest, AQuitWhileTheKeyringsUnlockPromptIsOpenEndsWithinSeconds) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    {
        LockedKeyringSession session;
        ASSERT_NO_FATAL_FAILURE(session.start(LockedKeyringSession::Lock::whileRunning));

        QProcess app;
        QByteArray output;
        session.user().start(app);
        ASSERT_TRUE(AppUnderTest::waitForOutput(app, output, "event=show_window")) << output.toStdString();
        // The start-up read of the history waits on the prompt.
        const auto promptShows = [] { return !promptWindows().empty(); };
        ASSERT_TRUE(test::pumpUntil(promptShows, 20'000)) << output.toStdString();

        QElapsedTimer clock;
        clock.start();
        const bool ended = terminate(app, output);
        EXPECT_TRUE(ended) << "still running 20 s after SIGTERM: " << output.toStdString();
        // Two waits of two seconds at most, and the rest of an ordinary quit.
        EXPECT_LT(clock.elapsed(), 10'000) << output.toStdString();
        EXPECT_EQ(app.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("event=keyring_wait_abandoned")) << output.toStdString();
        // The prompt is left to the keyring, which runs on: a dismissed unlock ends gnome-keyring 42.
        EXPECT_TRUE(session.keyringRuns()) << "the user's keyring ended with the app";
        // Nothing was lost: the history on disk is as it was.
        EXPECT_TRUE(QFileInfo::exists(session.historyFile()));
    }
    test::failForEachChildLeft();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The user quits while the prompt is open (at a login that left the keyring locked) and starts
// the app again half a second later, while the first still ends: the new launch waits for it and
// runs, and the user has one app again.
TEST(AppQuitTest, ALaunchDuringAQuitWithThePromptOpenRunsOnceTheQuittingInstanceHasGone) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    {
        LockedKeyringSession session;
        ASSERT_NO_FATAL_FAILURE(session.start(LockedKeyringSession::Lock::sinceLogin));

        QProcess first;
        QByteArray firstOutput;
        session.user().start(first);
        ASSERT_TRUE(AppUnderTest::waitForOutput(first, firstOutput, "event=show_window"))
            << firstOutput.toStdString();
        const auto promptShows = [] { return !promptWindows().empty(); };
        ASSERT_TRUE(test::pumpUntil(promptShows, 20'000))
            << "no unlock prompt: " << firstOutput.toStdString();

        first.terminate();
        QElapsedTimer sinceQuit;
        sinceQuit.start();
        test::pumpUntil([&] { return sinceQuit.elapsed() >= 500; });
        QProcess second;
        QByteArray secondOutput;
        session.user().start(second);
        ASSERT_TRUE(first.waitForFinished(20'000)) << firstOutput.toStdString();
        firstOutput += first.readAll();
        EXPECT_TRUE(firstOutput.contains("event=keyring_wait_abandoned")) << firstOutput.toStdString();

        EXPECT_TRUE(AppUnderTest::waitForOutput(second, secondOutput, "event=show_window"))
            << secondOutput.toStdString();
        EXPECT_FALSE(secondOutput.contains("event=running_instance_did_not_answer"))
            << secondOutput.toStdString();
        EXPECT_EQ(second.state(), QProcess::Running);
        // One instance: a third launch raises it.
        QProcess third;
        session.user().start(third);
        ASSERT_TRUE(third.waitForFinished(30'000));
        const QByteArray thirdOutput = third.readAll();
        EXPECT_TRUE(thirdOutput.contains("event=raised_running_instance")) << thirdOutput.toStdString();

        EXPECT_TRUE(terminate(second, secondOutput)) << secondOutput.toStdString();
        EXPECT_EQ(second.exitCode(), 0) << secondOutput.toStdString();
        EXPECT_TRUE(session.keyringRuns());
    }
    test::failForEachChildLeft();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A logout ends the X server before anything asks the app to quit: the app ends as after a quit
// (status 0), which a new version's trial takes for the session's doing, not for a crash. Whether
// the server ends as a session's end ends it or dies, the app ends the same way.
TEST(AppQuitTest, TheEndOfItsDisplayEndsTheAppAsAQuit) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    test::PrivateSessionBus bus;
    const QString busFailure = bus.start();
    ASSERT_TRUE(busFailure.isEmpty()) << busFailure.toStdString();
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        test::PrivateXServer server;
        const QString serverFailure = server.start();
        ASSERT_TRUE(serverFailure.isEmpty()) << serverFailure.toStdString();
        AppUnderTest user(bus.address());
        QProcessEnvironment environment = user.environment();
        environment.insert(QStringLiteral("DISPLAY"), server.display());
        QProcess app;
        app.setProcessEnvironment(environment);
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(QStringLiteral(HLV_APP_EXECUTABLE), {});
        QByteArray output;
        ASSERT_TRUE(AppUnderTest::waitForOutput(app, output, "event=show_window")) << output.toStdString();

        server.stop(signal);
        const bool ended = app.waitForFinished(30'000);
        output += app.readAll();
        if (!ended) {
            app.kill();
            app.waitForFinished(10'000);
        }
        ASSERT_TRUE(ended) << "still running 30 s after its display went: " << output.toStdString();
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << output.toStdString();
        EXPECT_EQ(app.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("event=display_gone")) << output.toStdString();
    }
    test::failForEachChildLeft({bus.pid()});
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace
