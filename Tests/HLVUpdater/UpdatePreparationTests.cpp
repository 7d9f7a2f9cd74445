/*
 * Checks two parts of the updater: a signature verifier that takes its message in pieces, and the
 * step that turns a downloaded archive into a staged bundle. The verifier is held against
 * libsodium's whole-message functions, with genuine signatures that must pass and altered ones
 * that both must refuse. The memory check takes two tests: one builds and signs a large archive,
 * writes its details to a job file and starts this same test program again, and the other runs in
 * that child under a data limit. The job file's path travels in an environment variable, and
 * without it the child's test skips itself.
 */
#include "HLVDirectUpdater/Ed25519Verifier.h"
#include "HLVDirectUpdater/UpdatePreparation.h"
#include "TestSupport/BundleFileList.h"
#include "TestSupport/SelfExecutable.h"
#include "UpdateArchiveFixtures.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <vector>

#include <sys/resource.h>

namespace hlv {
namespace {

// What the verifier says of a message fed in pieces of `piece` bytes.
bool verifiedInPieces(const std::vector<unsigned char>& message, std::size_t piece,
                      const std::vector<unsigned char>& signature, const std::vector<unsigned char>& key) {
    Ed25519Verifier verifier(signature.data(), signature.size(), key.data(), key.size());
    // An empty message never enters the loop, so the verifier then decides without a single
    // update. The piece must not be 0, or the loop would never advance.
    for (std::size_t at = 0; at < message.size(); at += piece)
        verifier.update(message.data() + at, std::min(piece, message.size() - at));
    return verifier.verify();
}

// The bytes differ on each run, so a failure cannot be replayed from its message sizes alone.
std::vector<unsigned char> randomBytes(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
}

TEST(Ed25519Verifier, AcceptsExactlyWhatTheWholeMessageCheckAccepts) {
    // sodium_init returns 1 when the library was already initialised and -1 on failure, so
    // anything from 0 up is good.
    ASSERT_GE(sodium_init(), 0);
    std::vector<unsigned char> key(crypto_sign_PUBLICKEYBYTES), secret(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(key.data(), secret.data());
    // The length pointer may be null because a detached signature has the fixed size
    // crypto_sign_BYTES.
    const auto signatureOf = [&](const std::vector<unsigned char>& message) {
        std::vector<unsigned char> signature(crypto_sign_BYTES);
        crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret.data());
        return signature;
    };

    // Genuine signatures over messages of every kind of size, fed in pieces of every kind.
    for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(1000), std::size_t(3 << 20)}) {
        const auto message = randomBytes(size);
        const auto signature = signatureOf(message);
        // 1000 bytes by 7 gives 142 full pieces and a last one of 6, so uneven ends are covered.
        // The size plus 1 hands over the whole message in one update, and is still 1 for the empty
        // message.
        for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(65536), size + 1}) {
            if (size > 100'000 && piece < 1000)
                continue; // byte by byte through megabytes proves nothing more
            EXPECT_TRUE(verifiedInPieces(message, piece, signature, key)) << size << " bytes by " << piece;
        }
    }

    // Forgeries: each refused, as the whole-message check refuses it.
    const auto message = randomBytes(1000);
    const auto genuine = signatureOf(message);
    std::vector<unsigned char> otherKey(crypto_sign_PUBLICKEYBYTES), otherSecret(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(otherKey.data(), otherSecret.data());
    // S + L, the group order: the same point equation, but S is not reduced.
    const std::array<unsigned char, 32> order = {
        0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // A signature is R in bytes 0 to 31 and S in bytes 32 to 63, both little-endian, so the
    // addition starts at byte 32 and carries upwards. If the lowest byte of S is 0x20, then 0x20 +
    // 0xed = 0x10d: 0x0d is stored and 1 carried. A genuine S is below L, so the sum stays below
    // 2L and fits the 32 bytes with no carry left over.
    auto unreduced = genuine;
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = unsigned(unreduced[32 + i]) + order[i] + carry;
        unreduced[32 + i] = static_cast<unsigned char>(sum & 0xff);
        carry = sum >> 8;
    }
    // The neutral point has y = 1 and x = 0, which encodes as a 1 followed by 31 zero bytes.
    std::vector<unsigned char> identity(32, 0);
    identity[0] = 1;
    struct Case {
        const char* name;
        std::vector<unsigned char> message, signature, key;
    };
    auto changedMessage = message;
    changedMessage[500] ^= 0x01;
    auto changedR = genuine;
    // Byte 3 lies in R and byte 40, changed below, in S, so each half of the signature is damaged
    // on its own.
    changedR[3] ^= 0x20;
    auto changedS = genuine;
    changedS[40] ^= 0x01;
    auto identityR = genuine;
    std::copy(identity.begin(), identity.end(), identityR.begin());
    const Case cases[] = {
        {"one byte of the message changed", changedMessage, genuine, key},
        {"R changed", message, changedR, key},
        {"S changed", message, changedS, key},
        {"S not reduced", message, unreduced, key},
        {"R the neutral point", message, identityR, key},
        {"another key", message, genuine, otherKey},
        {"a key of small order", message, genuine, identity},
        {"a signature one byte short", message,
         std::vector<unsigned char>(genuine.begin(), genuine.end() - 1), key},
        {"a key one byte short", message, genuine, std::vector<unsigned char>(key.begin(), key.end() - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(verifiedInPieces(c.message, 64, c.signature, c.key));
        // libsodium's function takes no length for the signature or the key and would read past
        // the end of a short one. Those two cases are therefore put to the piecewise verifier
        // alone, which is told both sizes.
        if (c.signature.size() == crypto_sign_BYTES && c.key.size() == crypto_sign_PUBLICKEYBYTES) {
            EXPECT_NE(crypto_sign_verify_detached(c.signature.data(), c.message.data(), c.message.size(),
                                                  c.key.data()),
                      0)
                << "the whole-message check agrees";
        }
    }
}

// Run as a separate program by the next test: prepares the archive its job file names with a
// data limit far below the archive's size.
TEST(UpdatePreparationHelper, PreparesWithinAMemoryLimit) {
    // In an ordinary run of the whole suite the variable is unset and the test skips, so the limit
    // below never falls on the process that runs the other tests.
    const QString jobFile = qEnvironmentVariable("HLV_TEST_PREPARATION_JOB");
    if (jobFile.isEmpty())
        GTEST_SKIP() << "only run by the memory test";
    QFile file(jobFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject job = QJsonDocument::fromJson(file.readAll()).object();
    UpdatePreparation preparation;
    preparation.archivePath = job["archive"].toString();
    preparation.staged = job["staged"].toString();
    preparation.announcedLength = job["length"].toInteger();
    preparation.signature = QByteArray::fromBase64(job["signature"].toString().toLatin1());
    preparation.publicKey = QByteArray::fromBase64(job["publicKey"].toString().toLatin1());
    preparation.offeredBuild = QStringLiteral("200");
    preparation.runningBundle = job["running"].toString();
    preparation.executable = QStringLiteral("bin/HLVPrototype");

    // What the process holds now, and a headroom a third of the archive's size.
    QFile status(QStringLiteral("/proc/self/status"));
    ASSERT_TRUE(status.open(QIODevice::ReadOnly));
    qint64 dataKiB = 0;
    // The line reads like "VmData: 20000 kB": the 7 characters of the label are cut off, the rest
    // is trimmed, and the part before the next space is the number. If no such line is found the
    // value stays 0 and the assertion below stops the test.
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmData:"))
            dataKiB = line.mid(7).trimmed().split(' ').front().toLongLong();
    }
    ASSERT_GT(dataKiB, 0);
    // The limit counts what the process already holds, so the headroom is added to that. With
    // 20000 KiB held and 64 MiB of headroom it is 20,480,000 + 67,108,864 = 87,588,864 bytes.
    const rlim_t limit = rlim_t(dataKiB) * 1024 + rlim_t(job["headroom"].toInteger());
    const rlimit data{limit, limit};
    ASSERT_EQ(::setrlimit(RLIMIT_DATA, &data), 0);

    std::atomic<bool> stop{false};
    // Nothing sets the stop flag, so the run goes to its end. An empty result means success.
    const auto failure = preparation.run({}, stop);
    EXPECT_FALSE(failure) << failure->message.toStdString();
}

TEST(UpdatePreparation, MemoryStaysFlatWhateverTheArchivesSize) {
    constexpr qint64 kModel = qint64(192) << 20; // a model file, the bulk of a complete release
    constexpr qint64 kHeadroom = qint64(64) << 20;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The checks in here are EXPECT, since ASSERT cannot be used in a function that returns a
    // value. A failed run still returns whatever was printed, which is why the caller checks that
    // the key is not empty.
    const auto tool = [](const QStringList& arguments) {
        QProcess p;
        p.start(QStringLiteral(HLV_SIGN_UPDATE), arguments);
        EXPECT_TRUE(p.waitForFinished(120'000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return p.readAllStandardOutput().trimmed();
    };
    const QString key = dir.filePath(QStringLiteral("release.key"));
    const QByteArray publicKey = tool({QStringLiteral("generate-keys"), key});
    ASSERT_FALSE(publicKey.isEmpty());

    // An ASSERT that fails in here leaves only the lambda, and the test goes on. Both bundles
    // carry the same public key and differ in their build number.
    const auto writeBundle = [&](const QString& root, const char* build) {
        const QJsonObject info{{"CFBundleIdentifier", "app.halvane.mac"},
                               {"CFBundleVersion", build},
                               {"SUPublicEDKey", QString::fromLatin1(publicKey)}};
        ASSERT_TRUE(test::writeTreeFile(root + QStringLiteral("/Info.json"), QJsonDocument(info).toJson()));
        const QString program = root + QStringLiteral("/bin/HLVPrototype");
        ASSERT_TRUE(test::writeTreeFile(program, "#!/bin/sh\n"));
        QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner);
    };
    const QString running = dir.filePath(QStringLiteral("Halvane"));
    writeBundle(running, "100");
    const QString next = dir.filePath(QStringLiteral("next"));
    writeBundle(next, "200");
    ASSERT_TRUE(test::writeTreeFile(next + QStringLiteral("/Resources/Models/model.bin"), QByteArray()));
    QFile model(next + QStringLiteral("/Resources/Models/model.bin"));
    ASSERT_TRUE(model.resize(kModel)); // sparse here; whole in the archive
    // Written once the tree is complete, as a file added later would not be in the list.
    ASSERT_TRUE(test::writeBundleFileList(next));

    // The download as the engine leaves it: in a 0700 staging folder beside the bundle.
    const QString staging = dir.filePath(QStringLiteral(".Halvane.update-Test01"));
    ASSERT_TRUE(QDir().mkdir(staging));
    QFile::setPermissions(staging, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString archive = staging + QStringLiteral("/update.archive");
    ASSERT_EQ(test::packWithTar(next, archive, QStringLiteral("--format=gnu")), QString());
    const qint64 length = QFileInfo(archive).size();
    // Shows that the model's holes were written out in full. A small archive would fit under the
    // limit even if it were read into memory whole.
    ASSERT_GT(length, kModel);
    // The signature covers the archive's bytes, so the archive must not change after this.
    const QByteArray signature = tool({QStringLiteral("sign"), key, archive});

    const QJsonObject job{{"archive", archive},
                          {"staged", staging + QStringLiteral("/bundle")},
                          {"length", length},
                          {"signature", QString::fromLatin1(signature)},
                          {"publicKey", QString::fromLatin1(publicKey)},
                          {"running", running},
                          {"headroom", kHeadroom}};
    const QString jobFile = dir.filePath(QStringLiteral("job.json"));
    ASSERT_TRUE(test::writeTreeFile(jobFile, QJsonDocument(job).toJson()));

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Added to a copy of the system environment, so the child keeps everything else this process
    // was started with.
    environment.insert(QStringLiteral("HLV_TEST_PREPARATION_JOB"), jobFile);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QString::fromStdString(test::selfExecutable()),
                {QStringLiteral("--gtest_filter=UpdatePreparationHelper.PreparesWithinAMemoryLimit")});
    ASSERT_TRUE(child.waitForFinished(240'000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // Exit code 0 is not enough: a skipped test, or a filter that matches nothing, also ends with
    // 0. This line shows that the child's test really ran and passed.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    EXPECT_EQ(QFileInfo(staging + QStringLiteral("/bundle/Resources/Models/model.bin")).size(), kModel);
    EXPECT_FALSE(QFile::exists(archive)) << "the download goes once it is copied";
}

} // namespace
} // namespace hlv
