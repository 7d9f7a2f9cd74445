// An optional model's way from the model hub to a running language-model server: the Smart Local
// model manager with the real installer, download client and download service against the
// loopback HTTP server, then the real llama-server started on the file the manager made ready.
#include "../../HLVDownloadManifest/LoopbackHttpServer.h"
#include "../Refinement/QwenTestSupport.h"

#include "HLVDownloadManifest/HLVDownloadManifest.h"
#include "HLVDownloadManifest/ManifestData.h"
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Paths/XdgPaths.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPrototype/Models/Downloads/IsolatedModelDownloader.h"
#include "HLVPrototype/Models/Downloads/ModelDownloadPriorityCoordinator.h"
#include "HLVPrototype/Models/Downloads/ModelDownloaderConnection.h"
#include "HLVPrototype/Models/Downloads/QwenModelDownload.h"
#include "HLVPrototype/Models/Downloads/SageModelDownload.h"
#include "HLVPrototype/Models/SmartLocalAssets.h"
#include "HLVPrototype/Models/SmartLocalModelManager.h"
#include "HLVPrototype/Refinement/QwenServerEnvironment.h"
#include "HLVPrototype/Refinement/QwenServerPool.h"
#include "HLVUpdatePolicy/UpdateAdmissionGate.h"
#include "OptionalModelTestSupport.h"
#include "SmartLocalModelTestRig.h"
#include "TestSupport/ModelManagerSurroundings.h"
#include "TestSupport/SelfExecutable.h"
#include "TestSupport/TestHelpers.h"
#include "TinyLlamaModel.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <fstream>
#include <unistd.h>
#include <variant>

using namespace hlv;
using namespace hlv::test;

namespace {

// Forty hex digits, the length of a full Git commit id. The same value goes into the manifest data
// and the path served by the hub; if the two differed, the download would ask for a path the hub
// does not have.
constexpr const char* kCommit = "89abcdef0123456789abcdef0123456789abcdef";

// Runs the chain in one go: manifest, hub, download service, installer, manager, server. Later
// objects hold references or callbacks to earlier ones, so the order of the declarations matters:
// locals are destroyed in reverse, the manager before the downloader it reaches.
TEST(SmartLocalModelEndToEnd, DownloadedModelIsReadyAndTheRealServerStartsOnIt) {
    // Skips instead of failing where the tiny model cannot be provided, and shows the reason.
    if (const QString why = TinyLlamaModel::unavailableReason(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    TemporaryHome home;

    // A tiny random-weight GGUF stands for the baseline model.
    const TinyLlamaModel tiny;
    ASSERT_TRUE(tiny.failure().isEmpty()) << tiny.failure().toStdString();
    const QByteArray model = readFile(tiny.path());
    // The minimum is set to one byte less than the file, so 1000 bytes would give 999. An empty
    // file would give -1 and make the size check meaningless.
    ASSERT_GT(model.size(), 0);
    // The tiny file must count as a complete model.
    setMinimumSizeForTesting(SmartLocalModel::qwen06, model.size() - 1);

    // The hub serves it under the table's address.
    LoopbackHttpServer hub;
    ASSERT_TRUE(hub.isRunning());
    const std::string fileName = info(SmartLocalModel::qwen06).file;
    // Repository, "resolve", commit and file name form the path, with no leading slash. The
    // request count further down adds the slash.
    const std::string served = std::string("test/qwen/resolve/") + kCommit + "/" + fileName;
    hub.putFile(served, model.toStdString());
    // Used only for the size and digest of the manifest's speech entry. The hub does not serve it,
    // as this test downloads just the Qwen file.
    const std::string speech = "speech fixture";
    // One description feeds both sides: it is parsed into the tables of this process and written
    // to the file that the bundle names for the download service. Size and digest are taken from
    // the real bytes, so a damaged transfer would not match.
    const nlohmann::ordered_json data = {
        {"repositories", {{"test/speech", kCommit}, {"test/qwen", kCommit}}},
        {"speechModel",
         {{"repository", "test/speech"},
          {"files",
           {{{"path", "config.json"}, {"size", speech.size()}, {"sha256", test::sha256Hex(speech)}}}}}},
        {"optional",
         {{{"identifier", QwenModelDownload::assetIdentifier(SmartLocalModel::qwen06)},
           {"repository", "test/qwen"},
           {"path", fileName},
           {"size", model.size()},
           {"sha256", test::sha256Hex(model).toStdString()}}}}};
    auto parsed = ManifestData::parse(data.dump());
    // The streamed message is evaluated only when the assertion fails. On success the variant
    // holds no string and std::get would throw.
    ASSERT_TRUE(std::holds_alternative<ManifestData>(parsed)) << std::get<std::string>(parsed);
    HLVDownloadManifest::setTablesForTesting(
        buildManifestTables(std::get<ManifestData>(parsed), hub.baseAddress()));

    // A bundle whose download service runs from the build and accepts this test as its host,
    // with the real llama-server in its runtime folder.
    QTemporaryDir work;
    const QString dataFile = work.filePath(QStringLiteral("test-downloads.json"));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // anything can read the file.
    std::ofstream(dataFile.toStdString()) << data.dump(2);
    TemporaryBundle bundle(
        {{QStringLiteral("CFBundleIdentifier"), QStringLiteral("app.halvane.mac.lite")},
         {QStringLiteral("HLVEdition"), QStringLiteral("lite")},
         {QStringLiteral("HLVModelDownloaderServiceName"),
          QStringLiteral("app.halvane.mac.lite.model-downloader")},
         {QStringLiteral("HLVHostExecutableForTesting"), QString::fromStdString(selfExecutable())},
         {QStringLiteral("HLVApprovedDownloadsForTesting"), dataFile},
         {QStringLiteral("HLVModelHubBaseAddressForTesting"), QString::fromStdString(hub.baseAddress())}});
    // QFile::copy does not overwrite and returns false on failure, so a missing or unwritable
    // service file ends the test here and not later as a download error.
    ASSERT_TRUE(QFile::copy(QStringLiteral(HLV_DOWNLOADER_SERVICE),
                            bundle.root() + QStringLiteral("/XPCServices/HLVModelDownloaderXPC")));
    ASSERT_FALSE(TinyLlamaModel::installServer(bundle.root()).isEmpty());

    IsolatedModelDownloader downloader(
        std::make_shared<BundleModelDownloaderConnector>(Bundle(bundle.root())),
        std::make_shared<SteadyDownloadSleeper>(), [] { return Bundle::main().infoDictionary(); });
    // Adapts the downloader to the function type the installers take. It captures the downloader
    // by reference, so the downloader has to outlive both installers.
    const auto fileDownload = [&downloader](const std::string& url, const std::string& destination,
                                            const std::string& asset, const std::string& sha256,
                                            const std::shared_ptr<HTTPDownloadControl>& control,
                                            std::stop_token stop) {
        return downloader.download(url, destination, asset, sha256, control, stop);
    };
    const QString support = XdgPaths::applicationSupport();
    const QwenModelDownload qwen(fileDownload, support);
    const SageModelDownload sage(fileDownload, support);
    test::ModelManagerSurroundings app;
    ScriptedFilePicker picker;
    // The manager gets the real installers through two lambdas that refer to the objects above.
    SmartLocalModelManager manager(
        SmartLocalModelManager::Dependencies{
            app.defaults, app.center, app.scheduler, app.priority, &app.gate,
            [] { return Bundle::main().infoDictionary(); }, [] { return false; },
            [&qwen](SmartLocalModel m, const std::shared_ptr<HTTPDownloadControl>& control,
                    std::stop_token stop) { return qwen.install(m, control, stop); },
            [&sage](const std::shared_ptr<HTTPDownloadControl>& control, std::stop_token stop) {
                return sage.install(control, stop);
            },
            picker, support, Bundle(bundle.root())},
        false);
    // Makes sure that the readiness seen later comes from the download and was not there from the
    // start.
    ASSERT_FALSE(manager.readyModels().contains(SmartLocalModel::qwen06));

    manager.download(SmartLocalModel::qwen06);
    // The download needs the event loop, so the test pumps it for up to two minutes. An empty set
    // says only that the download has ended, not that it worked; the status checked next tells the
    // two apart.
    ASSERT_TRUE(pumpUntil([&] { return manager.downloadingModels().isEmpty(); }, 120'000))
        << manager.status(SmartLocalModel::qwen06).toStdString();

    EXPECT_EQ(manager.status(SmartLocalModel::qwen06), QStringLiteral("Installed and ready"));
    EXPECT_TRUE(manager.readyModels().contains(SmartLocalModel::qwen06));
    EXPECT_TRUE(manager.isReady()) << manager.status().toStdString();
    EXPECT_EQ(app.inventoryChanges, 1);
    // The update gate must be free again once the download has finished, or an app update would
    // stay blocked.
    EXPECT_FALSE(app.gate.isBusy());
    // Asks the asset lookup for the path, as the bundle has no such model of its own, and checks
    // that it leads to the copy under application support.
    const QString installed = SmartLocalAssets(Bundle(bundle.root())).modelURL(SmartLocalModel::qwen06);
    EXPECT_EQ(installed, support + QStringLiteral("/HLV/Models/Qwen3-0.6B-GGUF/Qwen3-0.6B-Q8_0.gguf"));
    EXPECT_EQ(readFile(installed), model);
    EXPECT_EQ(entriesBelow(support + QStringLiteral("/HLV/Downloads")), QStringList());
    int fetched = 0;
    // rfind with position 0 tests for a prefix, so each request for the model's path counts once.
    // A second transfer of the model would make the sum 2.
    for (const auto& request : hub.requests())
        fetched += request.path.rfind("/" + served, 0) == 0 ? 1 : 0;
    EXPECT_EQ(fetched, 1);

    // The real server, vetted in the bundle, loads the installed file and reports itself ready.
    qputenv("LLAMA_ARG_THREADS", "1");
    QtScheduler mainLoop;
    QwenServerPool pool(std::make_shared<SystemQwenServerEnvironment>(mainLoop, Bundle(bundle.root())));
    const auto server = pool.server(SmartLocalModel::qwen06);
    server->startIfNeeded();
    // Waits for any state other than preparing, so a server that fails ends the wait early and the
    // check below prints its diagnostic.
    ASSERT_TRUE(
        pumpUntil([&] { return server->preparationStatus() != QwenPreparationStatus::preparing; }, 60'000));
    EXPECT_EQ(server->preparationStatus(), QwenPreparationStatus::ready)
        << server->diagnostic().toStdString();
    ASSERT_TRUE(server->process());
    // Kept in a local variable because it is needed after the shutdown, to check that the process
    // has gone.
    const pid_t pid = server->process()->pid();
    QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid));
    ASSERT_TRUE(commandLine.open(QIODevice::ReadOnly));
    // Linux separates the arguments in this file with null bytes. Splitting there compares the
    // path with whole arguments, so a longer path that merely contains it would not pass.
    EXPECT_TRUE(commandLine.readAll().split('\0').contains(QFile::encodeName(installed)));
    pool.shutdownAll();
    EXPECT_TRUE(processGone(pid));

    // Both overrides outlive the objects of this test, so they are cleared by hand to give later
    // tests the normal size and tables.
    setMinimumSizeForTesting(SmartLocalModel::qwen06, std::nullopt);
    HLVDownloadManifest::setTablesForTesting(std::nullopt);
}

} // namespace
