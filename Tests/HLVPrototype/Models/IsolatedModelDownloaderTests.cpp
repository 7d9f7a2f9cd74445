/*
 * Runs IsolatedModelDownloader against a scripted service and a sleeper that does not wait, and
 * checks the messages sent, the waits asked for and the file left on disk. A test fills the answer
 * queues, calls run(), which blocks until the download ends, and then reads what was recorded.
 * Connections share one FakeService, so the log and the queues carry on across a reconnect. Hooks
 * in the poll and in the sleeper let a test change priorities, cancel or sample progress at a
 * known point of the download. The copy step is also tested directly, with a large file and with a
 * folder that refuses new files.
 */
#include "HLVPrototype/Models/Downloads/IsolatedModelDownloader.h"
#include "HLVPrototype/Models/Downloads/ModelDownloadPriorityCoordinator.h"

#include "HLVDownloadManifest/HLVDownloadManifest.h"
#include "HLVDownloadManifest/Sha256.h"
#include "TestSupport/Sha256Hex.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace hlv {

// GoogleTest finds this through argument-dependent lookup, so it stands in hlv itself. In the
// unnamed namespace below that lookup would miss it.
void PrintTo(const DownloadError& error, std::ostream* out) {
    *out << error.domain << " " << error.code << " \"" << error.localizedDescription << "\"";
}

namespace {

using namespace std::chrono_literals;

using test::sha256Hex;

// The manifest row takes both its digest and its size, 20 bytes, from this text. The corrupt-file
// test spells out a near copy by hand, so a change here needs one there too.
const std::string kBody = "weights of the model";
const std::string kURL =
    "https://hub.example/a/b/resolve/0123456789abcdef0123456789abcdef01234567/m.bin?download=true";

ManifestTables testTables() {
    ManifestTables tables;
    tables.parakeetRevision = "0123456789abcdef0123456789abcdef01234567";
    tables.parakeet.push_back(
        {"parakeet:m.bin", kURL, sha256Hex(kBody), "m.bin", static_cast<std::int64_t>(kBody.size())});
    // This is a copy, so parakeet has to be filled first, and a later change to one list does not
    // reach the other.
    tables.all = tables.parakeet;
    return tables;
}

// Every message the client sends, and scripted answers. Messages may come from more than one
// thread, so the log is kept under a lock.
struct FakeService {
    // Taken by record() and connect(). The answer queues and holds are used without it, which
    // works because one download makes its start and poll calls one after another.
    std::mutex lock;
    std::vector<std::string> log;
    // The threads update and cancel were sent on.
    std::vector<std::thread::id> messageThreads;
    // Locks for itself and lets go before returning, so a hook run later in the same poll can
    // cause another message to be recorded without a deadlock.
    void record(std::string line, bool fireAndForget = false) {
        std::lock_guard guard(lock);
        log.push_back(std::move(line));
        if (fireAndForget)
            messageThreads.push_back(std::this_thread::get_id());
    }
    std::deque<std::optional<DownloadError>> startAnswers; // empty: success
    // Functions rather than finished statuses: a scripted file is written and opened only when its
    // poll comes up.
    std::deque<std::function<std::variant<ModelDownloadStatus, DownloadError>()>> pollAnswers;
    int connections = 0;
    // Runs on the polling thread, after the poll is logged and before its answer is taken from the
    // queue.
    std::function<void()> onPoll;
    std::vector<std::chrono::milliseconds> holds; // asked for by each poll
};

class FakeConnection : public ModelDownloaderConnection {
public:
    explicit FakeConnection(FakeService& service) : m_service(service) {}
    std::optional<DownloadError> start(const std::string& id, const std::string& asset, double priority,
                                       bool suspended) override {
        // to_string gives six decimals, so 0.75 becomes "0.750000" and the first four characters
        // log it as "0.75".
        m_service.record("start " + id + " " + asset + " " + std::to_string(priority).substr(0, 4) +
                         (suspended ? " suspended" : ""));
        // With no script left a start succeeds, so tests that are not about starting leave this
        // queue alone.
        if (m_service.startAnswers.empty())
            return std::nullopt;
        auto answer = m_service.startAnswers.front();
        m_service.startAnswers.pop_front();
        return answer;
    }
    std::variant<ModelDownloadStatus, DownloadError> poll(const std::string& id,
                                                          std::chrono::milliseconds hold) override {
        m_service.record("poll " + id);
        m_service.holds.push_back(hold);
        if (m_service.onPoll)
            m_service.onPoll();
        // Without a script the download stays at 0.1 for good, so such a test has to end it by a
        // stop request.
        if (m_service.pollAnswers.empty())
            return ModelDownloadStatus{0.1, "Downloading", {}, {}};
        // The function is moved out before the pop, because the pop destroys the queue's element
        // and the answer is called after it.
        auto answer = std::move(m_service.pollAnswers.front());
        m_service.pollAnswers.pop_front();
        return answer();
    }
    void update(const std::string& id, double priority, bool suspended) override {
        m_service.record("update " + id + " " + std::to_string(priority).substr(0, 4) +
                             (suspended ? " suspended" : ""),
                         true);
    }
    void cancel(const std::string& id) override { m_service.record("cancel " + id, true); }
    // Not marked as fire-and-forget, so the thread that sends finish is not among those the
    // threading test checks.
    void finish(const std::string& id) override { m_service.record("finish " + id); }

private:
    FakeService& m_service;
};

class FakeConnector : public ModelDownloaderConnector {
public:
    explicit FakeConnector(FakeService& service) : m_service(service) {}
    // Each call counts as one connection, which is how the tests tell a reconnect from a reused
    // connection.
    std::shared_ptr<ModelDownloaderConnection> connect() override {
        std::lock_guard guard(m_service.lock);
        ++m_service.connections;
        return std::make_shared<FakeConnection>(m_service);
    }

private:
    FakeService& m_service;
};

// Virtual time: records each wait and returns at once.
struct RecordingSleeper : DownloadSleeper {
    std::vector<std::chrono::milliseconds> waits;
    std::function<void()> during;
    // The stop token is read after the hook, so a hook that requests a stop makes this same wait
    // return false.
    bool sleep(std::chrono::milliseconds duration, std::stop_token stop) override {
        waits.push_back(duration);
        if (during)
            during();
        return !stop.stop_requested();
    }
};

// The temporary stream is closed at the end of its statement, so the bytes are in the file before
// it is opened for reading. The path is the same for each call, and a second call truncates the
// file that an earlier descriptor still refers to.
UniqueFd fileWith(const QTemporaryDir& dir, const std::string& contents) {
    const std::string path = dir.filePath(QStringLiteral("served")).toStdString();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// The fifth status field, held, is left at its default, so the client is expected to follow this
// answer with a wait of its own.
std::function<std::variant<ModelDownloadStatus, DownloadError>()> answer(double progress, std::string phase) {
    return [=] { return ModelDownloadStatus{progress, phase, {}, {}}; };
}
// Here the poll itself fails, which the client answers by reconnecting. An error carried inside a
// status is the service's verdict on the download and ends it.
std::function<std::variant<ModelDownloadStatus, DownloadError>()> unreachable() {
    return [] { return urlError(URLErrorCode::cannotConnectToHost); };
}

class IsolatedModelDownloaderTest : public ::testing::Test {
protected:
    // The tables are set through a static call and so are shared by the whole process. The
    // destructor takes them back, so one test's rows do not reach the next.
    IsolatedModelDownloaderTest() { HLVDownloadManifest::setTablesForTesting(testTables()); }
    ~IsolatedModelDownloaderTest() override { HLVDownloadManifest::setTablesForTesting(std::nullopt); }

    // The defaults form a request that matches the manifest row exactly; a test changes just the
    // argument it is about. The call blocks, so a test that has to act from outside meanwhile runs
    // it on another thread.
    std::optional<DownloadError> run(const std::shared_ptr<HTTPDownloadControl>& control = nullptr,
                                     std::stop_token stop = {}, std::string digest = sha256Hex(kBody),
                                     std::string url = kURL, std::string asset = "parakeet:m.bin") {
        return downloader.download(url, destination(), asset, digest, control, stop);
    }
    // The two folders do not exist at first, so a successful download also shows that missing
    // parents are created.
    std::string destination() const { return dir.filePath(QStringLiteral("out/nested/m.bin")).toStdString(); }
    std::function<std::variant<ModelDownloadStatus, DownloadError>()> ready(const std::string& contents) {
        return [this, contents] { return ModelDownloadStatus{1, "Ready", fileWith(dir, contents), {}}; };
    }

    QTemporaryDir dir;
    // Declared before the downloader because the connector keeps a reference to it; members are
    // destroyed in reverse order, so the downloader goes first.
    FakeService service;
    std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
    // Reached through a callback and not handed over by value, so a test can change it after the
    // downloader has been built.
    QVariantMap info{{QStringLiteral("CFBundleIdentifier"), QStringLiteral("app.halvane.mac.development")},
                     {QStringLiteral("HLVModelDownloaderServiceName"),
                      QStringLiteral("app.halvane.mac.development.model-downloader")}};
    IsolatedModelDownloader downloader{std::make_shared<FakeConnector>(service), sleeper,
                                       [this] { return info; }};
};

TEST_F(IsolatedModelDownloaderTest, RequestsThatDifferFromTheManifestSendNothing) {
    struct Row {
        const char* name;
        std::string url;
        std::string digest;
        std::string asset;
        long long code;
    };
    std::string oneCharOff = kURL;
    // The address ends in "m.bin?download=true", 19 characters, so this replaces the slash in
    // front of the file name. Length and all other characters stay equal, which a loose comparison
    // could miss.
    oneCharOff[oneCharOff.size() - 20] = 'X';
    const Row rows[] = {
        {"unknown asset", kURL, sha256Hex(kBody), "parakeet:other.bin", -1000},
        {"case of the asset", kURL, sha256Hex(kBody), "Parakeet:m.bin", -1000},
        {"address one character off", oneCharOff, sha256Hex(kBody), "parakeet:m.bin", -1000},
        {"other digest", kURL, sha256Hex("x"), "parakeet:m.bin", -1000},
    };
    for (const auto& row : rows) {
        const auto error = run(nullptr, {}, row.digest, row.url, row.asset);
        ASSERT_TRUE(error) << row.name;
        EXPECT_EQ(*error, urlError(row.code)) << row.name;
    }
    // The request is valid this time, so the error can come only from the emptied bundle
    // information.
    info.clear();
    EXPECT_EQ(run(), urlError(URLErrorCode::unsupportedURL));
    EXPECT_TRUE(service.log.empty());
    // A refused request must not even open a connection, which an empty log alone would not show.
    EXPECT_EQ(service.connections, 0);
}

TEST_F(IsolatedModelDownloaderTest, UpperCaseDigestIsAcceptedAndTheFileLandsWithMode0600) {
    std::string upper = sha256Hex(kBody);
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    service.pollAnswers = {answer(0.3, "Downloading"), ready(kBody)};
    std::ofstream(dir.filePath(QStringLiteral("existing")).toStdString()) << "old";
    ASSERT_EQ(run(nullptr, {}, upper), std::nullopt);
    std::ifstream in(destination());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kBody);
    // Hides the fixture's member of the same name within this test.
    struct stat info {};
    ASSERT_EQ(::stat(destination().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The whole log can be compared because no control is passed: there is no scheduling handler
    // to add update lines, and the start goes out with 0.50.
    EXPECT_EQ(service.log, (std::vector<std::string>{
                               "start approved-asset:parakeet:m.bin parakeet:m.bin 0.50",
                               "poll approved-asset:parakeet:m.bin", "poll approved-asset:parakeet:m.bin",
                               "finish approved-asset:parakeet:m.bin"}));
    EXPECT_EQ(sleeper->waits, std::vector<std::chrono::milliseconds>{250ms});
}

TEST_F(IsolatedModelDownloaderTest, ExistingDestinationIsReplacedAndEmptyFilesCopy) {
    const std::string empty;
    // Only the row in all is changed, so the expected success depends on the digest being looked
    // up there. The row still gives a size of 20 while the file has 0 bytes, so that size must not
    // be held against the file.
    HLVDownloadManifest::setTablesForTesting([&] {
        auto tables = testTables();
        tables.all[0].sha256 = sha256Hex(empty);
        return tables;
    }());
    QDir().mkpath(dir.filePath(QStringLiteral("out/nested")));
    // Longer than the new content on purpose: bytes left over from it would show up as a size
    // above 0.
    std::ofstream(destination()) << "an older, longer file";
    service.pollAnswers = {ready(empty)};
    ASSERT_EQ(run(nullptr, {}, sha256Hex(empty)), std::nullopt);
    struct stat info {};
    ASSERT_EQ(::stat(destination().c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0);
}

TEST_F(IsolatedModelDownloaderTest, HandedOverFileWithOtherBytesLeavesNothingAndFinishes) {
    // Differs from kBody in the last letter only and has the same 20 bytes, so a size check would
    // pass it and the digest has to catch it.
    service.pollAnswers = {ready("weights of the modeL")};
    EXPECT_EQ(run(), cocoaError(CocoaErrorCode::fileReadCorruptFile));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(destination())));
    EXPECT_EQ(service.log.back(), "finish approved-asset:parakeet:m.bin");
}

TEST_F(IsolatedModelDownloaderTest, ServiceErrorInAPollIsFinishedAndPassedOnUnchanged) {
    auto failure = downloadServiceError(DownloadServiceErrorCode::failed, true);
    service.pollAnswers = {[failure] { return ModelDownloadStatus{0.4, "Download failed", {}, failure}; }};
    EXPECT_EQ(run(), failure);
    EXPECT_EQ(service.log.back(), "finish approved-asset:parakeet:m.bin");
}

TEST_F(IsolatedModelDownloaderTest, UnreachableServiceIsTriedTwentyTimesWithGrowingWaits) {
    // Five more failures than the client may use up. With exactly twenty, a 21st start would meet
    // an empty queue and succeed, hiding a missing limit behind a different result.
    for (int i = 0; i < 25; ++i)
        service.startAnswers.push_back(urlError(URLErrorCode::cannotConnectToHost));
    EXPECT_EQ(run(), urlError(URLErrorCode::networkConnectionLost));
    std::vector<std::chrono::milliseconds> expected;
    // Attempt 0 waits 250 ms, attempt 1 waits 500 ms, and attempt 7 reaches 250 + 1750 = 2000 ms,
    // where it stays. Twenty waits for twenty starts means that the last failed start is followed
    // by a wait too.
    for (int attempt = 0; attempt < 20; ++attempt)
        expected.push_back(250ms + std::min(250ms * attempt, std::chrono::milliseconds(1750)));
    EXPECT_EQ(sleeper->waits, expected);
    EXPECT_EQ(service.connections, 20);
    EXPECT_EQ(
        std::count_if(service.log.begin(), service.log.end(), [](auto& l) { return l.starts_with("start"); }),
        20);
}

TEST_F(IsolatedModelDownloaderTest, RefusedStartIsPassedOnAtOnce) {
    service.startAnswers = {downloadServiceError(DownloadServiceErrorCode::identifierMismatch)};
    EXPECT_EQ(run(), downloadServiceError(DownloadServiceErrorCode::identifierMismatch));
    EXPECT_TRUE(sleeper->waits.empty());
    // The start is the single message: a download the service refused is neither cancelled nor
    // finished.
    EXPECT_EQ(service.log.size(), 1u);
}

TEST_F(IsolatedModelDownloaderTest, FailedPollReconnectsRestartsAndCountsAgainAfterASuccess) {
    ModelDownloadPriorityCoordinator coordinator;
    const auto control = HTTPDownloadControl::create(HLVModelDownloadImportance::required, coordinator);
    std::vector<QString> phases;
    // Traced: the first poll fails, wait, reconnect and start; the second reports 0.5, wait; the
    // third fails, wait, reconnect and start; the fourth hands over the file. That makes three
    // starts, three connections and three waits.
    service.pollAnswers = {unreachable(), answer(0.5, "Downloading"), unreachable(), ready(kBody)};
    sleeper->during = [&] { phases.push_back(control->phase()); };
    ASSERT_EQ(run(control), std::nullopt);
    // The first and third waits follow failures, the second is the ordinary pause between polls.
    // Had the success not reset the failure count, the third would be 500 ms.
    EXPECT_EQ(sleeper->waits, (std::vector<std::chrono::milliseconds>{250ms, 250ms, 250ms}));
    EXPECT_EQ(phases.front(), "Reconnecting to downloader");
    // Start lines are counted instead of comparing the whole log, because the control's handler
    // adds update lines sent from another thread.
    EXPECT_EQ(
        std::count_if(service.log.begin(), service.log.end(),
                      [](auto& l) { return l == "start approved-asset:parakeet:m.bin parakeet:m.bin 0.75"; }),
        3);
    EXPECT_EQ(service.connections, 3);
    EXPECT_DOUBLE_EQ(control->fractionCompleted(), 1.0);
    EXPECT_FALSE(control->hasExternalSchedulingHandler());
}

TEST_F(IsolatedModelDownloaderTest, TwentyFirstConsecutivePollFailureGivesUp) {
    // The starts in between succeed, as their queue is empty, so this also shows that a successful
    // restart does not reset the count; a successful poll is needed for that.
    for (int i = 0; i < 21; ++i)
        service.pollAnswers.push_back(unreachable());
    EXPECT_EQ(run(), urlError(URLErrorCode::networkConnectionLost));
    std::vector<std::chrono::milliseconds> expected;
    // Failure 1 waits 250 ms and failure 8 reaches the cap of 2000 ms. The 21st failure ends the
    // download without a wait, hence twenty entries.
    for (int n = 1; n <= 20; ++n)
        expected.push_back(std::min(250ms * n, std::chrono::milliseconds(2000)));
    EXPECT_EQ(sleeper->waits, expected);
}

TEST_F(IsolatedModelDownloaderTest, ProgressAndPhaseGoIntoTheControlAndNeverBackwards) {
    ModelDownloadPriorityCoordinator coordinator;
    const auto control = HTTPDownloadControl::create(HLVModelDownloadImportance::required, coordinator);
    // The download's own 0 to 1 is mapped onto 0.2 to 0.7, start plus length times progress.
    control->beginExternalRange(0.2, 0.5);
    std::vector<double> seen;
    std::vector<QString> phases;
    // Samples the control during the wait after each poll. The four status answers are each
    // followed by one, the ready file is not, so four samples are expected.
    sleeper->during = [&] {
        seen.push_back(control->externalProgress().progress);
        phases.push_back(control->phase());
    };
    service.pollAnswers = {answer(-0.5, "Downloading"), answer(0.4, "Paused for dictation"),
                           answer(0.3, "Retrying automatically"), answer(1.7, "Verifying"), ready(kBody)};
    ASSERT_EQ(run(control), std::nullopt);
    // -0.5 is clamped to 0 and gives 0.2; 0.4 gives 0.2 + 0.5 × 0.4 = 0.4; 0.3 would give 0.35, so
    // 0.4 is kept; 1.7 is clamped to 1 and gives 0.7. The phase still changes when the progress is
    // held back.
    EXPECT_EQ(seen, (std::vector<double>{0.2, 0.4, 0.4, 0.7}));
    EXPECT_EQ(phases, (std::vector<QString>{"Downloading", "Paused for dictation", "Retrying automatically",
                                            "Verifying"}));
}

TEST_F(IsolatedModelDownloaderTest, SchedulingChangesAreSentAsUpdatesWhileTheDownloadRuns) {
    ModelDownloadPriorityCoordinator coordinator;
    const auto control = HTTPDownloadControl::create(HLVModelDownloadImportance::optional, coordinator);
    // Begun before the download, so the start message itself already asks for suspension.
    coordinator.beginRuntimeWork();
    int polls = 0;
    // Ends the work from inside the first poll, while the handler is installed, so the change has
    // to travel as an update. The first update in the expected log comes from installing the
    // handler, which reports the current state at once.
    service.onPoll = [&] {
        if (++polls == 1)
            coordinator.endRuntimeWork();
    };
    service.pollAnswers = {answer(0.1, "Paused for dictation"), ready(kBody)};
    ASSERT_EQ(run(control), std::nullopt);
    // Updates go out on their own thread, so only their order among the other messages than
    // polls is fixed; all of them are out before the download ends.
    std::vector<std::string> withoutPolls;
    std::copy_if(service.log.begin(), service.log.end(), std::back_inserter(withoutPolls),
                 [](const std::string& line) { return !line.starts_with("poll"); });
    EXPECT_EQ(withoutPolls,
              (std::vector<std::string>{"start approved-asset:parakeet:m.bin parakeet:m.bin 0.50 suspended",
                                        "update approved-asset:parakeet:m.bin 0.50 suspended",
                                        "update approved-asset:parakeet:m.bin 0.50",
                                        "finish approved-asset:parakeet:m.bin"}));
    // The four messages above and two polls.
    EXPECT_EQ(service.log.size(), 6u);
    coordinator.beginRuntimeWork(); // the handler is gone: nothing more is sent
    EXPECT_EQ(service.log.size(), 6u);
}

TEST_F(IsolatedModelDownloaderTest, UpdateAndCancelNeverWaitOnTheThreadThatAsksForThem) {
    ModelDownloadPriorityCoordinator coordinator;
    const auto control = HTTPDownloadControl::create(HLVModelDownloadImportance::optional, coordinator);
    std::stop_source stop;
    // The dictation start and the user's cancel come from this thread while the download runs
    // on another, held in its second poll.
    std::mutex gate;
    std::condition_variable changed;
    int polls = 0;
    bool asked = false;
    // The second poll blocks here until asked is set, so the count cannot pass 2 before the test
    // thread has seen it. Waiting releases the gate, which that thread needs to set the flag.
    service.onPoll = [&] {
        std::unique_lock guard(gate);
        ++polls;
        changed.notify_all();
        if (polls == 2)
            changed.wait(guard, [&] { return asked; });
    };
    std::optional<DownloadError> result;
    std::thread download([&] { result = run(control, stop.get_token()); });
    {
        std::unique_lock guard(gate);
        changed.wait(guard, [&] { return polls == 2; });
    }
    // Both requests are made while the poll is still held. request_stop runs stop callbacks on the
    // calling thread, so a cancel sent straight from a callback would carry this thread's id. If
    // either call waited for the poll, the test would hang here, since asked is set only
    // afterwards.
    coordinator.beginRuntimeWork();
    stop.request_stop();
    {
        std::lock_guard guard(gate);
        asked = true;
    }
    changed.notify_all();
    // After the join no lock is needed to read the result.
    download.join();
    ASSERT_TRUE(result);
    EXPECT_TRUE(isCancellation(*result));
    EXPECT_GE(std::count(service.log.begin(), service.log.end(),
                         "update approved-asset:parakeet:m.bin 0.50 suspended"),
              1);
    EXPECT_GE(std::count(service.log.begin(), service.log.end(), "cancel approved-asset:parakeet:m.bin"), 1);
    // Without this the loop below would pass on an empty list.
    ASSERT_FALSE(service.messageThreads.empty());
    for (const auto& thread : service.messageThreads)
        EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(IsolatedModelDownloaderTest, CancellingBetweenPollsSendsCancelAndEndsWithCancellation) {
    std::stop_source stop;
    // The stop arrives during the first wait, with no poll under way. The poll script is empty, so
    // nothing else would end the download.
    sleeper->during = [&] { stop.request_stop(); };
    ModelDownloadPriorityCoordinator coordinator;
    const auto control = HTTPDownloadControl::create(HLVModelDownloadImportance::required, coordinator);
    const auto error = run(control, stop.get_token());
    ASSERT_TRUE(error);
    EXPECT_TRUE(isCancellation(*error));
    EXPECT_GE(std::count(service.log.begin(), service.log.end(), "cancel approved-asset:parakeet:m.bin"), 1);
    EXPECT_FALSE(control->hasExternalSchedulingHandler());
}

TEST_F(IsolatedModelDownloaderTest, HeldPollsFollowOneAnotherWithoutWaitsAndTheReadyFileIsTakenAtOnce) {
    // Wraps an answer and marks its status as held by the service. std::get throws on an error, so
    // this fits answers that carry a status and not unreachable().
    const auto held = [](std::function<std::variant<ModelDownloadStatus, DownloadError>()> answer) {
        return [answer] {
            auto reply = answer();
            std::get<ModelDownloadStatus>(reply).held = true;
            return reply;
        };
    };
    // A service that holds some polls and not others: only the ones answered at once are
    // followed by a wait of the client's own.
    service.pollAnswers = {held(answer(0.2, "Downloading")), answer(0.4, "Downloading"),
                           held(answer(0.7, "Downloading")), held(ready(kBody))};
    ASSERT_EQ(run(), std::nullopt);
    std::ifstream in(destination());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kBody);
    // The wait belongs to the second answer, the one not marked as held.
    EXPECT_EQ(sleeper->waits, std::vector<std::chrono::milliseconds>{250ms});
    // The client asks for the same hold on each of the four polls, whether or not the service kept
    // to it the time before.
    EXPECT_EQ(service.holds, std::vector<std::chrono::milliseconds>(4, 250ms));
    EXPECT_EQ(service.log.back(), "finish approved-asset:parakeet:m.bin");
}

TEST_F(IsolatedModelDownloaderTest, CancelWhileAPollIsHeldEndsWithCancellationNotTheServicesAnswer) {
    std::stop_source stop;
    // The cancel reaches the service during the held poll, which then finds the download gone.
    const std::string gone = "approved-asset:" + std::string("parakeet:m.bin");
    // Requests the stop while the poll is under way, before its answer is built. The service's
    // "unavailable" then reaches a client that is already cancelled, and the cancellation has to
    // win.
    service.onPoll = [&] { stop.request_stop(); };
    service.pollAnswers = {[] {
        return ModelDownloadStatus{
            0, "Unavailable", {}, downloadServiceError(DownloadServiceErrorCode::unavailable), true};
    }};
    const auto error = run(nullptr, stop.get_token());
    ASSERT_TRUE(error);
    EXPECT_TRUE(isCancellation(*error)) << error->domain << " " << error->code;
    EXPECT_GE(std::count(service.log.begin(), service.log.end(), "cancel " + gone), 1);
    // A cancelled download gets cancel and not finish as well.
    EXPECT_EQ(std::count(service.log.begin(), service.log.end(), "finish " + gone), 0);
    EXPECT_TRUE(sleeper->waits.empty());
}

TEST_F(IsolatedModelDownloaderTest, LargeFileCopiesWholeFromAnyFileSystemAndIsCheckedWhileCopying) {
    // More than one copy call and more than one writeback step.
    std::string big(70u << 20, '\0');
    // Marks the first byte of each 4096-byte page. As 31 is odd, 256 pages in a row get different
    // values and the pattern repeats after 1 MiB, so a page lost or moved within that span changes
    // the digest.
    for (std::size_t i = 0; i < big.size(); i += 4096)
        big[i] = static_cast<char>(i / 4096 * 31 + 7);
    const std::string digest = sha256Hex(big);
    struct Row {
        const char* name;
        QString folder;
    };
    QTemporaryDir shm(QStringLiteral("/dev/shm/hlv-copy-XXXXXX"));
    const Row rows[] = {{"same file system", dir.path()}, {"another file system", shm.path()}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The path is empty if the temporary folder could not be made, and that row is then left
        // out.
        if (row.folder.isEmpty() || !QDir(row.folder).exists())
            continue;
        const std::string source = QDir(row.folder).filePath(QStringLiteral("source")).toStdString();
        std::ofstream(source, std::ios::binary | std::ios::trunc) << big;
        ASSERT_EQ(IsolatedModelDownloader::copy(UniqueFd(::open(source.c_str(), O_RDONLY | O_CLOEXEC)),
                                                destination(), digest),
                  std::nullopt);
        EXPECT_EQ(std::get<std::string>(Sha256::ofFile(destination())), digest);
        struct stat info {};
        ASSERT_EQ(::stat(destination().c_str(), &info), 0);
        EXPECT_EQ(info.st_size, static_cast<off_t>(big.size()));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // One byte off in the middle: found while copying, nothing stays.
        std::fstream(source, std::ios::binary | std::ios::in | std::ios::out).seekp(35u << 20).put('!');
        // The byte changed at 35 MiB starts page 8960, whose mark is 8960 × 31 + 7, or 7 modulo
        // 256, so writing '!' surely alters it.
        EXPECT_EQ(IsolatedModelDownloader::copy(UniqueFd(::open(source.c_str(), O_RDONLY | O_CLOEXEC)),
                                                destination(), digest),
                  cocoaError(CocoaErrorCode::fileReadCorruptFile));
        // The good copy from a moment ago was at this same path, so a failed copy must not leave
        // the earlier file behind either.
        EXPECT_FALSE(QFile::exists(QString::fromStdString(destination())));
        std::remove(source.c_str());
    }
}

TEST_F(IsolatedModelDownloaderTest, CopyFailsCleanlyWhenTheDestinationCannotBeCreated) {
    QDir().mkpath(dir.filePath(QStringLiteral("locked")));
    ::chmod(dir.filePath(QStringLiteral("locked")).toLocal8Bit().constData(), 0500);
    // The result is kept and judged only after the folder is writable again. The skip for root
    // returns early, and the temporary folder has to be removable on that path too.
    const auto error = IsolatedModelDownloader::copy(
        fileWith(dir, kBody), dir.filePath(QStringLiteral("locked/m.bin")).toStdString(), sha256Hex(kBody));
    ::chmod(dir.filePath(QStringLiteral("locked")).toLocal8Bit().constData(), 0700);
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    EXPECT_EQ(error, cocoaError(CocoaErrorCode::fileWriteUnknown));
}

} // namespace
} // namespace hlv
