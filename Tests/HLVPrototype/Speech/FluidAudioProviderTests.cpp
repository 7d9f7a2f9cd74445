/*
 * Drives FluidAudioProvider against a scripted worker process, checking its handshake, requests,
 * restarts, timeouts, model checks and the splitting of long recordings. A fixture builds a
 * temporary bundle holding the worker and a temporary model folder that doubles as the channel to
 * it: tests write scripts there, and read back the start, request and argument records.
 * Construction already starts a warm-up in the background, so a script has to be written before
 * the provider is made. Results of that warm-up may be read once the provider has been destroyed.
 * Timeouts run on virtual time, while process starts and pipe output are real.
 */
#include "HLVPrototype/Core/HLVError.h"
#include "HLVPrototype/Models/Files/DerivedSpeechModelFiles.h"
#include "HLVPrototype/Speech/FluidAudioProvider.h"

#include "HLVDownloadManifest/HLVDownloadManifest.h"
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Paths/XdgPaths.h"
#include "HLVPlatform/Security/ExecutableRuntimePolicy.h"
#include "TestSupport/Sha256Hex.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>

namespace hlv {
namespace {

using namespace std::chrono_literals;

// Virtual time for the worker conversation. A wait for the worker's output is a real poll
// (the stand-in is a real process) except when the test has scripted the worker to stay
// silent: then the clock jumps to the deadline once no output is pending.
class VirtualWorkerClock : public WorkerClock {
public:
    // Only a safety net: a healthy stand-in answers in milliseconds.
    static constexpr int kSafetyMs = 20000;
    // Time a silent worker gets to flush lines it wrote before going quiet.
    static constexpr int kFlushMs = 200;

    // Virtual time starts at zero and moves only when a wait expires in waitReadable, so however
    // slowly the real process runs, none of the provider's time limit is used up while output
    // keeps arriving.
    std::chrono::steady_clock::time_point now() override {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    int waitReadable(int fd, std::chrono::milliseconds timeout) override {
        {
            // The lock covers just the bookkeeping and is released before the poll. Holding it
            // through a poll of up to 20 s would block a test thread that calls waits() meanwhile.
            std::lock_guard lock(m_mutex);
            m_waits.push_back(timeout);
        }
        pollfd entry{fd, POLLIN | POLLHUP, 0};
        // The requested timeout is not used for the real poll, only recorded and added to virtual
        // time. The flag is read as each poll begins, so setting silent does not shorten one
        // already under way.
        const int ready = ::poll(&entry, 1, silent ? kFlushMs : kSafetyMs);
        // Output, a closed pipe and a poll error (-1) all go back to the caller with the clock
        // unmoved. Just the zero result, nothing within the real limit, counts as the timeout
        // having passed.
        if (ready != 0)
            return ready;
        std::lock_guard lock(m_mutex);
        // Adding the whole timeout puts now() at the caller's deadline in one step: a 90,000 ms
        // handshake wait with a silent worker costs about 200 ms of real time.
        m_now += timeout;
        return 0;
    }
    std::vector<std::chrono::milliseconds> waits() {
        std::lock_guard lock(m_mutex);
        return m_waits;
    }
    // Atomic because the test thread sets it while the provider's own thread may be inside
    // waitReadable.
    std::atomic<bool> silent{false};

private:
    std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_now{};
    std::vector<std::chrono::milliseconds> m_waits;
};

// True once the process has exited (a zombie waiting to be reaped, or gone).
bool hasEnded(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The process name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the last one is searched for. The state letter follows after one space: in
    // "123 (worker) Z 1" the parenthesis is at index 11 and the Z at 13. A line too short to hold
    // a state counts as ended.
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || close + 2 >= line.size() || line.at(close + 2) == 'Z';
}

// Two bytes per 16-bit sample, so pcm(8000) is 16000 bytes. That byte count is what the worker's
// echo answers report back.
QByteArray pcm(int samples) {
    return QByteArray(samples * 2, '\x01');
}

// Providers are locals of the test bodies, so they are destroyed before these members. This order
// matters: the callbacks handed out by make() and dependencies() capture the fixture and can run
// on the provider's queue until the provider is gone.
class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_models.isValid());
        const QString worker = m_bundle.root() + QStringLiteral("/Resources/Workers/hlv-fluidaudio-worker");
        // The file mode set next is part of the setup: with group write permission added (0775)
        // the provider refuses to start the worker, as aWorkerFailingVettingIsNotStarted shows.
        ASSERT_TRUE(QFile::copy(QStringLiteral(HLV_SPEECH_WORKER_STAND_IN), worker));
        ::chmod(QFile::encodeName(worker).constData(), 0755);
        clock = std::make_shared<VirtualWorkerClock>();
    }

    // Start 0 writes the file "script"; a positive number writes "script.1", "script.2" and so on,
    // which tests use to give the first worker and its replacement different behaviour. Opening
    // for writing truncates, so a later call replaces the earlier script; the loops over cases
    // depend on this.
    void script(const std::string& text, int start = 0) {
        const QString name = start == 0 ? QStringLiteral("script") : QStringLiteral("script.%1").arg(start);
        QFile file(m_models.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.c_str());
    }

    // Begins with the real defaults and replaces what the fixture must control. The model folder
    // holds no model files, so validateModel is made to accept it, and the integrity check becomes
    // a counted switch. The vetting of the worker file and of the running process keeps its
    // default unless a test overrides it.
    FluidAudioProvider::Dependencies dependencies() {
        auto d = FluidAudioProvider::defaultDependencies([this] { return m_models.path(); });
        d.validateModel = [](const QString&) { return true; };
        d.modelIntegrityCheck = [this](const QString& path) {
            EXPECT_EQ(path, m_models.path());
            // Counts verifications, which tests compare with the number of worker starts: one
            // start means one check, a restart means a second.
            ++integrityChecks;
            return modelIntact.load();
        };
        d.clock = clock;
        return d;
    }

    // The callback appends to warmups without a lock. Tests therefore reset the provider, or let
    // it go out of scope, before they look at the vector.
    std::unique_ptr<FluidAudioProvider> make() {
        return std::make_unique<FluidAudioProvider>(
            Bundle::main(), [this](bool ready) { warmups.push_back(ready); }, dependencies());
    }

    // Runs one transcription to its end: the text, or the error.
    static std::variant<TranscriptionResult, HLVError> run(FluidAudioProvider& provider, QByteArray audio,
                                                           std::optional<QString> language = std::nullopt) {
        // The coroutine captures the parameters by reference. That holds because both the lambda
        // and the parameters live in run(), which does not return until the await has finished.
        auto task = [&]() -> QCoro::Task<std::variant<TranscriptionResult, HLVError>> {
            try {
                // Named locals: g++ 12 mishandles temporaries inside a co_await expression.
                CapturedAudio segment{std::move(audio)};
                QCoro::Task<TranscriptionResult> pending =
                    provider.transcribe(std::move(segment), std::move(language));
                TranscriptionResult result = co_await std::move(pending);
                co_return result;
            } catch (const HLVError& error) {
                // Turning the exception into a value lets a test compare errors with ==.
                // Exceptions of other types are not caught here and leave through the await.
                co_return error;
            }
        };
        return test::await(task());
    }

    // Each worker start adds one line with its process id to the "starts" file, so counting
    // newlines counts starts. A file that does not exist yet means no worker has run, giving 0.
    int starts() const {
        QFile file(m_models.filePath(QStringLiteral("starts")));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return int(file.readAll().count('\n'));
    }
    // Parses the worker's record of what it received, one JSON object per line in order of
    // arrival. The split leaves an empty piece after the final newline, which has to be skipped
    // because parsing an empty string throws.
    std::vector<nlohmann::json> requests() const {
        QFile file(m_models.filePath(QStringLiteral("requests")));
        std::vector<nlohmann::json> out;
        if (file.open(QIODevice::ReadOnly))
            for (const QByteArray& line : file.readAll().split('\n'))
                if (!line.isEmpty())
                    out.push_back(nlohmann::json::parse(line.toStdString()));
        return out;
    }
    // Takes the last line of "starts", so after a restart it names the replacement and not the
    // first worker. Returns -1 before any start.
    pid_t lastWorkerPid() const {
        QFile file(m_models.filePath(QStringLiteral("starts")));
        if (!file.open(QIODevice::ReadOnly))
            return -1;
        const auto lines = file.readAll().trimmed().split('\n');
        return pid_t(lines.last().toInt());
    }

    test::TemporaryBundle m_bundle;
    QTemporaryDir m_models;
    std::shared_ptr<VirtualWorkerClock> clock;
    std::atomic<int> integrityChecks{0};
    std::atomic<bool> modelIntact{true};
    std::vector<bool> warmups; // written on the provider's queue, read after it drained
};

// Records a non-fatal failure and hands back an empty result, so a test that expected text goes on
// to its remaining checks instead of throwing from std::get.
TranscriptionResult expectText(const std::variant<TranscriptionResult, HLVError>& outcome) {
    if (const auto* error = std::get_if<HLVError>(&outcome)) {
        ADD_FAILURE() << "error: " << error->what();
        return {};
    }
    return std::get<TranscriptionResult>(outcome);
}

// Mirror of expectText: unexpected text is recorded as a failure, and the noSpeech error returned
// is merely a filler so that the caller can continue.
HLVError expectError(const std::variant<TranscriptionResult, HLVError>& outcome) {
    if (const auto* error = std::get_if<HLVError>(&outcome))
        return *error;
    ADD_FAILURE() << "unexpected text: " << std::get<TranscriptionResult>(outcome).text.toStdString();
    return HLVError::noSpeech();
}

TEST_F(ProviderTest, warmsUpThenServesRequestsWithGrowingIds) {
    // The line before "ready" is not JSON, so this also checks that start-up chatter is skipped.
    // An echo answer holds the request id, the language or a dash, and the number of audio bytes.
    script("line starting up\nready\necho\n");
    {
        // The inner scope destroys the provider, which drains its queue, before warmups is read
        // below.
        auto provider = make();
        const auto first = expectText(run(*provider, pcm(8000)));
        EXPECT_EQ(first, (TranscriptionResult{"echo 1 - 16000", "parakeet-tdt-0.6b-v3-fluid-audio", 0}));
        const auto second = expectText(run(*provider, pcm(3), QStringLiteral("de")));
        EXPECT_EQ(second.text, "echo 2 de 6");
    }
    EXPECT_EQ(warmups, std::vector<bool>{true});
    EXPECT_EQ(starts(), 1);
    EXPECT_EQ(integrityChecks, 1);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    // Three keys without a language and four with one: the key is left out entirely when no
    // language was given, not sent as null or empty.
    EXPECT_EQ(sent[0].size(), 3u);
    EXPECT_EQ(sent[0]["id"], 1);
    EXPECT_EQ(sent[0]["sample_rate"], 16000);
    EXPECT_EQ(sent[0]["pcm_s16le_base64"], pcm(8000).toBase64().toStdString());
    EXPECT_EQ(sent[1].size(), 4u);
    EXPECT_EQ(sent[1]["language"], "de");
    // The first wait recorded is the one for the handshake. With no model files in the folder it
    // gets the minimum of 90 s.
    EXPECT_EQ(clock->waits().front(), std::chrono::milliseconds(90'000));
}

// The worker keeps its converted copy of the model where the app keeps its own data, never in
// a model folder, and is told where.
TEST_F(ProviderTest, theWorkerIsToldWhereToKeepWhatItDerivesFromTheModel) {
    const auto defaults = dependencies();
    EXPECT_EQ(defaults.derivedModelFolder, derivedSpeechModelFolder(XdgPaths::applicationSupport()));
    EXPECT_FALSE(defaults.derivedModelFolder.startsWith(m_models.path()));

    script("ready\necho\n");
    // A sibling of the model folder rather than a child, made distinct by the process id. It just
    // has to differ from the default so that the argument check proves the override is passed on.
    const QString derived = m_models.path() + QStringLiteral("-derived/") + QString::number(::getpid());
    auto d = dependencies();
    d.derivedModelFolder = derived;
    {
        FluidAudioProvider provider(Bundle::main(), nullptr, std::move(d));
        EXPECT_EQ(expectText(run(provider, pcm(800))).text, "echo 1 - 1600");
    }
    QFile file(m_models.filePath(QStringLiteral("arguments")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Arguments are recorded one per line, so the comparison fixes their order as well as their
    // values.
    EXPECT_EQ(QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
              (QStringList{QStringLiteral("--model-dir"), m_models.path(), QStringLiteral("--precision"),
                           QStringLiteral("int8"), QStringLiteral("--derived-dir"), derived}));
}

TEST_F(ProviderTest, handshakeTimesOutAfterNinetySeconds) {
    script("line not json\nhang\n");
    // Set before the provider is made, because the warm-up begins waiting at construction and a
    // poll started without the flag would last up to 20 s.
    clock->silent = true;
    auto provider = make();
    const HLVError error = expectError(run(*provider, pcm(10)));
    EXPECT_EQ(error, HLVError::workerFailed("worker response timed out"));
    // Ends the provider's queue first, so the single false is the final state of warmups and not a
    // snapshot taken too early.
    provider.reset();
    EXPECT_EQ(warmups, std::vector<bool>{false});
    ASSERT_FALSE(clock->waits().empty());
    EXPECT_EQ(clock->waits().front(), std::chrono::milliseconds(90'000));
}

TEST_F(ProviderTest, theHandshakeWaitsLongerForBiggerModelFiles) {
    // Sparse files: the size is what counts, not the disk they take.
    for (const char* name : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx"}) {
        QFile file(m_models.filePath(QLatin1String(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Two files of 512 MiB give 1024 MiB together. At 300 ms per MiB on top of 30,000 ms the
        // handshake limit becomes 337,200 ms, well above the 90 s minimum.
        ASSERT_TRUE(file.resize(qint64(512) * 1024 * 1024));
    }
    script("hang\n");
    clock->silent = true;
    auto provider = make();
    EXPECT_EQ(expectError(run(*provider, pcm(10))), HLVError::workerFailed("worker response timed out"));
    provider.reset();
    ASSERT_FALSE(clock->waits().empty());
    EXPECT_EQ(clock->waits().front(), std::chrono::milliseconds(30'000 + 1024 * 300));
}

TEST(FluidAudioProviderTimeout, handshakeGrowsWithTheModelFilesAboveNinetySeconds) {
    const qint64 mebibyte = 1024 * 1024;
    EXPECT_EQ(FluidAudioProvider::handshakeTimeout(0), std::chrono::milliseconds(90'000));
    // The size at which the formula meets the minimum: 30,000 + 200 * 300 is exactly 90,000. One
    // more MiB gives 90,300, so the two cases pin both the minimum and the slope.
    EXPECT_EQ(FluidAudioProvider::handshakeTimeout(200 * mebibyte), std::chrono::milliseconds(90'000));
    EXPECT_EQ(FluidAudioProvider::handshakeTimeout(201 * mebibyte), std::chrono::milliseconds(90'300));
    // The real-size pair (654 MB encoder, 18 MB decoder+joint) gets over four times the 37 s
    // its start took on two busy cores.
    EXPECT_GE(FluidAudioProvider::handshakeTimeout(653'712'223 + 18'167'627),
              std::chrono::milliseconds(4 * 37'000));
}

struct StartFailure {
    const char* name;
    const char* script;
    const char* reason;
};

class ProviderStartFailures : public ProviderTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(ProviderStartFailures, failTheWarmUpAndTheRequestWithTheirReason) {
    // The same broken script serves any start made during the test. The reason must reach the
    // request's caller, while the warm-up callback still reports false exactly once.
    script(GetParam().script);
    auto provider = make();
    EXPECT_EQ(expectError(run(*provider, pcm(10))), HLVError::workerFailed(GetParam().reason));
    provider.reset();
    EXPECT_EQ(warmups, std::vector<bool>{false});
}

// The cases separate noise from a wrong answer. A line that is not JSON is passed over and the
// wait goes on; a line that carries the protocol key but is not a version 1 "ready", spelled in
// lower case, ends the start at once. When the worker gives its own reason, that text is used
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderStartFailures,
    ::testing::Values(
        StartFailure{"errorBeforeReady", "line garbage\nfail-start model exploded\n", "model exploded"},
        StartFailure{"otherFirstLineWithoutReason",
                     R"(line {"hlv_worker_protocol":1,"event":"result","id":1})",
                     "worker did not become ready"},
        StartFailure{"readyOfAnotherVersion", R"(line {"hlv_worker_protocol":2,"event":"ready"})",
                     "worker did not become ready"},
        StartFailure{"readyInOtherCase", R"(line {"hlv_worker_protocol":1,"event":"Ready"})",
                     "worker did not become ready"},
        StartFailure{"exitsBeforeReady", "exit 3\n", "worker exited unexpectedly"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProviderTest, readyWithExtraKeysIsAccepted) {
    // Unknown keys in a valid "ready" line are ignored, so a worker may add fields without
    // breaking the handshake.
    script(R"(line {"hlv_worker_protocol":1,"event":"ready","model":"x"})"
           "\necho\n");
    auto provider = make();
    EXPECT_EQ(expectText(run(*provider, pcm(4))).text, "echo 1 - 8");
}

struct AnswerCase {
    const char* name;
    const char* line; // the worker's answer to request 1
    // Exactly one of text and error is set in each row. The test dereferences error whenever text
    // is absent, so a row with neither would be undefined behaviour.
    std::optional<const char*> text;
    std::optional<HLVError> error;
    // Whether the same process serves the following request; false means it is discarded and a new
    // one started.
    bool workerKept;
};

class ProviderAnswers : public ProviderTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ProviderAnswers, turnIntoTextOrErrorsAndDecideTheWorkersFate) {
    const AnswerCase& c = GetParam();
    // The first worker reads the request, prints a line of noise, then gives the answer under
    // test, and would echo from then on. If it is kept, its own echo serves the next request; if
    // not, the second script's echo does.
    script(std::string("ready\nread\nline ignore me\nline ") + c.line + "\necho\n", 1);
    script("ready\necho\n", 2);
    auto provider = make();
    // The language matters for the rows with an unknown-token marker, whose repair into a Russian
    // letter is expected with "ru".
    const auto outcome = run(*provider, pcm(10), QStringLiteral("ru"));
    if (c.text) {
        EXPECT_EQ(expectText(outcome).text, *c.text);
    } else {
        EXPECT_EQ(expectError(outcome), *c.error);
    }
    // The next request goes to the same worker, or to a fresh one with the next id.
    const auto next = expectText(run(*provider, pcm(1)));
    // Id 2 in both outcomes: ids belong to the provider and keep growing across worker restarts,
    // so a failed request still uses up its number.
    EXPECT_EQ(next.text, "echo 2 - 2");
    EXPECT_EQ(starts(), c.workerKept ? 1 : 2);
    // A replacement worker is preceded by a fresh model check, hence two checks for two starts.
    EXPECT_EQ(integrityChecks, c.workerKept ? 1 : 2);
}

// The {id} in a line has to arrive as the request's id, since the row with a fixed 7 is refused. A
// blank result is an error for the caller but a proper answer, so the worker stays; an error event
// or a mismatched answer costs the worker its place. The marker becomes a small letter inside the
// text ("все ёлки") and a capital when it is all there is ("Ё").
INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderAnswers,
    ::testing::Values(
        AnswerCase{"result", R"({"hlv_worker_protocol":1,"event":"result","id":{id},"text":"  Hello  "})",
                   "Hello", std::nullopt, true},
        AnswerCase{"resultWithUnknownMarkerRepaired",
                   R"({"hlv_worker_protocol":1,"event":"result","id":{id},"text":"все <unk>лки"})",
                   "все ёлки", std::nullopt, true},
        AnswerCase{"blankResult", R"({"hlv_worker_protocol":1,"event":"result","id":{id},"text":"  "})",
                   std::nullopt, HLVError::noSpeech(), true},
        AnswerCase{"onlyMarkerInRussian",
                   R"({"hlv_worker_protocol":1,"event":"result","id":{id},"text":"<unk>"})", "Ё",
                   std::nullopt, true},
        AnswerCase{"workerError",
                   R"({"hlv_worker_protocol":1,"event":"error","id":{id},"error_type":"bad audio"})",
                   std::nullopt, HLVError::workerFailed("bad audio"), false},
        AnswerCase{"workerErrorWithoutType", R"({"hlv_worker_protocol":1,"event":"error","id":{id}})",
                   std::nullopt, HLVError::workerFailed("unknown worker error"), false},
        AnswerCase{"otherId", R"({"hlv_worker_protocol":1,"event":"result","id":7,"text":"x"})", std::nullopt,
                   HLVError::workerFailed("unexpected speech worker response"), false},
        AnswerCase{"noId", R"({"hlv_worker_protocol":1,"event":"result","text":"x"})", std::nullopt,
                   HLVError::workerFailed("unexpected speech worker response"), false},
        AnswerCase{"otherVersion", R"({"hlv_worker_protocol":2,"event":"result","id":{id},"text":"x"})",
                   std::nullopt, HLVError::workerFailed("unexpected speech worker response"), false},
        AnswerCase{"resultWithoutText", R"({"hlv_worker_protocol":1,"event":"result","id":{id}})",
                   std::nullopt, HLVError::workerFailed("unexpected speech worker response"), false},
        AnswerCase{"unknownEvent", R"({"hlv_worker_protocol":1,"event":"progress","id":{id}})", std::nullopt,
                   HLVError::workerFailed("unexpected speech worker response"), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProviderTest, aCrashMidRequestIsReportedAndTheNextRequestRestartsTheWorker) {
    script("ready\nread\nexit 9\n", 1);
    script("ready\necho\n", 2);
    auto provider = make();
    // The request that was in flight is not sent again to a new worker; its caller gets the error.
    // It did use id 1, so the next one is echoed with id 2.
    EXPECT_EQ(expectError(run(*provider, pcm(10))), HLVError::workerFailed("worker exited unexpectedly"));
    EXPECT_EQ(expectText(run(*provider, pcm(10))).text, "echo 2 - 20");
    EXPECT_EQ(starts(), 2);
    EXPECT_EQ(integrityChecks, 2);
}

TEST_F(ProviderTest, aWorkerThatEndedAfterReadyIsRestartedForTheNextRequest) {
    script("ready\nexit 0\n", 1);
    script("ready\necho\n", 2);
    auto provider = make();
    // Let the first worker end before the request looks at it.
    while (starts() == 0 || !hasEnded(lastWorkerPid()))
        QThread::yieldCurrentThread();
    // Unlike a crash in the middle of a request, a worker found dead beforehand is replaced
    // unnoticed: the caller gets text, and the id is still 1.
    EXPECT_EQ(expectText(run(*provider, pcm(2))).text, "echo 1 - 4");
    EXPECT_EQ(starts(), 2);
}

TEST_F(ProviderTest, aWorkerThatOnlyPrintsNoiseTimesOutAfterTheRequestsLimit) {
    script("ready\nread\nline noise\nline {\"event\":\"result\"}\nhang\n");
    auto provider = make();
    clock->silent = true;
    // 80,000 samples at 16,000 per second are 5 s of audio. The second noise line is JSON but
    // lacks the protocol key, so it is skipped like plain text instead of being judged as an
    // answer.
    EXPECT_EQ(expectError(run(*provider, pcm(80'000))), HLVError::workerFailed("worker response timed out"));
    // 5 s of audio: 45 s.
    EXPECT_EQ(clock->waits().back() <= std::chrono::milliseconds(45'000), true);
    // The handshake waits have a different limit, so a recorded wait of exactly 45 s must come
    // from the request. Together with the bound on the last wait this shows that noise does not
    // extend the limit.
    bool sawFullLimit = false;
    for (auto wait : clock->waits())
        sawFullLimit = sawFullLimit || wait == std::chrono::milliseconds(45'000);
    EXPECT_TRUE(sawFullLimit);
}

TEST_F(ProviderTest, twoRequestsIssuedTogetherAreServedInTurn) {
    script("ready\necho\n");
    auto provider = make();
    auto both = [&]() -> QCoro::Task<std::pair<QString, QString>> {
        CapturedAudio first{pcm(1)}, second{pcm(2)};
        // QCoro tasks begin running when called, so both requests are handed over before the first
        // co_await. Ids 1 and 2 then show that they are served in the order of the calls.
        QCoro::Task<TranscriptionResult> a = provider->transcribe(std::move(first), std::nullopt);
        QCoro::Task<TranscriptionResult> b = provider->transcribe(std::move(second), std::nullopt);
        const TranscriptionResult ra = co_await std::move(a);
        const TranscriptionResult rb = co_await std::move(b);
        co_return std::make_pair(ra.text, rb.text);
    };
    const auto [a, b] = test::await(both());
    EXPECT_EQ(a, "echo 1 - 2");
    EXPECT_EQ(b, "echo 2 - 4");
}

TEST_F(ProviderTest, releasingTheProviderEndsItsWorker) {
    script("ready\necho\n");
    auto provider = make();
    EXPECT_EQ(expectText(run(*provider, pcm(1))).text, "echo 1 - 2");
    const pid_t pid = lastWorkerPid();
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and just tests whether the process exists. A zombie still exists for
    // this purpose, so the -1 after the reset proves that the worker was reaped as well as ended.
    EXPECT_EQ(::kill(pid, 0), 0);
    provider.reset();
    EXPECT_EQ(::kill(pid, 0), -1); // ended and reaped
}

TEST_F(ProviderTest, releasingDuringTheHandshakeEndsTheWarmUpWithFalse) {
    script("hang\n");
    auto provider = make();
    // Waiting for the start record makes sure a live process exists when the provider is released.
    // The silent flag stays off, so the handshake is then in a real poll and not already timed out
    // by the virtual clock.
    while (starts() == 0) // the worker is up and silent; the queue waits in its handshake
        QThread::yieldCurrentThread();
    provider.reset();
    EXPECT_EQ(warmups, std::vector<bool>{false});
}

TEST_F(ProviderTest, aModelThatFailsVerificationStartsNoWorker) {
    script("ready\necho\n");
    modelIntact = false;
    auto provider = make();
    EXPECT_EQ(expectError(run(*provider, pcm(1))),
              HLVError::workerFailed("model integrity verification failed"));
    // The check comes before the process is created, so a refused model leaves no start record,
    // neither from the warm-up nor from the request.
    EXPECT_EQ(starts(), 0);
    modelIntact = true; // verification runs again before the next start; no id was used
    EXPECT_EQ(expectText(run(*provider, pcm(1))).text, "echo 1 - 2");
}

// A model that fails its verification, or that the worker says it cannot load, is reported to
// the owner with the folder and the reason, and logged under the model's name; other failures
// are not the model's.
TEST_F(ProviderTest, aModelThatCannotBeLoadedIsReportedAndLogged) {
    struct Case {
        const char* name;
        const char* script;
        bool intact;
        std::optional<QString> reported;
    };
    const Case cases[] = {
        {"fails verification", "ready\necho\n", false, QStringLiteral("model integrity verification failed")},
        {"worker cannot load it", "fail-start model load failed: truncated encoder\n", true,
         QStringLiteral("model load failed: truncated encoder")},
        {"worker exits", "exit 3\n", true, std::nullopt},
        {"loads", "ready\necho\n", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.script);
        modelIntact = c.intact;
        // Declared before the provider and captured by reference in the sink and the callback,
        // both of which may run on the provider's thread; the mutex guards the two containers
        // against that.
        std::mutex lock;
        std::vector<std::pair<QString, QString>> reports;
        QStringList logged;
        Log::setSinkForTesting([&](const QString& category, QtMsgType, const QString& record) {
            std::lock_guard guard(lock);
            logged << category + QLatin1Char(' ') + record;
        });
        auto d = dependencies();
        d.modelUnusable = [&](const QString& folder, const QString& reason) {
            std::lock_guard guard(lock);
            reports.emplace_back(folder, reason);
        };
        auto provider = std::make_unique<FluidAudioProvider>(Bundle::main(), nullptr, std::move(d));
        // The outcome is ignored because it differs between the cases; what counts is what was
        // reported and logged on the way.
        run(*provider, pcm(10));
        // The order of the two cleanups matters: the provider goes first so that its last records
        // still reach the sink, then the sink is removed before the locals it refers to leave
        // scope.
        provider.reset();
        Log::setSinkForTesting({});
        if (c.reported) {
            // Checks for at least one report, not an exact number, since the warm-up and the
            // request can each run into the same unusable model.
            ASSERT_FALSE(reports.empty());
            EXPECT_EQ(reports.front(), std::make_pair(m_models.path(), *c.reported));
            EXPECT_TRUE(
                logged.filter(QStringLiteral("event=speech_model_unusable model=parakeet-tdt-0.6b-v3"))
                    .size() >= 1)
                << logged.join(QLatin1Char('\n')).toStdString();
        } else {
            EXPECT_TRUE(reports.empty());
        }
    }
}

TEST_F(ProviderTest, aWorkerFailingVettingIsNotStarted) {
    script("ready\necho\n");
    // Relaxes the fixture's mode from 0755 to 0775, so the file is writable by its group. The
    // contents stay the same, which makes the permission the sole cause of the refusal.
    const QString worker = m_bundle.root() + QStringLiteral("/Resources/Workers/hlv-fluidaudio-worker");
    ::chmod(QFile::encodeName(worker).constData(), 0775);
    auto provider = make();
    EXPECT_EQ(expectError(run(*provider, pcm(1))),
              HLVError::workerFailed("speech worker signature validation failed"));
    EXPECT_EQ(starts(), 0);
}

TEST_F(ProviderTest, aRunningWorkerThatIsNotTheVettedFileIsStopped) {
    script("ready\necho\n");
    auto d = dependencies();
    std::atomic<pid_t> checked{0};
    // Refuses whichever process was started and keeps its id. The id is atomic because the check
    // can run on the provider's thread while the test reads it below.
    d.runningProcessIntegrityCheck = [&](pid_t pid, const VettedExecutable&) {
        checked = pid;
        return false;
    };
    FluidAudioProvider provider(Bundle::main(), nullptr, d);
    EXPECT_EQ(expectError(run(provider, pcm(1))),
              HLVError::workerFailed("running speech worker identity validation failed"));
    // Guards the next line: kill with process id 0 addresses the caller's own process group and
    // would succeed.
    ASSERT_GT(checked.load(), 0);
    // The provider is still alive here, so the worker was ended and reaped as part of the failed
    // start and not by the provider's destructor.
    EXPECT_EQ(::kill(checked.load(), 0), -1);
}

// A worker that ends before its identity can be checked is named by what it said before ending;
// a readiness it announced is never trusted.
TEST_F(ProviderTest, aWorkerThatEndsBeforeItIsCheckedSaysWhy) {
    const struct {
        const char* script;
        const char* reason;
    } cases[] = {
        {"line garbage\nfail-start model exploded\n", "model exploded"},
        {"exit 3\n", "worker exited unexpectedly"},
        {"ready\nexit 0\n", "running speech worker identity validation failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        script(c.script);
        auto d = dependencies();
        d.runningProcessIntegrityCheck = [](pid_t pid, const VettedExecutable&) {
            siginfo_t info{};
            // Blocks until the worker has exited, which fixes the order of events the test is
            // about. WNOWAIT leaves the zombie in place so that the provider can still collect it;
            // without that flag the exit would already be consumed. An interrupted wait is
            // repeated.
            while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
            }
            return false; // it has gone: nothing is left to check
        };
        FluidAudioProvider provider(Bundle::main(), nullptr, d);
        EXPECT_EQ(expectError(run(provider, pcm(1))), HLVError::workerFailed(QString::fromUtf8(c.reason)));
    }
}

TEST_F(ProviderTest, constructionNeedsTheWorkerAndTheModelsKeyFiles) {
    auto d = dependencies();
    // The worker is in place at this point, so the missing model is the one cause. Below it is the
    // other way round: validateModel accepts the folder again and the worker is removed.
    d.validateModel = [](const QString&) { return false; };
    try {
        FluidAudioProvider provider(Bundle::main(), nullptr, d);
        FAIL() << "constructed without a model";
    } catch (const HLVError& error) {
        EXPECT_EQ(error, HLVError::modelMissing(m_models.path()));
    }
    QFile::remove(m_bundle.root() + QStringLiteral("/Resources/Workers/hlv-fluidaudio-worker"));
    try {
        FluidAudioProvider provider(Bundle::main(), nullptr, dependencies());
        FAIL() << "constructed without a worker";
    } catch (const HLVError& error) {
        EXPECT_EQ(error, HLVError::workerMissing());
    }
}

// Synthetic dictation: 16-bit speech-like bursts (a tone with a wobble) of `speechSeconds`
// separated by faint pauses of `pauseSeconds`, `totalSeconds` long.
QByteArray dictation(int totalSeconds, double speechSeconds, double pauseSeconds) {
    const qint64 count = qint64(totalSeconds) * 16000;
    // With 9.5 s of speech and 0.5 s of pause a period is 160,000 samples, of which the first
    // 152,000 are voiced. The tests on cut positions use these same numbers.
    const qint64 period = qint64((speechSeconds + pauseSeconds) * 16000);
    const qint64 speech = qint64(speechSeconds * 16000);
    // Left uninitialised because the loop writes both bytes of each sample.
    QByteArray out(count * 2, Qt::Uninitialized);
    for (qint64 i = 0; i < count; ++i) {
        const bool voiced = i % period < speech;
        // The wobble factor runs between 0.2 and 1.0, so the tone peaks at 8000 and fits 16 bits.
        // Pauses cycle through -2 to 2: faint, but not digital silence.
        const double x =
            voiced ? 8000.0 * std::sin(0.12 * double(i)) * (0.6 + 0.4 * std::sin(0.0007 * double(i)))
                   : double(i % 5) - 2.0;
        const auto sample = qint16(std::lround(x));
        // Low byte first, whatever the byte order of the machine. Going through the unsigned type
        // keeps the sign out of the shift: -2 becomes 0xFFFE and is stored as FE, FF.
        out[2 * i] = char(quint16(sample) & 0xFF);
        out[2 * i + 1] = char(quint16(sample) >> 8);
    }
    return out;
}

TEST_F(ProviderTest, longAudioGoesInPiecesCutInsidePausesAndTheTextsAreJoined) {
    script("ready\necho\n");
    auto provider = make();
    // 11 minutes: 9.5 s of speech, then 0.5 s of pause, over and over.
    const QByteArray audio = dictation(660, 9.5, 0.5);
    const auto result = expectText(run(*provider, audio, QStringLiteral("en")));
    const QStringList words = result.text.split(QLatin1Char(' '));
    // Every piece is answered with four words, and the joined text has single spaces between
    // pieces, so three pieces give twelve words.
    ASSERT_EQ(words.size(), 12) << result.text.toStdString(); // three "echo <id> en <bytes>"
    qint64 offset = 0;
    for (int piece = 0; piece < 3; ++piece) {
        EXPECT_EQ(words[4 * piece], "echo");
        EXPECT_EQ(words[4 * piece + 1].toInt(), piece + 1);
        EXPECT_EQ(words[4 * piece + 2], "en");
        const qint64 samples = words[4 * piece + 3].toLongLong() / 2;
        EXPECT_LE(samples, FluidAudioProvider::kMaxRequestSamples);
        offset += samples;
        // The last piece ends with the recording and not at a chosen cut, so only the first two
        // ends are checked.
        if (piece < 2) { // each cut lies in a pause: the last 0.5 s of a 10 s period
            EXPECT_GE(offset % 160000, 152000) << "cut at sample " << offset;
        }
    }
    // The piece lengths add up to the whole recording: nothing is dropped at a cut and nothing is
    // sent twice.
    EXPECT_EQ(offset * 2, audio.size());
    // Each request carried exactly its piece.
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    qint64 start = 0;
    for (const auto& request : sent) {
        const QByteArray piece =
            QByteArray::fromBase64(QByteArray::fromStdString(request["pcm_s16le_base64"].get<std::string>()));
        // Comparing from the running start catches pieces that have the right length but the wrong
        // place, which the sum above would miss.
        EXPECT_EQ(piece, audio.mid(start, piece.size()));
        start += piece.size();
    }
}

TEST_F(ProviderTest, piecesWithoutSpeechAddNothingAndAnErrorEndsTheRecording) {
    // Six pieces over two recordings: blank, two, three; blank, five, then an error.
    script("ready\nanswer  \nanswer two\nanswer three\nanswer  \nanswer five\nread\n"
           "line {\"hlv_worker_protocol\":1,\"event\":\"error\",\"id\":{id},\"error_type\":\"bad\"}\nhang\n");
    auto provider = make();
    const QByteArray audio = dictation(660, 9.5, 0.5);
    // The blank first piece leaves no stray space in the joined text and does not raise noSpeech,
    // because other pieces did have words.
    EXPECT_EQ(expectText(run(*provider, audio)).text, "two three");
    // The text "five" from the second piece is lost with the rest: an error in a later piece fails
    // the whole recording instead of returning part of it.
    EXPECT_EQ(expectError(run(*provider, audio)), HLVError::workerFailed("bad"));
}

#ifdef HLV_REAL_SPEECH_WORKER
// The real worker on the tiny stand-in models, whose encoder plays the same token script for
// every window of audio the worker encodes (so every 20 s window yields "… end extra").
TEST(FluidAudioProviderRealWorker, elevenMinutesOfDictationAreRecognised) {
    test::TemporaryBundle bundle;
    const QString workers = bundle.root() + QStringLiteral("/Resources/Workers/");
    ASSERT_TRUE(QFile::copy(QStringLiteral(HLV_REAL_SPEECH_WORKER),
                            workers + QStringLiteral("hlv-fluidaudio-worker")));
    // The runtime library is placed next to the worker in the temporary bundle, since the real
    // worker needs it to start.
    ASSERT_TRUE(QFile::copy(QStringLiteral(HLV_REAL_SPEECH_RUNTIME),
                            workers + QStringLiteral("libonnxruntime.so.1")));
    ::chmod(QFile::encodeName(workers + QStringLiteral("hlv-fluidaudio-worker")).constData(), 0755);
    QTemporaryDir models;
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(HLV_TINY_SPEECH_MODEL_SCRIPT), models.path()});
    // The models are generated on the spot by a Python script, with up to 120 s to do so; its
    // error output becomes the failure message.
    ASSERT_TRUE(python.waitForFinished(120000) && python.exitCode() == 0)
        << python.readAllStandardError().toStdString();
    const QString folder = models.path() + QStringLiteral("/script");

    auto d = FluidAudioProvider::defaultDependencies([folder] { return folder; });
    d.modelIntegrityCheck = [](const QString&) { return true; }; // no pinned digests for these
    // The converted encoder goes to the test's folder, not the data folder of whoever runs it.
    const QString derived = models.path() + QStringLiteral("/derived");
    d.derivedModelFolder = derived;
    // Starts at -1 so that a callback which was not called can be told apart from one that
    // reported false (0).
    std::atomic<int> warmedUp{-1};
    auto provider = std::make_unique<FluidAudioProvider>(
        Bundle::main(), [&](bool ready) { warmedUp = ready; }, d);

    CapturedAudio audio{dictation(660, 9.5, 0.5)};
    auto task = [&]() -> QCoro::Task<TranscriptionResult> {
        QCoro::Task<TranscriptionResult> pending = provider->transcribe(std::move(audio), std::nullopt);
        TranscriptionResult result = co_await std::move(pending);
        co_return result;
    };
    const TranscriptionResult result = test::await(task());
    // Read while the provider still exists: the warm-up comes before the request on the queue, so
    // its result is known once the text has arrived.
    EXPECT_EQ(warmedUp.load(), 1);
    // At least one window per 20 s of audio, each ending "end extra".
    EXPECT_GE(result.text.count(QStringLiteral("end extra")), 33) << result.text.toStdString();
    EXPECT_TRUE(result.text.startsWith(QStringLiteral("Hello,"))) << result.text.left(80).toStdString();
    // The recording was sent in several pieces, yet the folder holds exactly one converted
    // encoder.
    EXPECT_EQ(QDir(derived).entryList({QStringLiteral("encoder-model.int8.*.optimized.onnx")}, QDir::Files).size(), 1);
}
#endif

TEST(FluidAudioProviderTimeout, growsWithTheAudioWithinItsBounds) {
    struct Case {
        qint64 bytes;
        double seconds;
    };
    // At 32,000 bytes per second the rows fit 30 s plus twice the audio length, held between 45
    // and 600. So 480,000 bytes are 15 s and give 60, 640,000 are 20 s and give 70, and 160,000
    // would give 40 but are raised to 45. The odd sizes 1 and 3 check that half a sample does no
    // harm.
    for (const Case c :
         {Case{0, 45}, Case{1, 45}, Case{3, 45}, Case{160'000, 45}, Case{480'000, 60}, Case{640'000, 70},
          Case{18'240'000, 600}, Case{19'200'000, 600}, Case{40'000'000, 600}})
        EXPECT_DOUBLE_EQ(FluidAudioProvider::requestTimeoutSeconds(c.bytes), c.seconds) << c.bytes;
}

TEST(FluidAudioProviderModelFiles, keyFilesMustExistAndNotBeEmpty) {
    QTemporaryDir dir;
    const char* names[] = {"config.json", "vocab.txt", "encoder-model.int8.onnx",
                           "decoder_joint-model.int8.onnx"};
    for (const char* name : names) {
        QFile file(dir.filePath(QLatin1String(name)));
        file.open(QIODevice::WriteOnly);
        file.write("x");
    }
    EXPECT_TRUE(FluidAudioProvider::hasModelKeyFiles(dir.path()));
    for (const char* name : names) {
        QFile file(dir.filePath(QLatin1String(name)));
        // Truncating on open makes the file empty while the check runs. The byte written
        // afterwards restores it, so each round has exactly one empty file and the failure can be
        // put down to that name.
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        EXPECT_FALSE(FluidAudioProvider::hasModelKeyFiles(dir.path())) << name;
        file.write("x");
    }
    QFile::remove(dir.filePath(QStringLiteral("vocab.txt")));
    EXPECT_FALSE(FluidAudioProvider::hasModelKeyFiles(dir.path()));
}

// The provider checks a model folder with the speech-model table's checks: the quick one for the
// key files, and before every worker start the full one (size, digest, no symbolic link).
TEST(FluidAudioProviderModelFiles, defaultChecksAreTheSpeechModelTables) {
    const QByteArray weights("weights");
    ManifestTables tables;
    tables.parakeetRevision = "0123456789abcdef0123456789abcdef01234567";
    tables.parakeet.push_back(
        {"parakeet:w.bin", "https://hub.example/a/b/resolve/" + tables.parakeetRevision + "/w.bin",
         test::sha256Hex(weights).toStdString(), "w.bin", static_cast<std::int64_t>(weights.size())});
    tables.all = tables.parakeet;
    // The tables are replaced for the whole process, not just for this test, so they must be put
    // back.
    HLVDownloadManifest::setTablesForTesting(tables);
    struct Restore {
        // Done in a destructor because a failed ASSERT returns from the test early; later tests
        // would otherwise see this one-file table.
        ~Restore() { HLVDownloadManifest::setTablesForTesting(std::nullopt); }
    } restore;
    const auto checks = FluidAudioProvider::defaultDependencies({});

    struct Row {
        const char* name;
        QByteArray contents;
        bool throughLink;
        bool quick;
        bool full;
    };
    // Quick and full differ on purpose. The quick check accepts any non-empty file, also one of
    // the wrong size or reached through a link; the full one needs the 7 pinned bytes in a regular
    // file. "weightz" has the right size and is caught by the digest alone.
    const Row rows[] = {
        {"the pinned bytes", weights, false, true, true},
        {"same size, other bytes", "weightz", false, true, false},
        {"one byte more", "weights!", false, true, false},
        {"empty", "", false, false, false},
        {"a link to the pinned bytes", weights, true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("model"));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString written = row.throughLink ? dir.filePath(QStringLiteral("elsewhere.bin"))
                                                : folder + QStringLiteral("/w.bin");
        QFile file(written);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(row.contents);
        // Closing writes out Qt's buffer; without it the checks could read a file that is still
        // empty.
        file.close();
        if (row.throughLink) {
            ASSERT_TRUE(QFile::link(written, folder + QStringLiteral("/w.bin")));
        }
        EXPECT_EQ(checks.validateModel(folder), row.quick);
        EXPECT_EQ(checks.modelIntegrityCheck(folder), row.full);
    }
}

} // namespace
} // namespace hlv
