/*
 * Drives a real SmartLocalModelManager against a fake installer, in-memory defaults and a virtual
 * clock, and checks its status lines, stored download requests and admission tokens. A typical
 * test prepares files and defaults, calls make, starts a download and then lets two separate kinds
 * of work advance: scheduler moves timers in virtual time, while pumpUntil waits for installs on
 * worker threads. With installer.hold set, a download stays in flight until releaseAll or a
 * cancel, so its intermediate state can be checked. Settings that the manager reads at creation,
 * such as stored requests to resume, must be in place before make. The validation test stands
 * apart and needs no rig.
 */
#include "HLVPrototype/Models/Downloads/HTTPDownloadControl.h"
#include "HLVPrototype/Models/Downloads/ModelDownloadPriorityCoordinator.h"
#include "HLVPrototype/Models/Downloads/OptionalModelDownloadIntent.h"
#include "HLVPrototype/Models/Files/FilePicker.h"
#include "HLVPrototype/Models/Files/OptionalModelStaging.h"
#include "HLVPrototype/Models/SmartLocalModelManager.h"
#include "ModelTestFiles.h"
#include "SmartLocalModelTestRig.h"

#include "HLVPlatform/Util/Uuid.h"

#include <gtest/gtest.h>

#include <sched.h>

using namespace hlv;
using namespace hlv::test;

namespace {

// Defaults keys of the stored requests: a list of raw model names under the first, a flag for SAGE
// under the second.
const QString kModelsKey = QLatin1String(OptionalModelDownloadIntent::kModelsKey);
const QString kSageKey = QLatin1String(OptionalModelDownloadIntent::kSageKey);

class SmartLocalModelManagerTest : public SmartLocalModelTestRig, public ::testing::Test {};

// With no service name in the info map, stored requests are not resumed and a direct request is
// refused with a line of its own. The installer must stay untouched in both cases.
TEST_F(SmartLocalModelManagerTest, BuildWithoutTheDownloadServiceNeverResumes) {
    // Only the rig's map changes here. The info file in the bundle was written by the rig's
    // constructor and still has the key, but the manager gets its info through a function that
    // returns this map.
    info.remove(QStringLiteral("HLVModelDownloaderServiceName"));
    defaults.set(kModelsKey, QStringList{QStringLiteral("qwen4")});
    defaults.set(kSageKey, true);
    installRuntime();

    auto manager = make(true);
    EXPECT_EQ(manager->status(), QStringLiteral("Qwen3 model is missing or incomplete")); // refreshed
    // Virtual time, so this costs nothing; it gives any resume that was scheduled for later the
    // chance to run and be noticed.
    scheduler.advance(seconds(5));

    EXPECT_TRUE(manager->downloadingModels().isEmpty());
    EXPECT_FALSE(manager->isDownloadingSage());
    EXPECT_EQ(installer.modelCalls(), 0);
    EXPECT_EQ(installer.sageCalls(), 0);
    manager->download(SmartLocalModel::qwen4);
    EXPECT_EQ(manager->status(SmartLocalModel::qwen4),
              QStringLiteral("Model downloads are unavailable in this edition."));
    EXPECT_EQ(installer.modelCalls(), 0);
}

// A resume is held back while the shipped models are being checked. It takes both a finished check
// and a notification to start it, and that happens once per manager.
TEST_F(SmartLocalModelManagerTest, ResumeWaitsForTheCheckOfTheShippedModels) {
    defaults.set(kModelsKey, QStringList{QStringLiteral("qwen17")});
    // The manager asks for this flag through a function, so changing it later takes effect without
    // the manager being told.
    verifyingCore = true;
    installer.hold = true;
    auto manager = make(true);
    EXPECT_TRUE(manager->waitingForCoreVerification());
    // Runs whatever creation scheduled, so the zero calls below show a resume that was put off,
    // not one that had no chance to run.
    scheduler.advance(seconds(1));
    // A notification while the check still runs changes nothing.
    center.post(QStringLiteral("HLV.ModelInventoryDidChange"));
    scheduler.runDue();
    EXPECT_EQ(installer.modelCalls(), 0);
    EXPECT_TRUE(manager->waitingForCoreVerification());

    verifyingCore = false;
    EXPECT_EQ(installer.modelCalls(), 0); // only a notification ends the wait
    center.post(QStringLiteral("HLV.ModelInventoryDidChange"));
    EXPECT_EQ(installer.modelCalls(), 0); // the work runs as a task of its own
    scheduler.runDue();
    EXPECT_FALSE(manager->waitingForCoreVerification());
    // The install starts on a worker thread, so its call is waited for and not expected right
    // after runDue.
    ASSERT_TRUE(pumpUntil([&] { return installer.modelCalls() == 1; }));
    EXPECT_TRUE(manager->downloadingModels().contains(SmartLocalModel::qwen17));

    // Later notifications do nothing more.
    installer.releaseAll();
    ASSERT_TRUE(pumpUntil([&] { return manager->downloadingModels().isEmpty(); }));
    // A fresh request that a second resume would pick up. The call count staying at 1 shows that
    // the wait ended for good with the first successful notification.
    defaults.set(kModelsKey, QStringList{QStringLiteral("qwen4")});
    center.post(QStringLiteral("HLV.ModelInventoryDidChange"));
    scheduler.advance(seconds(1));
    EXPECT_TRUE(manager->downloadingModels().isEmpty());
    EXPECT_EQ(installer.modelCalls(), 1);
}

// Resuming sorts the stored entries: a model already on disk loses its request, an unknown entry
// is ignored, and what remains is downloaded.
TEST_F(SmartLocalModelManagerTest, ResumeRunsRightAfterCreationAndClearsStaleRequests) {
    installRuntime();
    installModelFile(SmartLocalModel::gemma4E2B);
    // Of these five entries only qwen4 survives: gemma4E2B is installed, Qwen06 differs in case
    // from the raw value qwen06, 7 is not a string and the last is empty.
    defaults.set(kModelsKey, QVariantList{QStringLiteral("gemma4E2B"), QStringLiteral("qwen4"),
                                          QStringLiteral("Qwen06"), 7, QStringLiteral("")});
    defaults.set(kSageKey, true);
    // Without the hold the downloads could finish before the checks below, and the sets of running
    // downloads would already be empty.
    installer.hold = true;

    auto manager = make(true);
    EXPECT_EQ(installer.modelCalls(), 0); // not inside the constructor
    scheduler.runDue();

    ASSERT_TRUE(pumpUntil([&] { return installer.modelCalls() == 1 && installer.sageCalls() == 1; }));
    EXPECT_EQ(installer.modelsAsked(), std::vector<SmartLocalModel>{SmartLocalModel::qwen4});
    EXPECT_EQ(manager->downloadingModels(), QSet<SmartLocalModel>{SmartLocalModel::qwen4});
    EXPECT_TRUE(manager->isDownloadingSage());
    // The installed model's request is gone; unknown entries are dropped on rewrite.
    EXPECT_EQ(defaults.stringArrayValue(kModelsKey), QStringList{QStringLiteral("qwen4")});
    installer.releaseAll();
    ASSERT_TRUE(
        pumpUntil([&] { return manager->downloadingModels().isEmpty() && !manager->isDownloadingSage(); }));
}

// The cleanup belongs to creation itself, not to resuming, which is why make(false) is enough. It
// must remove single files and whole folders but leave unrelated files in the same place alone.
TEST_F(SmartLocalModelManagerTest, CreationRemovesWhatAnInterruptedInstallLeftBehind) {
    const QString downloads = OptionalModelStaging::downloadsFolder(applicationSupport());
    const QString partial =
        downloads + QStringLiteral("/Qwen3-4B-GGUF-") + makeUuidString() + QStringLiteral(".gguf");
    const QString folder = downloads + QStringLiteral("/SAGE-") + makeUuidString();
    // The leftovers carry a fresh UUID in their names; readme.txt does not and must survive, which
    // rules out simply emptying the folder.
    writeFile(partial, "GGUF partial");
    writeFile(folder + QStringLiteral("/vocab.json"), "{}");
    writeFile(downloads + QStringLiteral("/readme.txt"), "kept");

    auto manager = make(false);

    EXPECT_FALSE(QFileInfo::exists(partial));
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(QFileInfo::exists(downloads + QStringLiteral("/readme.txt")));
}

// Walks the combinations of model and runtime. Readiness needs both, and each missing part has its
// own line, with another for both missing.
TEST_F(SmartLocalModelManagerTest, StatusDescribesTheBaselineModelAndTheRuntime) {
    // The runtime is the server program the bundle ships; a command-line program alone is none.
    struct Case {
        bool model;
        bool server;
        bool commandLine;
        const char* status;
    };
    const Case cases[] = {
        {true, true, false, "Qwen3 model and llama.cpp runtime ready"},
        {true, false, true, "llama.cpp runtime is missing"},
        {false, true, false, "Qwen3 model is missing or incomplete"},
        {false, false, false, "Smart Local model and runtime are not installed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // All rows share one home and one bundle, so what an earlier row installed has to go
        // first. Removing a file that is not there merely returns false.
        QFile::remove(runtimeFile(QStringLiteral("llama-server")));
        QFile::remove(runtimeFile(QStringLiteral("llama-cli")));
        QFile::remove(
            OptionalModelStaging::installedModelFile(applicationSupport(), SmartLocalModel::qwen06));
        if (c.server)
            installRuntime();
        if (c.commandLine)
            writeExecutable(runtimeFile(QStringLiteral("llama-cli")));
        if (c.model)
            installModelFile(SmartLocalModel::qwen06);
        // A new manager per row reads the files as they are now, so no refresh is needed.
        auto manager = make(false);
        EXPECT_EQ(manager->isReady(), c.model && c.server);
        EXPECT_EQ(manager->status(), QString::fromUtf8(c.status));
        EXPECT_EQ(manager->readyModels().contains(SmartLocalModel::qwen06), c.model && c.server);
    }
}

// Three stages on one manager: worker only, then downloaded files, then bundled files as well. The
// downloaded copy is still there at the last stage, so the final line shows that the bundled one
// takes precedence.
TEST_F(SmartLocalModelManagerTest, SageStatusTellsIncludedFromDownloaded) {
    installSageWorker();
    auto manager = make(false);
    EXPECT_EQ(manager->sageStatus(), QStringLiteral("SAGE is not installed"));
    EXPECT_FALSE(manager->sageReady());

    installSageFiles(OptionalModelStaging::installedSageFolder(applicationSupport()));
    // The files were written without the manager's knowledge; its status follows them only after a
    // refresh.
    manager->refresh();
    EXPECT_EQ(manager->sageStatus(), QStringLiteral("Downloaded and ready"));
    EXPECT_FALSE(manager->sageBundled());

    installSageFiles(bundle.root() + QStringLiteral("/Resources/Models/SAGE-95M-INT8"));
    manager->refresh();
    EXPECT_EQ(manager->sageStatus(), QStringLiteral("Included and ready"));
    EXPECT_TRUE(manager->sageBundled());
}

// Uses TEST without the rig, so the minimum size is not lowered and the real limit applies. The
// limit is exclusive: 500,000,000 bytes fail and 500,000,001 pass. The extension may be in either
// case but must come last, so model.gguf.part fails despite its size.
TEST(SmartLocalModelValidation, BaselineFileMustBeGGUFAndLargerThanItsMinimum) {
    QTemporaryDir dir;
    struct Case {
        const char* name;
        qint64 size;
        bool valid;
    };
    const Case cases[] = {
        {"model.GGUF", 500'000'001, true},       {"model.gguf", 500'000'000, false},
        {"model.bin", 600'000'000, false},       {"model", 600'000'000, false},
        {"model.gguf.part", 600'000'000, false},
    };
    for (const Case& c : cases) {
        const QString path = dir.filePath(builtAtRunTime(QString::fromLatin1(c.name)));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(c.size)); // sparse: no real bytes written
        file.close();
        EXPECT_EQ(SmartLocalModelManager::validateModel(path), c.valid) << c.name;
        QFile::remove(path);
    }
    EXPECT_FALSE(SmartLocalModelManager::validateModel(dir.filePath(QStringLiteral("missing.gguf"))));
}

// Follows one download from request to installed: the line set at once, the polled progress, a
// phase change, and the state left when it ends.
TEST_F(SmartLocalModelManagerTest, DownloadShowsItsProgressLinesAndEndsInstalled) {
    installRuntime();
    int inventoryChanges = 0;
    auto observation = center.addObserver(QStringLiteral("HLV.ModelInventoryDidChange"),
                                          [&](const Notification&) { ++inventoryChanges; });
    installer.hold = true;
    // Shown as 99%, because the percentage is cut and not rounded; rounding would claim 100% for
    // an unfinished download.
    installer.progress = 0.999;
    auto manager = make(false);

    manager->download(SmartLocalModel::qwen06);
    EXPECT_EQ(manager->status(SmartLocalModel::qwen06), QStringLiteral("Downloading concurrently · 805 MB…"));
    // The default of -1 tells a missing entry from a real progress of 0.
    EXPECT_EQ(manager->modelDownloadProgress().value(SmartLocalModel::qwen06, -1), 0.0);
    EXPECT_EQ(gate.activities().size(), 1u);
    // An install counts as waiting only after it has reported its progress and registered its
    // control. Without this wait the first poll could still read nothing, and setPhase could miss
    // the control.
    ASSERT_TRUE(pumpUntil([&] { return installer.waiting() == 1; }));

    scheduler.runDue();
    EXPECT_EQ(manager->status(SmartLocalModel::qwen06), QStringLiteral("Downloading · 99%"));
    EXPECT_EQ(manager->modelDownloadProgress().value(SmartLocalModel::qwen06), 0.999);
    installer.setPhase(QStringLiteral("Paused for dictation"));
    // Brackets the polling interval: 0.29 s after the first poll the old phase still shows, and at
    // 0.30 s the new one appears.
    scheduler.advance(seconds(0.29));
    EXPECT_EQ(manager->status(SmartLocalModel::qwen06), QStringLiteral("Downloading · 99%"));
    scheduler.advance(seconds(0.01));
    EXPECT_EQ(manager->status(SmartLocalModel::qwen06), QStringLiteral("Paused for dictation · 99%"));

    installer.releaseAll();
    ASSERT_TRUE(pumpUntil([&] { return manager->downloadingModels().isEmpty(); }));
    // The entry must be gone, since a leftover line would hide the status worked out from the
    // files.
    EXPECT_FALSE(manager->modelDownloadStatus().contains(SmartLocalModel::qwen06));
    EXPECT_EQ(manager->status(SmartLocalModel::qwen06), QStringLiteral("Installed and ready"));
    EXPECT_TRUE(manager->readyModels().contains(SmartLocalModel::qwen06));
    EXPECT_TRUE(manager->isReady());
    // The installer never reported more than 0.999; the manager sets the full value itself on
    // success.
    EXPECT_EQ(manager->modelDownloadProgress().value(SmartLocalModel::qwen06), 1.0);
    EXPECT_EQ(defaults.stringArrayValue(kModelsKey), QStringList());
    EXPECT_EQ(inventoryChanges, 1);
    EXPECT_FALSE(gate.isBusy());
    // The polling ended with the download.
    scheduler.advance(seconds(3));
    EXPECT_EQ(manager->status(SmartLocalModel::qwen06), QStringLiteral("Installed and ready"));
}

// The stored list is kept in plain string order, so qwen17 comes before qwen4. It is merged with
// what was there: qwen17 stays although this manager, made without resuming, is not downloading
// it.
TEST_F(SmartLocalModelManagerTest, RequestsAreStoredSortedByRawValue) {
    installer.hold = true;
    // The first entry names no known model. It stays in the defaults until a download rewrites the
    // list.
    defaults.set(kModelsKey, QVariantList{QStringLiteral("llama7"), QStringLiteral("qwen17")});
    auto manager = make(false);
    manager->download(SmartLocalModel::qwen4);
    manager->download(SmartLocalModel::gemma4E2B);
    // The stored entry that names no model is dropped.
    EXPECT_EQ(defaults.object(kModelsKey),
              QVariant(QVariantList{QStringLiteral("gemma4E2B"), QStringLiteral("qwen17"),
                                    QStringLiteral("qwen4")}));
    manager->download(SmartLocalModel::qwen06);
    EXPECT_EQ(defaults.object(kModelsKey),
              QVariant(QVariantList{QStringLiteral("gemma4E2B"), QStringLiteral("qwen06"),
                                    QStringLiteral("qwen17"), QStringLiteral("qwen4")}));
    EXPECT_EQ(OptionalModelDownloadIntent::models(defaults),
              (QSet<SmartLocalModel>{SmartLocalModel::gemma4E2B, SmartLocalModel::qwen06,
                                     SmartLocalModel::qwen17, SmartLocalModel::qwen4}));
    // A second request for a running download is ignored.
    manager->download(SmartLocalModel::qwen4);
    // Three and not four: qwen17 is only a stored request, and the repeated qwen4 started nothing.
    ASSERT_TRUE(pumpUntil([&] { return installer.waiting() == 3; }));
    EXPECT_EQ(installer.modelCalls(), 3);
    // Takes out this model's request alone, even though its install may not have ended yet.
    manager->cancelDownload(SmartLocalModel::qwen06);
    EXPECT_EQ(defaults.object(kModelsKey),
              QVariant(QVariantList{QStringLiteral("gemma4E2B"), QStringLiteral("qwen17"),
                                    QStringLiteral("qwen4")}));
    installer.releaseAll();
    ASSERT_TRUE(pumpUntil([&] { return manager->downloadingModels().isEmpty(); }));
}

// Guards against running installs on a pool sized by the number of cores. With one worker the
// first held install would block the rest, and the waiting count would stop at 1 instead of
// reaching 5, four models plus SAGE.
TEST_F(SmartLocalModelManagerTest, EveryDownloadRunsAtOnceOnAOneCoreMachine) {
    installer.hold = true;
    // The manager is made while this thread may run on one core only, as on a small machine.
    cpu_set_t all, one;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    // Picks the first core this thread is allowed to use; core 0 may be outside the allowed set,
    // for example in a container.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    // A pid of 0 means the calling thread, so the limit covers whatever the manager works out
    // during its creation on this thread.
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    auto manager = make(false);
    // Restored before the downloads start, so only the creation of the manager sees a single core.
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);

    for (const SmartLocalModel model : allCases<SmartLocalModel>())
        manager->download(model);
    manager->downloadSage();
    // An EXPECT, so that a failure here still goes on to release the held installs.
    EXPECT_TRUE(pumpUntil([&] { return installer.waiting() == 5; })) << installer.waiting();
    installer.releaseAll();
    ASSERT_TRUE(
        pumpUntil([&] { return manager->downloadingModels().isEmpty() && !manager->isDownloadingSage(); }));
}

// Each row gives the installer one error and checks the line shown and whether the request is kept
// for the next launch. A lost connection or a failure marked retryable keeps it; an HTTP 404 or a
// damaged file drops it.
TEST_F(SmartLocalModelManagerTest, FailuresSetTheirLineAndKeepOnlyRetryableRequests) {
    DownloadError lost = urlError(URLErrorCode::networkConnectionLost);
    DownloadError serverBusy = downloadServiceError(DownloadServiceErrorCode::failed, true);
    DownloadError notFound = downloadServiceError(DownloadServiceErrorCode::failed, false,
                                                  "the server answered HTTP " + std::to_string(404));
    DownloadError corrupt = cocoaError(CocoaErrorCode::fileReadCorruptFile);
    corrupt.localizedDescription = builtAtRunTime(QStringLiteral("The file is damaged.")).toStdString();
    struct Case {
        DownloadError error;
        const char* line;
        bool requestKept;
    };
    const Case cases[] = {
        {lost, "Download failed · The network connection was lost.", true},
        // The service's own failure says "Download failed" once, with its reason.
        {serverBusy, "Download failed", true},
        {notFound, "Download failed (the server answered HTTP 404)", false},
        {corrupt, "Download failed · The file is damaged.", false},
    };
    int inventoryChanges = 0;
    auto observation = center.addObserver(QStringLiteral("HLV.ModelInventoryDidChange"),
                                          [&](const Notification&) { ++inventoryChanges; });
    auto manager = make(false);
    // One manager serves all rows, so each pass also shows that a failed download can be started
    // again and that its new line replaces the old one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        installer.error = c.error;
        manager->download(SmartLocalModel::qwen17);
        ASSERT_TRUE(pumpUntil([&] { return manager->downloadingModels().isEmpty(); }));
        EXPECT_EQ(manager->status(SmartLocalModel::qwen17), QString::fromUtf8(c.line));
        EXPECT_EQ(defaults.stringArrayValue(kModelsKey),
                  c.requestKept ? QStringList{QStringLiteral("qwen17")} : QStringList());
        EXPECT_FALSE(gate.isBusy());
        EXPECT_FALSE(manager->readyModels().contains(SmartLocalModel::qwen17));
        // A kept request would otherwise still be stored in the next row and spoil a check for an
        // empty list.
        defaults.remove(kModelsKey);
    }
    // A failure adds no model, so observers are not told of any change.
    EXPECT_EQ(inventoryChanges, 0);
}

// The file on disk decides the outcome, not the returned error: a timeout reported after a usable
// model was written ends like any success, with the request cleared and one notification.
TEST_F(SmartLocalModelManagerTest, FailureWithTheModelInPlaceCountsAsSuccess) {
    installRuntime();
    int inventoryChanges = 0;
    auto observation = center.addObserver(QStringLiteral("HLV.ModelInventoryDidChange"),
                                          [&](const Notification&) { ++inventoryChanges; });
    installer.error = urlError(URLErrorCode::timedOut);
    installer.writeModelDespiteError = true;
    auto manager = make(false);
    manager->download(SmartLocalModel::qwen4);
    ASSERT_TRUE(pumpUntil([&] { return manager->downloadingModels().isEmpty(); }));
    EXPECT_EQ(manager->status(SmartLocalModel::qwen4), QStringLiteral("Installed and ready"));
    EXPECT_EQ(defaults.stringArrayValue(kModelsKey), QStringList());
    EXPECT_EQ(inventoryChanges, 1);
    EXPECT_FALSE(gate.isBusy());
}

// Goes through the reasons for turning a download down: already installed, update reserved, check
// still running. None of them may store a request, take a token or reach the installer.
TEST_F(SmartLocalModelManagerTest, RefusalsSetOnlyTheirLine) {
    installRuntime();
    installModelFile(SmartLocalModel::qwen06);
    auto manager = make(false);

    // Installed already: nothing at all, not even a line.
    manager->download(SmartLocalModel::qwen06);
    EXPECT_TRUE(manager->modelDownloadStatus().isEmpty());

    // An update installation is reserved.
    const auto reservation = gate.reserveInstallation();
    ASSERT_TRUE(reservation);
    manager->download(SmartLocalModel::qwen17);
    manager->downloadSage();
    EXPECT_EQ(manager->status(SmartLocalModel::qwen17),
              QStringLiteral("Finish the app update before downloading a model."));
    EXPECT_EQ(manager->sageStatus(), QStringLiteral("Finish the app update before downloading a model."));
    // Must come before the next case, or the reservation would still refuse the download and the
    // verification line would not be reached.
    gate.releaseInstallation(*reservation);

    // The shipped models are still being checked; the line goes with the next refresh after it.
    verifyingCore = true;
    manager->download(SmartLocalModel::qwen4);
    EXPECT_EQ(manager->status(SmartLocalModel::qwen4), QStringLiteral("Verifying existing local models…"));
    // A refresh during the check must leave the line alone; it gives way only once the check is
    // over.
    manager->refresh();
    EXPECT_EQ(manager->status(SmartLocalModel::qwen4), QStringLiteral("Verifying existing local models…"));
    verifyingCore = false;
    manager->refresh();
    EXPECT_EQ(manager->status(SmartLocalModel::qwen4), QStringLiteral("Not downloaded"));

    EXPECT_FALSE(defaults.contains(kModelsKey));
    EXPECT_FALSE(defaults.contains(kSageKey));
    EXPECT_TRUE(manager->downloadingModels().isEmpty());
    EXPECT_FALSE(manager->isDownloadingSage());
    EXPECT_EQ(installer.modelCalls() + installer.sageCalls(), 0);
    EXPECT_FALSE(gate.isBusy());
}

// Two downloads hold two tokens at the gate. Ending one must return just its own, or an update
// could be reserved while the other still writes its files.
TEST_F(SmartLocalModelManagerTest, EachDownloadFinishesItsOwnAdmissionToken) {
    installer.hold = true;
    auto manager = make(false);
    manager->download(SmartLocalModel::qwen17);
    manager->downloadSage();
    ASSERT_TRUE(pumpUntil([&] { return installer.waiting() == 2; }));
    // The count is checked first because the loop below would pass without testing anything on an
    // empty set.
    ASSERT_EQ(gate.activities().size(), 2u);
    for (const auto& [token, activity] : gate.activities())
        EXPECT_EQ(activity, UpdateAdmissionGate::Activity::modelTransfer);

    manager->cancelDownload(SmartLocalModel::qwen17);
    ASSERT_TRUE(pumpUntil([&] { return manager->downloadingModels().isEmpty(); }));
    EXPECT_EQ(manager->status(SmartLocalModel::qwen17), QStringLiteral("Download stopped"));
    // The other download still holds its token.
    EXPECT_EQ(gate.activities().size(), 1u);
    EXPECT_TRUE(gate.isBusy());

    manager->cancelSageDownload();
    ASSERT_TRUE(pumpUntil([&] { return !manager->isDownloadingSage(); }));
    EXPECT_EQ(manager->sageStatus(), QStringLiteral("SAGE download stopped"));
    EXPECT_FALSE(gate.isBusy());
    // Reserving works again once the last token is back, which is what the updater depends on.
    EXPECT_FALSE(gate.reserveInstallation() == std::nullopt);
}

// Cancelling is a decision that outlasts the session, unlike quitting. The requests go at the call
// itself, so they are gone even if the program ends before the workers notice the stop.
TEST_F(SmartLocalModelManagerTest, CancelClearsTheRequestSoTheNextLaunchResumesNothing) {
    installer.hold = true;
    {
        auto manager = make(false);
        manager->download(SmartLocalModel::gemma4E2B);
        manager->downloadSage();
        EXPECT_EQ(defaults.stringArrayValue(kModelsKey), QStringList{QStringLiteral("gemma4E2B")});
        EXPECT_EQ(defaults.boolValue(kSageKey), true);
        manager->cancelDownload(SmartLocalModel::gemma4E2B);
        manager->cancelSageDownload();
        // Cleared at once, before the tasks end.
        EXPECT_EQ(defaults.stringArrayValue(kModelsKey), QStringList());
        EXPECT_EQ(defaults.boolValue(kSageKey), false);
        ASSERT_TRUE(pumpUntil(
            [&] { return manager->downloadingModels().isEmpty() && !manager->isDownloadingSage(); }));
    }
    // Takes the place of the next launch: a second manager on the same defaults, this time allowed
    // to resume.
    auto next = make(true);
    scheduler.advance(seconds(1));
    EXPECT_TRUE(next->downloadingModels().isEmpty());
    EXPECT_FALSE(next->isDownloadingSage());
    // Both calls date from the first manager; a resume would have raised the counts to 2.
    EXPECT_EQ(installer.modelCalls(), 1);
    EXPECT_EQ(installer.sageCalls(), 1);
}

// Destroying the manager stops the install but leaves its request, so a later manager can pick the
// download up again.
TEST_F(SmartLocalModelManagerTest, DownloadCutShortByQuittingResumesAtTheNextLaunch) {
    installRuntime();
    installer.hold = true;
    {
        auto manager = make(false);
        manager->download(SmartLocalModel::qwen17);
        ASSERT_TRUE(pumpUntil([&] { return installer.waiting() == 1; }));
    } // quit
    // Nothing was released, so the count can only fall because the install was stopped. Waiting
    // for it also keeps the old worker from reading hold while it is changed below.
    ASSERT_TRUE(pumpUntil([&] { return installer.waiting() == 0; }));
    EXPECT_EQ(defaults.stringArrayValue(kModelsKey), QStringList{QStringLiteral("qwen17")});

    installer.hold = false;
    auto next = make(true);
    scheduler.runDue();
    ASSERT_TRUE(pumpUntil([&] { return next->readyModels().contains(SmartLocalModel::qwen17); }));
    // One call was cut short, the second completed; only that success clears the stored request.
    EXPECT_EQ(installer.modelCalls(), 2);
    EXPECT_EQ(defaults.stringArrayValue(kModelsKey), QStringList());
}

// Takes SAGE through success, a repeated request and two kinds of failure on one manager, so each
// part relies on the state left by the one before.
TEST_F(SmartLocalModelManagerTest, SageDownloadLinesAndOutcomes) {
    installSageWorker();
    installer.hold = true;
    // 37.5% appears as 37%. The value is exact in binary, so the progress can be compared with
    // EXPECT_EQ.
    installer.progress = 0.375;
    int inventoryChanges = 0;
    auto observation = center.addObserver(QStringLiteral("HLV.ModelInventoryDidChange"),
                                          [&](const Notification&) { ++inventoryChanges; });
    auto manager = make(false);

    manager->downloadSage();
    EXPECT_EQ(manager->sageStatus(), QStringLiteral("Downloading SAGE concurrently · about 120 MB…"));
    EXPECT_TRUE(manager->isDownloadingSage());
    ASSERT_TRUE(pumpUntil([&] { return installer.waiting() == 1; }));
    scheduler.runDue();
    EXPECT_EQ(manager->sageStatus(), QStringLiteral("SAGE · Downloading · 37%"));
    EXPECT_EQ(manager->sageDownloadProgress(), 0.375);
    installer.releaseAll();
    ASSERT_TRUE(pumpUntil([&] { return !manager->isDownloadingSage(); }));
    EXPECT_EQ(manager->sageStatus(), QStringLiteral("Downloaded and ready"));
    EXPECT_TRUE(manager->sageReady());
    EXPECT_EQ(defaults.boolValue(kSageKey), false);
    EXPECT_EQ(inventoryChanges, 1);

    // Ready now: a new request does nothing.
    manager->downloadSage();
    EXPECT_FALSE(manager->isDownloadingSage());
    EXPECT_EQ(installer.sageCalls(), 1);

    // A failure, once the model is gone again.
    QDir(OptionalModelStaging::installedSageFolder(applicationSupport())).removeRecursively();
    // Without this the manager would still hold SAGE to be ready and ignore the next request.
    manager->refresh();
    installer.hold = false;
    installer.error = urlError(URLErrorCode::cannotConnectToHost);
    manager->downloadSage();
    ASSERT_TRUE(pumpUntil([&] { return !manager->isDownloadingSage(); }));
    EXPECT_EQ(manager->sageStatus(),
              QStringLiteral("SAGE download failed: Could not connect to the server."));
    // No connection could be made, which may pass, so the request stays for the next launch.
    EXPECT_EQ(defaults.boolValue(kSageKey), true);
    // Still the one from the successful download; the failure sent none.
    EXPECT_EQ(inventoryChanges, 1);
    EXPECT_FALSE(gate.isBusy());

    // The download service's own failure gives its reason once.
    installer.error = downloadServiceError(DownloadServiceErrorCode::failed, false,
                                           "the server answered HTTP " + std::to_string(404));
    manager->downloadSage();
    ASSERT_TRUE(pumpUntil([&] { return !manager->isDownloadingSage(); }));
    EXPECT_EQ(manager->sageStatus(), QStringLiteral("SAGE download failed (the server answered HTTP 404)"));
}

// The gate is reserved, which would normally refuse the download, but the manager gets no gate at
// all and goes ahead.
TEST_F(SmartLocalModelManagerTest, WithoutAnUpdaterDownloadsNeedNoAdmission) {
    // Must be set before make, which reads it once to choose between the gate and a null pointer.
    withoutUpdater = true;
    const auto reservation = gate.reserveInstallation();
    ASSERT_TRUE(reservation);
    auto manager = make(false);
    manager->download(SmartLocalModel::qwen06);
    ASSERT_TRUE(pumpUntil([&] { return manager->downloadingModels().isEmpty(); }));
    EXPECT_EQ(installer.modelCalls(), 1);
}

} // namespace
