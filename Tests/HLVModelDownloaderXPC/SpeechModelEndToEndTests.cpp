// The speech model's way from the model hub to a running speech worker: the model manager with
// the real download client and service against the loopback HTTP server, then the real worker
// started on the folder the manager made ready.
#include "DownloadTestTables.h"

#include "../HLVDownloadManifest/LoopbackHttpServer.h"

#include "HLVDownloadManifest/HLVDownloadManifest.h"
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Process/ChildProcess.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPlatform/Security/ExecutableRuntimePolicy.h"
#include "HLVPrototype/Models/DirectCoreModelRuntime.h"
#include "HLVPrototype/Models/Downloads/IsolatedModelDownloader.h"
#include "HLVPrototype/Models/Downloads/ModelDownloadPriorityCoordinator.h"
#include "HLVPrototype/Models/Files/SpeechModelTable.h"
#include "HLVPrototype/Models/ModelManager.h"
#include "HLVUpdatePolicy/UpdateAdmissionGate.h"
#include "TestSupport/ModelManagerSurroundings.h"
#include "TestSupport/SelfExecutable.h"
#include "TestSupport/TestHelpers.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <poll.h>
#include <unistd.h>

namespace hlv {
namespace {

using nlohmann::json;
using test::selfExecutable;

// Builds everything one download needs in temporary folders, then drives it to the end in a single
// test. The bytes in tableData.files are the common thread: the loopback server serves them, the
// manifest tables are made from them, and the finished folder is compared with them. The main
// bundle and the manifest tables are overrides for the whole process, so they are set before the
// manager is built and cleared at the end. Control then passes from the manager through its
// download callback to the downloader, and finally to the worker, which gets the manager's own
// folder.
std::string readAll(const QString& path) {
    QFile file(path);
    // A file that cannot be opened reads as an empty string, just as an empty file does.
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// The same names serve as files in the generator's folder, as keys of tableData.files and as files
// in the model folder. The first two are put in place beforehand; the two .onnx files are left to
// be fetched.
const char* const kModelFiles[] = {"config.json", "vocab.txt", "encoder-model.int8.onnx",
                                   "decoder_joint-model.int8.onnx"};

TEST(SpeechModelEndToEnd, ManagerFetchesOnlyMissingFilesAndTheWorkerStartsOnThem) {
    // The tiny models the speech worker's own tests use, made fresh.
    QTemporaryDir models;
    QProcess generator;
    generator.start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral(HLV_TINY_MODEL_SCRIPT), models.path()});
    // False both when python3 did not start and when it ran past two minutes; the exit code means
    // something only after this holds.
    ASSERT_TRUE(generator.waitForFinished(120'000));
    ASSERT_EQ(generator.exitCode(), 0) << generator.readAllStandardError().toStdString();
    const QString script = models.path() + QStringLiteral("/script");

    // The hub serves the table's four files.
    test::LoopbackHttpServer server;
    ASSERT_TRUE(server.isRunning());
    test::DownloadTestTables tableData;
    // Whatever the helper holds by default goes, so the tables made from it list these four files
    // and no others.
    tableData.files.clear();
    for (const char* name : kModelFiles)
        tableData.files[name] = readAll(script + QLatin1Char('/') + QLatin1String(name));
    for (const auto& [path, contents] : tableData.files)
        server.putFile(test::DownloadTestTables::servedPath(path), contents);

    // A bundle whose download service runs from the build and accepts this test as its host.
    QTemporaryDir bundle;
    for (const char* sub : {"bin", "XPCServices", "Resources"})
        QDir(bundle.path()).mkpath(QString::fromLatin1(sub));
    const QString dataFile = bundle.filePath(QStringLiteral("test-downloads.json"));
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before anything reads it.
    std::ofstream(dataFile.toStdString()) << tableData.dataFileJson();
    const json info = {{"CFBundleIdentifier", "app.halvane.mac.lite"},
                       {"HLVEdition", "lite"},
                       {"HLVModelDownloaderServiceName", "app.halvane.mac.lite.model-downloader"},
                       {"HLVHostExecutableForTesting", selfExecutable()},
                       {"HLVApprovedDownloadsForTesting", dataFile.toStdString()},
                       {"HLVModelHubBaseAddressForTesting", server.baseAddress()}};
    std::ofstream(bundle.filePath(QStringLiteral("Info.json")).toStdString()) << info.dump();
    // QFile::copy creates no folders, so XPCServices has to exist by now. It carries the
    // permissions over, which keeps the copy executable.
    ASSERT_TRUE(QFile::copy(QStringLiteral(HLV_DOWNLOADER_SERVICE),
                            bundle.filePath(QStringLiteral("XPCServices/HLVModelDownloaderXPC"))));
    // The speech worker the build assembled, with the runtime library beside it.
    const QString builtWorkers = QStringLiteral(HLV_BINARY_DIR "/bundle/Halvane/Resources/Workers/");
    QDir(bundle.path()).mkpath(QStringLiteral("Resources/Workers"));
    for (const char* name : {"hlv-fluidaudio-worker", "libonnxruntime.so.1"})
        ASSERT_TRUE(QFile::copy(builtWorkers + QLatin1String(name),
                                bundle.filePath(QStringLiteral("Resources/Workers/") + QLatin1String(name))))
            << name;
    // From here Bundle::main() means the temporary bundle; the downloader's info callback and the
    // vetting of the worker both go through it.
    Bundle::setMainForTesting(bundle.path());
    HLVDownloadManifest::setTablesForTesting(tableData.tables(server.baseAddress()));

    // Half the model is already in place from an earlier, interrupted download.
    QTemporaryDir support;
    const QString folder = ModelManager::downloadModelURL(support.path());
    QDir().mkpath(folder);
    // Copied from the folder the served contents were read from, so these two match the tables
    // byte for byte.
    for (const char* name : {"config.json", "vocab.txt"})
        ASSERT_TRUE(QFile::copy(script + QLatin1Char('/') + QLatin1String(name),
                                folder + QLatin1Char('/') + QLatin1String(name)));

    // Declared before the manager, whose download callback holds it by reference: locals are
    // destroyed in reverse order, so it outlives that callback.
    IsolatedModelDownloader downloader(
        std::make_shared<BundleModelDownloaderConnector>(Bundle(bundle.path())),
        std::make_shared<SteadyDownloadSleeper>(), [] { return Bundle::main().infoDictionary(); });
    test::ModelManagerSurroundings app;
    DirectCoreModelRuntime runtime(
        std::nullopt,
        [](const DirectCoreModelStore&, std::stop_token) {
            return DirectCoreModelStore::MigrationResult::failed;
        },
        app.center);
    ModelManager manager(
        ModelManager::Dependencies{
            SpeechModelTable::fromManifest(), std::nullopt, folder, DistributionEdition::lite, runtime,
            app.defaults, app.center, app.scheduler, app.priority, &app.gate,
            [&downloader](const std::string& url, const std::string& destination, const std::string& asset,
                          const std::string& sha256, const std::shared_ptr<HTTPDownloadControl>& control,
                          std::stop_token stop) {
                return downloader.download(url, destination, asset, sha256, control, stop);
            },
            nullptr},
        std::nullopt, false);
    // Two files out of four do not make a model ready.
    ASSERT_FALSE(manager.isReady());

    manager.downloadRecommendedModel();
    ASSERT_TRUE(manager.isDownloading());
    // This waits only for the download to end, well or badly; whether it succeeded is checked
    // next, with the status text as the reason.
    ASSERT_TRUE(test::pumpUntil([&] { return !manager.isDownloading(); }, 120'000))
        << manager.status().toStdString();
    EXPECT_TRUE(manager.isReady()) << manager.status().toStdString();
    EXPECT_EQ(manager.activeModelURL(), folder);
    // Two files arrived but the change is counted once, for the model as a whole.
    EXPECT_EQ(app.inventoryChanges, 1);
    EXPECT_FALSE(app.gate.isBusy());
    EXPECT_EQ(app.priority.requiredDownloadCount(), 0);

    // Only the two missing files went over the wire, each once.
    std::multiset<std::string> fetched;
    // A multiset keeps repeats: a file asked for twice would give three entries instead of two,
    // where a set would hide it.
    for (const auto& request : server.requests())
        fetched.insert(request.path);
    EXPECT_EQ(fetched, (std::multiset<std::string>{
                           "/" + test::DownloadTestTables::servedPath("decoder_joint-model.int8.onnx"),
                           "/" + test::DownloadTestTables::servedPath("encoder-model.int8.onnx")}));
    // All four are compared, so the two files already in place must also have come through
    // unchanged.
    for (const char* name : kModelFiles)
        EXPECT_EQ(readAll(folder + QLatin1Char('/') + QLatin1String(name)), tableData.files.at(name)) << name;

    // The real speech worker, vetted in the bundle, starts on the folder the manager made
    // ready and reports itself ready.
    ASSERT_TRUE(SpeechModelTable::fromManifest().verifyAll(manager.activeModelURL()));
    const auto vetted = ExecutableRuntimePolicy::vet(
        Bundle::main().workersPath() + QStringLiteral("/hlv-fluidaudio-worker"), Bundle::main());
    ASSERT_TRUE(vetted);
    const auto worker =
        ChildProcess::launch(*vetted, {QStringLiteral("--model-dir"), manager.activeModelURL(),
                                       QStringLiteral("--precision"), QStringLiteral("int8")});
    ASSERT_TRUE(worker);
    std::string line;
    // Reading a byte at a time stops exactly at the newline. The 30 seconds are a limit for each
    // byte, not for the whole line.
    for (char c = 0; c != '\n';) {
        pollfd entry{worker->outputFd(), POLLIN, 0};
        ASSERT_EQ(::poll(&entry, 1, 30'000), 1) << "the worker did not answer";
        // If the worker exits, poll still returns 1 but read gives 0, so the test fails with the
        // part of the line received so far.
        ASSERT_EQ(::read(worker->outputFd(), &c, 1), 1) << "the worker ended: " << line;
        if (c != '\n')
            line += c;
    }
    // Compared as parsed JSON, so spacing and key order do not matter; with exceptions off,
    // malformed output becomes a discarded value and fails the comparison instead of throwing.
    EXPECT_EQ(json::parse(line, nullptr, false), json::parse(R"({"hlv_worker_protocol":1,"event":"ready"})"))
        << line;

    HLVDownloadManifest::setTablesForTesting(std::nullopt);
    Bundle::setMainForTesting(std::nullopt);
}

} // namespace
} // namespace hlv
