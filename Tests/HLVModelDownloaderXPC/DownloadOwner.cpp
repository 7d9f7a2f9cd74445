// A stand-in for the app as the download service's owner: it starts the service through the app's
// own connection, starts one download and keeps polling it (each poll held by the service) until
// it is killed; with a hold of 0 it sends nothing more and waits. Prints "service <pid>" once the
// download runs, then one line per answer.
#include "HLVPrototype/Models/Downloads/ModelDownloaderConnection.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <variant>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <service executable> <asset identifier> <hold ms>\n", argv[0]);
        return 64;
    }
    const std::string identifier = "owned-" + std::string(argv[2]);
    const std::chrono::milliseconds hold(std::stoll(argv[3]));
    hlv::SpawnedModelDownloaderConnection connection(argv[1]);
    if (const auto error = connection.start(identifier, argv[2], 0.5, false)) {
        std::printf("start failed %lld\n", static_cast<long long>(error->code));
        return 1;
    }
    std::printf("service %d\n", connection.servicePid());
    std::fflush(stdout);
    if (hold.count() == 0) {
        for (;;)
            ::pause();
    }
    for (;;) {
        auto polled = connection.poll(identifier, hold);
        if (const auto* error = std::get_if<hlv::DownloadError>(&polled)) {
            std::printf("poll failed %lld\n", static_cast<long long>(error->code));
            return 1;
        }
        const auto& status = std::get<hlv::ModelDownloadStatus>(polled);
        std::printf("%s %.3f\n", status.phase.c_str(), status.progress);
        std::fflush(stdout);
        if (status.error || status.handle)
            return 2; // the test wants it still running when it kills this process
    }
}
