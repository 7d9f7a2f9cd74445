/*
 * Checks that sealed copies left by interrupted saves are removed together with their keys, while
 * the current file, its key and other files in the folder survive. The fixture shares one
 * in-memory key store among the storages it builds, so the number of keys shows which sealed files
 * still have one. The first test sweeps through SecureLocalFile directly; the second reaches the
 * sweep through VocabularyStore, once on load and once on erasure.
 */
#include "HLVPrototype/Settings/InMemoryEncryptionKeyStore.h"
#include "HLVPrototype/Settings/SecureLocalFile.h"
#include "HLVPrototype/Settings/VocabularyStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hlv;

namespace {

constexpr qint32 kLocked = -25308;

class SecureLocalFileSweepTest : public ::testing::Test {
public:
    // A sealed copy as a save killed before its rename leaves it; its key stays in the store.
    QString leftover(const char* suffix, const QByteArray& plaintext) {
        const QString path = file + QString::fromLatin1(suffix);
        EXPECT_TRUE(SecureLocalFile(path, {}, store).write(plaintext));
        return path;
    }
    void writeBytes(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    QTemporaryDir dir;
    // dir must be declared first, because this initializer calls it.
    QString file = dir.filePath(QStringLiteral("personal-vocabulary.sealed"));
    std::shared_ptr<InMemoryEncryptionKeyStore> store = std::make_shared<InMemoryEncryptionKeyStore>();
};

TEST_F(SecureLocalFileSweepTest, LeftoversGoWithTheirKeysAndNothingElseDoes) {
    SecureLocalFile storage(file, {}, store);
    ASSERT_TRUE(storage.write("current"));
    const QString sealed = leftover(".tmp-00000000000000aa", "older words");
    const QString cutShort = file + QStringLiteral(".tmp-00000000000000bb");
    // The envelope stops inside its second member name, so no key identifier can be read from it;
    // the sweep must still remove the file.
    writeBytes(cutShort, SecureLocalFile::magic() + "{\"version\":1,\"ke");
    const QString other = dir.filePath(QStringLiteral("history.sealed.tmp-00000000000000cc"));
    writeBytes(other, "someone else's");
    // One key for the current file and one for the sealed leftover; the two hand-written files add
    // none.
    ASSERT_EQ(store->keys().size(), 2);

    // A keyring that refuses to delete keeps the copy for a later sweep.
    store->deleteFailure = kLocked;
    EXPECT_FALSE(storage.sweepInterruptedWrites());
    EXPECT_TRUE(QFileInfo::exists(sealed));
    store->deleteFailure.reset();

    EXPECT_TRUE(storage.sweepInterruptedWrites());
    EXPECT_FALSE(QFileInfo::exists(sealed));
    EXPECT_FALSE(QFileInfo::exists(cutShort));
    EXPECT_TRUE(QFileInfo::exists(other));
    ASSERT_EQ(store->keys().size(), 1);
    EXPECT_EQ(storage.read().value(), std::optional<QByteArray>("current"));
}

TEST_F(SecureLocalFileSweepTest, TheVocabularyIsSweptAtStartAndOnErasure) {
    ASSERT_TRUE(SecureLocalFile(file, {}, store).write("postgresql = PostgreSQL"));
    QString copy = leftover(".tmp-00000000000000aa", "secret = word");
    VocabularyStore vocabulary(file, {}, store);
    EXPECT_EQ(vocabulary.load(std::nullopt).text, QStringLiteral("postgresql = PostgreSQL"));
    EXPECT_FALSE(QFileInfo::exists(copy));
    EXPECT_EQ(store->keys().size(), 1);

    // Made after the load, so only the assignment can account for its removal.
    copy = leftover(".tmp-00000000000000bb", "secret = word");
    vocabulary.assign(QString(), true);
    EXPECT_FALSE(QFileInfo::exists(copy));
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_TRUE(store->keys().isEmpty());
}

} // namespace
