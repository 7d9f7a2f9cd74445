#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hlv {
namespace {

struct ToolRun {
    int exitCode = -1;
    QByteArray out, err;
};

// sign-update as a release manager runs it; `stdoutFile` stands for a redirection of its output,
// `addressSpace` for a memory limit of the signing machine.
ToolRun signUpdate(const QStringList& arguments, const QString& stdoutFile = {}, rlim_t addressSpace = 0) {
    QProcess p;
    if (!stdoutFile.isEmpty())
        p.setStandardOutputFile(stdoutFile);
    if (addressSpace > 0) {
        p.setChildProcessModifier([addressSpace] {
            const rlimit limit{addressSpace, addressSpace};
            ::setrlimit(RLIMIT_AS, &limit);
        });
    }
    p.start(QStringLiteral(HLV_SIGN_UPDATE), arguments);
    ToolRun run;
    if (!p.waitForFinished(60'000) || p.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = p.exitCode();
    run.out = p.readAllStandardOutput();
    run.err = p.readAllStandardError();
    return run;
}

class SignUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        keyPath = dir.filePath(QStringLiteral("release.key"));
        const ToolRun made = signUpdate({QStringLiteral("generate-keys"), keyPath});
        ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
        publicKey = QByteArray::fromBase64(made.out.trimmed());
        ASSERT_EQ(publicKey.size(), crypto_sign_PUBLICKEYBYTES);
        QFile key(keyPath);
        ASSERT_TRUE(key.open(QIODevice::ReadOnly));
        secretKey = QByteArray::fromBase64(key.readAll().trimmed());
        ASSERT_EQ(secretKey.size(), crypto_sign_SECRETKEYBYTES);
    }

    QString write(const QString& name, const QByteArray& contents) {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
        return path;
    }

    QTemporaryDir dir;
    QString keyPath;
    QByteArray publicKey, secretKey;
};

// Ed25519 is deterministic: the tool's signature must be the very bytes the library makes from
// the whole message, whatever the file's size against the tool's reading chunks.
TEST_F(SignUpdate, SignsExactlyAsTheLibraryDoesForAnySize) {
    const qsizetype mebibyte = 1 << 20;
    for (const qsizetype size : {qsizetype(0), qsizetype(1), mebibyte - 1, mebibyte, 3 * mebibyte + 17}) {
        QByteArray data(size, '\0');
        randombytes_buf(data.data(), static_cast<std::size_t>(data.size()));
        const QString path = write(QStringLiteral("file-%1").arg(size), data);
        const ToolRun signedRun = signUpdate({QStringLiteral("sign"), keyPath, path});
        ASSERT_EQ(signedRun.exitCode, 0) << size << signedRun.err.toStdString();

        unsigned char expected[crypto_sign_BYTES];
        crypto_sign_detached(expected, nullptr, reinterpret_cast<const unsigned char*>(data.constData()),
                             static_cast<unsigned long long>(data.size()),
                             reinterpret_cast<const unsigned char*>(secretKey.constData()));
        EXPECT_EQ(signedRun.out.trimmed(),
                  QByteArray(reinterpret_cast<const char*>(expected), sizeof expected).toBase64())
            << size;
        const ToolRun verified =
            signUpdate({QStringLiteral("verify"), QString::fromLatin1(publicKey.toBase64()), path,
                        QString::fromLatin1(signedRun.out.trimmed())});
        EXPECT_EQ(verified.exitCode, 0) << size;
        if (size > 0) {
            data[size / 2] = char(data[size / 2] ^ 0x01);
            const QString changed = write(QStringLiteral("changed-%1").arg(size), data);
            EXPECT_EQ(signUpdate({QStringLiteral("verify"), QString::fromLatin1(publicKey.toBase64()),
                                  changed, QString::fromLatin1(signedRun.out.trimmed())})
                          .exitCode,
                      1)
                << size;
        }
    }
}

TEST_F(SignUpdate, AFileLargerThanTheMemoryLimitIsSignedAndVerified) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "a sanitized program reserves more address space than any such limit";
#endif
    // Sparse: no disk space, but every byte has to be read.
    const QString path = dir.filePath(QStringLiteral("large.archive"));
    const qint64 size = qint64(128) << 20;
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(size));
        ASSERT_TRUE(file.seek(size - 4));
        file.write("tail");
    }
    const rlim_t limit = rlim_t(64) << 20;
    const ToolRun signedRun = signUpdate({QStringLiteral("sign"), keyPath, path}, {}, limit);
    ASSERT_EQ(signedRun.exitCode, 0) << signedRun.err.toStdString();
    const ToolRun verified = signUpdate({QStringLiteral("verify"), QString::fromLatin1(publicKey.toBase64()),
                                         path, QString::fromLatin1(signedRun.out.trimmed())});
    EXPECT_EQ(verified.exitCode, 0);
}

TEST_F(SignUpdate, OutputThatCannotBeWrittenFailsWithAMessage) {
    const QString archive = write(QStringLiteral("update.archive"), "payload");
    const QString newKey = dir.filePath(QStringLiteral("second.key"));
    const struct {
        const char* name;
        QStringList arguments;
    } cases[] = {
        {"signature", {QStringLiteral("sign"), keyPath, archive}},
        {"public key", {QStringLiteral("generate-keys"), newKey}},
        {"unreadable file", {QStringLiteral("sign"), keyPath, dir.filePath(QStringLiteral("missing"))}},
    };
    for (const auto& c : cases) {
        const ToolRun run = signUpdate(c.arguments, QStringLiteral("/dev/full"));
        EXPECT_EQ(run.exitCode, 1) << c.name;
        EXPECT_FALSE(run.err.isEmpty()) << c.name;
    }
    EXPECT_FALSE(QFile::exists(newKey)) << "a key whose public half was lost is not kept";
    EXPECT_EQ(signUpdate({QStringLiteral("generate-keys"), newKey}).exitCode, 0) << "so a retry succeeds";
}

// Two signatures that share a nonce over different texts give away the private key, so a file
// that reads differently the second time must not be signed. The kernel's uuid file is such a
// file: every read from its start gives new bytes, as an archive rewritten during signing does.
TEST_F(SignUpdate, AFileThatChangesBetweenTheTwoReadsIsNotSigned) {
    const QString changing = QStringLiteral("/proc/sys/kernel/random/uuid");
    if (!QFile::exists(changing))
        GTEST_SKIP() << "no uuid file under /proc here";
    const ToolRun run = signUpdate({QStringLiteral("sign"), keyPath, changing});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.isEmpty()) << "no signature is released: " << run.out.toStdString();
    EXPECT_TRUE(run.err.contains("changed while it was being signed")) << run.err.toStdString();
}

// Only a regular file has an end: an endless device would be read for ever, and a pipe without a
// writer would never even open. Each is refused with a message, as the file to sign or verify and
// as the key.
TEST_F(SignUpdate, WhatIsNotARegularFileIsRefused) {
    const QString fifo = dir.filePath(QStringLiteral("archive.fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString signature = QString::fromLatin1(QByteArray(64, 'A').toBase64());
    const QString key = QString::fromLatin1(publicKey.toBase64());
    const QString zero = QStringLiteral("/dev/zero");
    const struct {
        const char* name;
        QStringList arguments;
    } cases[] = {
        {"sign an endless device", {QStringLiteral("sign"), keyPath, zero}},
        {"sign a pipe", {QStringLiteral("sign"), keyPath, fifo}},
        {"a pipe as the key", {QStringLiteral("sign"), fifo, keyPath}},
        {"the endless device as the key", {QStringLiteral("sign"), zero, keyPath}},
        {"verify an endless device", {QStringLiteral("verify"), key, zero, signature}},
        {"verify a pipe", {QStringLiteral("verify"), key, fifo, signature}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = signUpdate(c.arguments);
        EXPECT_EQ(run.exitCode, 1) << "it ends, refusing";
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        EXPECT_FALSE(run.err.isEmpty());
    }
    const ToolRun run = signUpdate({QStringLiteral("sign"), keyPath, zero});
    EXPECT_TRUE(run.err.contains("/dev/zero is not a regular file")) << run.err.toStdString();
}

} // namespace
} // namespace hlv
