/*
 * Builds the hidden sibling paths of a bundle and does the raw file work behind them: identity,
 * guarded opens, bounded reads, full writes and fsync. It keeps no state, so callers pass a path
 * or descriptor each time and keep ownership of the descriptors they pass. Failures come back as
 * false, -1 or an empty optional.
 */
#include "HLVInstall/BundleFiles.h"

#include "HLVPlatform/Util/RegularFile.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hlv::bundle_swap {

namespace {

// "/opt/App" with ".update-journal" gives "/opt/.App.update-journal". The path must have no
// trailing slash, or the name is empty and the result lies inside the bundle.
std::string besideBundle(const std::string& bundle, const char* suffix) {
    return parentOf(bundle) + "/." + nameOf(bundle) + suffix;
}

bool syncPath(const char* path, bool folder) {
    // Never blocks on a pipe that took a file's place.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (folder ? O_DIRECTORY : 0));
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// A nonzero return ends nftw's walk, so one failed sync or unreadable entry fails syncTree. Links
// pass unopened, since O_NOFOLLOW would refuse them.
int syncEntry(const char* path, const struct stat*, int type, struct FTW*) {
    if (type == FTW_F)
        return syncPath(path, false) ? 0 : 1;
    if (type == FTW_D || type == FTW_DP)
        return syncPath(path, true) ? 0 : 1;
    return type == FTW_SL ? 0 : 1;
}

} // namespace

namespace detail {

bool readSmallFile(int fd, std::size_t limit, std::string& out) {
    // One byte of room past the limit tells a full file from an oversized one: with limit 4, a
    // fifth byte makes `have` 5 and the read fails.
    out.assign(limit + 1, '\0');
    std::size_t have = 0;
    while (have < out.size()) {
        const ssize_t got = ::read(fd, out.data() + have, out.size() - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        have += static_cast<std::size_t>(got);
    }
    if (have > limit)
        return false;
    out.resize(have);
    return true;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// O_APPEND puts each write at the file's current end, whatever this descriptor's offset, so two
// writers don't overwrite each other. The flag stays set afterwards.
bool appendLine(int fd, const std::string& line) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_APPEND) == 0 && writeAll(fd, line + "\n") &&
           ::fsync(fd) == 0;
}

} // namespace detail

std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string journalPath(const std::string& bundle) {
    return besideBundle(bundle, ".update-journal");
}

std::string failurePath(const std::string& bundle) {
    return besideBundle(bundle, ".update-failed");
}

std::string quitWithdrawalPath(const std::string& bundle) {
    return besideBundle(bundle, ".update-quit");
}

std::string unreadableJournalPath(const std::string& bundle) {
    return journalPath(bundle) + ".unreadable";
}

// lstat identifies a link itself, not its target. Two failed lookups compare equal, so check for a
// value before comparing.
std::optional<FileIdentity> identityOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
}

int openRegular(const std::string& path, int flags) {
    return openRegularFileAt(AT_FDCWD, path.c_str(), flags | O_NOFOLLOW);
}

// FTW_DEPTH syncs a folder after its contents; FTW_PHYS and FTW_MOUNT keep the walk off links and
// other file systems.
bool syncTree(const std::string& path) {
    return ::nftw(path.c_str(), syncEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) == 0;
}

bool syncFolder(const std::string& path) {
    return syncPath(path.c_str(), true);
}

} // namespace hlv::bundle_swap
