/*
 * Hands a bundle's locked journal from one process to another: one side begins it, the other
 * adopts its descriptor, and a single byte on a channel says it was taken.
 */
#include "HLVInstall/InstallHandover.h"

#include "HLVInstall/BundleFiles.h"

#include <errno.h>
#include <unistd.h>

namespace hlv::install_handover {

namespace {
constexpr char takenByte = 'T';
} // namespace

std::optional<bundle_swap::Journal> take(const std::string& bundle, const std::string& staged) {
    const auto inPlace = bundle_swap::identityOf(bundle);
    if (!inPlace)
        return std::nullopt;
    return bundle_swap::Journal::begin(bundle, *inPlace, staged);
}

// Owns `fd` from the call on: a refusal closes it, otherwise the returned journal does.
std::optional<bundle_swap::Journal> adopt(const std::string& bundle, const std::string& staged, int fd) {
    auto journal = bundle_swap::Journal::adopt(bundle, fd);
    if (journal && journal->aside() != staged)
        return std::nullopt; // another install's journal: this one's closes with it, untouched
    return journal;
}

// Closes `channel` even when the write failed, so the caller must not use it again.
void tellTaken(int channel) {
    if (channel < 0)
        return;
    ssize_t written;
    do {
        written = ::write(channel, &takenByte, 1);
    } while (written < 0 && errno == EINTR);
    ::close(channel);
}

Heard hear(int channel) {
    char byte = 0;
    ssize_t read;
    do {
        read = ::read(channel, &byte, 1);
    } while (read < 0 && errno == EINTR);
    // Only a non-blocking channel that is still open and empty gets here; asking again later may
    // succeed.
    if (read < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return Heard::nothing;
    // End of file (0), any other error and a different byte all count as ended.
    return read == 1 && byte == takenByte ? Heard::taken : Heard::ended;
}

} // namespace hlv::install_handover
