// Throughput of a 1 GiB model file through the download service and client, against curl and
// against curl followed by a flush, on the same loopback server and in the same run; the tail
// from the last byte received to the file verified at its destination; then the bytes fetched
// twice when the transfer is cut at 50 %.
#include "HLVDownloadManifest/LoopbackHttpServer.h"

#include "HLVDownloadManifest/HLVDownloadManifest.h"
#include "HLVDownloadManifest/Sha256.h"
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPrototype/Models/Downloads/IsolatedModelDownloader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::int64_t kFileBytes = 1LL << 30;
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

// Repeated, and the median taken: one slow round (page cache, another build) does not decide.
constexpr int kRounds = 3;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::string selfExecutable() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    hlv::test::LoopbackHttpServer server;
    if (!server.isRunning()) {
        std::fprintf(stderr, "loopback server did not start\n");
        return 1;
    }
    const std::string served = server.root() + "/bench/model/resolve/" + kCommit + "/big.bin";
    QDir().mkpath(QString::fromStdString(served).section(QLatin1Char('/'), 0, -2));
    {
        std::ofstream out(served, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::int64_t written = 0; written < kFileBytes;
             written += static_cast<std::int64_t>(block.size())) {
            for (std::size_t i = 0; i < block.size(); i += 4096)
                block[i] = static_cast<char>(written / (1 << 20) + i);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    {
        // On disk before the rounds start, as a server's file is: its dirty pages would otherwise
        // count against the writeback limits the downloads run into.
        const int fd = ::open(served.c_str(), O_RDONLY | O_CLOEXEC);
        ::fsync(fd);
        ::close(fd);
    }
    const auto digest = std::get<std::string>(hlv::Sha256::ofFile(served));

    QTemporaryDir bundle;
    for (const char* sub : {"bin", "XPCServices"})
        QDir(bundle.path()).mkpath(QString::fromLatin1(sub));
    const std::string data = bundle.filePath(QStringLiteral("downloads.json")).toStdString();
    std::ofstream(data)
        << R"({"repositories": {"bench/model": ")" << kCommit << R"("},)"
        << R"("speechModel": {"repository": "bench/model", "files": [{"path": "big.bin", "size": )"
        << kFileBytes << R"(, "sha256": ")" << digest << R"("}]}, "optional": []})";
    std::ofstream(bundle.filePath(QStringLiteral("Info.json")).toStdString())
        << R"({"CFBundleIdentifier": "app.halvane.mac.development",)"
        << R"("HLVModelDownloaderServiceName": "app.halvane.mac.development.model-downloader",)"
        << R"("HLVHostExecutableForTesting": ")" << selfExecutable() << R"(",)"
        << R"("HLVApprovedDownloadsForTesting": ")" << data << R"(",)"
        << R"("HLVModelHubBaseAddressForTesting": ")" << server.baseAddress() << R"("})";
    QFile::copy(QStringLiteral(HLV_DOWNLOADER_SERVICE),
                bundle.filePath(QStringLiteral("XPCServices/HLVModelDownloaderXPC")));
    hlv::Bundle::setMainForTesting(bundle.path());
    auto parsed = hlv::ManifestData::parse([&] {
        std::ifstream in(data);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }());
    hlv::HLVDownloadManifest::setTablesForTesting(
        hlv::buildManifestTables(std::get<hlv::ManifestData>(parsed), server.baseAddress()));
    const auto asset = *hlv::HLVDownloadManifest::asset("parakeet:big.bin");
    QTemporaryDir cache;
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache.path()));

    hlv::IsolatedModelDownloader downloader(
        std::make_shared<hlv::BundleModelDownloaderConnector>(hlv::Bundle(bundle.path())),
        std::make_shared<hlv::SteadyDownloadSleeper>(), [] { return hlv::Bundle::main().infoDictionary(); });
    QTemporaryDir output;
    const std::string destination = output.filePath(QStringLiteral("big.bin")).toStdString();
    const std::string curlFile = output.filePath(QStringLiteral("curl.bin")).toStdString();
    // The service writes where its next run can continue: a folder of this run.
    const std::string partial =
        cache.filePath(QStringLiteral("app.halvane.mac.development/ModelDownloads/")).toStdString() +
        asset.sha256 + ".partial";

    std::vector<double> serviceRuns, tailRuns, curlRuns, curlFsyncRuns;
    std::vector<double> receiveRuns, verifyRuns, handOverRuns;
    for (int round = 0; round < kRounds; ++round) {
        // The service's side ends with its last byte on disk; from there on the time is the tail.
        // The partial file leaves its folder when the service has verified it (moved to the
        // folder it hands files over from).
        std::atomic<bool> done = false;
        std::atomic<std::int64_t> lastByteAt = 0;
        std::atomic<std::int64_t> verifiedAt = 0;
        std::thread watcher([&] {
            const auto now = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
            bool seen = false;
            while (!done) {
                struct stat info {};
                const bool there = ::stat(partial.c_str(), &info) == 0;
                seen = seen || there;
                if (lastByteAt == 0 && there && info.st_size == kFileBytes)
                    lastByteAt = now();
                if (seen && !there) {
                    // Checked and moved between two looks: the last byte came at most then.
                    verifiedAt = now();
                    if (lastByteAt == 0)
                        lastByteAt = verifiedAt.load();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        const auto begin = std::chrono::steady_clock::now();
        auto error = downloader.download(asset.url, destination, asset.identifier, asset.sha256, nullptr, {});
        const auto end = std::chrono::steady_clock::now();
        done = true;
        watcher.join();
        if (error) {
            std::fprintf(stderr, "download failed: %s %lld\n", error->domain.c_str(), error->code);
            return 1;
        }
        serviceRuns.push_back(seconds(end - begin));
        const auto at = [](const std::atomic<std::int64_t>& ticks) {
            return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load()));
        };
        if (lastByteAt > 0)
            tailRuns.push_back(seconds(end - at(lastByteAt)));
        if (lastByteAt > 0 && verifiedAt > 0) {
            receiveRuns.push_back(seconds(at(lastByteAt) - begin));
            verifyRuns.push_back(seconds(at(verifiedAt) - at(lastByteAt)));
            handOverRuns.push_back(seconds(end - at(verifiedAt)));
        }
        ::unlink(destination.c_str());

        const std::string curl = "curl -s -o '" + curlFile + "' '" + asset.url + "'";
        const auto curlBegin = std::chrono::steady_clock::now();
        if (std::system(curl.c_str()) != 0) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        const double curlSeconds = seconds(std::chrono::steady_clock::now() - curlBegin);
        // The client flushes its copy to disk before it counts; curl does not, so the fair
        // reference adds the flush.
        const auto syncBegin = std::chrono::steady_clock::now();
        const int fd = ::open(curlFile.c_str(), O_RDONLY | O_CLOEXEC);
        ::fsync(fd);
        ::close(fd);
        const double syncSeconds = seconds(std::chrono::steady_clock::now() - syncBegin);
        ::unlink(curlFile.c_str());
        curlRuns.push_back(curlSeconds);
        curlFsyncRuns.push_back(curlSeconds + syncSeconds);
    }

    const double gib = static_cast<double>(kFileBytes) / (1 << 30);
    const double mib = static_cast<double>(kFileBytes) / (1 << 20);
    const double service = median(serviceRuns), curl = median(curlRuns), curlFsync = median(curlFsyncRuns);
    std::printf("medians of %d rounds, 1 GiB over loopback\n", kRounds);
    // The service path includes the service's hashing, the client's copy with its flush and check.
    std::printf("service+client:  %.1f MiB/s (%.2f s)\n", mib / service, service);
    std::printf("curl:            %.1f MiB/s (%.2f s)\n", mib / curl, curl);
    std::printf("curl then fsync: %.1f MiB/s (%.2f s)\n", mib / curlFsync, curlFsync);
    std::printf("ratio to curl:             %.3f\n", curl / service);
    std::printf("ratio to curl then fsync:  %.3f (target >= 0.85) %s\n", curlFsync / service,
                curlFsync / service >= 0.85 ? "OK" : "BELOW TARGET");
    if (tailRuns.size() == serviceRuns.size()) {
        const double tail = median(tailRuns) / gib;
        std::printf("tail, last byte received to file verified at its destination: %.2f s per GiB "
                    "(target <= 1.5 s) %s\n",
                    tail, tail <= 1.5 ? "OK" : "ABOVE TARGET");
    } else {
        std::printf("tail: the last byte was not seen arriving\n");
    }
    if (receiveRuns.size() == serviceRuns.size()) {
        std::printf("stages per GiB (medians): start and receive %.2f s, service check after the last byte "
                    "%.2f s, hand-over with the client's copy, flush and check %.2f s\n",
                    median(receiveRuns) / gib, median(verifyRuns) / gib, median(handOverRuns) / gib);
    }

    // The client's half by stage, on the served file (in the page cache, as the service's is):
    // the whole hand-over (copy, flush, check) against hashing alone.
    {
        const auto copyBegin = std::chrono::steady_clock::now();
        const auto copied = hlv::IsolatedModelDownloader::copy(
            hlv::UniqueFd(::open(served.c_str(), O_RDONLY | O_CLOEXEC)), destination, asset.sha256);
        const double copySeconds = seconds(std::chrono::steady_clock::now() - copyBegin);
        ::unlink(destination.c_str());
        const auto hashBegin = std::chrono::steady_clock::now();
        (void)hlv::Sha256::ofFile(served);
        const double hashSeconds = seconds(std::chrono::steady_clock::now() - hashBegin);
        std::printf("stages per GiB: copy with flush and check %.2f s%s, hashing alone %.2f s\n",
                    copySeconds / gib, copied ? " (failed)" : "", hashSeconds / gib);
    }

    const std::string route = "/bench/model/resolve/" + std::string(kCommit) + "/big.bin";
    // The server counts requests per path: the rounds above made the first ones.
    auto responses = nlohmann::json::array();
    for (int i = 0; i < 2 * kRounds; ++i)
        responses.push_back(nlohmann::json::object());
    responses.push_back({{"drop_after", kFileBytes / 2}});
    server.setScript({{"routes", {{route, {{"responses", responses}}}}}});
    if (auto error =
            downloader.download(asset.url, destination, asset.identifier, asset.sha256, nullptr, {})) {
        std::fprintf(stderr, "cut download failed: %s %lld\n", error->domain.c_str(), error->code);
        return 1;
    }
    std::int64_t resumedAt = -1;
    for (const auto& request : server.requests())
        if (request.path == route && request.range.starts_with("bytes="))
            resumedAt = std::atoll(request.range.c_str() + 6);
    if (resumedAt < 0) {
        std::fprintf(stderr, "the cut transfer did not resume with a Range request\n");
        return 1;
    }
    std::printf("cut at 50%%: resumed at byte %lld, fetched twice: %lld bytes (target < 1 MiB)\n",
                static_cast<long long>(resumedAt), static_cast<long long>(kFileBytes / 2 - resumedAt));
    return 0;
}
