/*
 * Decides whether the process at the other end of a socket may be served, from the kernel's record
 * of its user and process id and from the file it runs, and finds the folder holding Info.json by
 * climbing from an executable's real path.
 */
#include "HLVModelDownloaderXPC/PeerAdmission.h"

#include "HLVPlatform/Util/RunningProgram.h"

#include <climits>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace hlv {

namespace {

std::optional<std::string> resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer))
        return std::nullopt;
    return std::string(buffer);
}

} // namespace

bool PeerAdmission::admits(int socket) const {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof(credentials))
        return false;
    if (credentials.uid != ::geteuid() || credentials.pid <= 0)
        return false;
    // The running image must be that very file: a copy elsewhere is another program.
    return processRunsProgram(credentials.pid, expectedExecutable);
}

std::optional<std::string> locateBundleRoot(const std::string& executablePath) {
    auto folder = resolved(executablePath);
    if (!folder)
        return std::nullopt;
    // For /opt/app/libexec/svc the folders tried are /opt/app/libexec, /opt/app and /opt; the
    // slash at index 0 then ends the climb, so the root itself is not tried.
    for (int level = 0; level < 4; ++level) {
        const auto slash = folder->rfind('/');
        if (slash == std::string::npos || slash == 0)
            return std::nullopt;
        folder->resize(slash);
        if (::access((*folder + "/Info.json").c_str(), R_OK) == 0)
            return folder;
    }
    return std::nullopt;
}

} // namespace hlv
