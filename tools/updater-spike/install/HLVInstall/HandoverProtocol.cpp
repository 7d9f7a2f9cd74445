#include "HLVInstall/HandoverProtocol.h"

#include "HLVInstall/BundleFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hlv::handover_protocol {

namespace {
constexpr char takenByte = 'T';
constexpr char withdrawnByte = 'W';

// The note of a withdrawal by the user's quit: this line, then the staged update's path.
constexpr const char* quitMagic = "hlv-update-withdrawn-by-quit 1";
// A path and the magic line fit well within this.
constexpr std::size_t maxQuitNoteBytes = 8 * 1024;

// Whether the note beside `bundle` names the install of `staged`.
bool quitNoted(const std::string& bundle, const std::string& staged) {
    if (staged.empty())
        return false;
    const int fd = bundle_swap::openRegular(bundle_swap::quitWithdrawalPath(bundle), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    const bool read = bundle_swap::detail::readSmallFile(fd, maxQuitNoteBytes, text);
    ::close(fd);
    return read && text == std::string(quitMagic) + "\n" + staged + "\n";
}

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

void noteQuitWithdrawal(const std::string& bundle, const std::string& staged) {
    // Whole or not at all: a start reads it at any moment.
    const std::string path = bundle_swap::quitWithdrawalPath(bundle);
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return;
    const bool written =
        bundle_swap::detail::writeAll(fd, std::string(quitMagic) + "\n" + staged + "\n") && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return;
    }
    bundle_swap::syncFolder(bundle_swap::parentOf(bundle));
}

void forgetQuitWithdrawal(const std::string& bundle) {
    ::unlink(bundle_swap::quitWithdrawalPath(bundle).c_str());
}

void QuitWatch::saw(const std::optional<bundle_swap::JournalContents>& journal) {
    if (!journal || journal->aside == m_staged)
        return;
    m_staged = journal->aside;
    m_quitBefore = quitNoted(m_bundle, m_staged);
}

bool QuitWatch::quitWithdrew() const {
    return !m_quitBefore && quitNoted(m_bundle, m_staged);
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
