#pragma once

#include <optional>
#include <string>

namespace hlv {

// Who may talk to the download service: a peer of the same user whose running executable is
// the bundle's host application.
struct PeerAdmission {
    // The executable file a peer must be running (any path that names that file).
    std::string expectedExecutable;

    // False when the peer is someone else, or when it cannot be told (fail closed).
    bool admits(int socket) const;
};

// The bundle folder of the running executable: the first folder above it (at most three levels)
// holding Info.json.
std::optional<std::string> locateBundleRoot(const std::string& executablePath);

} // namespace hlv
