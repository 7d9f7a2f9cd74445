/*
 * Drives the download service directly, with a fake transfer engine, a scheduler whose clock moves
 * when a test advances it, and a network that is switched on and off by a flag. A test starts a
 * download, makes the latest transfer fail or succeed, moves the clock on, and then reads phase,
 * progress, error and file from a poll. Finished and partial files share one temporary folder, so
 * listing it shows what the service kept or deleted. A new transfer appears in the engine for a
 * retry, so a test that needs the earlier one must keep hold of it before moving on.
 */
#include "DownloaderServiceRig.h"

#include "HLVDownloadManifest/HLVModelDownloadPolicy.h"
#include "HLVDownloadManifest/Sha256.h"
#include "HLVModelDownloaderXPC/ModelDownloaderService.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace hlv {
namespace {

using test::FakeTransfer;

// Reads from the descriptor's current position up to the end, and leaves that position there. A
// second call on a descriptor sharing the position would give an empty string. A read error ends
// the loop just as the end of the file does.
std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

const std::string kModel = "model weights";
const std::string kConfig = "{}";

class ModelDownloaderServiceTest : public ::testing::Test, protected test::DownloaderServiceRig {
protected:
    ModelDownloaderServiceTest() : DownloaderServiceRig({{"model.bin", kModel}, {"config.json", kConfig}}) {}

    // Lists the folder afresh on each call, partial and finished files alike, so an empty list
    // means nothing at all was left behind.
    QStringList keptFiles() const { return QDir(folder.path()).entryList(QDir::Files); }

    // The identifier is the asset name behind a fixed prefix, so tests poll
    // "approved-asset:parakeet:model.bin" after the default start. An empty result means the start
    // was accepted; a failed ASSERT returns from this helper alone.
    void start(const std::string& asset = "parakeet:model.bin", bool suspended = false) {
        ASSERT_EQ(service->startDownload("approved-asset:" + asset, asset, 0.75, suspended), std::nullopt);
    }
};

TEST_F(ModelDownloaderServiceTest, UnknownAssetIsRefusedWithCodeOneAndRegistersNothing) {
    // A file not in the manifest, a wrong capital, an empty name and a name without its prefix:
    // the lookup must match exactly.
    for (const char* asset : {"parakeet:missing.bin", "Parakeet:model.bin", "", "model.bin"}) {
        const auto error = service->startDownload("approved-asset:x", asset, 0.5, false);
        ASSERT_TRUE(error) << asset;
        EXPECT_EQ(error->domain, "app.halvane.download");
        EXPECT_EQ(error->code, 1);
        EXPECT_EQ(error->localizedDescription, "Invalid download request");
    }
    EXPECT_TRUE(engine.transfers.empty());
    EXPECT_EQ(service->activeTransactions(), 0u);
    // The refusal left no trace under the identifier, so the poll reports code 5 for an unknown
    // download and not the code 1 of the refused start.
    const auto reply = service->pollDownload("approved-asset:x");
    EXPECT_EQ(reply.phase, "Unavailable");
    EXPECT_EQ(reply.progress, 0);
    EXPECT_FALSE(reply.file);
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->code, 5);
    EXPECT_EQ(reply.error->localizedDescription, "Download unavailable");
}

TEST_F(ModelDownloaderServiceTest, TheAddressComesFromTheManifestNotTheClient) {
    start();
    ASSERT_EQ(engine.transfers.size(), 1u);
    // The client named just the asset; the host, repository path, commit and file name must all
    // come from the tables.
    EXPECT_EQ(engine.last().request.url, std::string("https://hub.example/test/speech/resolve/") +
                                             test::DownloadTestTables::commit + "/model.bin?download=true");
    EXPECT_EQ(engine.last().request.expectedBytes, static_cast<std::int64_t>(kModel.size()));
    EXPECT_TRUE(engine.last().request.partialPath.starts_with(folder.path().toStdString() + "/"));
    // A transfer is created idle and needs a resume to run, so one resume is what tells a running
    // start from a suspended one.
    EXPECT_EQ(engine.last().resumes, 1);
    EXPECT_EQ(engine.last().priorities, std::vector<double>{0.75});
    EXPECT_EQ(service->pollDownload("approved-asset:parakeet:model.bin").phase, "Downloading");
    EXPECT_EQ(service->activeTransactions(), 1u);
}

TEST_F(ModelDownloaderServiceTest, RepeatedStartOnlyChangesSchedulingAndAnotherDigestIsAMismatch) {
    ASSERT_EQ(service->startDownload("shared", "parakeet:model.bin", 0.5, false), std::nullopt);
    // The same identifier and asset again: no second transfer, but the new priority and the
    // suspension reach the one already there.
    ASSERT_EQ(service->startDownload("shared", "parakeet:model.bin", 0.25, true), std::nullopt);
    EXPECT_EQ(engine.transfers.size(), 1u);
    EXPECT_EQ(engine.last().priorities, (std::vector<double>{0.5, 0.25}));
    EXPECT_EQ(engine.last().suspends, 1);
    EXPECT_EQ(service->pollDownload("shared").phase, "Paused for dictation");

    // The other asset has another digest, so the identifier cannot be reused for it. The refused
    // call asked for suspended false, and the phase checked below stays paused, which shows that
    // none of its arguments were applied.
    const auto mismatch = service->startDownload("shared", "parakeet:config.json", 0.5, false);
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->code, 2);
    EXPECT_EQ(mismatch->localizedDescription, "Download identifier mismatch");
    EXPECT_EQ(engine.transfers.size(), 1u);
    EXPECT_EQ(service->pollDownload("shared").phase, "Paused for dictation");
    EXPECT_EQ(service->activeTransactions(), 1u);
}

TEST_F(ModelDownloaderServiceTest, SixRetryableFailuresWithoutProgressRetryFiveTimesWithBackOff) {
    start();
    const std::string id = "approved-asset:parakeet:model.bin";
    // The waits after failures 0 to 4 are 1, 2, 4, 8 and 16 seconds. Each is approached to within
    // a millisecond, where nothing may have started, and then completed, where exactly one new
    // transfer must exist.
    for (int failure = 0; failure < 5; ++failure) {
        engine.last().fail(503);
        EXPECT_EQ(service->pollDownload(id).phase, "Retrying automatically");
        EXPECT_EQ(service->pollDownload(id).error, std::nullopt);
        const std::size_t before = engine.transfers.size();
        scheduler.advance(HLVModelDownloadPolicy::retryDelay(failure) - 0.001);
        EXPECT_EQ(engine.transfers.size(), before) << "retried early after failure " << failure;
        scheduler.advance(0.001);
        ASSERT_EQ(engine.transfers.size(), before + 1);
        EXPECT_EQ(service->pollDownload(id).phase, "Resuming download");
    }
    // The sixth failure in a row finds the budget spent: no sixth delay is recorded and nothing is
    // left pending.
    engine.last().fail(503);
    EXPECT_EQ(scheduler.delays, (std::vector<double>{1, 2, 4, 8, 16}));
    EXPECT_EQ(scheduler.pending(), 0u);
    const auto reply = service->pollDownload(id);
    EXPECT_EQ(reply.phase, "Download failed");
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->code, 3);
    EXPECT_EQ(reply.error->userInfo.at("HLVDownloadRetryableHTTPResponse"), DownloadError::InfoValue(true));
    // A failed download is not restarted by a repeated start.
    start();
    // Six is the first attempt plus five retries. The repeated start is accepted without an error
    // but adds no transfer.
    EXPECT_EQ(engine.transfers.size(), 6u);
    EXPECT_EQ(service->pollDownload(id).phase, "Download failed");
}

TEST_F(ModelDownloaderServiceTest, ObservedProgressRestoresTheRetryBudget) {
    start();
    const std::string id = "approved-asset:parakeet:model.bin";
    // Four failures use up four of the five retries. Advancing 60 seconds is longer than the
    // largest wait of 16, so the next transfer is there on each round.
    for (int failure = 0; failure < 4; ++failure) {
        engine.last().failTransport(urlError(URLErrorCode::networkConnectionLost));
        scheduler.advance(60);
    }
    // The poll that follows lets the service see the bytes before the next failure. Without the
    // restored budget, the next failure would wait 16 seconds and the one after it would be final.
    engine.last().received = 100; // this attempt moves forward
    (void)service->pollDownload(id);
    for (int failure = 0; failure < 5; ++failure) {
        engine.last().failTransport(urlError(URLErrorCode::timedOut));
        EXPECT_EQ(service->pollDownload(id).phase, "Retrying automatically") << failure;
        scheduler.advance(60);
    }
    // Skips the four waits from before the progress; what remains must begin again at 1 second
    // instead of going on from 8.
    EXPECT_EQ(std::vector<double>(scheduler.delays.begin() + 4, scheduler.delays.end()),
              (std::vector<double>{1, 2, 4, 8, 16}));
    engine.last().failTransport(urlError(URLErrorCode::timedOut));
    EXPECT_EQ(service->pollDownload(id).phase, "Download failed");
    // When the retries run out, the engine's own error is passed on unchanged, not replaced by one
    // of the service's codes.
    EXPECT_EQ(service->pollDownload(id).error, urlError(URLErrorCode::timedOut));
}

TEST_F(ModelDownloaderServiceTest, OfflineFailuresWaitForTheNetworkWithoutSpendingRetries) {
    start();
    const std::string id = "approved-asset:parakeet:model.bin";
    const auto partial = engine.last().request.partialPath;
    // Three bytes on disk, to agree with the offset of 3 in the resume data handed over with the
    // failure.
    std::ofstream(partial) << "mod";
    // Switched off before the failure is reported, so the service meets the error while the
    // network is already gone.
    network.online = false;
    engine.last().failTransport(urlError(URLErrorCode::cannotFindHost), TransferResumeData{partial, 3});
    // An hour offline: no attempt, no error, and the phase of a running download.
    scheduler.advance(3600);
    EXPECT_EQ(engine.transfers.size(), 1u);
    auto reply = service->pollDownload(id);
    EXPECT_EQ(reply.error, std::nullopt);
    EXPECT_EQ(reply.phase, "Downloading");
    // The connection drops again at once when the network returns briefly.
    network.online = true;
    // One second after the network is back is enough for the waiting download to try again, and it
    // carries the resume data kept through the hour offline.
    scheduler.advance(1);
    ASSERT_EQ(engine.transfers.size(), 2u);
    ASSERT_TRUE(engine.last().request.resumeData);
    EXPECT_EQ(engine.last().request.resumeData->offset, 3);
    network.online = false;
    engine.last().failTransport(urlError(URLErrorCode::networkConnectionLost));
    scheduler.advance(600);
    EXPECT_EQ(engine.transfers.size(), 2u);
    network.online = true;
    scheduler.advance(1);
    ASSERT_EQ(engine.transfers.size(), 3u);

    // Online, the five automatic retries are all still there.
    for (int failure = 0; failure < 5; ++failure) {
        engine.last().failTransport(urlError(URLErrorCode::cannotConnectToHost));
        EXPECT_EQ(service->pollDownload(id).phase, "Retrying automatically") << failure;
        scheduler.advance(60);
    }
    // Three transfers so far, the first and the two started when the network returned, plus five
    // counted retries make eight.
    EXPECT_EQ(engine.transfers.size(), 8u);
    engine.last().failTransport(urlError(URLErrorCode::cannotConnectToHost));
    EXPECT_EQ(service->pollDownload(id).phase, "Download failed");
}

TEST_F(ModelDownloaderServiceTest, OfflineWaitEndsAtTheResourceTimeOutOrOnCancel) {
    const std::string id = "approved-asset:parakeet:model.bin";
    // Starting while offline still creates a transfer; the wait begins when that transfer fails.
    network.online = false;
    start();
    engine.last().failTransport(urlError(URLErrorCode::notConnectedToInternet));
    // One second short of the limit there is still no error, and the next second ends the wait.
    scheduler.advance(HLVModelDownloadPolicy::resourceTimeout - 1);
    EXPECT_EQ(service->pollDownload(id).error, std::nullopt);
    scheduler.advance(1);
    const auto reply = service->pollDownload(id);
    EXPECT_EQ(reply.phase, "Download failed");
    // The user is told of a time-out, not of the missing connection that began the wait.
    EXPECT_EQ(reply.error, urlError(URLErrorCode::timedOut));
    EXPECT_EQ(engine.transfers.size(), 1u);
    EXPECT_EQ(scheduler.pending(), 0u);
    // A failed download keeps its identifier until it is finished; without this the start below
    // would change nothing.
    service->finishDownload(id);

    start();
    engine.last().failTransport(urlError(URLErrorCode::timedOut));
    service->cancelDownload(id);
    network.online = true;
    scheduler.advance(10);
    // Two transfers are the one from the first half and the one just cancelled. The returning
    // network must not bring the cancelled download back.
    EXPECT_EQ(engine.transfers.size(), 2u);
    EXPECT_EQ(scheduler.pending(), 0u);

    // A server's answer is no sign of a missing network: retried as before.
    network.online = false;
    start();
    engine.last().fail(503);
    EXPECT_EQ(service->pollDownload(id).phase, "Retrying automatically");
}

TEST_F(ModelDownloaderServiceTest, NonRetryableFailuresEndAtOnce) {
    struct Row {
        const char* name;
        std::function<void(FakeTransfer&)> fail;
        long long code;
        // Whether the error must carry the key at all. It is checked by counting, so a key present
        // with the value false would not pass for an absent one.
        bool retryableKey;
        // What the user reads of it; none where the engine gave the error.
        const char* description = nullptr;
    };
    const Row rows[] = {
        {"404", [](FakeTransfer& t) { t.fail(404); }, 3, false,
         "Download failed (the server answered HTTP 404)"},
        {"403", [](FakeTransfer& t) { t.fail(403); }, 3, false,
         "Download failed (the server answered HTTP 403)"},
        {"200 without a file", [](FakeTransfer& t) { t.fail(200); }, 3, false,
         "Download failed (no file arrived)"},
        {"no answer", [](FakeTransfer& t) { t.fail(0); }, 3, false,
         "Download failed (no answer from the server)"},
        {"cancelled transport", [](FakeTransfer& t) { t.failTransport(urlError(URLErrorCode::cancelled)); },
         -999, false},
        {"too large",
         [](FakeTransfer& t) { t.failTransport(downloadServiceError(DownloadServiceErrorCode::failed)); }, 3,
         false},
    };
    // Each row ends with a finish, so the next start gets a new transfer under the same
    // identifier.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        start();
        row.fail(engine.last());
        const auto reply = service->pollDownload("approved-asset:parakeet:model.bin");
        EXPECT_EQ(reply.phase, "Download failed");
        ASSERT_TRUE(reply.error);
        // Errors made by the engine come through as they are, hence -999 for the cancelled
        // transport. Bad answers from the server become the service's code 3.
        EXPECT_EQ(reply.error->code, row.code);
        if (row.description) {
            EXPECT_EQ(describe(*reply.error), row.description);
        }
        EXPECT_EQ(reply.error->userInfo.count("HLVDownloadRetryableHTTPResponse"),
                  row.retryableKey ? 1u : 0u);
        // Nothing scheduled means the failure is final and no retry will follow later.
        EXPECT_EQ(scheduler.pending(), 0u);
        service->finishDownload("approved-asset:parakeet:model.bin");
    }
    EXPECT_TRUE(keptFiles().isEmpty()) << keptFiles().join(",").toStdString();
}

TEST_F(ModelDownloaderServiceTest, ResumeDataCarriesOverToTheNextAttemptAndProgressNeverFalls) {
    start();
    const std::string id = "approved-asset:parakeet:model.bin";
    const auto partial = engine.last().request.partialPath;
    // Five bytes on disk, to agree with the offset of 5 reported with the failure.
    std::ofstream(partial) << "model";
    engine.last().fraction = 0.4;
    engine.last().failTransport(urlError(URLErrorCode::networkConnectionLost),
                                TransferResumeData{partial, 5});
    EXPECT_DOUBLE_EQ(service->pollDownload(id).progress, 0.4);
    scheduler.advance(1);
    ASSERT_TRUE(engine.last().request.resumeData);
    EXPECT_EQ(engine.last().request.resumeData->offset, 5);
    EXPECT_EQ(engine.last().request.partialPath, partial);
    // The new attempt reports less than the 0.4 already shown, so the poll keeps 0.4; the 0.7 set
    // next is higher and is shown.
    engine.last().fraction = 0.1;
    EXPECT_DOUBLE_EQ(service->pollDownload(id).progress, 0.4);
    engine.last().fraction = 0.7;
    EXPECT_DOUBLE_EQ(service->pollDownload(id).progress, 0.7);

    // A failure without resume data starts over with the plain request.
    engine.last().failTransport(urlError(URLErrorCode::networkConnectionLost));
    // Long enough for the 2 second wait of a second failure in a row, and for a first wait of 1
    // second too.
    scheduler.advance(2);
    EXPECT_FALSE(engine.last().request.resumeData); // the file starts afresh
    EXPECT_EQ(engine.last().request.partialPath, partial);
    // The file starts again from nothing, but the progress shown stays at its highest value.
    EXPECT_DOUBLE_EQ(service->pollDownload(id).progress, 0.7);
}

TEST_F(ModelDownloaderServiceTest, PartialFileOutlivesTheServiceAndTheNextOneContinuesIt) {
    const std::string id = "approved-asset:parakeet:model.bin";
    start();
    const auto partial = engine.last().request.partialPath;
    // The partial file is named after the digest of the finished content, not after the identifier
    // or the session, so a later service can find it again.
    EXPECT_EQ(partial,
              folder.filePath(QString::fromStdString(test::sha256Hex(kModel) + ".partial")).toStdString());
    std::ofstream(partial) << "model";
    start("parakeet:config.json");
    engine.last().succeed(kConfig); // verified, never collected
    // The model was started first, so it is at the front. The pointer is copied so that its counts
    // can still be read once the service is gone.
    auto transfer = engine.transfers.front();
    service.reset();
    // Ending the service stops the transfer and does not cancel it, since a cancel also discards
    // the partial file. The verified config file goes, because nobody is left to collect it.
    EXPECT_EQ(transfer->stops, 1);
    EXPECT_EQ(transfer->cancels, 0);
    EXPECT_EQ(keptFiles(), QStringList{QString::fromStdString(test::sha256Hex(kModel) + ".partial")});

    service = std::make_unique<ModelDownloaderService>(
        engine, scheduler, network, folder.path().toStdString(), folder.path().toStdString());
    start();
    ASSERT_TRUE(engine.last().request.resumeData);
    // The new service was told nothing of the earlier transfer, so the offset of 5 must come from
    // the length of the file on disk.
    EXPECT_EQ(engine.last().request.resumeData->offset, 5);
    EXPECT_EQ(engine.last().request.partialPath, partial);
    // A cancel discards what was kept.
    service->cancelDownload(id);
    EXPECT_TRUE(keptFiles().isEmpty());
}

TEST_F(ModelDownloaderServiceTest, ServiceGoesOnlyAfterAVerificationUnderWay) {
    std::mutex lock;
    std::condition_variable changed;
    bool hashing = false;
    bool gone = false;
    std::vector<std::string> events;
    // The last argument replaces the hashing of the file, which lets the test hold the service in
    // the middle of a verification. It returns the right digest, so the file passes.
    service = std::make_unique<ModelDownloaderService>(
        engine, scheduler, network, folder.path().toStdString(), folder.path().toStdString(),
        [&](const std::string&) -> std::variant<std::string, int> {
            std::unique_lock guard(lock);
            hashing = true;
            changed.notify_all();
            // A service that does not wait is gone before this returns.
            changed.wait_for(guard, std::chrono::milliseconds(200), [&] { return gone; });
            // Recorded inside the service's work: the completion's return comes after the
            // service lets go of it, so it orders nothing against the service's end.
            events.push_back("verified");
            return test::sha256Hex(kModel);
        });
    start();
    // Kept because the completion thread may still be inside the transfer after the service has
    // let go of it.
    auto transfer = engine.transfers.back();
    // The completion needs its own thread: the hashing runs inside succeed(), and this thread must
    // be free to end the service meanwhile.
    std::thread completion([&] { transfer->succeed(kModel); });
    {
        std::unique_lock guard(lock);
        // Ending the service before the hashing has begun would test nothing, so wait for the
        // flag.
        changed.wait(guard, [&] { return hashing; });
    }
    // Called without holding the lock. The hashing must take it again when its wait times out, so
    // holding it here would leave both threads waiting for each other.
    service.reset();
    // Looked at before the join, so a move after the service went shows: the verified file was
    // moved in and, never collected, deleted as the service went.
    const QStringList keptWhenGone = keptFiles();
    {
        std::lock_guard guard(lock);
        gone = true;
        events.push_back("service gone");
        changed.notify_all();
    }
    completion.join();
    // With a service that waits, nobody sets gone during the hashing, the 200 ms run out, and
    // "verified" is recorded first.
    EXPECT_EQ(events, (std::vector<std::string>{"verified", "service gone"}));
    EXPECT_TRUE(keptWhenGone.isEmpty()) << keptWhenGone.join(",").toStdString();
    EXPECT_TRUE(keptFiles().isEmpty()) << keptFiles().join(",").toStdString();
}

TEST_F(ModelDownloaderServiceTest, SuspendedAtBirthWaitsForAnUpdate) {
    start("parakeet:model.bin", true);
    const std::string id = "approved-asset:parakeet:model.bin";
    // No resume yet: the transfer exists but has not been set going, and the update below gives it
    // its first one.
    EXPECT_EQ(engine.last().resumes, 0);
    EXPECT_EQ(service->pollDownload(id).phase, "Paused for dictation");
    service->updateDownload(id, 0.5, false);
    EXPECT_EQ(engine.last().resumes, 1);
    EXPECT_EQ(service->pollDownload(id).phase, "Downloading");
    service->updateDownload(id, 0.5, true);
    EXPECT_EQ(engine.last().suspends, 1);
    EXPECT_EQ(service->pollDownload(id).phase, "Paused for dictation");
    // A retry while suspended creates its task suspended.
    engine.last().failTransport(urlError(URLErrorCode::timedOut));
    scheduler.advance(1);
    // The clock moved by the first retry wait of 1 second, so last() is now a new transfer with
    // its own counts. The one before it had been resumed once.
    EXPECT_EQ(engine.last().resumes, 0);
    EXPECT_EQ(service->pollDownload(id).phase, "Paused for dictation");
}

TEST_F(ModelDownloaderServiceTest, PrioritiesAreClampedWhenApplied) {
    start();
    const std::string id = "approved-asset:parakeet:model.bin";
    for (double priority : {7.5, -2.0, std::nan(""), 0.3})
        service->updateDownload(id, priority, false);
    // The first 0.75 comes from start(). Then 7.5 becomes 1, -2 becomes 0, NaN becomes 0 and 0.3
    // passes unchanged. NaN needs a case of its own, since it compares false with both limits and
    // would slip through a plain clamp.
    EXPECT_EQ(engine.last().priorities, (std::vector<double>{0.75, 1.0, 0.0, 0.0, 0.3}));
    service->updateDownload("unknown", 0.5, true); // ignored
}

TEST_F(ModelDownloaderServiceTest, ReadyFileIsHandedOverOnEveryPollAndFinishDeletesIt) {
    start();
    const std::string id = "approved-asset:parakeet:model.bin";
    engine.last().succeed(kModel);
    // Collecting the file does not use it up. The second round also proves that the descriptor
    // starts at the beginning again, as the first round read its own to the end.
    for (int i = 0; i < 2; ++i) {
        auto reply = service->pollDownload(id);
        EXPECT_EQ(reply.phase, "Ready");
        EXPECT_EQ(reply.progress, 1.0);
        EXPECT_EQ(reply.error, std::nullopt);
        ASSERT_TRUE(reply.file);
        EXPECT_EQ(readAll(reply.file.get()), kModel);
    }
    const auto kept = keptFiles();
    ASSERT_EQ(kept.size(), 1);
    // The finished file has a name of its own, and the single entry shows that no partial file
    // remains beside it.
    EXPECT_TRUE(kept.front().startsWith("hlv-model-") && kept.front().endsWith(".download"))
        << kept.front().toStdString();

    // Updates no longer touch a finished download.
    service->updateDownload(id, 0.25, true);
    EXPECT_EQ(service->pollDownload(id).phase, "Ready");

    service->finishDownload(id);
    EXPECT_TRUE(keptFiles().isEmpty());
    EXPECT_EQ(service->activeTransactions(), 0u);
    // After the finish the identifier is unknown again, so the poll gives code 5.
    EXPECT_EQ(service->pollDownload(id).error->code, 5);
}

TEST_F(ModelDownloaderServiceTest, WrongBytesFailWithCodeFourAndKeepNothing) {
    start();
    const std::string id = "approved-asset:parakeet:model.bin";
    // One letter differs and the length is the same, so the size cannot reveal it and the digest
    // must.
    engine.last().succeed("model weighTs");
    const auto reply = service->pollDownload(id);
    // The phase stays at the step that failed instead of becoming "Download failed"; the error is
    // what tells the app that it is over.
    EXPECT_EQ(reply.phase, "Verifying");
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->code, 4);
    EXPECT_EQ(reply.error->localizedDescription, "Integrity verification failed");
    EXPECT_FALSE(reply.file);
    // Wrong bytes are final: no retry is scheduled, and the update below does not change the phase
    // either.
    EXPECT_EQ(scheduler.pending(), 0u);
    EXPECT_TRUE(keptFiles().isEmpty());
    service->updateDownload(id, 0.5, true);
    EXPECT_EQ(service->pollDownload(id).phase, "Verifying");
}

TEST_F(ModelDownloaderServiceTest, DigestTakenWhileReceivingIsCheckedWithoutReadingTheFileAgain) {
    // Counts how often the service hashes a file by its path. It must still be 0 at the end, after
    // a digest that matched and one that did not.
    int reads = 0;
    service = std::make_unique<ModelDownloaderService>(
        engine, scheduler, network, folder.path().toStdString(), folder.path().toStdString(),
        [&](const std::string& path) -> std::variant<std::string, int> {
            ++reads;
            return Sha256::ofFile(path);
        });
    const std::string id = "approved-asset:parakeet:model.bin";
    start();
    // The third argument is the digest the transfer worked out while receiving; when it is given,
    // the service compares it with the manifest's.
    engine.last().succeed(kModel, 200, test::sha256Hex(kModel));
    EXPECT_EQ(service->pollDownload(id).phase, "Ready");
    service->finishDownload(id);
    // The bytes on disk are right but the stream that was hashed was not.
    start();
    engine.last().succeed(kModel, 200, test::sha256Hex(kModel + "x"));
    const auto reply = service->pollDownload(id);
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->code, 4);
    EXPECT_EQ(reads, 0);
    EXPECT_TRUE(keptFiles().isEmpty());
}

TEST_F(ModelDownloaderServiceTest, CancelDuringVerificationKeepsNoFile) {
    const std::string id = "approved-asset:parakeet:model.bin";
    // The replacement for the hashing calls back into the service on the same thread, so the
    // service must not hold an ordinary lock while a file is hashed, or this would never return.
    service = std::make_unique<ModelDownloaderService>(
        engine, scheduler, network, folder.path().toStdString(), folder.path().toStdString(),
        [&](const std::string& path) -> std::variant<std::string, int> {
            service->cancelDownload(id); // arrives while the file is being hashed
            // The path is not empty, so the digest is the right one and the cancel alone is the
            // reason no file is kept.
            return test::sha256Hex(kModel) + std::string(path.empty() ? "x" : "");
        });
    start();
    engine.last().succeed(kModel);
    EXPECT_TRUE(keptFiles().isEmpty());
    EXPECT_EQ(service->pollDownload(id).error->code, 5);
    EXPECT_EQ(service->activeTransactions(), 0u);
}

TEST_F(ModelDownloaderServiceTest, CancelStopsTheTransferAndLateResultsAreIgnored) {
    start();
    const std::string id = "approved-asset:parakeet:model.bin";
    // Copied before the cancel, so that a late success can still be delivered through it.
    auto transfer = engine.transfers.back();
    service->cancelDownload(id);
    EXPECT_EQ(transfer->cancels, 1);
    // The bytes are right, so nothing but the cancel keeps them from being stored as a finished
    // file.
    transfer->succeed(kModel); // a completion racing the cancel
    EXPECT_TRUE(keptFiles().isEmpty());
    service->cancelDownload(id); // unknown now: nothing happens
    service->finishDownload(id);
    EXPECT_EQ(service->activeTransactions(), 0u);

    // The identifier can be started again as a new download.
    start();
    EXPECT_EQ(engine.transfers.size(), 2u);
    EXPECT_EQ(service->pollDownload(id).phase, "Downloading");
}

TEST_F(ModelDownloaderServiceTest, RetryScheduledBeforeCancelDoesNothing) {
    start();
    const std::string id = "approved-asset:parakeet:model.bin";
    engine.last().fail(500);
    service->cancelDownload(id);
    // The failure had scheduled a retry after 1 second. Sixty seconds go well past it, and the
    // count staying at 1 shows that the retry found its download gone and started nothing.
    scheduler.advance(60);
    EXPECT_EQ(engine.transfers.size(), 1u);
}

} // namespace
} // namespace hlv
