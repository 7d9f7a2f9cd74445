/*
 * Exercises encryption keys kept in a Secret Service keyring, and the sealed files that depend on
 * them, against a private service started once for the suite. The tests build up in layers: the
 * key store alone, then a sealed file using it, then a history repository with and without a
 * worker thread, and finally a keyring that is locked. Fixture tests share the one running service
 * but get their own temporary directory, so keyring state carries over between them and files do
 * not. Order therefore matters: the unlock test has to put the keyring back, and the last fixture
 * test leaves it locked. The closing plain test checks service names only.
 */
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Keychain/SecretServiceKeychain.h"
#include "HLVPrototype/Settings/HistoryRepository.h"
#include "HLVPrototype/Settings/KeychainEncryptionKeyStore.h"
#include "HLVPrototype/Settings/SecureLocalFile.h"
#include "HLVPrototype/Settings/StorageWorker.h"
#include "TestSupport/PasswordPrompter.h"
#include "TestSupport/PrivateSecretService.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>

using namespace hlv;

namespace {

constexpr const char* kBundleIdentifier = "app.halvane.mac.development";

// The identifier as the app reads it from its bundle: empty when the bundle has none.
QString identifierOf(const test::TemporaryBundle& bundle) {
    // A missing entry becomes an empty string, so the store's constructor sees one form of "no
    // identifier".
    return Bundle(bundle.root()).string(QStringLiteral("CFBundleIdentifier")).value_or(QString());
}

// Owns the service for the whole suite and decides before each test whether its body may run.
class SecretServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A start failure is kept rather than asserted here, so that SetUp can report it for each
        // test, or skip instead.
        s_service = new test::PrivateSecretService;
        s_failure = s_service->start();
    }
    static void TearDownTestSuite() {
        s_service->stop();
        delete s_service;
        s_service = nullptr;
    }
    void SetUp() override {
        // The skip reason is looked at first, so it wins over a recorded start failure. Either
        // outcome ends the test before its body touches the service.
        if (!s_service->skipReason().isEmpty())
            GTEST_SKIP() << s_service->skipReason().toStdString();
        ASSERT_TRUE(s_failure.isEmpty()) << s_failure.toStdString();
    }

    // Spells out the expected service name without asking the store: "history" gives
    // "app.halvane.mac.development.local-storage.history". Raw keyring lookups use it, so they
    // also check where the store really puts its items.
    static QString service(const char* storeNamespace) {
        return QString::fromLatin1(kBundleIdentifier) + QStringLiteral(".local-storage.") +
               QString::fromLatin1(storeNamespace);
    }

    // Static because GoogleTest builds a new fixture object for each test, while the service has
    // to outlive them all.
    static inline test::PrivateSecretService* s_service = nullptr;
    static inline QString s_failure;
    // Created and removed with each test, which is why two tests can both use HLV/history.sealed
    // without meeting each other's file.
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
    // Sizes are fixed: 32 bytes of key and 36 characters of id. The sealed file test relies on the
    // second number when it cuts an id out of a file.
    EXPECT_EQ(key.key.size(), 32);
    EXPECT_EQ(key.id.size(), 36);
    EXPECT_EQ(key.id, key.id.toUpper());

    const auto found = history.key(key.id);
    ASSERT_TRUE(found) << found.error().description().toStdString();
    // Two layers are checked: the outer result says the lookup worked, the inner optional says a
    // key was there.
    ASSERT_TRUE(found.value());
    EXPECT_EQ(*found.value(), key.key);
    // One generic item under the store's service, the identifier as account.
    QByteArray raw;
    EXPECT_EQ(SecretServiceKeychain::copy(service("history"), key.id, &raw), KeychainStatus::success);
    EXPECT_EQ(raw, key.key);

    // The lookup itself must succeed and come back empty: an absent key is an answer, not an
    // error.
    const auto elsewhere = vocabulary.key(key.id);
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(elsewhere.value()) << "another namespace does not see the key";

    // Creating again adds a key beside the first instead of replacing it. The second one later
    // shows that a delete removes just the id it was given.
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
    // The legacy file is written directly below, so its folder has to exist first.
    QDir().mkpath(m_dir.filePath(QStringLiteral("HLV")));
    QFile legacyFile(legacy);
    ASSERT_TRUE(legacyFile.open(QIODevice::WriteOnly));
    legacyFile.write("Halvane\nParakeet\n");
    legacyFile.close();

    SecureLocalFile file(path, {legacy}, store);
    // No sealed file exists yet, so this read takes the legacy text, seals it at the new path and
    // removes the plain file. The checks below cover all three effects.
    const auto migrated = file.read();
    ASSERT_TRUE(migrated) << migrated.error().description().toStdString();
    EXPECT_EQ(migrated.value(), QByteArray("Halvane\nParakeet\n"));
    EXPECT_FALSE(QFileInfo::exists(legacy));
    // Reads the key id from the unencrypted part of the sealed file. The marker is 9 characters
    // long, so with the marker at offset 10 the id starts at 19 and its 36 characters end at 54.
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

    // A write seals under a fresh key and deletes the previous one from the keyring, so the id in
    // the file changes and the old id is no longer found.
    ASSERT_TRUE(file.write("Halvane\n"));
    const QString second = idOf();
    EXPECT_NE(first, second);
    EXPECT_EQ(SecretServiceKeychain::copy(service("vocabulary"), first, &raw), KeychainStatus::itemNotFound);
    EXPECT_EQ(file.read().value(), QByteArray("Halvane\n"));

    // Both halves must go: the file and the key that opened it.
    ASSERT_TRUE(file.deleteCryptographically());
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(SecretServiceKeychain::copy(service("vocabulary"), second, &raw), KeychainStatus::itemNotFound);
}

// Once with every call inside the caller, once with the keyring reached from the storage worker's
// thread, as the app does.
TEST_F(SecretServiceTest, HistoryPersistsAcrossInstances) {
    test::TemporaryBundle bundle;
    const QString path = m_dir.filePath(QStringLiteral("HLV/history.sealed"));
    const HistoryEntry entry{QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
                             790000000.5,
                             QStringLiteral("Hello there."),
                             QStringLiteral("parakeet"),
                             QStringLiteral("English"),
                             std::nullopt};
    // Both rounds use the same path and keyring, so the second starts empty only because the first
    // ends with deleteAll.
    for (const bool onWorker : {false, true}) {
        SCOPED_TRACE(onWorker);
        std::shared_ptr<StorageWorker> worker;
        // With no worker the pointer stays null, and the repository does its storage calls in the
        // caller.
        if (onWorker)
            worker = std::make_shared<SerialStorageWorker>();
        // Runs the event loop until the repository is idle. Status and entries are checked only
        // after this, since with a worker the storage work finishes later than the call that began
        // it.
        const auto settled = [](HistoryRepository& repository) {
            return test::pumpUntil([&repository] { return !repository.isBusy(); });
        };
        {
            // The inner scope destroys this repository before the next one opens, so the entries
            // found later can have come only from storage.
            HistoryRepository repository(
                path,
                std::make_shared<KeychainEncryptionKeyStore>(QStringLiteral("history"), identifierOf(bundle)),
                nullptr, worker);
            ASSERT_TRUE(settled(repository));
            ASSERT_EQ(repository.storageStatus(), SecureStorageStatus::available);
            repository.add(entry);
            // Waits for the save to finish before the repository goes out of scope.
            ASSERT_TRUE(settled(repository));
            ASSERT_EQ(repository.storageStatus(), SecureStorageStatus::available);
        }
        HistoryRepository reopened(
            path,
            std::make_shared<KeychainEncryptionKeyStore>(QStringLiteral("history"), identifierOf(bundle)),
            nullptr, worker);
        ASSERT_TRUE(settled(reopened));
        EXPECT_EQ(reopened.storageStatus(), SecureStorageStatus::available);
        EXPECT_EQ(reopened.entries(), QList<HistoryEntry>{entry});
        reopened.deleteAll();
        ASSERT_TRUE(settled(reopened));
        EXPECT_EQ(reopened.storageStatus(), SecureStorageStatus::available);
        EXPECT_FALSE(QFileInfo::exists(path));
    }
}

// A history saved while the keyring was unlocked, read after the keyring was locked: the read asks
// the keyring to unlock, the user types the password, and the history is there. However the
// keyring came to be locked: by the desktop while it ran, or at a login that did not unlock it
// (the keyring then knows its items by their attributes only).
TEST_F(SecretServiceTest, KeysSavedBeforeTheKeyringWasLockedAreFoundOnceTheUserUnlocksIt) {
    // This local name hides the fixture's service() helper for the rest of the test.
    test::PrivateSecretService& service = *s_service;
    test::PasswordPrompter prompter;
    const QString prompterFailure = prompter.start();
    ASSERT_TRUE(prompterFailure.isEmpty()) << prompterFailure.toStdString();
    // The name serves as trace text and as part of the file name, so each case has its own file,
    // such as "history-locked while running.sealed".
    struct Case {
        const char* name;
        bool loginWithPassword;
        bool lockAfterLogin;
    };
    const std::vector<Case> cases{
        {"locked while running", true, true},
        {"locked since the login", false, false},
    };
    const HistoryEntry entry{QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
                             790000000.5,
                             QStringLiteral("Hello there."),
                             QStringLiteral("parakeet"),
                             QStringLiteral("English"),
                             std::nullopt};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path =
            m_dir.filePath(QStringLiteral("HLV/history-%1.sealed").arg(QLatin1String(c.name)));
        // Gives each repository a new store object, so the reopened one cannot lean on anything
        // the first store held in memory.
        const auto keys = [] {
            return std::make_shared<KeychainEncryptionKeyStore>(QStringLiteral("history"),
                                                                QString::fromLatin1(kBundleIdentifier));
        };
        const auto settled = [](HistoryRepository& repository) {
            return test::pumpUntil([&repository] { return !repository.isBusy(); });
        };
        {
            HistoryRepository saved(path, keys(), nullptr, std::make_shared<SerialStorageWorker>());
            ASSERT_TRUE(settled(saved));
            saved.add(entry);
            ASSERT_TRUE(settled(saved));
            ASSERT_EQ(saved.storageStatus(), SecureStorageStatus::available);
        }

        // Logging in with the password leaves the keyring unlocked, so that case locks it
        // explicitly afterwards; logging in without it leaves it locked already. The bus name
        // sends the unlock prompt to this test's prompter.
        const QString restart = service.restartKeyring(c.loginWithPassword, prompter.busName());
        ASSERT_TRUE(restart.isEmpty()) << restart.toStdString();
        if (c.lockAfterLogin) {
            ASSERT_TRUE(service.lockDefaultCollection());
        }
        // Both routes must arrive at the same starting point. An empty optional would fail here
        // too, so an unknown state does not pass for locked.
        ASSERT_EQ(service.defaultCollectionLocked(), std::optional<bool>(true));

        // The answer is set up before the repository exists, because constructing it starts the
        // read and the prompt may open at any moment after that.
        prompter.answerNextPromptWith(QString::fromLatin1(test::PrivateSecretService::kPassword));
        HistoryRepository reopened(path, keys(), nullptr, std::make_shared<SerialStorageWorker>());
        ASSERT_TRUE(settled(reopened));
        // Shows the history came back by way of a prompt, not because the keyring happened to be
        // open.
        EXPECT_TRUE(prompter.answeredEveryPrompt()) << "the keyring was never asked to unlock";
        EXPECT_EQ(service.defaultCollectionLocked(), std::optional<bool>(false));
        EXPECT_EQ(reopened.storageStatus(), SecureStorageStatus::available);
        EXPECT_EQ(reopened.entries(), QList<HistoryEntry>{entry});
    }
    // The keyring as the rest of the suite knows it: unlocked, prompts to the desktop's prompter.
    const QString restored = service.restartKeyring(true);
    ASSERT_TRUE(restored.isEmpty()) << restored.toStdString();
}

// Keys made while the keyring was unlocked, read after the next login locked it: the read asks
// the keyring to unlock (a prompt opens), waits for the user on the worker while the tab shows
// the wait, and a repository that goes ends the wait instead of waiting for the user. The keyring
// stays locked: this is the suite's last test.
TEST_F(SecretServiceTest, AReadOfALockedKeyringAsksToUnlockAndShowsTheWait) {
    test::PrivateSecretService& service = *s_service;
    const QString path = m_dir.filePath(QStringLiteral("HLV/history.sealed"));
    const HistoryEntry entry{QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
                             790000000.5,
                             QStringLiteral("Hello there."),
                             QStringLiteral("parakeet"),
                             QStringLiteral("English"),
                             std::nullopt};
    const auto keys = std::make_shared<KeychainEncryptionKeyStore>(QStringLiteral("history"),
                                                                   QString::fromLatin1(kBundleIdentifier));
    // Seals the history directly, without a repository, so the write is complete before the
    // keyring is locked.
    ASSERT_TRUE(SecureLocalFile(path, {}, keys).write(encodeHistory({entry})));
    // Keeps the exact bytes for the comparison at the end. Sealing the same entries again would
    // use a new key and so give a different file.
    const QByteArray sealed = [&] {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }();
    // Held prompts stay open with nobody to answer them, which keeps the read waiting for as long
    // as the test needs.
    ASSERT_TRUE(service.holdPrompts());
    ASSERT_TRUE(service.lockDefaultCollection());

    // Held by pointer so that the test can destroy it at a chosen moment, in the middle of the
    // wait.
    auto repository =
        std::make_unique<HistoryRepository>(path, keys, nullptr, std::make_shared<SerialStorageWorker>());
    // The service sees the prompt and the repository shows the wait at separate moments, so each
    // is waited for on its own.
    EXPECT_TRUE(test::pumpUntil([&] { return service.promptsOpened() >= 1; }))
        << "the keyring was never asked";
    EXPECT_TRUE(test::pumpUntil(
        [&] { return repository->storageStatus() == SecureStorageStatus::waitingForUnlock; }));
    EXPECT_TRUE(repository->isBusy());

    // Times the destructor alone. As no answer will come, a destructor that waited for the user
    // would not get back within the 10 seconds.
    const auto before = std::chrono::steady_clock::now();
    repository.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), sealed) << "the history was touched while locked";
}

// Uses no fixture, as only service() is called and no keyring is needed; it runs even where the
// suite above is skipped.
TEST(KeychainEncryptionKeyStore, ServiceNamesFollowTheBundle) {
    {
        test::TemporaryBundle bundle;
        EXPECT_EQ(KeychainEncryptionKeyStore(QStringLiteral("history"), identifierOf(bundle)).service(),
                  "app.halvane.mac.development.local-storage.history");
    }
    {
        // This bundle is given a name but no identifier, and the expected service then starts with
        // plain "app.halvane.mac".
        test::TemporaryBundle bundle({{QStringLiteral("CFBundleName"), QStringLiteral("Halvane")}});
        EXPECT_EQ(KeychainEncryptionKeyStore(QStringLiteral("vocabulary"), identifierOf(bundle)).service(),
                  "app.halvane.mac.local-storage.vocabulary");
    }
    // An identifier handed in directly is used as it stands, as the prefix of the service name.
    EXPECT_EQ(KeychainEncryptionKeyStore(QStringLiteral("history"), QStringLiteral("app.halvane.mac.lite"))
                  .service(),
              "app.halvane.mac.lite.local-storage.history");
}

} // namespace
