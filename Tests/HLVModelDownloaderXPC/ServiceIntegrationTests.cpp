// The real service executable and client against the loopback HTTP server of the tests.
#include "DownloadTestTables.h"

#include "../HLVDownloadManifest/LoopbackHttpServer.h"

#include "HLVDownloadManifest/HLVDownloadManifest.h"
#include "HLVDownloadManifest/ModelDownloaderWire.h"
#include "HLVModelDownloaderXPC/CurlTransferEngine.h"
#include "HLVPrototype/Models/Downloads/IsolatedModelDownloader.h"
#include "HLVPrototype/Models/Downloads/ModelDownloadReleaseProbe.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "TestSupport/SelfExecutable.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace hlv {

void PrintTo(const DownloadError& error, std::ostream* out) {
    *out << error.domain << " " << error.code << " \"" << error.localizedDescription << "\"";
}

namespace {

using nlohmann::json;
using test::selfExecutable;

// How long a slow transfer may take to get its first bytes on a loaded machine.
constexpr int kTransferWaitMs = 30'000;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file of `size` bytes that takes no room (a hole).
bool makeSparseFile(const std::string& path, std::int64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool sized = ::ftruncate(fd, size) == 0;
    ::close(fd);
    return sized;
}

std::string bigBody(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return body;
}

// A bundle with a copy of the service executable whose Info.json names this test executable as
// the host app and the test tables as its manifest.
class ServiceIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.isRunning());
        tableData.files = {{"model.bin", kModel}, {"config.json", kConfig}};
        for (const auto& [path, contents] : tableData.files)
            server.putFile(test::DownloadTestTables::servedPath(path), contents);
        const QString root = bundle.path();
        for (const char* sub : {"bin", "XPCServices", "Resources"})
            QDir(root).mkpath(QString::fromLatin1(sub));
        const QString dataFile = QDir(root).filePath(QStringLiteral("test-downloads.json"));
        QFile data(dataFile);
        ASSERT_TRUE(data.open(QIODevice::WriteOnly));
        data.write(QByteArray::fromStdString(tableData.dataFileJson()));
        data.close();
        writeInfo(QString::fromStdString(selfExecutable()));
        servicePath = QDir(root).filePath(QStringLiteral("XPCServices/HLVModelDownloaderXPC"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(HLV_DOWNLOADER_SERVICE), servicePath));
        Bundle::setMainForTesting(root);
        HLVDownloadManifest::setTablesForTesting(tableData.tables(server.baseAddress()));
        // The service keeps partial files in the user's cache folder; here, a folder of the test.
        const char* previous = std::getenv("XDG_CACHE_HOME");
        previousCacheHome = previous ? std::optional<std::string>(previous) : std::nullopt;
        ::setenv("XDG_CACHE_HOME", cache.path().toLocal8Bit().constData(), 1);
    }

    void TearDown() override {
        if (subreaper)
            ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        if (previousCacheHome)
            ::setenv("XDG_CACHE_HOME", previousCacheHome->c_str(), 1);
        else
            ::unsetenv("XDG_CACHE_HOME");
        HLVDownloadManifest::setTablesForTesting(std::nullopt);
        Bundle::setMainForTesting(std::nullopt);
    }

    // The owner stand-in and the service it started.
    struct OwnedService {
        QProcess owner;
        int pid = 0;
        UniqueFd exit; // readable once the service has ended
        bool reaped = false;
        ~OwnedService() {
            if (pid > 0 && !reaped) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    };

    // Orphans are handed to this process, so that a service whose owner was killed is reaped here.
    void becomeSubreaper() {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        subreaper = true;
    }

    // Starts the owner stand-in, which starts the service and `asset`'s download; the service's
    // admitted host is the stand-in meanwhile.
    void startOwner(OwnedService& owned, const char* asset, const char* holdMs) {
        writeInfo(QStringLiteral(HLV_DOWNLOAD_OWNER));
        owned.owner.start(QStringLiteral(HLV_DOWNLOAD_OWNER),
                          {servicePath, QString::fromLatin1(asset), QString::fromLatin1(holdMs)});
        ASSERT_TRUE(owned.owner.waitForReadyRead(30'000)) << owned.owner.readAllStandardError().toStdString();
        const QByteArray started = owned.owner.readLine().trimmed();
        ASSERT_TRUE(started.startsWith("service ")) << started.toStdString();
        owned.pid = started.mid(8).toInt();
        ASSERT_GT(owned.pid, 0);
        // Opened while the owner lives, so the number cannot have been reused yet.
        owned.exit = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, owned.pid, 0)));
        ASSERT_TRUE(owned.exit) << std::strerror(errno);
    }

    // Kills the owner as a crash would and waits a few seconds for its service to end: its wait
    // status, or none when it was still running (it is then killed).
    std::optional<int> killOwnerAndAwaitService(OwnedService& owned) {
        // Far longer than a service needs to see its connection close and stop its transfers.
        constexpr int kServiceEndLimitMs = 3'000;
        ::kill(static_cast<pid_t>(owned.owner.processId()), SIGKILL);
        owned.owner.waitForFinished(10'000);
        pollfd ended{owned.exit.get(), POLLIN, 0};
        const bool endedInTime = ::poll(&ended, 1, kServiceEndLimitMs) == 1;
        if (!endedInTime)
            ::kill(owned.pid, SIGKILL);
        int status = 0;
        const bool reaped = ::waitpid(owned.pid, &status, 0) == owned.pid;
        owned.reaped = reaped;
        if (!endedInTime || !reaped)
            return std::nullopt;
        return status;
    }

    QString partialFileFor(const std::string& digest) const {
        return cache.filePath(
            QString::fromStdString("app.halvane.mac.development/ModelDownloads/" + digest + ".partial"));
    }

    // The bundle's Info.json, naming `host` as the only app the service admits.
    void writeInfo(const QString& host) {
        const json info = {{"CFBundleIdentifier", "app.halvane.mac.development"},
                           {"HLVModelDownloaderServiceName", "app.halvane.mac.development.model-downloader"},
                           {"HLVHostExecutableForTesting", host.toStdString()},
                           {"HLVApprovedDownloadsForTesting",
                            bundle.filePath(QStringLiteral("test-downloads.json")).toStdString()},
                           {"HLVModelHubBaseAddressForTesting", server.baseAddress()}};
        std::ofstream(bundle.filePath(QStringLiteral("Info.json")).toStdString()) << info.dump();
    }

    // What the service keeps between runs: partial files and folders of its processes.
    QStringList keptInCache() const {
        return QDir(cache.filePath(QStringLiteral("app.halvane.mac.development/ModelDownloads")))
            .entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    }

    std::optional<DownloadError> download(const std::string& path, const std::string& destination) {
        const auto asset = HLVDownloadManifest::asset("parakeet:" + path);
        return downloader.download(asset->url, destination, asset->identifier, asset->sha256, nullptr, {});
    }
    std::string destination(const char* name = "out.bin") const {
        return output.filePath(QString::fromLatin1(name)).toStdString();
    }
    std::string servedRoute(const std::string& path) const {
        return "/" + test::DownloadTestTables::servedPath(path);
    }
    std::vector<test::LoopbackHttpServer::Request> requestsFor(const std::string& path) const {
        std::vector<test::LoopbackHttpServer::Request> result;
        for (const auto& request : server.requests())
            if (request.path == servedRoute(path))
                result.push_back(request);
        return result;
    }
    // Service processes running from this test's bundle.
    std::vector<int> servicePids() const {
        std::vector<int> pids;
        DIR* proc = ::opendir("/proc");
        while (const dirent* entry = proc ? ::readdir(proc) : nullptr) {
            const int pid = std::atoi(entry->d_name);
            if (pid <= 0)
                continue;
            char target[PATH_MAX];
            const auto link = "/proc/" + std::string(entry->d_name) + "/exe";
            const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
            if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == servicePath.toStdString())
                pids.push_back(pid);
        }
        if (proc)
            ::closedir(proc);
        return pids;
    }

    const std::string kModel = bigBody(200'000);
    const std::string kConfig = R"({"features_size": 128})";
    test::LoopbackHttpServer server;
    test::DownloadTestTables tableData;
    QTemporaryDir bundle;
    QTemporaryDir output;
    QTemporaryDir cache;
    std::optional<std::string> previousCacheHome;
    QString servicePath;
    bool subreaper = false;
    IsolatedModelDownloader downloader{
        std::make_shared<BundleModelDownloaderConnector>(Bundle(bundle.path())),
        std::make_shared<SteadyDownloadSleeper>(), [] { return Bundle::main().infoDictionary(); }};
};

TEST_F(ServiceIntegrationTest, DeliversTheFileWithMode0600AndTheManifestsDigest) {
    ASSERT_EQ(download("model.bin", destination()), std::nullopt);
    EXPECT_EQ(readFile(destination()), kModel);
    struct stat info {};
    ASSERT_EQ(::stat(destination().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(requestsFor("model.bin").size(), 1u);
}

TEST_F(ServiceIntegrationTest, ServiceUnavailableThreeTimesThenCompletes) {
    server.setScript(
        {{"routes",
          {{servedRoute("config.json"),
            {{"responses", json::array({{{"status", 503}}, {{"status", 503}}, {{"status", 503}}})}}}}}});
    ASSERT_EQ(download("config.json", destination()), std::nullopt);
    EXPECT_EQ(readFile(destination()), kConfig);
    const auto requests = requestsFor("config.json");
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests.back().status, 200);
}

TEST_F(ServiceIntegrationTest, NotFoundFailsWithoutTheRetryableFlag) {
    server.setScript({{"routes", {{servedRoute("config.json"), {{"default", {{"status", 404}}}}}}}});
    const auto error = download("config.json", destination());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "app.halvane.download");
    EXPECT_EQ(error->code, 3);
    EXPECT_EQ(error->userInfo.count("HLVDownloadRetryableHTTPResponse"), 0u);
    EXPECT_EQ(requestsFor("config.json").size(), 1u);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(destination())));
}

TEST_F(ServiceIntegrationTest, WrongBytesGiveCodeFourAndNoFile) {
    std::string wrong = kConfig;
    wrong[3] = 'X';
    server.putFile(test::DownloadTestTables::servedPath("config.json"), wrong);
    const auto error = download("config.json", destination());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 4);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(destination())));
}

TEST_F(ServiceIntegrationTest, BodyLargerThanTheManifestSizeIsAbortedNotWritten) {
    server.putFile(test::DownloadTestTables::servedPath("config.json"), kConfig + std::string(100'000, ' '));
    const auto error = download("config.json", destination());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "app.halvane.download");
    EXPECT_EQ(error->code, 3);
    EXPECT_EQ(requestsFor("config.json").size(), 1u);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(destination())));
}

TEST_F(ServiceIntegrationTest, InterruptedTransferResumesWithARangeRequest) {
    server.setScript(
        {{"routes", {{servedRoute("model.bin"), {{"responses", json::array({{{"drop_after", 70'000}}})}}}}}});
    ASSERT_EQ(download("model.bin", destination()), std::nullopt);
    EXPECT_EQ(readFile(destination()), kModel);
    const auto requests = requestsFor("model.bin");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "");
    EXPECT_EQ(requests[1].range, "bytes=70000-");
    EXPECT_EQ(requests[1].status, 206);
}

TEST_F(ServiceIntegrationTest, ServerIgnoringTheRangeStartsOverAndStillVerifies) {
    server.setScript(
        {{"routes",
          {{servedRoute("model.bin"),
            {{"responses", json::array({{{"drop_after", 50'000}}, {{"ignore_range", true}}})}}}}}});
    ASSERT_EQ(download("model.bin", destination()), std::nullopt);
    EXPECT_EQ(readFile(destination()), kModel);
    const auto requests = requestsFor("model.bin");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].range, "bytes=50000-");
    EXPECT_EQ(requests[1].status, 200);
}

TEST_F(ServiceIntegrationTest, RedirectIsFollowed) {
    server.putFile("content-store/blob", kConfig);
    server.setScript(
        {{"routes", {{servedRoute("config.json"), {{"default", {{"redirect", "/content-store/blob"}}}}}}}});
    ASSERT_EQ(download("config.json", destination()), std::nullopt);
    EXPECT_EQ(readFile(destination()), kConfig);
}

TEST_F(ServiceIntegrationTest, KilledServiceIsRestartedAndTheDownloadContinuesWhereItStopped) {
    server.setScript({{"routes",
                       {{servedRoute("model.bin"),
                         {{"responses", json::array({{{"chunk", 4'000}, {"delay", 0.05}}})}}}}}});
    std::optional<DownloadError> result = urlError(-1);
    std::thread worker([&] { result = download("model.bin", destination()); });
    // Wait until the slow first transfer has written some of the file, then end its service.
    const QString partial = cache.filePath(QString::fromStdString(
        "app.halvane.mac.development/ModelDownloads/" + test::sha256Hex(kModel) + ".partial"));
    EXPECT_TRUE(test::pumpUntil([&] { return QFileInfo(partial).size() >= 8'000; }, kTransferWaitMs));
    const auto pids = servicePids();
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids.front(), SIGKILL);
    worker.join();
    EXPECT_EQ(result, std::nullopt);
    EXPECT_EQ(readFile(destination()), kModel);
    const auto requests = requestsFor("model.bin");
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_TRUE(requests[1].range.starts_with("bytes=")) << requests[1].range;
    EXPECT_GE(std::atoll(requests[1].range.c_str() + 6), 8'000);
    EXPECT_EQ(requests[1].status, 206);
    // No partial file stays, and the next service cleared the killed one's folder: only its own
    // is there.
    const auto kept = keptInCache();
    EXPECT_EQ(kept.size(), 1) << kept.join(",").toStdString();
    EXPECT_TRUE(kept.value(0).startsWith(QStringLiteral("service-"))) << kept.join(",").toStdString();
}

// The app killed mid-download (SIGKILL: no destructor runs, only the kernel closes its end of the
// connection): its service ends on its own within a few seconds, cleanly, and keeps the partial
// file, which the next service continues with a Range request.
TEST_F(ServiceIntegrationTest, ServiceEndsSoonAfterItsOwnerIsKilledMidDownloadAndKeepsThePartialFile) {
    // The slow transfer would take ten seconds; the service has far less to notice its owner went.
    constexpr auto kSlowStep = R"({"chunk": 2000, "delay": 0.1})";
    struct Case {
        const char* name;
        const char* holdMs; // the owner's poll hold; 0: it sends nothing after the start
        const char* output;
    };
    const Case cases[] = {{"while the owner's poll is held", "1000", "held.bin"},
                          {"while the owner is idle", "0", "idle.bin"}};
    becomeSubreaper();
    const QString partial = partialFileFor(test::sha256Hex(kModel));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only this case's first request is slow; the one that continues it is not.
        json responses = json::array();
        for (std::size_t i = 0; i < requestsFor("model.bin").size(); ++i)
            responses.push_back(json::object());
        responses.push_back(json::parse(kSlowStep));
        server.setScript({{"routes", {{servedRoute("model.bin"), {{"responses", responses}}}}}});

        // Folders of services still running (the one of the previous case's last download).
        QStringList expectedKept = keptInCache();
        expectedKept.append(QFileInfo(partial).fileName());
        expectedKept.sort();
        OwnedService owned;
        startOwner(owned, "parakeet:model.bin", c.holdMs);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(test::pumpUntil([&] { return QFileInfo(partial).size() >= 8'000; }, kTransferWaitMs));
        ASSERT_GE(QFileInfo(partial).size(), 8'000);

        const auto status = killOwnerAndAwaitService(owned);
        ASSERT_TRUE(status) << "the service outlived its owner";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        // What a clean end leaves: the partial file, no folder of the service.
        EXPECT_EQ(keptInCache().join(','), expectedKept.join(','));
        const qint64 kept = QFileInfo(partial).size();
        EXPECT_GE(kept, 8'000);
        EXPECT_LT(kept, static_cast<qint64>(kModel.size()));

        // The app's next service continues the kept bytes.
        writeInfo(QString::fromStdString(selfExecutable()));
        const auto before = requestsFor("model.bin").size();
        ASSERT_EQ(download("model.bin", destination(c.output)), std::nullopt);
        EXPECT_EQ(readFile(destination(c.output)), kModel);
        const auto requests = requestsFor("model.bin");
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().range, "bytes=" + std::to_string(kept) + "-");
        EXPECT_EQ(requests.back().status, 206);
        EXPECT_FALSE(QFileInfo::exists(partial));
    }
}

// A resumed download first hashes the bytes it keeps, gigabytes for a large model. An owner killed
// meanwhile does not leave its service hashing them to the end.
TEST_F(ServiceIntegrationTest, ServiceEndsSoonAfterItsOwnerIsKilledWhileItHashesALargeKeptFile) {
    constexpr std::int64_t kKept = 16'000'000'000; // several seconds of hashing on any machine
    constexpr std::int64_t kSize = kKept + 2'000'000;
    const std::string digest(64, 'c'); // never checked: the download does not get that far
    auto data = nlohmann::ordered_json::parse(tableData.dataFileJson());
    data["speechModel"]["files"].push_back({{"path", "big.bin"}, {"size", kSize}, {"sha256", digest}});
    std::ofstream(bundle.filePath(QStringLiteral("test-downloads.json")).toStdString()) << data.dump();
    // Sparse files: nothing of the gigabytes is written.
    const std::string served = server.root() + "/" + test::DownloadTestTables::servedPath("big.bin");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(QString::fromStdString(served)).absolutePath()));
    ASSERT_TRUE(makeSparseFile(served, kSize));
    const QString partial = partialFileFor(digest);
    for (const char* folder : {"app.halvane.mac.development", "app.halvane.mac.development/ModelDownloads"})
        ASSERT_EQ(::mkdir(cache.filePath(QLatin1String(folder)).toLocal8Bit().constData(), 0700), 0);
    ASSERT_TRUE(makeSparseFile(partial.toStdString(), kKept));
    server.setScript(
        {{"routes", {{servedRoute("big.bin"), {{"default", {{"chunk", 2000}, {"delay", 0.1}}}}}}}});
    becomeSubreaper();

    OwnedService owned;
    startOwner(owned, "parakeet:big.bin", "1000");
    ASSERT_FALSE(HasFatalFailure());
    // Bytes past the kept ones arrive while the kept ones are still being hashed.
    ASSERT_TRUE(test::pumpUntil([&] { return QFileInfo(partial).size() > kKept; }, kTransferWaitMs));
    ASSERT_GT(QFileInfo(partial).size(), kKept);
    const auto requests = requestsFor("big.bin");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].range, "bytes=" + std::to_string(kKept) + "-");

    const auto status = killOwnerAndAwaitService(owned);
    ASSERT_TRUE(status) << "the service outlived its owner";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(keptInCache().join(','), QFileInfo(partial).fileName());
    EXPECT_GT(QFileInfo(partial).size(), kKept);
}

TEST_F(ServiceIntegrationTest, CancelDuringAHeldPollEndsTheDownloadAndTheConnectionServesTheNextOne) {
    server.setScript({{"routes",
                       {{servedRoute("model.bin"),
                         {{"responses", json::array({{{"chunk", 4'000}, {"delay", 0.05}}})}}}}}});
    const auto asset = *HLVDownloadManifest::asset("parakeet:model.bin");
    std::stop_source stop;
    std::optional<DownloadError> result;
    std::thread worker([&] {
        result = downloader.download(asset.url, destination(), asset.identifier, asset.sha256, nullptr,
                                     stop.get_token());
    });
    // The client's polls are held by the service while the slow transfer runs.
    const QString partial = cache.filePath(QString::fromStdString(
        "app.halvane.mac.development/ModelDownloads/" + test::sha256Hex(kModel) + ".partial"));
    EXPECT_TRUE(test::pumpUntil([&] { return QFileInfo(partial).size() >= 8'000; }, kTransferWaitMs));
    stop.request_stop();
    worker.join();
    ASSERT_TRUE(result);
    EXPECT_TRUE(isCancellation(*result)) << result->domain << " " << result->code;
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(destination())));
    EXPECT_TRUE(test::pumpUntil([&] { return !QFileInfo::exists(partial); }, kTransferWaitMs));
    EXPECT_FALSE(QFileInfo::exists(partial));

    const auto pids = servicePids();
    ASSERT_EQ(download("model.bin", destination()), std::nullopt);
    EXPECT_EQ(readFile(destination()), kModel);
    EXPECT_EQ(servicePids(), pids); // the same service, over the same connection
}

TEST_F(ServiceIntegrationTest, TwoDownloadsOfOneAssetEachGetACompleteFile) {
    server.setScript(
        {{"routes", {{servedRoute("model.bin"), {{"default", {{"chunk", 20'000}, {"delay", 0.02}}}}}}}});
    std::optional<DownloadError> first = urlError(-1), second = urlError(-1);
    std::thread a([&] { first = download("model.bin", destination("a.bin")); });
    std::thread b([&] { second = download("model.bin", destination("b.bin")); });
    a.join();
    b.join();
    EXPECT_EQ(first, std::nullopt);
    EXPECT_EQ(second, std::nullopt);
    EXPECT_EQ(readFile(destination("a.bin")), kModel);
    EXPECT_EQ(readFile(destination("b.bin")), kModel);
}

TEST_F(ServiceIntegrationTest, AnotherExecutableIsRefusedWithoutAReply) {
    QProcess alien;
    alien.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(HLV_ALIEN_PEER_SCRIPT), servicePath});
    ASSERT_TRUE(alien.waitForFinished(60'000));
    const auto lines =
        QString::fromUtf8(alien.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << lines.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(lines[0], "eof");
    EXPECT_EQ(lines[1], "77");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ServiceIntegrationTest, ReleaseProbePassesWithTheApprovedConfigAndLeavesNoFile) {
    // A temporary folder of this test's own: probes of other test programs running beside it
    // write theirs into the shared one.
    QTemporaryDir privateTemp;
    ASSERT_TRUE(privateTemp.isValid());
    const QByteArray previousTemp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(privateTemp.path()));
    testing::internal::CaptureStdout();
    const int status = ModelDownloadReleaseProbe::run(downloader);
    const std::string printed = testing::internal::GetCapturedStdout();
    const QStringList left =
        QDir(QDir::tempPath()).entryList({QStringLiteral("hlv-download-probe-*")}, QDir::Files);
    if (previousTemp.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", previousTemp);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(printed, "Model download release probe passed\n");
    EXPECT_TRUE(left.isEmpty()) << left.join(QLatin1Char(' ')).toStdString();
}

TEST_F(ServiceIntegrationTest, ReleaseProbeFailsWhenTheDownloadFails) {
    server.setScript({{"routes", {{servedRoute("config.json"), {{"default", {{"status", 404}}}}}}}});
    testing::internal::CaptureStdout();
    const int status = ModelDownloadReleaseProbe::run(downloader);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Model download release probe failed\n");
}

TEST_F(ServiceIntegrationTest, ReleaseProbeIsSilentWithoutTheAssetOrWithAnotherSize) {
    auto tables = tableData.tables(server.baseAddress());
    std::erase_if(tables.all, [](const auto& e) { return e.identifier == "parakeet:config.json"; });
    HLVDownloadManifest::setTablesForTesting(tables);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ModelDownloadReleaseProbe::run(downloader), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(server.requests().empty());

    // A manifest whose size for the file differs from what arrives (digest still matching).
    tables = tableData.tables(server.baseAddress());
    for (auto& entry : tables.all)
        if (entry.identifier == "parakeet:config.json")
            entry.byteCount = 2;
    HLVDownloadManifest::setTablesForTesting(tables);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ModelDownloadReleaseProbe::run(downloader), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The engine itself: an engine that goes away stops its transfers, keeping what arrived; a
// transfer given that as resume data continues with a Range request, and the digest it reports
// covers the kept bytes and the new ones. The fixture: a file served slowly the first time
// (4 kB every 50 ms) and at once after that, and a request for it into a fresh folder.
class CurlTransferEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.isRunning());
        server.putFile("m.bin", body);
        server.setScript(
            {{"routes", {{"/m.bin", {{"responses", json::array({{{"chunk", 4'000}, {"delay", 0.05}}})}}}}}});
        request.url = server.baseAddress() + "m.bin";
        request.partialPath = dir.filePath(QStringLiteral("m.partial")).toStdString();
        request.expectedBytes = static_cast<std::int64_t>(body.size());
    }

    test::LoopbackHttpServer server;
    const std::string body = bigBody(120'000);
    QTemporaryDir dir;
    TransferRequest request;
};

TEST_F(CurlTransferEngineTest, ACancelledTransferEndingLateLeavesTheNextTransfersFileAlone) {
    std::mutex lock;
    std::condition_variable done;
    std::optional<TransferOutcome> first, second;
    const auto into = [&](std::optional<TransferOutcome>& slot) {
        return [&](TransferOutcome outcome) {
            std::lock_guard guard(lock);
            slot = std::move(outcome);
            done.notify_all();
        };
    };
    CurlTransferEngine engine;
    auto slow = engine.makeTransfer(request, into(first));
    slow->resume();
    ASSERT_TRUE(test::pumpUntil([&] { return slow->bytesReceived() >= 8'000; }, kTransferWaitMs));
    // The download is cancelled and started again: the service removes the partial file at
    // once, and the new transfer writes a new one while the old one is still running.
    ::unlink(request.partialPath.c_str());
    auto next = engine.makeTransfer(request, into(second));
    next->resume();
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(60), [&] { return second.has_value(); }));
    }
    slow->cancel();
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(60), [&] { return first.has_value(); }));
    }
    ASSERT_EQ(second->location, request.partialPath);
    EXPECT_EQ(readFile(request.partialPath), body);
    EXPECT_EQ(second->sha256, test::sha256Hex(body));
}

TEST_F(CurlTransferEngineTest, EngineEndKeepsThePartialFileAndTheNextTransferContinuesIt) {

    std::optional<TransferOutcome> stopped;
    {
        CurlTransferEngine engine;
        auto transfer =
            engine.makeTransfer(request, [&](TransferOutcome outcome) { stopped = std::move(outcome); });
        transfer->resume();
        ASSERT_TRUE(test::pumpUntil([&] { return transfer->bytesReceived() >= 8'000; }, kTransferWaitMs));
    }
    // The engine waited for its transfer: the outcome is in.
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(stopped->resumeData);
    const auto kept = stopped->resumeData->offset;
    EXPECT_GE(kept, 8'000);
    EXPECT_EQ(readFile(request.partialPath), body.substr(0, static_cast<std::size_t>(kept)));

    request.resumeData = stopped->resumeData;
    std::mutex lock;
    std::condition_variable done;
    std::optional<TransferOutcome> finished;
    CurlTransferEngine engine;
    auto transfer = engine.makeTransfer(request, [&](TransferOutcome outcome) {
        std::lock_guard guard(lock);
        finished = std::move(outcome);
        done.notify_all();
    });
    transfer->resume();
    std::unique_lock guard(lock);
    ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(60), [&] { return finished.has_value(); }));
    EXPECT_EQ(finished->transportError, std::nullopt);
    EXPECT_EQ(finished->location, request.partialPath);
    EXPECT_EQ(finished->sha256, test::sha256Hex(body));
    EXPECT_EQ(readFile(request.partialPath), body);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(kept) + "-");
}

} // namespace
} // namespace hlv
