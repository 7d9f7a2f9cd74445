#pragma once

#include "HLVPlatform/Keychain/SecretServiceKeychain.h"
#include "TestSupport/PasswordPrompter.h"
#include "TestSupport/PrivateSessionBus.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <gio/gio.h>

#include <atomic>
#include <csignal>
#include <optional>
#include <sys/prctl.h>
#include <sys/wait.h>

namespace hlv::test {

namespace secret_service {
// Starting the keyring takes well under a second; this only bounds a broken setup.
inline constexpr int kProcessTimeoutMs = 15000;
inline constexpr const char* kSecretsName = "org.freedesktop.secrets";
} // namespace secret_service

// A private session bus with a keyring on it (unlocked at the start), made this test process's
// session bus while it runs. The keyring has a home of its own; both are ended and reaped when this object
// goes.
class PrivateSecretService {
public:
    ~PrivateSecretService() { stop(); }

    // Empty when running; otherwise why not.
    QString start() {
        const QString busProgram = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        const QString keyringProgram = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
        if (busProgram.isEmpty() || keyringProgram.isEmpty()) {
            m_skipReason =
                QStringLiteral("dbus-daemon and gnome-keyring-daemon are needed (Debian packages dbus and "
                               "gnome-keyring; `make test` installs them)");
            return m_skipReason;
        }
        if (!m_dir.isValid())
            return QStringLiteral("no temporary folder");
        const QString root = m_dir.path();
        for (const char* sub : {"home", "data", "config", "runtime"})
            QDir(root).mkpath(QString::fromLatin1(sub));
        QFile::setPermissions(root + QStringLiteral("/runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        if (const QString why = m_bus.start(); !why.isEmpty())
            return why;
        const QByteArray address = m_bus.address().toUtf8();
        m_savedAddress = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        m_addressReplaced = true;
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);

        m_environment = QProcessEnvironment::systemEnvironment();
        QProcessEnvironment& env = m_environment;
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromLatin1(address));
        env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/runtime"));
        // The keyring daemonizes; as its subreaper this process can reap it at the end.
        m_savedSubreaper = 0;
        ::prctl(PR_GET_CHILD_SUBREAPER, &m_savedSubreaper);
        m_subreaperSet = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
        if (const QString why = startKeyring(true); !why.isEmpty())
            return why;

        GError* error = nullptr;
        m_connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!m_connection) {
            const QString why = QString::fromUtf8(error->message);
            g_error_free(error);
            return QStringLiteral("cannot reach the private bus: ") + why;
        }
        return awaitKeyring();
    }

    // Ends the keyring daemon and starts it again on the same files, as at the user's next login:
    // with the password the login keyring is unlocked, without it the daemon loads it locked (it
    // then knows its items by their attributes only). `prompter` names the bus client that is to
    // show the daemon's prompts (see PasswordPrompter); empty for the desktop's own.
    QString restartKeyring(bool withPassword, const QString& prompter = {}) {
        SecretServiceKeychain::disconnect();
        endKeyring();
        if (prompter.isEmpty())
            m_environment.remove(QString::fromLatin1(PasswordPrompter::keyringVariable));
        else
            m_environment.insert(QString::fromLatin1(PasswordPrompter::keyringVariable), prompter);
        if (const QString why = startKeyring(withPassword); !why.isEmpty())
            return why;
        return awaitKeyring();
    }

    // Whether the default collection is locked; nullopt when the keyring does not say.
    std::optional<bool> defaultCollectionLocked() {
        GVariant* reply = g_dbus_connection_call_sync(
            m_connection, secret_service::kSecretsName, defaultCollection().toUtf8().constData(),
            "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, secret_service::kProcessTimeoutMs, nullptr, nullptr);
        if (!reply)
            return std::nullopt;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        std::optional<bool> locked;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
            locked = g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        return locked;
    }

    // Ends the keyring and the bus and gives this process back its own session bus; harmless
    // when called again.
    void stop() {
        SecretServiceKeychain::disconnect();
        if (m_prompter) {
            g_dbus_connection_close_sync(m_prompter, nullptr, nullptr);
            g_object_unref(m_prompter);
            m_prompter = nullptr;
        }
        if (m_connection) {
            g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
            g_object_unref(m_connection);
            m_connection = nullptr;
        }
        endKeyring();
        m_bus.stop();
        if (m_subreaperSet)
            ::prctl(PR_SET_CHILD_SUBREAPER, m_savedSubreaper);
        m_subreaperSet = false;
        if (m_addressReplaced) {
            if (m_savedAddress.isNull())
                qunsetenv("DBUS_SESSION_BUS_ADDRESS");
            else
                qputenv("DBUS_SESSION_BUS_ADDRESS", m_savedAddress);
        }
        m_addressReplaced = false;
    }

    const QString& skipReason() const { return m_skipReason; }
    // The login keyring's password.
    static constexpr const char* kPassword = "halvane-test-password";

    // Locks the default collection, as the desktop does at a new login.
    bool lockDefaultCollection() {
        const QString collection = defaultCollection();
        GVariantBuilder paths;
        g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
        g_variant_builder_add(&paths, "o", collection.toUtf8().constData());
        GVariant* reply = g_dbus_connection_call_sync(
            m_connection, secret_service::kSecretsName, "/org/freedesktop/secrets",
            "org.freedesktop.Secret.Service", "Lock", g_variant_new("(ao)", &paths), G_VARIANT_TYPE("(aoo)"),
            G_DBUS_CALL_FLAGS_NONE, secret_service::kProcessTimeoutMs, nullptr, nullptr);
        if (!reply)
            return false;
        g_variant_unref(reply);
        return true;
    }

    // Stands in for the desktop's password prompter: it takes every prompt the keyring opens
    // and never answers, as a user who has not typed the password yet. Call after start().
    bool holdPrompts() {
        m_prompter = g_dbus_connection_new_for_address_sync(
            m_bus.address().toUtf8().constData(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!m_prompter)
            return false;
        // Runs on the connection's own thread, so nothing here needs a main loop.
        g_dbus_connection_add_filter(
            m_prompter,
            [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
                if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
                    g_strcmp0(g_dbus_message_get_member(message), "BeginPrompting") == 0) {
                    ++*static_cast<std::atomic<int>*>(data);
                    g_object_unref(message);
                    return nullptr;
                }
                return message;
            },
            &m_promptsOpened, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            m_prompter, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u /* do not queue */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, secret_service::kProcessTimeoutMs, nullptr,
            nullptr);
        if (!reply)
            return false;
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        return result == 1; // primary owner
    }
    // How many prompts the keyring opened with the held prompter.
    int promptsOpened() const { return m_promptsOpened; }

private:
    // --daemonize returns once the daemon serves the bus. With the password, --unlock makes (or
    // unlocks) a "login" keyring with it, the default collection.
    QString startKeyring(bool withPassword) {
        const QString keyringProgram = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
        QProcess keyring;
        keyring.setProcessEnvironment(m_environment);
        QStringList arguments{QStringLiteral("--daemonize"), QStringLiteral("--components=secrets")};
        if (withPassword)
            arguments.append(QStringLiteral("--unlock"));
        keyring.start(keyringProgram, arguments);
        if (!keyring.waitForStarted(secret_service::kProcessTimeoutMs))
            return QStringLiteral("gnome-keyring-daemon did not start: ") + keyring.errorString();
        if (withPassword)
            keyring.write(kPassword);
        keyring.closeWriteChannel();
        if (!keyring.waitForFinished(secret_service::kProcessTimeoutMs) || keyring.exitCode() != 0)
            return QStringLiteral("gnome-keyring-daemon failed: ") +
                   QString::fromLocal8Bit(keyring.readAllStandardError());
        return {};
    }

    QString awaitKeyring() {
        if (!waitForName())
            return QStringLiteral("the keyring never appeared on the bus");
        m_keyringPid = callUint("GetConnectionUnixProcessID");
        if (m_keyringPid == 0)
            return QStringLiteral("the keyring's process is unknown");
        if (defaultCollection() == QLatin1String("/"))
            return QStringLiteral("the keyring has no default collection");
        return {};
    }

    // The keyring left our process tree when it daemonized; it is ours all the same.
    void endKeyring() {
        if (m_keyringPid > 0 && ::kill(static_cast<pid_t>(m_keyringPid), SIGTERM) == 0)
            ::waitpid(static_cast<pid_t>(m_keyringPid), nullptr, 0);
        m_keyringPid = 0;
    }

    struct Watch {
        bool done = false;
        bool appeared = false;
    };

    bool waitForName() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        Watch watch;
        const guint id = g_bus_watch_name_on_connection(
            m_connection, secret_service::kSecretsName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
                auto* w = static_cast<Watch*>(data);
                w->appeared = w->done = true;
            },
            nullptr, &watch, nullptr);
        GSource* timeout = g_timeout_source_new(secret_service::kProcessTimeoutMs);
        g_source_set_callback(
            timeout,
            [](gpointer data) -> gboolean {
                static_cast<Watch*>(data)->done = true;
                return G_SOURCE_REMOVE;
            },
            &watch, nullptr);
        g_source_attach(timeout, context);
        while (!watch.done)
            g_main_context_iteration(context, TRUE);
        g_source_destroy(timeout);
        g_source_unref(timeout);
        g_bus_unwatch_name(id);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        return watch.appeared;
    }

    quint32 callUint(const char* method) {
        GVariant* reply = g_dbus_connection_call_sync(
            m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
            g_variant_new("(s)", secret_service::kSecretsName), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            secret_service::kProcessTimeoutMs, nullptr, nullptr);
        if (!reply)
            return 0;
        guint32 value = 0;
        g_variant_get(reply, "(u)", &value);
        g_variant_unref(reply);
        return value;
    }

    QString defaultCollection() {
        GVariant* reply = g_dbus_connection_call_sync(
            m_connection, secret_service::kSecretsName, "/org/freedesktop/secrets",
            "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
            G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, secret_service::kProcessTimeoutMs, nullptr,
            nullptr);
        if (!reply)
            return QStringLiteral("/");
        const gchar* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        const QString result = QString::fromUtf8(path);
        g_variant_unref(reply);
        return result;
    }

    QTemporaryDir m_dir;
    PrivateSessionBus m_bus;
    QProcessEnvironment m_environment;
    GDBusConnection* m_connection = nullptr;
    GDBusConnection* m_prompter = nullptr;
    std::atomic<int> m_promptsOpened{0};
    quint32 m_keyringPid = 0;
    QByteArray m_savedAddress;
    bool m_addressReplaced = false;
    int m_savedSubreaper = 0;
    bool m_subreaperSet = false;
    QString m_skipReason;
};

} // namespace hlv::test
