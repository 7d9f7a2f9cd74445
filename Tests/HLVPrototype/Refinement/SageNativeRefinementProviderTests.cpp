#include "HLVPrototype/Refinement/SageNativeRefinementProvider.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPrototype/Core/HLVError.h"

#include "AwaitThrowing.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hlv;

namespace {

// Short deadlines keep the hang cases quick; the stand-in answers at once otherwise.
constexpr Duration kTestFirstReplyDeadline = std::chrono::milliseconds(1500);
// Also bounds how long the short and hang cases wait, since those replies never complete.
constexpr Duration kTestReplyDeadline = std::chrono::milliseconds(400);

// Puts a fresh executable in place. QFile::copy refuses to overwrite, so the old file goes first;
// the result of that removal is ignored because there may be no old file. The permissions leave
// out writing by group and others, as vetting refuses a worker that others can write to.
bool installWorker(const QString& from, const QString& to) {
    QFile::remove(to);
    if (!QFile::copy(from, to))
        return false;
    return QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                         QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                         QFile::ExeOther);
}

class SageClient : public ::testing::Test {
protected:
    // Reinstalling before each test also undoes what an earlier one did to the file, such as
    // loosened permissions or the real worker put in its place.
    void SetUp() override {
        ASSERT_TRUE(installWorker(QStringLiteral(HLV_SAGE_STANDIN_WORKER), workerPath()));
    }

    QString workerPath() const { return Bundle::main().workersPath() + QStringLiteral("/hlv-sage-worker"); }

    void script(const QStringList& lines) {
        QFile f(models.path() + QStringLiteral("/script"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        if (!lines.isEmpty())
            f.write(lines.join(u'\n').toUtf8() + "\n");
    }
    QStringList requests() const {
        QFile f(models.path() + QStringLiteral("/requests"));
        // The log does not exist if no worker ever wrote one, which counts as no requests.
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

    // The path callbacks capture the fixture, so a provider must not outlive it. The ready flag is
    // copied and stays fixed for that environment.
    SageNativeRefinementProvider::Environment environment(bool ready = true) {
        SageNativeRefinementProvider::Environment e;
        e.bundle = Bundle(bundle.root());
        e.isReady = [ready] { return ready; };
        e.workerURL = [this] { return workerPath(); };
        e.rootURL = [this] { return models.path(); };
        e.firstReplyDeadline = kTestFirstReplyDeadline;
        e.replyDeadline = kTestReplyDeadline;
        return e;
    }

    // Runs one refine to its end and gives the error code, or nullopt if it succeeded, so
    // comparing with a code also fails on an unexpected success. Exceptions of other types pass
    // through to the test.
    static std::optional<HLVError::Code> errorOf(SageNativeRefinementProvider& provider,
                                                 const QString& text) {
        try {
            test::awaitThrowing(provider.refine(text));
        } catch (const HLVError& e) {
            return e.code();
        }
        return std::nullopt;
    }

    test::TemporaryBundle bundle;
    QTemporaryDir models;
};

} // namespace

TEST_F(SageClient, ProjectsTheWorkerReplyOntoTheRecognisedWords) {
    script({QStringLiteral("reply Привет, мир!"), QStringLiteral("reply Совсем другое"),
            QStringLiteral("badutf8")});
    SageNativeRefinementProvider provider(environment());
    EXPECT_EQ(provider.providerID(), u"sage-fredt5-distilled-95m-onnx-int8"_qs);
    // Accepted because only capitals and punctuation differ from the recognised words.
    EXPECT_EQ(test::awaitThrowing(provider.refine(u"привет мир"_qs)), u"Привет, мир!"_qs);
    const qint64 pid = test::awaitThrowing(provider.workerPidForTesting());
    EXPECT_GT(pid, 0);
    // A reply that rewrites the words, or is not UTF-8, fails the text; the worker is kept.
    EXPECT_EQ(errorOf(provider, u"привет мир"_qs), HLVError::Code::smartRefinementFailed);
    EXPECT_EQ(errorOf(provider, u"привет мир"_qs), HLVError::Code::smartRefinementFailed);
    EXPECT_EQ(test::awaitThrowing(provider.workerPidForTesting()), pid);
    // The worker got the model folder as its argument: it keeps its log there.
    EXPECT_EQ(requests(), QStringList(3, u"привет мир"_qs));
}

TEST_F(SageClient, ZeroLengthReplyFailsThatTextOnly) {
    script({QStringLiteral("empty"), QStringLiteral("echo")});
    SageNativeRefinementProvider provider(environment());
    EXPECT_EQ(errorOf(provider, u"да"_qs), HLVError::Code::smartRefinementFailed);
    const qint64 pid = test::awaitThrowing(provider.workerPidForTesting());
    // The echo instruction adds a full stop to the text. Getting it from the same pid shows that
    // the empty reply did not cost the worker its place.
    EXPECT_EQ(test::awaitThrowing(provider.refine(u"да"_qs)), u"да."_qs);
    EXPECT_EQ(test::awaitThrowing(provider.workerPidForTesting()), pid);
}

TEST_F(SageClient, BrokenRepliesResetTheWorker) {
    const QString cases[] = {
        QStringLiteral("eof"),      // exits before replying
        QStringLiteral("oversize"), // announces more than the limit
        QStringLiteral("short"),    // payload cut short, then silence
        QStringLiteral("hang"),     // never answers
    };
    for (const QString& broken : cases) {
        SCOPED_TRACE(broken.toStdString());
        // Drops the count left by the previous case so that it does not carry over into this
        // script.
        QFile::remove(models.path() + QStringLiteral("/count"));
        // The fault comes second, so a worker is known to be running, and its pid noted, before it
        // goes wrong.
        script({QStringLiteral("echo"), broken, QStringLiteral("echo")});
        SageNativeRefinementProvider provider(environment());
        EXPECT_EQ(test::awaitThrowing(provider.refine(u"раз"_qs)), u"раз."_qs);
        const qint64 first = test::awaitThrowing(provider.workerPidForTesting());
        EXPECT_EQ(errorOf(provider, u"два"_qs), HLVError::Code::smartRefinementFailed);
        // A pid of 0 means that the provider holds no worker; the next refine has to start one.
        EXPECT_EQ(test::awaitThrowing(provider.workerPidForTesting()), 0); // terminated and forgotten
        EXPECT_EQ(test::awaitThrowing(provider.refine(u"три"_qs)), u"три."_qs);
        const qint64 second = test::awaitThrowing(provider.workerPidForTesting());
        EXPECT_NE(second, 0);
        EXPECT_NE(second, first);
    }
}

TEST_F(SageClient, WriteToADeadWorkerFailsCleanly) {
    script({QStringLiteral("closein"), QStringLiteral("echo"), QStringLiteral("echo")});
    SageNativeRefinementProvider provider(environment());
    EXPECT_EQ(test::awaitThrowing(provider.refine(u"раз"_qs)), u"раз."_qs);
    // Its standard input is closed: the write meets a broken pipe, which must not end us.
    EXPECT_EQ(errorOf(provider, u"два"_qs), HLVError::Code::smartRefinementFailed);
    EXPECT_EQ(test::awaitThrowing(provider.refine(u"три"_qs)), u"три."_qs);
}

TEST_F(SageClient, ConcurrentRefinesAreServedOneAfterAnother) {
    script({});
    SageNativeRefinementProvider provider(environment());
    QStringList texts;
    for (int i = 0; i < 6; ++i)
        texts << QStringLiteral("слово%1 ").arg(i).repeated(30 + i).trimmed();
    std::vector<QCoro::Task<QString>> tasks;
    for (const QString& t : texts)
        tasks.push_back(provider.refine(t));
    for (std::size_t i = 0; i < tasks.size(); ++i)
        EXPECT_EQ(test::awaitThrowing(std::move(tasks[i])), texts[int(i)] + u"."_qs);
    EXPECT_EQ(requests(), texts); // each frame arrived whole and in order
}

TEST_F(SageClient, MissingOrUnvettedWorkerIsAMissingModel) {
    script({});
    {
        // The worker file is in order here; the readiness answer alone stops the refine.
        SageNativeRefinementProvider provider(environment(false));
        EXPECT_EQ(errorOf(provider, u"да"_qs), HLVError::Code::smartModelMissing);
    }
    {
        // No bundle to vet it against: nothing starts, whatever the worker's file.
        auto e = environment();
        e.bundle.reset();
        SageNativeRefinementProvider provider(std::move(e));
        EXPECT_EQ(errorOf(provider, u"да"_qs), HLVError::Code::smartModelMissing);
    }
    {
        // Writable by others: vetting refuses it.
        QFile::setPermissions(workerPath(), QFile::permissions(workerPath()) | QFile::WriteOther);
        SageNativeRefinementProvider provider(environment());
        EXPECT_EQ(errorOf(provider, u"да"_qs), HLVError::Code::smartModelMissing);
    }
    // None of the three providers got as far as sending a text to a worker.
    EXPECT_TRUE(requests().isEmpty());
}

#ifdef HLV_SAGE_REAL_WORKER
TEST_F(SageClient, RealWorkerWithTinyModels) {
    QProcess python;
    const QString folder = models.path() + QStringLiteral("/tiny");
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(HLV_TINY_SAGE_SCRIPT), folder, QStringLiteral("text")});
    // Generating the models may take up to a minute. Without them the rest has no meaning, so a
    // failure ends the test here.
    ASSERT_TRUE(python.waitForFinished(60000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().constData();
    ASSERT_TRUE(installWorker(QStringLiteral(HLV_SAGE_REAL_WORKER), workerPath()));
    // Placed beside the worker under its versioned name. The result is not checked: the copy also
    // reports failure if the library is already there, and then that one is used.
    QFile::copy(QStringLiteral(HLV_SAGE_RUNTIME_LIBRARY),
                Bundle::main().workersPath() + QStringLiteral("/libonnxruntime.so.1"));

    auto env = environment();
    // Captures the folder by value and replaces the fixture's root, which holds only the script
    // and log.
    env.rootURL = [folder] { return folder; };
    env.firstReplyDeadline = SageNativeRefinementProvider::kFirstReplyDeadline;
    env.replyDeadline = SageNativeRefinementProvider::kReplyDeadline;
    SageNativeRefinementProvider provider(env);
    EXPECT_EQ(test::awaitThrowing(provider.refine(u"привет мир"_qs)), u"Привет, мир."_qs);
    // The tiny model always spells the same text: a different text is refused by the projection.
    try {
        test::awaitThrowing(provider.refine(u"совсем другие слова"_qs));
        ADD_FAILURE() << "expected a refusal";
    } catch (const HLVError& e) {
        EXPECT_EQ(e.code(), HLVError::Code::smartRefinementFailed);
    }
}
#endif
