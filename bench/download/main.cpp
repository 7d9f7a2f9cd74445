// Throughput of a 1 GiB model file through the download service and client, against curl on the
// same loopback server; then the bytes fetched twice when the transfer is cut at 50 %.
#include "LoopbackHttpServer.h"

#include "HLVDownloadManifest/FileDigest.h"
#include "HLVDownloadManifest/HLVDownloadManifest.h"
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPrototype/Models/IsolatedModelDownloader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

constexpr std::int64_t kFileBytes = 1LL << 30;
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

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
    const auto digest = std::get<std::string>(hlv::sha256OfFile(served));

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

    hlv::IsolatedModelDownloader downloader(std::make_shared<hlv::BundleModelDownloaderConnector>(),
                                            std::make_shared<hlv::SteadyDownloadSleeper>(),
                                            [] { return hlv::Bundle::main().infoDictionary(); });
    QTemporaryDir output;
    const std::string destination = output.filePath(QStringLiteral("big.bin")).toStdString();

    auto begin = std::chrono::steady_clock::now();
    if (auto error =
            downloader.download(asset.url, destination, asset.identifier, asset.sha256, nullptr, {})) {
        std::fprintf(stderr, "download failed: %s %lld\n", error->domain.c_str(), error->code);
        return 1;
    }
    const double serviceSeconds = seconds(std::chrono::steady_clock::now() - begin);
    ::unlink(destination.c_str());

    const std::string curl =
        "curl -s -o '" + output.filePath(QStringLiteral("curl.bin")).toStdString() + "' '" + asset.url + "'";
    begin = std::chrono::steady_clock::now();
    if (std::system(curl.c_str()) != 0) {
        std::fprintf(stderr, "curl failed\n");
        return 1;
    }
    const double curlSeconds = seconds(std::chrono::steady_clock::now() - begin);
    // The client flushes its copy to disk before it counts; curl does not, so time that apart.
    const std::string sync = "sync '" + output.filePath(QStringLiteral("curl.bin")).toStdString() + "'";
    begin = std::chrono::steady_clock::now();
    std::system(sync.c_str());
    const double syncSeconds = seconds(std::chrono::steady_clock::now() - begin);
    ::unlink(output.filePath(QStringLiteral("curl.bin")).toLocal8Bit().constData());

    const double mib = static_cast<double>(kFileBytes) / (1 << 20);
    // The service path includes hashing in the service, the client's copy with fsync and its re-hash.
    std::printf("service+client:  %.1f MiB/s (%.2f s)\n", mib / serviceSeconds, serviceSeconds);
    std::printf("curl:            %.1f MiB/s (%.2f s)\n", mib / curlSeconds, curlSeconds);
    std::printf("curl then fsync: %.1f MiB/s (%.2f s)\n", mib / (curlSeconds + syncSeconds),
                curlSeconds + syncSeconds);
    std::printf("ratio to curl:   %.3f (target >= 0.9)\n", curlSeconds / serviceSeconds);
    std::printf("ratio to curl then fsync: %.3f\n", (curlSeconds + syncSeconds) / serviceSeconds);

    const std::string route = "/bench/model/resolve/" + std::string(kCommit) + "/big.bin";
    // The server counts requests per path: the two transfers above were the first two.
    server.setScript({{"routes",
                       {{route,
                         {{"responses", nlohmann::json::array({nlohmann::json::object(),
                                                               nlohmann::json::object(),
                                                               {{"drop_after", kFileBytes / 2}}})}}}}}});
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
