#pragma once

namespace hlv {

class IsolatedModelDownloader;

// Checks, without any window, that the built app can reach the download service and receive one
// approved file through it. Returns the process exit status: 0 passed, 1 otherwise.
struct ModelDownloadReleaseProbe {
    static int run(IsolatedModelDownloader& downloader);
};

} // namespace hlv
