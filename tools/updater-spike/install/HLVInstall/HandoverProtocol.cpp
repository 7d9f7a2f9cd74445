#include "HLVInstall/HandoverProtocol.h"

#include "HLVInstall/BundleFiles.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hlv::handover_protocol {

namespace {
constexpr char takenByte = 'T';
constexpr char withdrawnByte = 'W';

void say(int channel, char byte) {
    if (channel < 0)
        return;
    // A peer that is gone never raises SIGPIPE here; a pipe (an older caller's) takes a write.
    ssize_t written;
    do {
        written = ::send(channel, &byte, 1, MSG_NOSIGNAL);
        if (written < 0 && errno == ENOTSOCK)
            written = ::write(channel, &byte, 1);
    } while (written < 0 && errno == EINTR);
}
} // namespace

std::optional<bundle_swap::Journal> take(const std::string& bundle, const std::string& staged) {
    const auto inPlace = bundle_swap::identityOf(bundle);
    if (!inPlace)
        return std::nullopt;
    return bundle_swap::Journal::begin(bundle, *inPlace, staged);
}

std::optional<bundle_swap::Journal> adopt(const std::string& bundle, const std::string& staged, int fd) {
    auto journal = bundle_swap::Journal::adopt(bundle, fd);
    if (journal && journal->aside() != staged)
        return std::nullopt; // another install's journal: this one's closes with it, untouched
    return journal;
}

void tellTaken(int channel) {
    say(channel, takenByte);
}

void withdraw(int channel) {
    say(channel, withdrawnByte);
}

bool withdrawn(int channel) {
    if (channel < 0)
        return false;
    char byte = 0;
    ssize_t read;
    do {
        read = ::recv(channel, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (read < 0 && errno == EINTR);
    return read == 1 && byte == withdrawnByte;
}

Heard hear(int channel) {
    char byte = 0;
    ssize_t read;
    do {
        read = ::read(channel, &byte, 1);
    } while (read < 0 && errno == EINTR);
    if (read < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return Heard::nothing;
    return read == 1 && byte == takenByte ? Heard::taken : Heard::ended;
}

} // namespace hlv::handover_protocol
