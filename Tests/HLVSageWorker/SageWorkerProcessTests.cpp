/*
 * Runs the real worker executable as a child process and talks to it over standard input and
 * output in length-prefixed frames. Worker owns that process: it writes requests, collects output
 * until a whole reply is there, and reports the exit code. The model folders are tiny and
 * generated, so the replies are known in advance. The tests tell an empty reply frame, where a
 * request failed but the worker lives on, from no reply at all, where it ended or stayed silent.
 * Closing the worker's input ends it with exit code 0.
 */
#include "TinySageModels.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using hlv::test::TinySageModels;

namespace {

// How long one exchange with the real worker may take before the test gives up; generous,
// since the decoder of the endless model runs 192 times.
constexpr int kExchangeTimeoutMs = 30000;

// Puts the payload's length in front as four bytes, lowest byte first. A payload of 300 bytes
// (0x012C) gets the header 2C 01 00 00.
QByteArray frame(const QByteArray& payload) {
    const quint32 n = static_cast<quint32>(payload.size());
    QByteArray out;
    out.append(char(n & 0xFF))
        .append(char((n >> 8) & 0xFF))
        .append(char((n >> 16) & 0xFF))
        .append(char((n >> 24) & 0xFF));
    return out + payload;
}

class Worker {
public:
    explicit Worker(const QStringList& arguments,
                    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
                    const QString& workingDirectory = QString()) {
        // Keeps the worker's error output out of the frames; merged into standard output, a log
        // line would be read as a header or payload.
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.setProcessEnvironment(environment);
        if (!workingDirectory.isEmpty())
            process.setWorkingDirectory(workingDirectory);
        process.start(TinySageModels::workerPath(), arguments);
        process.waitForStarted();
    }
    ~Worker() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    // QProcess queues the bytes and writes them while a later wait call runs, so a send needs a
    // reply() or exitCode() after it.
    void send(const QByteArray& bytes) { process.write(bytes); }
    // The next reply frame's payload, or nothing when the worker ended or went quiet.
    std::optional<QByteArray> reply() {
        if (!readBytes(4))
            return std::nullopt;
        const QByteArray header = buffer.left(4);
        buffer.remove(0, 4);
        // Each byte goes through quint8 first, because a plain char of 0x80 or more can be
        // negative and would set the upper bits. The 21 UTF-8 bytes of spelledText() arrive behind
        // 15 00 00 00, so n is 21.
        const quint32 n = quint8(header[0]) | quint32(quint8(header[1])) << 8 |
                          quint32(quint8(header[2])) << 16 | quint32(quint8(header[3])) << 24;
        if (!readBytes(n))
            return std::nullopt;
        const QByteArray payload = buffer.left(n);
        buffer.remove(0, n);
        return payload;
    }
    std::optional<QByteArray> exchange(const QByteArray& payload) {
        send(frame(payload));
        return reply();
    }
    // Exit code once it ended by itself, or -1.
    int exitCode() {
        // Gives -1 for a timeout and a crash alike. Ask once for each worker: waitForFinished also
        // returns false for a process already known to have ended.
        if (!process.waitForFinished(kExchangeTimeoutMs) || process.exitStatus() != QProcess::NormalExit)
            return -1;
        return process.exitCode();
    }
    QProcess process;

private:
    bool readBytes(qint64 n) {
        while (buffer.size() < n) {
            // Bytes QProcess already holds are taken first, since waitForReadyRead waits for new
            // ones. The timeout applies to each wait. Whatever arrives beyond n stays in the
            // buffer for the next read.
            if (process.bytesAvailable() == 0 && !process.waitForReadyRead(kExchangeTimeoutMs))
                return false;
            buffer += process.readAllStandardOutput();
        }
        return true;
    }
    QByteArray buffer;
};

} // namespace

TEST(SageWorker, PunctuatesThroughTheRealFraming) {
    const QString folder = TinySageModels::folder(QStringLiteral("text"));
    ASSERT_FALSE(folder.isEmpty());
    Worker worker({folder});
    for (const QByteArray& request : {QByteArray("привет мир"), QByteArray(), QByteArray("second")}) {
        const auto reply = worker.exchange(request);
        ASSERT_TRUE(reply) << request.constData();
        EXPECT_EQ(QString::fromUtf8(*reply), TinySageModels::spelledText());
    }
    worker.process.closeWriteChannel();
    EXPECT_EQ(worker.exitCode(), 0);
}

TEST(SageWorker, StopsAfter192StepsAndBreaksTiesTowardsTheLowerId) {
    Worker endless({TinySageModels::folder(QStringLiteral("endless"))});
    const auto reply = endless.exchange("x");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, QByteArray(192, 'a'));

    Worker tie({TinySageModels::folder(QStringLiteral("tie"))});
    EXPECT_EQ(tie.exchange("x"), std::optional<QByteArray>("a"));
}

TEST(SageWorker, FailedRequestGetsTheEmptyFrameAndTheWorkerStaysUp) {
    Worker guarded({TinySageModels::folder(QStringLiteral("guarded"))});
    // The expected value is an optional that holds an empty array, so it matches only an empty
    // frame; a worker that ended would give nullopt and fail here. The good request after each bad
    // one shows that no failure carries over.
    EXPECT_EQ(guarded.exchange(QByteArray(40, 'x')),
              std::optional<QByteArray>(QByteArray())); // decoder run fails
    EXPECT_EQ(guarded.exchange("ok"), std::optional<QByteArray>(TinySageModels::spelledText().toUtf8()));
    // C3 opens a two-byte sequence, but 28 is not a continuation byte (80 to BF).
    EXPECT_EQ(guarded.exchange("\xC3\x28"), std::optional<QByteArray>(QByteArray())); // not UTF-8
    EXPECT_EQ(guarded.exchange("ok"), std::optional<QByteArray>(TinySageModels::spelledText().toUtf8()));

    Worker badLogits({TinySageModels::folder(QStringLiteral("badlogits"))});
    EXPECT_EQ(badLogits.exchange("ok"), std::optional<QByteArray>(QByteArray()));
    EXPECT_EQ(badLogits.exchange("ok"), std::optional<QByteArray>(QByteArray()));
}

TEST(SageWorker, RequestSizeLimit) {
    Worker worker({TinySageModels::folder(QStringLiteral("text"))});
    // Exactly 1 MiB is served (refused by the encoder bound, so the empty frame) ...
    EXPECT_EQ(worker.exchange(QByteArray(1 << 20, 'x')), std::optional<QByteArray>(QByteArray()));
    EXPECT_EQ(worker.exchange("ok"), std::optional<QByteArray>(TinySageModels::spelledText().toUtf8()));
    // ... one byte more ends the worker without a reply.
    worker.send(frame(QByteArray((1 << 20) + 1, 'x')));
    EXPECT_EQ(worker.exitCode(), 0);
    EXPECT_EQ(worker.process.readAllStandardOutput(), QByteArray());
}

TEST(SageWorker, AWordTooLongForTheEncoderIsRefusedWithoutMergingIt) {
    // The "text" model with merges that join runs of "x" into symbols of up to 16 bytes: a
    // 256 KiB word needs at least 16,384 ids, far past the encoder's 512.
    const QString source = TinySageModels::folder(QStringLiteral("text"));
    ASSERT_FALSE(source.isEmpty());
    QTemporaryDir folder;
    // Works on a copy, because the generated folder is shared by the tests of this run.
    for (const QString& name : QDir(source).entryList(QDir::Files))
        ASSERT_TRUE(QFile::copy(source + QLatin1Char('/') + name, folder.filePath(name)));
    QFile merges(folder.filePath(QStringLiteral("merges.txt")));
    ASSERT_TRUE(merges.open(QIODevice::Append));
    // Each rule doubles the run, to 2, 4, 8 and then 16 bytes, and 262,144 / 16 gives the 16,384
    // ids.
    merges.write("x x\nxx xx\nxxxx xxxx\nxxxxxxxx xxxxxxxx\n");
    merges.close();

    Worker worker({folder.path()});
    // Within the exchange's time bound; merging the word pair by pair would take hours.
    EXPECT_EQ(worker.exchange(QByteArray(256 * 1024, 'x')), std::optional<QByteArray>(QByteArray()));
    EXPECT_EQ(worker.exchange("ok"), std::optional<QByteArray>(TinySageModels::spelledText().toUtf8()));
}

// The explicit length 3 keeps the NUL in the payload; built from the literal alone, the array
// would stop at "ok".
TEST(SageWorker, PayloadEndsAtItsFirstNulByte) {
    Worker worker({TinySageModels::folder(QStringLiteral("guarded"))});
    // Without the cut the 40 bytes after the NUL would make the guarded decoder fail.
    EXPECT_EQ(worker.exchange(QByteArray("ok\0", 3) + QByteArray(40, 'x')),
              std::optional<QByteArray>(TinySageModels::spelledText().toUtf8()));
}

TEST(SageWorker, EndOfInputAndTruncatedFramesEndCleanly) {
    const QString folder = TinySageModels::folder(QStringLiteral("text"));
    {
        Worker worker({folder});
        worker.process.closeWriteChannel();
        EXPECT_EQ(worker.exitCode(), 0);
    }
    {
        Worker worker({folder});
        worker.send(QByteArray("\x10\x00", 2)); // half a header
        worker.process.closeWriteChannel();
        EXPECT_EQ(worker.exitCode(), 0);
    }
    {
        Worker worker({folder});
        // Six bytes are the header, which promises 5, and only "he" of the payload.
        worker.send(frame("hello").left(6)); // payload cut short
        worker.process.closeWriteChannel();
        EXPECT_EQ(worker.exitCode(), 0);
        EXPECT_EQ(worker.process.readAllStandardOutput(), QByteArray());
    }
}

TEST(SageWorker, ExitStatuses) {
    struct Case {
        QStringList arguments;
        int status;
    } cases[] = {
        {{}, 2},
        {{QStringLiteral("a"), QStringLiteral("b")}, 2},
        {{QStringLiteral("/nonexistent-sage-folder")}, 1},
    };
    // A wrong number of arguments gives 2 and a folder that does not exist gives 1. Standard
    // output must stay empty even then, since its reader expects nothing but frames.
    for (const Case& c : cases) {
        Worker worker(c.arguments);
        EXPECT_EQ(worker.exitCode(), c.status) << c.arguments.join(u' ').toStdString();
        EXPECT_EQ(worker.process.readAllStandardOutput(), QByteArray());
    }
}

TEST(SageWorker, LeavesNothingInTheUsersFolders) {
    const QString folder = TinySageModels::folder(QStringLiteral("text"));
    ASSERT_FALSE(folder.isEmpty());
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("ORT_DISABLE_TELEMETRY")); // the worker must see to it itself
    // Points the usual places for caches, settings and temporary files at one empty folder, which
    // is also the working directory below, so a file left in any of them shows up in the listing.
    for (const char* name : {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "TMPDIR"})
        environment.insert(QLatin1String(name), root.path());
    Worker worker({folder}, environment, root.path());
    ASSERT_TRUE(worker.exchange(QByteArray("привет мир")));
    worker.process.closeWriteChannel();
    EXPECT_EQ(worker.exitCode(), 0);
    QStringList entries;
    QDirIterator it(root.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(root.path()).relativeFilePath(it.next());
    // Compares the joined names, so a failure prints what was left behind.
    EXPECT_EQ(entries.join(QStringLiteral(", ")).toStdString(), "");
}
