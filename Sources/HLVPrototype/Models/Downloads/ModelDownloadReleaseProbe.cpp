/*
 * Downloads one small manifest file through the given downloader into the temporary folder,
 * compares its size on disk with the manifest and turns the outcome into an exit status.
 */
#include "HLVPrototype/Models/Downloads/ModelDownloadReleaseProbe.h"

#include "HLVPrototype/Models/Downloads/IsolatedModelDownloader.h"

#include "HLVDownloadManifest/HLVDownloadManifest.h"

#include <QDir>
#include <QUuid>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace hlv {

int ModelDownloadReleaseProbe::run(IsolatedModelDownloader& downloader) {
    const auto asset = HLVDownloadManifest::asset("parakeet:config.json");
    if (!asset)
        return 1;
    // The random part of the name keeps probes that run at the same time from sharing a file.
    const std::string destination =
        (QDir::tempPath() + QStringLiteral("/hlv-download-probe-") +
         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".json"))
            .toStdString();
    // Removes the file on every return from here on. It holds a reference to `destination`, which
    // is declared earlier and so is destroyed later. A file that was never created makes the
    // unlink fail without effect.
    struct RemoveOnExit {
        const std::string& path;
        ~RemoveOnExit() { ::unlink(path.c_str()); }
    } removeOnExit{destination};

    const auto failed = [] {
        std::fputs("Model download release probe failed\n", stdout);
        std::fflush(stdout);
        return 1;
    };
    // Blocks until the download ends. With no control and an empty stop token there is no progress
    // reporting and no way to cancel; a value in the result means an error.
    if (downloader.download(asset->url, destination, asset->identifier, asset->sha256, nullptr, {}))
        return failed();
    struct stat info {};
    if (::stat(destination.c_str(), &info) != 0)
        return failed();
    // The expected size is the manifest's: the desktop speech model's config.json is not 2 bytes.
    if (!asset->byteCount || info.st_size != *asset->byteCount)
        return 1;
    std::fputs("Model download release probe passed\n", stdout);
    std::fflush(stdout);
    return 0;
}

} // namespace hlv
