// Hashing throughput of the model store's verifier on a 500 MB model set, against
// `openssl dgst -sha256` over the same files in the same run. Both read from the page cache
// after one warm-up pass each; the median of the repeated rounds is compared.
#include "HLVDownloadManifest/Sha256.h"
#include "HLVPrototype/Models/DirectCoreModelStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

namespace {

constexpr int kRounds = 7;
struct FixtureFile {
    const char* path;
    std::int64_t bytes;
};
// Shaped like the speech model: one large encoder, a mid-sized decoder, small text files.
constexpr FixtureFile kFiles[] = {
    {"parakeet-tdt-0.6b-v3/encoder-model.int8.onnx", 440'000'000},
    {"parakeet-tdt-0.6b-v3/decoder_joint-model.int8.onnx", 59'000'000},
    {"parakeet-tdt-0.6b-v3/vocab.txt", 93'000},
    {"parakeet-tdt-0.6b-v3/config.json", 97},
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The fixture goes below the working folder (a disk, not a RAM-backed /tmp) unless a
    // folder is given.
    const QString base = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    QTemporaryDir dir(base + QStringLiteral("/bench-verify-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot create a folder below %s\n", qPrintable(base));
        return 1;
    }

    std::vector<hlv::DirectCoreModelStore::Artifact> artifacts;
    QStringList paths;
    std::int64_t total = 0;
    for (const auto& f : kFiles) {
        const QString path = dir.filePath(QString::fromLatin1(f.path));
        QDir().mkpath(path.section(QLatin1Char('/'), 0, -2));
        std::ofstream out(path.toStdString(), std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::int64_t written = 0; written < f.bytes;) {
            for (std::size_t i = 0; i < block.size(); i += 64)
                block[i] = static_cast<char>(written / 4096 + i * 31);
            const auto n =
                static_cast<std::streamsize>(std::min<std::int64_t>(f.bytes - written, block.size()));
            out.write(block.data(), n);
            written += n;
        }
        out.close();
        // The warm-up pass of our side, which also gives the expected digests.
        const auto digest = std::get<std::string>(hlv::Sha256::ofFile(path.toStdString()));
        artifacts.push_back({QString::fromLatin1(f.path), QString::fromStdString(digest), f.bytes});
        paths << path;
        total += f.bytes;
    }
    const hlv::DirectCoreModelStore store(dir.path(), dir.path() + QStringLiteral("/store"), artifacts);

    const auto runOpenssl = [&] {
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      QStringList{QStringLiteral("dgst"), QStringLiteral("-sha256")} + paths);
        openssl.waitForFinished(-1);
        return openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
    };
    if (!runOpenssl()) { // warm-up of the reference
        std::fprintf(stderr, "openssl dgst failed\n");
        return 1;
    }

    std::vector<double> ours, reference;
    for (int round = 0; round < kRounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        if (!store.verify(dir.path())) {
            std::fprintf(stderr, "the fixture set did not verify\n");
            return 1;
        }
        ours.push_back(secondsSince(start));
        start = std::chrono::steady_clock::now();
        runOpenssl();
        reference.push_back(secondsSince(start));
    }
    const double megabytes = double(total) / 1e6;
    const double oursRate = megabytes / median(ours);
    const double referenceRate = megabytes / median(reference);
    std::printf("verify: %.0f MB in %d files, %d rounds (median)\n", megabytes,
                static_cast<int>(paths.size()), kRounds);
    std::printf("  store verifier        %8.1f MB/s  (%.3f s)\n", oursRate, median(ours));
    std::printf("  openssl dgst -sha256  %8.1f MB/s  (%.3f s)\n", referenceRate, median(reference));
    std::printf("  ratio                 %8.3f  (target >= 0.95)\n", oursRate / referenceRate);
    return 0;
}
