/*
 * Exercises SecureLocalFile on real files in a temporary folder, with the keys held in memory.
 * Small helpers open and build sealed files with Qt and OpenSSL alone, so the file format is
 * checked from both sides and not merely against itself. The fixture passes its own permission,
 * write and removal functions to the storage; they fail on request and otherwise forward to the
 * defaults. Tests typically seal or plant a file, set a failure, act, then compare the returned
 * error, the bytes on disk and the keys left in the store. A failure has to be set after the setup
 * steps that need to succeed.
 */
#include "HLVPrototype/Settings/InMemoryEncryptionKeyStore.h"
#include "HLVPrototype/Settings/SecureLocalFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/stat.h>

using namespace hlv;

namespace {

using Code = SecureLocalStorageError::Code;

// The length is given because the eighth byte is a NUL; built from the bare literal, the array
// would stop after the seven visible characters.
const QByteArray kMagic("HLVENC1\0", 8);

QByteArray readBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Creates missing parent folders and replaces the previous content. ASSERT_TRUE here ends only
// this helper, so a test carries on after a failed open. The file is closed, and so flushed, when
// the function returns.
void writeBytes(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

// Keeps the permission bits plus setuid, setgid and sticky, dropping the file type. A failed stat
// gives -1, which equals no real mode, so a comparison with 0600 fails when the file is missing.
int modeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

QJsonObject envelopeOf(const QString& path) {
    const QByteArray bytes = readBytes(path);
    return QJsonDocument::fromJson(bytes.mid(8)).object();
}

QString keyIDOf(const QString& path) {
    return envelopeOf(path).value(QStringLiteral("keyID")).toString();
}

// Opens a combined box with OpenSSL directly, independent of the code under test.
std::optional<QByteArray> openIndependently(const QByteArray& key, const QByteArray& box) {
    // A box is a 12-byte nonce, the ciphertext and a 16-byte tag, so 28 bytes is the smallest and
    // holds empty plaintext. The key must be 32 bytes for AES-256.
    if (box.size() < 28 || key.size() != 32)
        return std::nullopt;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    const auto* b = reinterpret_cast<const unsigned char*>(box.constData());
    QByteArray tag = box.right(16);
    // One cipher block more than the ciphertext needs: a 33-byte box for "hello" gives 33 - 28 +
    // 16 = 21 bytes, cut to 5 once the lengths are known.
    QByteArray out(box.size() - 28 + 16, '\0');
    int n = 0;
    int m = 0;
    // The order matters: the nonce is the first 12 bytes of the box, the ciphertext follows it,
    // and the expected tag has to be set before the final call, which is where it is verified. The
    // && chain stops at the first failure, and the context is freed either way.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, b) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, b + 12,
                                static_cast<int>(box.size() - 28)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return std::nullopt;
    out.resize(n + m);
    return out;
}

// Seals with OpenSSL directly, to build files the code under test must open.
QByteArray sealIndependently(const QByteArray& key, const QByteArray& plaintext) {
    // A fixed nonce makes the box depend only on key and plaintext, so the tests get the same
    // bytes on each run. Its 12 bytes are the GCM default length, so no length has to be set.
    const QByteArray nonce("0123456789ab", 12);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    QByteArray out(plaintext.size() + 16, '\0');
    int n = 0;
    int m = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.constData()),
                       reinterpret_cast<const unsigned char*>(nonce.constData()));
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(plaintext.constData()),
                      static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
    QByteArray tag(16, '\0');
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(ctx);
    return nonce + out.left(n + m) + tag;
}

// Gives each test its own folder, key store and failure switches. GoogleTest builds a new fixture
// per test, so recorded calls and injected failures do not carry over. Calls are recorded before
// the failure check, so the lists count refused attempts too.
class SecureLocalFileTest : public ::testing::Test {
public:
    QString path(const char* relative) const { return m_dir.filePath(QString::fromLatin1(relative)); }

    // The functions capture this and read the switches when called, so a test may change
    // writeFailure or failingRemovals after making the storage. The key store is handed over at
    // construction instead: assigning a new one to store affects only storages made later. The
    // result must not outlive the fixture.
    SecureLocalFile makeFile(QStringList legacy = {}) {
        return SecureLocalFile(
            file, std::move(legacy), store, [this](const QString& p) { return setPermissions(p); },
            [this](const QByteArray& d, const QString& p) { return writeAtomically(d, p); },
            [this](const QString& p) { return remove(p); });
    }

    SecureResult<void> setPermissions(const QString& p) {
        permissionCalls.append(p);
        if (permissionFailure)
            return SecureLocalStorageError::fileSystem(QStringLiteral("injected"));
        return SecureLocalFile::defaultSetFilePermissions(p);
    }
    SecureResult<void> writeAtomically(const QByteArray& d, const QString& p) {
        if (writeFailure)
            return SecureLocalStorageError::fileSystem(QStringLiteral("injected"));
        return SecureLocalFile::defaultWriteAtomically(d, p);
    }
    SecureResult<void> remove(const QString& p) {
        removeCalls.append(p);
        if (failingRemovals.contains(p))
            return SecureLocalStorageError::fileSystem(QStringLiteral("injected"));
        return SecureLocalFile::defaultRemoveFile(p);
    }

    // A sealed file written by the code under test, returning its key identifier.
    QString sealWith(const QByteArray& plaintext) {
        SecureLocalFile f = makeFile();
        EXPECT_TRUE(f.write(plaintext));
        return keyIDOf(file);
    }

    QTemporaryDir m_dir;
    // Declared after m_dir because path() uses it during construction. Neither Support nor HLV
    // exists at first, so the first write has to create both.
    QString file = path("Support/HLV/data.sealed");
    std::shared_ptr<InMemoryEncryptionKeyStore> store = std::make_shared<InMemoryEncryptionKeyStore>();
    bool permissionFailure = false;
    bool writeFailure = false;
    QStringList failingRemovals;
    QStringList permissionCalls;
    QStringList removeCalls;
};

TEST_F(SecureLocalFileTest, WrittenFileHasTheExactLayoutAndOpensWithPlainOpenSSL) {
    // Covers empty content, a NUL and a non-UTF-8 byte (the length 4 keeps everything after the
    // NUL), a large body and multi-byte text. Each round overwrites the file of the round before.
    const QByteArray plaintexts[] = {QByteArray(), QByteArray("hello"), QByteArray("a\0b\xff", 4),
                                     QByteArray(100000, 'w'), QByteArray("Zoë · naïve — ✓")};
    const QRegularExpression uuid(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    for (const QByteArray& plaintext : plaintexts) {
        SecureLocalFile f = makeFile();
        ASSERT_TRUE(f.write(plaintext));
        const QByteArray bytes = readBytes(file);
        ASSERT_EQ(bytes.left(8), kMagic);
        const QByteArray json = bytes.mid(8);
        EXPECT_FALSE(json.contains(' ') || json.contains('\n')) << json.constData();
        const QJsonObject envelope = QJsonDocument::fromJson(json).object();
        // QJsonObject returns its keys sorted, so this fixes the set of members but says nothing
        // about their order in the file.
        EXPECT_EQ(envelope.keys(), (QStringList{"keyID", "sealedData", "version"}));
        EXPECT_TRUE(envelope.value("version").isDouble());
        EXPECT_EQ(envelope.value("version").toInt(), 1);
        const QString keyID = envelope.value("keyID").toString();
        EXPECT_TRUE(uuid.match(keyID).hasMatch()) << keyID.toStdString();
        const QByteArray base64 = envelope.value("sealedData").toString().toLatin1();
        const QByteArray box = QByteArray::fromBase64(base64);
        // fromBase64 skips characters it does not know, so decoding alone proves little; encoding
        // the box again and comparing shows that the text was strict base64 with its padding.
        EXPECT_EQ(box.toBase64(), base64) << "standard base64 with padding";
        EXPECT_EQ(box.size(), plaintext.size() + 28);
        ASSERT_TRUE(store->contains(keyID));
        const std::optional<QByteArray> opened = openIndependently(store->keys().value(keyID), box);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plaintext);

        const auto read = f.read();
        ASSERT_TRUE(read) << read.error().description().toStdString();
        ASSERT_TRUE(read.value());
        EXPECT_EQ(*read.value(), plaintext);
    }
}

TEST_F(SecureLocalFileTest, OpensAFileSealedByPlainOpenSSL) {
    const QByteArray key(32, '\x5a');
    store->insert(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"), key);
    const QByteArray box = sealIndependently(key, "from elsewhere");
    // Puts sealedData first and keyID last, so this passes only if the reader accepts members in
    // that order.
    writeBytes(file, kMagic + R"({"sealedData":")" + box.toBase64() +
                         R"(","version":1,"keyID":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})");
    const auto read = makeFile().read();
    ASSERT_TRUE(read) << read.error().description().toStdString();
    EXPECT_EQ(read.value(), QByteArray("from elsewhere"));
}

TEST_F(SecureLocalFileTest, EveryWriteUsesANewKeyAndDeletesThePreviousOne) {
    SecureLocalFile f = makeFile();
    ASSERT_TRUE(f.write("same"));
    const QString first = keyIDOf(file);
    ASSERT_TRUE(f.write("same"));
    const QString second = keyIDOf(file);
    EXPECT_NE(first, second);
    EXPECT_FALSE(store->contains(first));
    EXPECT_EQ(store->keys().keys(), QStringList{second});
    ASSERT_TRUE(f.write("other"));
    EXPECT_EQ(store->keys().keys(), QStringList{keyIDOf(file)});
    EXPECT_EQ(store->createCount, 3);
}

TEST_F(SecureLocalFileTest, WritesNeverProduceAFileTheReaderRefuses) {
    // The largest plaintext gives a file of exactly the size a read accepts.
    QByteArray largest(SecureLocalFile::maximumPlaintextBytes, 'h');
    largest[0] = static_cast<char>('a' + QCoreApplication::applicationPid() % 26);
    SecureLocalFile f = makeFile();
    ASSERT_TRUE(f.write(largest));
    EXPECT_EQ(QFileInfo(file).size(), SecureLocalFile::maximumFileBytes);
    const QByteArray sealed = readBytes(file);
    const auto read = f.read();
    ASSERT_TRUE(read) << read.error().description().toStdString();
    EXPECT_TRUE(*read.value() == largest);

    // One byte more is refused with a clear error; the file and the keys stay as they were.
    const int keysMade = store->createCount;
    const QStringList keys = store->keys().keys();
    // Moves the size just past maximumPlaintextBytes. The unchanged createCount below shows that
    // the limit is checked before a key is made, and the message must contain the file limit in
    // digits.
    largest.append('!');
    const auto write = f.write(largest);
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().code(), Code::tooLarge);
    EXPECT_TRUE(write.error().description().contains(QString::number(SecureLocalFile::maximumFileBytes)))
        << write.error().description().toStdString();
    EXPECT_TRUE(readBytes(file) == sealed);
    EXPECT_EQ(store->createCount, keysMade);
    EXPECT_EQ(store->keys().keys(), keys);
}

TEST_F(SecureLocalFileTest, CreatesMissingFoldersPrivateAndLeavesExistingOnes) {
    QDir().mkpath(path("Support"));
    // In Qt's flags 0x7755 is rwx for owner and user and r-x for group and others, which is mode
    // 0755. The mode is read back before the write and compared after it, so the test does not
    // assume that value.
    QFile::setPermissions(path("Support"), QFileDevice::Permissions(0x7755));
    const int before = modeOf(path("Support"));
    ASSERT_TRUE(makeFile().write("x"));
    EXPECT_EQ(modeOf(path("Support/HLV")), 0700);
    EXPECT_EQ(modeOf(path("Support")), before);
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_EQ(QDir(path("Support/HLV")).entryList(QDir::Files | QDir::Hidden), QStringList{"data.sealed"})
        << "no temporary file is left behind";
}

// One row for a step of write() that can fail, with the state it must leave. Each row starts from
// a file sealed with "old" under one key, then tries to write "new". With keysAfter at 2, both the
// old and the new key remain.
struct WriteFailureCase {
    const char* name;
    std::function<void(SecureLocalFileTest&, InMemoryEncryptionKeyStore&)> inject;
    std::optional<Code> error; // nothing: the write succeeds
    bool previousKeyKept;
    bool newVersionOnDisk;
    int keysAfter;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WriteFailureCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const WriteFailureCase& c, std::ostream* os) {
    *os << c.name;
}

// Adds parameters to the shared fixture. The rows store functions that take the base class, so two
// of them cast down to this type; that is valid because the test body passes its own object, which
// derives from it.
class SecureLocalFileWriteFailureTest : public SecureLocalFileTest,
                                        public ::testing::WithParamInterface<WriteFailureCase> {
public:
    void injectWriteFailure() { writeFailure = true; }
    void injectPermissionFailure() { permissionFailure = true; }
};

TEST_P(SecureLocalFileWriteFailureTest, LeavesTheRightFileAndKeys) {
    const WriteFailureCase& c = GetParam();
    const QString previous = sealWith("old");
    c.inject(*this, *store);
    SecureLocalFile f = makeFile();
    const SecureResult<void> result = f.write("new");
    if (c.error) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), *c.error) << result.error().description().toStdString();
    } else {
        EXPECT_TRUE(result) << result.error().description().toStdString();
    }
    EXPECT_EQ(store->contains(previous), c.previousKeyKept);
    EXPECT_EQ(store->keys().size(), c.keysAfter);
    // Clears just the two store failures. The write and permission switches stay as the row set
    // them, so reading back must succeed even while those steps would fail.
    store->createFailure.reset();
    store->deleteFailure.reset();
    const auto read = makeFile().read();
    ASSERT_TRUE(read) << read.error().description().toStdString();
    EXPECT_EQ(read.value(), QByteArray(c.newVersionOnDisk ? "new" : "old"));
    // The identifier on disk must be the old one exactly when the new version did not arrive. In
    // the permissions row both sides are false: the file already names the new key.
    EXPECT_EQ(keyIDOf(file) == previous, !c.newVersionOnDisk);
}

// Up to the atomic write, a failure must leave the old file and only its key, so a key made for
// the failed attempt may not remain. A permission failure comes after the replacement, so an error
// is returned and both keys are kept. When only the deletion of the old key fails, the write still
// counts as a success and two keys remain. The seal row makes a 16-byte key, which is too short
// for AES-256.
INSTANTIATE_TEST_SUITE_P(
    Steps, SecureLocalFileWriteFailureTest,
    ::testing::Values(
        WriteFailureCase{"keyCreation", [](auto&, auto& s) { s.createFailure = -25308; }, Code::keychain,
                         true, false, 1},
        WriteFailureCase{"seal", [](auto&, auto& s) { s.createdKeyLength = 16; }, Code::cipher, true, false,
                         1},
        WriteFailureCase{
            "atomicWrite",
            [](auto& t, auto&) { static_cast<SecureLocalFileWriteFailureTest&>(t).injectWriteFailure(); },
            Code::fileSystem, true, false, 1},
        WriteFailureCase{"permissions",
                         [](auto& t, auto&) {
                             static_cast<SecureLocalFileWriteFailureTest&>(t).injectPermissionFailure();
                         },
                         Code::fileSystem, true, true, 2},
        WriteFailureCase{"previousKeyDeletion", [](auto&, auto& s) { s.deleteFailure = -25293; },
                         std::nullopt, true, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SecureLocalFileTest, KeyCreationFailureCarriesTheStatus) {
    store->createFailure = -25291;
    const auto result = makeFile().write("x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), SecureLocalStorageError::keychain(-25291));
    EXPECT_FALSE(QFileInfo::exists(file));
}

TEST_F(SecureLocalFileTest, UncreatableFolderFailsBeforeAnyKeyIsMade) {
    // A plain file at Support makes it impossible to create Support/HLV. Since no key may have
    // been made, the folder has to be prepared before the key.
    writeBytes(path("Support"), "a file where the folder should be");
    const auto result = makeFile().write("x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), Code::fileSystem);
    EXPECT_EQ(store->createCount, 0);
}

// Damaged sealed files: each must fail reading with invalidEnvelope, stay on disk untouched,
// and still be erasable; one whose envelope cannot be decoded also blocks writes.
TEST_F(SecureLocalFileTest, DamagedSealedFilesAreNeverTakenForPlaintext) {
    const QByteArray key(32, '\x11');
    const QString id = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    // "secret" gives a box of 12 + 6 + 16 = 34 bytes, so 48 base64 characters ending in two
    // padding signs; cutting two characters off in the unpadded case removes just the padding.
    const QByteArray goodBox = sealIndependently(key, "secret").toBase64();
    // Takes raw JSON fragments, so the caller supplies the quotes. That is what lets a case give a
    // member the wrong type, such as a version in quotes or 7 as keyID.
    const auto envelope = [&](const QByteArray& version, const QByteArray& keyID, const QByteArray& sealed) {
        return "{\"version\":" + version + ",\"keyID\":" + keyID + ",\"sealedData\":" + sealed + "}";
    };
    struct Case {
        const char* name;
        QByteArray bytes;
        bool blocksWrites = true;
    };
    // The truncated envelope keeps 30 characters, which ends eight characters into the key
    // identifier. The box of 27 bytes is one short of nonce plus tag, but its envelope decodes, so
    // it does not block writes. The line break is a JSON escape: the JSON is valid and only the
    // decoded base64 text is wrong. In the magic with a flipped bit, one bit turns E into D.
    const Case cases[] = {
        {"magic only", kMagic},
        {"magic and junk", kMagic + "not json"},
        {"magic and array", kMagic + "[1,2]"},
        {"truncated envelope",
         kMagic + envelope("1", "\"" + id.toLatin1() + "\"", "\"" + goodBox + "\"").left(30)},
        {"truncated magic", QByteArray("HLVENC1")},
        {"other version digit", QByteArray("HLVENC2\0", 8) + envelope("1", "\"x\"", "\"\"")},
        {"version as string", kMagic + envelope("\"1\"", "\"" + id.toLatin1() + "\"", "\"" + goodBox + "\"")},
        {"version as fraction", kMagic + envelope("1.5", "\"" + id.toLatin1() + "\"", "\"" + goodBox + "\"")},
        {"keyID as number", kMagic + envelope("1", "7", "\"" + goodBox + "\"")},
        {"sealedData as array", kMagic + envelope("1", "\"" + id.toLatin1() + "\"", "[1]")},
        {"missing member", kMagic + "{\"version\":1,\"keyID\":\"" + id.toLatin1() + "\"}"},
        {"bad base64", kMagic + envelope("1", "\"" + id.toLatin1() + "\"", "\"!!!!\"")},
        {"unpadded base64",
         kMagic + envelope("1", "\"" + id.toLatin1() + "\"", "\"" + goodBox.left(goodBox.size() - 2) + "\"")},
        {"base64 with line break", kMagic + envelope("1", "\"" + id.toLatin1() + "\"",
                                                     "\"" + goodBox.left(8) + "\\n" + goodBox.mid(8) + "\"")},
        {"box of 27 bytes",
         kMagic + envelope("1", "\"" + id.toLatin1() + "\"", "\"" + QByteArray(27, 'b').toBase64() + "\""),
         false},
        {"empty box", kMagic + envelope("1", "\"" + id.toLatin1() + "\"", "\"\""), false},
        {"envelope that lost its magic", envelope("1", "\"" + id.toLatin1() + "\"", "\"" + goodBox + "\"")},
        {"magic with a flipped bit",
         QByteArray("HLVDNC1\0", 8) + envelope("1", "\"" + id.toLatin1() + "\"", "\"" + goodBox + "\"")},
        {"magic overwritten",
         QByteArray("ZZZZZZZZ") + envelope("1", "\"" + id.toLatin1() + "\"", "\"" + goodBox + "\"")},
        {"magic with flipped bits, envelope cut", QByteArray("HLVENB1\1xyz", 11)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store starts createCount afresh, so the check for zero below covers this case
        // alone. It has to be replaced before makeFile(), which hands the current store to the
        // storage.
        store = std::make_shared<InMemoryEncryptionKeyStore>();
        store->insert(id, key);
        writeBytes(file, c.bytes);
        SecureLocalFile f = makeFile();
        const auto read = f.read();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code(), Code::invalidEnvelope) << read.error().description().toStdString();
        EXPECT_EQ(readBytes(file), c.bytes);
        if (!c.blocksWrites) {
            // Its key identifier is readable, so a new version replaces it and its key goes.
            ASSERT_TRUE(f.write("replacement"));
            EXPECT_EQ(f.read().value(), QByteArray("replacement"));
            EXPECT_FALSE(store->contains(id));
            continue;
        }
        // An envelope that cannot be decoded yields no key identifier, so a write could not delete
        // the old key; it must be refused, and before a new key is made.
        const auto write = f.write("replacement");
        ASSERT_FALSE(write);
        EXPECT_EQ(write.error().code(), Code::invalidEnvelope);
        EXPECT_EQ(readBytes(file), c.bytes);
        EXPECT_EQ(store->createCount, 0);
        // Erasure reports the undecodable envelope but removes the file all the same, so a caller
        // must not take this error to mean that the file is still there.
        const auto erase = f.deleteCryptographically();
        ASSERT_FALSE(erase);
        EXPECT_EQ(erase.error().code(), Code::invalidEnvelope);
        EXPECT_FALSE(QFileInfo::exists(file));
    }
}

TEST_F(SecureLocalFileTest, EverySingleBitFlipIsRefusedAndLeavesTheFileAsItWas) {
    sealWith(QStringLiteral("personal words %1").arg(QCoreApplication::applicationPid()).toUtf8());
    const QByteArray sealed = readBytes(file);
    ASSERT_TRUE(sealed.startsWith(kMagic));
    const int keysBefore = store->createCount;
    // Flips each bit in turn, in magic, envelope and box alike; byte 7, bit 0 for example turns
    // the NUL of the magic into 1. The EXPECT checks do not stop the loop, so one run lists each
    // flip that is accepted.
    for (qsizetype byte = 0; byte < sealed.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            QByteArray damaged = sealed;
            damaged[byte] = static_cast<char>(damaged[byte] ^ (1 << bit));
            writeBytes(file, damaged);
            const auto read = makeFile().read();
            EXPECT_FALSE(read) << "byte " << byte << " bit " << bit << " read as data";
            EXPECT_EQ(readBytes(file), damaged) << "byte " << byte << " bit " << bit << " changed the file";
        }
    }
    // Reading plaintext at this path seals it, as a later test shows, so a damaged file mistaken
    // for plaintext would raise createCount.
    EXPECT_EQ(store->createCount, keysBefore) << "nothing was sealed again";
}

TEST_F(SecureLocalFileTest, UnopenableSealedFilesReportWhyAndStayOnDisk) {
    const QByteArray key(32, '\x22');
    const QString id = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    QByteArray box = sealIndependently(key, "secret");
    QByteArray tampered = box;
    // The last byte belongs to the tag, so the ciphertext is intact and only the authentication
    // check can fail.
    tampered[tampered.size() - 1] = static_cast<char>(tampered.back() ^ 0x80);
    const auto file_ = [&](int version, const QString& keyID, const QByteArray& b) {
        return kMagic + "{\"version\":" + QByteArray::number(version) + ",\"keyID\":\"" + keyID.toLatin1() +
               "\",\"sealedData\":\"" + b.toBase64() + "\"}";
    };
    struct Case {
        const char* name;
        QByteArray bytes;
        std::optional<qint32> lookupFailure;
        SecureLocalStorageError expected;
    };
    // The version rows use the right key and an intact box, so it is the version alone that gives
    // keyUnavailable. The identifier made of zeros is well formed but was not put into the store.
    const Case cases[] = {
        {"version 2", file_(2, id, box), std::nullopt, SecureLocalStorageError::keyUnavailable()},
        {"version 0", file_(0, id, box), std::nullopt, SecureLocalStorageError::keyUnavailable()},
        {"key missing", file_(1, QStringLiteral("00000000-0000-0000-0000-000000000000"), box), std::nullopt,
         SecureLocalStorageError::keyUnavailable()},
        {"tag does not verify", file_(1, id, tampered), std::nullopt,
         SecureLocalStorageError::authenticationFailed()},
        {"key store fails", file_(1, id, box), -25308, SecureLocalStorageError::keychain(-25308)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store->clear();
        store->insert(id, key);
        // Assigned in each round, so an empty optional also clears a failure left by the round
        // before.
        store->lookupFailure = c.lookupFailure;
        writeBytes(file, c.bytes);
        const auto read = makeFile().read();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.expected) << read.error().description().toStdString();
        EXPECT_EQ(readBytes(file), c.bytes);
    }
}

TEST_F(SecureLocalFileTest, AFileWhoseKeyIsLostCanStillBeWrittenOver) {
    const QString lost = sealWith("old");
    store->clear();
    SecureLocalFile f = makeFile();
    ASSERT_EQ(f.read().error(), SecureLocalStorageError::keyUnavailable());
    ASSERT_TRUE(f.write("fresh"));
    // Deletion of the previous identifier is attempted although the store no longer holds it, and
    // that must not fail the write.
    EXPECT_TRUE(store->deletedIDs.contains(lost));
    EXPECT_EQ(f.read().value(), QByteArray("fresh"));
}

TEST_F(SecureLocalFileTest, UnreadableFileIsAFileSystemError) {
    QDir().mkpath(file); // a folder where the file should be
    const auto read = makeFile().read();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code(), Code::fileSystem);
}

TEST_F(SecureLocalFileTest, PlaintextAtTheProtectedPathIsSealedOnFirstRead) {
    // "HLV" and "HLVEN" are beginnings of the magic yet count as plaintext, while the seven-byte
    // "HLVENC1" is refused in the damaged cases. "abcdefgh" is exactly as long as the magic, and
    // an object with only a keyID is not enough to be taken for an envelope.
    const QByteArray plaintexts[] = {QByteArray("HLV"),
                                     QByteArray("HLVEN"),
                                     QByteArray("abcdefgh"),
                                     QByteArray("[{\"id\":1}]"),
                                     QByteArray("{\"keyID\":\"x\"}"),
                                     QByteArray("word\nother word\n")};
    for (const QByteArray& plaintext : plaintexts) {
        SCOPED_TRACE(plaintext.constData());
        writeBytes(file, plaintext);
        SecureLocalFile f = makeFile();
        const auto read = f.read();
        ASSERT_TRUE(read) << read.error().description().toStdString();
        EXPECT_EQ(read.value(), plaintext);
        EXPECT_EQ(readBytes(file).left(8), kMagic);
        EXPECT_EQ(f.read().value(), plaintext);
    }
}

TEST_F(SecureLocalFileTest, EmptyFileIsAnEmptyStoreAndMakesNoKey) {
    // A sealed file cut to nothing: its key is out of reach, and no further one may be added.
    sealWith("words");
    writeBytes(file, QByteArray());
    const int created = store->createCount;
    SecureLocalFile f = makeFile();
    for (int i = 0; i < 2; ++i) {
        const auto read = f.read();
        ASSERT_TRUE(read) << read.error().description().toStdString();
        ASSERT_TRUE(read.value().has_value());
        EXPECT_TRUE(read.value()->isEmpty());
    }
    EXPECT_EQ(store->createCount, created);
    // The key made for "words" stays, since the emptied file no longer names it.
    EXPECT_EQ(store->keys().size(), 1);
    EXPECT_EQ(readBytes(file), QByteArray());

    // The next write seals as usual, under one new key.
    ASSERT_TRUE(f.write("fresh"));
    EXPECT_EQ(store->createCount, created + 1);
    EXPECT_TRUE(store->contains(keyIDOf(file)));
    EXPECT_EQ(f.read().value(), QByteArray("fresh"));
}

TEST_F(SecureLocalFileTest, PlaintextThatCannotBeSealedIsNotReturnedAndStays) {
    writeBytes(file, "words");
    // The read has to seal before it returns, so failing key creation makes the whole read fail
    // instead of handing out the unprotected words.
    store->createFailure = -25308;
    const auto read = makeFile().read();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), SecureLocalStorageError::keychain(-25308));
    EXPECT_EQ(readBytes(file), QByteArray("words"));
}

TEST_F(SecureLocalFileTest, FirstExistingLegacyFileIsMigratedAndRemoved) {
    const QString gone = path("old/absent.txt");
    const QString first = path("old/first.txt");
    const QString second = path("old/second.txt");
    writeBytes(first, "first words");
    writeBytes(second, "second words");
    // Order decides: the absent path is skipped, the first existing file is taken, and the one
    // after it stays untouched on this read and the next.
    SecureLocalFile f = makeFile({gone, first, second});
    const auto read = f.read();
    ASSERT_TRUE(read) << read.error().description().toStdString();
    EXPECT_EQ(read.value(), QByteArray("first words"));
    EXPECT_EQ(readBytes(file).left(8), kMagic);
    EXPECT_FALSE(QFileInfo::exists(first));
    EXPECT_EQ(readBytes(second), QByteArray("second words"));
    EXPECT_EQ(f.read().value(), QByteArray("first words"));
    EXPECT_EQ(readBytes(second), QByteArray("second words"));
}

TEST_F(SecureLocalFileTest, LegacyFilesAreIgnoredWhileTheProtectedFileExistsButErasedWithIt) {
    sealWith("current");
    const QString unreadable = path("old/unreadable");
    const QString plain = path("old/plain.txt");
    QDir().mkpath(unreadable); // reading it would fail
    writeBytes(plain, "stale");
    SecureLocalFile f = makeFile({unreadable, plain});
    EXPECT_EQ(f.read().value(), QByteArray("current"));
    EXPECT_EQ(readBytes(plain), QByteArray("stale"));
    QDir().rmdir(unreadable);
    writeBytes(unreadable, "older");
    ASSERT_TRUE(f.deleteCryptographically());
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_FALSE(QFileInfo::exists(unreadable));
    EXPECT_FALSE(QFileInfo::exists(plain));
    EXPECT_TRUE(store->keys().isEmpty());
}

TEST_F(SecureLocalFileTest, LegacyFileThatCannotBeSealedIsKept) {
    const QString legacy = path("old/vocabulary.txt");
    writeBytes(legacy, "words");
    writeFailure = true;
    const auto read = makeFile({legacy}).read();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code(), Code::fileSystem);
    EXPECT_EQ(readBytes(legacy), QByteArray("words"));
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_TRUE(store->keys().isEmpty()) << "the key of the failed write is deleted again";
}

TEST_F(SecureLocalFileTest, LegacyFileThatLooksSealedIsNotAdopted) {
    const QString legacy = path("old/history.json");
    // Starts with the magic, so it may not be sealed again as if it were plaintext.
    writeBytes(legacy, kMagic + "{}");
    const auto read = makeFile({legacy}).read();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code(), Code::invalidEnvelope);
    EXPECT_TRUE(QFileInfo::exists(legacy));
    EXPECT_FALSE(QFileInfo::exists(file));
}

TEST_F(SecureLocalFileTest, FailedLegacyRemovalIsRetriedOnLaterReads) {
    const QString legacy = path("old/history.json");
    writeBytes(legacy, "[]");
    failingRemovals = {legacy};
    SecureLocalFile f = makeFile({legacy});
    // A failed removal must not fail the read, because the content is already sealed at the
    // protected path. Each later read tries the removal once more, giving three recorded calls for
    // three reads.
    EXPECT_EQ(f.read().value(), QByteArray("[]"));
    EXPECT_TRUE(QFileInfo::exists(legacy));
    EXPECT_EQ(f.read().value(), QByteArray("[]"));
    EXPECT_TRUE(QFileInfo::exists(legacy)) << "still failing";
    failingRemovals.clear();
    EXPECT_EQ(f.read().value(), QByteArray("[]"));
    EXPECT_FALSE(QFileInfo::exists(legacy));
    EXPECT_EQ(removeCalls.count(legacy), 3);
}

TEST_F(SecureLocalFileTest, CryptographicDeletionOfNothingChangesNothing) {
    const QString legacy = path("old/absent.txt");
    ASSERT_TRUE(makeFile({legacy}).deleteCryptographically());
    // No protected file means no identifier to delete, and the absent legacy path is not even
    // passed to the remove function.
    EXPECT_TRUE(store->deletedIDs.isEmpty());
    EXPECT_TRUE(removeCalls.isEmpty());
}

TEST_F(SecureLocalFileTest, CryptographicDeletionDeletesTheKeyFirstAndKeepsTheFileWhenThatFails) {
    const QString id = sealWith(QStringLiteral("secret %1").arg(QCoreApplication::applicationPid()).toUtf8());
    const QByteArray sealed = readBytes(file);
    const QString legacy = path("old/plain.txt");
    writeBytes(legacy, "stale");
    store->deleteFailure = -25308; // a locked key store
    failingRemovals = {legacy};
    SecureLocalFile f = makeFile({legacy});
    const auto result = f.deleteCryptographically();
    ASSERT_FALSE(result);
    // Two steps fail here, the key deletion and the legacy removal; the caller gets the keychain
    // error because it came first.
    EXPECT_EQ(result.error(), SecureLocalStorageError::keychain(-25308)) << "the first failure is reported";
    EXPECT_EQ(store->deletedIDs.last(), id);
    EXPECT_EQ(readBytes(file), sealed) << "the file stays while its key could not be deleted";
    EXPECT_EQ(removeCalls, QStringList{legacy}) << "every other step is still tried";
    EXPECT_TRUE(store->contains(id));

    // Once the key store works again, the erasure completes.
    store->deleteFailure.reset();
    failingRemovals.clear();
    ASSERT_TRUE(f.deleteCryptographically());
    EXPECT_FALSE(store->contains(id));
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_FALSE(QFileInfo::exists(legacy));
}

TEST_F(SecureLocalFileTest, HardeningTightensAnExistingFileAndNeverFails) {
    makeFile().hardenExistingFile();
    EXPECT_TRUE(permissionCalls.isEmpty());
    writeBytes(file, "plain");
    QFile::setPermissions(file, QFileDevice::Permissions(0x6644));
    makeFile().hardenExistingFile();
    EXPECT_EQ(modeOf(file), 0600);
    permissionFailure = true;
    makeFile().hardenExistingFile();
    // One call succeeded and one was refused; the run without a file added none.
    EXPECT_EQ(permissionCalls.size(), 2);
}

TEST_F(SecureLocalFileTest, DefaultOperationsSetModesAndReportFailures) {
    const QString target = path("plain/file");
    QDir().mkpath(path("plain"));
    ASSERT_TRUE(SecureLocalFile::defaultWriteAtomically("data", target));
    EXPECT_EQ(modeOf(target), 0600);
    EXPECT_EQ(readBytes(target), QByteArray("data"));
    // The default write does not create folders, so a caller has to prepare them first.
    EXPECT_EQ(SecureLocalFile::defaultWriteAtomically("x", path("missing/file")).error().code(),
              Code::fileSystem);
    EXPECT_EQ(SecureLocalFile::defaultSetFilePermissions(path("missing/file")).error().code(),
              Code::fileSystem);
    // Removing a file that is not there counts as success, so a removal can be repeated.
    EXPECT_TRUE(SecureLocalFile::defaultRemoveFile(path("missing/file")));
    ASSERT_TRUE(SecureLocalFile::defaultRemoveFile(target));
    EXPECT_FALSE(QFileInfo::exists(target));
}

} // namespace
