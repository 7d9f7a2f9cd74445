#include "HLVPlatform/Keychain/SecretServiceKeychain.h"
#include "HLVPrototype/Settings/HistoryRepository.h"
#include "HLVPrototype/Settings/KeychainEncryptionKeyStore.h"
#include "HLVPrototype/Settings/SecureLocalFile.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>

using namespace hlv;

namespace {

// Starting a bus or the keyring takes well under a second; this only bounds a broken setup.
constexpr int kProcessTimeoutMs = 15000;
constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kBundleIdentifier = "app.halvane.mac.development";

// A private session bus with an unlocked keyring on it, for this test process only. The bus
// has no service folders, so nothing on it is started behind our back.
class PrivateSecretService {
public:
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

        QFile config(root + QStringLiteral("/bus.conf"));
        if (!config.open(QIODevice::WriteOnly))
            return QStringLiteral("cannot write the bus configuration");
        config.write(
            QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                .arg(root)
                .toUtf8());
        config.close();

        m_bus.setProgram(busProgram);
        m_bus.setArguments({QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                            QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        m_bus.setProcessChannelMode(QProcess::SeparateChannels);
        m_bus.start();
        if (!m_bus.waitForStarted(kProcessTimeoutMs))
            return QStringLiteral("dbus-daemon did not start: ") + m_bus.errorString();
        QByteArray address;
        while (!address.contains('\n')) {
            if (!m_bus.waitForReadyRead(kProcessTimeoutMs))
                return QStringLiteral("dbus-daemon printed no address: ") +
                       QString::fromLocal8Bit(m_bus.readAllStandardError());
            address += m_bus.readAllStandardOutput();
        }
        address = address.left(address.indexOf('\n')).trimmed();
        m_savedAddress = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromLatin1(address));
        env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/runtime"));
        // The keyring daemonizes; as its subreaper this process can reap it at the end.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        QProcess keyring;
        keyring.setProcessEnvironment(env);
        // --unlock makes a "login" keyring with this password, unlocked and the default collection;
        // --daemonize returns once the daemon serves the bus.
        keyring.start(keyringProgram, {QStringLiteral("--daemonize"), QStringLiteral("--unlock"),
                                       QStringLiteral("--components=secrets")});
        if (!keyring.waitForStarted(kProcessTimeoutMs))
            return QStringLiteral("gnome-keyring-daemon did not start: ") + keyring.errorString();
        keyring.write("halvane-test-password");
        keyring.closeWriteChannel();
        if (!keyring.waitForFinished(kProcessTimeoutMs) || keyring.exitCode() != 0)
            return QStringLiteral("gnome-keyring-daemon failed: ") +
                   QString::fromLocal8Bit(keyring.readAllStandardError());

        GError* error = nullptr;
        m_connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!m_connection) {
            const QString why = QString::fromUtf8(error->message);
            g_error_free(error);
            return QStringLiteral("cannot reach the private bus: ") + why;
        }
        if (!waitForName())
            return QStringLiteral("the keyring never appeared on the bus");
        m_keyringPid = callUint("GetConnectionUnixProcessID");
        if (m_keyringPid == 0)
            return QStringLiteral("the keyring's process is unknown");
        if (defaultCollection() == QLatin1String("/"))
            return QStringLiteral("the keyring has no default collection");
        return {};
    }

    void stop() {
        SecretServiceKeychain::disconnect();
        if (m_connection) {
            g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
            g_object_unref(m_connection);
            m_connection = nullptr;
        }
        // The keyring left our process tree when it daemonized; it is ours all the same.
        if (m_keyringPid > 0 && ::kill(static_cast<pid_t>(m_keyringPid), SIGTERM) == 0)
            ::waitpid(static_cast<pid_t>(m_keyringPid), nullptr, 0);
        if (m_bus.state() != QProcess::NotRunning) {
            m_bus.terminate();
            if (!m_bus.waitForFinished(kProcessTimeoutMs)) {
                m_bus.kill();
                m_bus.waitForFinished(kProcessTimeoutMs);
            }
        }
        if (m_savedAddress.isNull())
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        else
            qputenv("DBUS_SESSION_BUS_ADDRESS", m_savedAddress);
    }

    const QString& skipReason() const { return m_skipReason; }

private:
    struct Watch {
        bool done = false;
        bool appeared = false;
    };

    bool waitForName() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        Watch watch;
        const guint id = g_bus_watch_name_on_connection(
            m_connection, kSecretsName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
                auto* w = static_cast<Watch*>(data);
                w->appeared = w->done = true;
            },
            nullptr, &watch, nullptr);
        GSource* timeout = g_timeout_source_new(kProcessTimeoutMs);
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
            g_variant_new("(s)", kSecretsName), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            kProcessTimeoutMs, nullptr, nullptr);
        if (!reply)
            return 0;
        guint32 value = 0;
        g_variant_get(reply, "(u)", &value);
        g_variant_unref(reply);
        return value;
    }

    QString defaultCollection() {
        GVariant* reply = g_dbus_connection_call_sync(
            m_connection, kSecretsName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
            "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
            kProcessTimeoutMs, nullptr, nullptr);
        if (!reply)
            return QStringLiteral("/");
        const gchar* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        const QString result = QString::fromUtf8(path);
        g_variant_unref(reply);
        return result;
    }

    QTemporaryDir m_dir;
    QProcess m_bus;
    GDBusConnection* m_connection = nullptr;
    quint32 m_keyringPid = 0;
    QByteArray m_savedAddress;
    QString m_skipReason;
};

class SecretServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_service = new PrivateSecretService;
        s_failure = s_service->start();
    }
    static void TearDownTestSuite() {
        s_service->stop();
        delete s_service;
        s_service = nullptr;
    }
    void SetUp() override {
        if (!s_service->skipReason().isEmpty())
            GTEST_SKIP() << s_service->skipReason().toStdString();
        ASSERT_TRUE(s_failure.isEmpty()) << s_failure.toStdString();
    }

    static QString service(const char* storeNamespace) {
        return QString::fromLatin1(kBundleIdentifier) + QStringLiteral(".local-storage.") +
               QString::fromLatin1(storeNamespace);
    }

    static inline PrivateSecretService* s_service = nullptr;
    static inline QString s_failure;
    QTemporaryDir m_dir;
};

TEST_F(SecretServiceTest, KeysAreStoredFoundAndDeletedPerNamespace) {
    KeychainEncryptionKeyStore history(QStringLiteral("history"), QString::fromLatin1(kBundleIdentifier));
    KeychainEncryptionKeyStore vocabulary(QStringLiteral("vocabulary"),
                                          QString::fromLatin1(kBundleIdentifier));
    ASSERT_EQ(history.service(), service("history"));

    const auto created = history.createKey();
    ASSERT_TRUE(created) << created.error().description().toStdString();
    const LocalEncryptionKey key = created.value();
    EXPECT_EQ(key.key.size(), 32);
    EXPECT_EQ(key.id.size(), 36);
    EXPECT_EQ(key.id, key.id.toUpper());

    const auto found = history.key(key.id);
    ASSERT_TRUE(found) << found.error().description().toStdString();
    ASSERT_TRUE(found.value());
    EXPECT_EQ(*found.value(), key.key);
    // One generic item under the store's service, the identifier as account.
    QByteArray raw;
    EXPECT_EQ(SecretServiceKeychain::copy(service("history"), key.id, &raw), KeychainStatus::success);
    EXPECT_EQ(raw, key.key);

    const auto elsewhere = vocabulary.key(key.id);
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(elsewhere.value()) << "another namespace does not see the key";

    const auto second = history.createKey();
    ASSERT_TRUE(second);
    EXPECT_NE(second.value().id, key.id);
    EXPECT_NE(second.value().key, key.key);

    ASSERT_TRUE(history.deleteKey(key.id));
    const auto afterDelete = history.key(key.id);
    ASSERT_TRUE(afterDelete);
    EXPECT_FALSE(afterDelete.value());
    EXPECT_TRUE(history.deleteKey(key.id)) << "deleting an absent key succeeds";
    EXPECT_TRUE(history.key(second.value().id).value()) << "other keys stay";
}

TEST_F(SecretServiceTest, SealedFileWritesReadsAndErasesThroughTheKeychain) {
    auto store = std::make_shared<KeychainEncryptionKeyStore>(QStringLiteral("vocabulary"),
                                                              QString::fromLatin1(kBundleIdentifier));
    const QString path = m_dir.filePath(QStringLiteral("HLV/personal-vocabulary.sealed"));
    const QString legacy = m_dir.filePath(QStringLiteral("HLV/personal-vocabulary.txt"));
    QDir().mkpath(m_dir.filePath(QStringLiteral("HLV")));
    QFile legacyFile(legacy);
    ASSERT_TRUE(legacyFile.open(QIODevice::WriteOnly));
    legacyFile.write("Halvane\nParakeet\n");
    legacyFile.close();

    SecureLocalFile file(path, {legacy}, store);
    const auto migrated = file.read();
    ASSERT_TRUE(migrated) << migrated.error().description().toStdString();
    EXPECT_EQ(migrated.value(), QByteArray("Halvane\nParakeet\n"));
    EXPECT_FALSE(QFileInfo::exists(legacy));
    const auto idOf = [&] {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        const QByteArray bytes = f.readAll();
        const qsizetype start = bytes.indexOf("\"keyID\":\"") + 9;
        return QString::fromLatin1(bytes.mid(start, 36));
    };
    const QString first = idOf();
    QByteArray raw;
    ASSERT_EQ(SecretServiceKeychain::copy(service("vocabulary"), first, &raw), KeychainStatus::success);

    ASSERT_TRUE(file.write("Halvane\n"));
    const QString second = idOf();
    EXPECT_NE(first, second);
    EXPECT_EQ(SecretServiceKeychain::copy(service("vocabulary"), first, &raw), KeychainStatus::itemNotFound);
    EXPECT_EQ(file.read().value(), QByteArray("Halvane\n"));

    ASSERT_TRUE(file.deleteCryptographically());
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(SecretServiceKeychain::copy(service("vocabulary"), second, &raw), KeychainStatus::itemNotFound);
}

TEST_F(SecretServiceTest, HistoryPersistsAcrossInstances) {
    test::TemporaryBundle bundle;
    const QString path = m_dir.filePath(QStringLiteral("HLV/history.sealed"));
    const HistoryEntry entry{QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
                             790000000.5,
                             QStringLiteral("Hello there."),
                             QStringLiteral("parakeet"),
                             QStringLiteral("English"),
                             std::nullopt};
    {
        HistoryRepository repository(path, std::make_shared<KeychainEncryptionKeyStore>(QStringLiteral("history")));
        ASSERT_EQ(repository.storageStatus(), SecureStorageStatus::available);
        repository.add(entry);
        ASSERT_EQ(repository.storageStatus(), SecureStorageStatus::available);
    }
    HistoryRepository reopened(path, std::make_shared<KeychainEncryptionKeyStore>(QStringLiteral("history")));
    EXPECT_EQ(reopened.storageStatus(), SecureStorageStatus::available);
    EXPECT_EQ(reopened.entries(), QList<HistoryEntry>{entry});
    reopened.deleteAll();
    EXPECT_EQ(reopened.storageStatus(), SecureStorageStatus::available);
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST(KeychainEncryptionKeyStore, ServiceNamesFollowTheBundle) {
    {
        test::TemporaryBundle bundle;
        EXPECT_EQ(KeychainEncryptionKeyStore(QStringLiteral("history")).service(),
                  "app.halvane.mac.development.local-storage.history");
    }
    {
        test::TemporaryBundle bundle({{QStringLiteral("CFBundleName"), QStringLiteral("Halvane")}});
        EXPECT_EQ(KeychainEncryptionKeyStore(QStringLiteral("vocabulary")).service(),
                  "app.halvane.mac.local-storage.vocabulary");
    }
    EXPECT_EQ(KeychainEncryptionKeyStore(QStringLiteral("history"), QStringLiteral("app.halvane.mac.lite"))
                  .service(),
              "app.halvane.mac.lite.local-storage.history");
}

} // namespace
