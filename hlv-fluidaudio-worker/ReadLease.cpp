/*
 * Holds a file open under a kernel read lease and tells when another program wants to write it.
 * Taking a lease first installs a process-wide SIGIO handler, counted across leases under one
 * mutex. A lease break shows up as a byte on a shared pipe and through a query on the descriptor.
 * File versions compare stat data.
 */
#include "ReadLease.h"

#include "HLVPlatform/Util/RegularFile.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace hlv::speech {

namespace {

// The kernel asks for a lease with SIGIO, whose default would end the process; while leases are
// held the handler notes the request on a pipe. The disposition before is given back when the
// last lease goes.
std::mutex g_mutex;
int g_leases = 0;
struct sigaction g_before {};
int g_notify[2] = {-1, -1};

// Runs in signal context, so it calls only write(), which is async-signal-safe, and restores errno
// for the interrupted code. When the non-blocking pipe is full the byte is lost, but the read end
// is readable by then.
void onLeaseBreak(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_notify[1], &byte, 1);
    errno = saved;
}

// Called with g_mutex held.
bool makeNotifier() {
    return g_notify[0] >= 0 || ::pipe2(g_notify, O_CLOEXEC | O_NONBLOCK) == 0;
}

bool holdHandler() {
    const std::lock_guard lock(g_mutex);
    if (!makeNotifier())
        return false;
    // Only the first lease saves the old disposition; a second save would put this handler itself
    // into g_before.
    if (g_leases == 0) {
        struct sigaction action {};
        action.sa_handler = &onLeaseBreak;
        ::sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (::sigaction(SIGIO, &action, &g_before) != 0)
            return false;
    }
    ++g_leases;
    return true;
}

void releaseHandler() {
    const std::lock_guard lock(g_mutex);
    if (--g_leases == 0)
        ::sigaction(SIGIO, &g_before, nullptr);
}

} // namespace

std::unique_ptr<ReadLease> ReadLease::take(const std::string& path, std::string* error) {
    const auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return std::unique_ptr<ReadLease>();
    };
    const int fd = openRegularFileAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return fail(errno == EINVAL ? "not a regular file" : std::strerror(errno));
    // The lease's signal would end the process without the handler.
    if (!holdHandler()) {
        ::close(fd);
        return fail("cannot watch for writers");
    }
    if (::fcntl(fd, F_SETOWN, ::getpid()) != 0 || ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        // close() and releaseHandler() may overwrite errno, which the message still needs.
        const int saved = errno;
        ::close(fd);
        releaseHandler();
        return fail(saved == EAGAIN ? "open for writing elsewhere" : std::strerror(saved));
    }
    return std::unique_ptr<ReadLease>(new ReadLease(fd));
}

ReadLease::~ReadLease() {
    ::fcntl(m_fd, F_SETLEASE, F_UNLCK);
    ::close(m_fd);
    // Comes after the unlock: a break signal that met the restored default disposition would end
    // the process.
    releaseHandler();
}

bool ReadLease::names(const std::string& path) const {
    // Device and inode tell a file renamed over `path` from the held one, even with equal
    // contents.
    struct stat held {
    }, named{};
    return ::fstat(m_fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

std::optional<FileVersion> ReadLease::version() const {
    struct stat info {};
    if (::fstat(m_fd, &info) != 0)
        return std::nullopt;
    return FileVersion::of(info);
}

FileVersion FileVersion::of(const struct stat& info) {
    return FileVersion{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

std::optional<FileVersion> FileVersion::at(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return of(info);
}

bool FileVersion::operator==(const FileVersion& other) const {
    const auto same = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return device == other.device && inode == other.inode && size == other.size &&
           same(modified, other.modified) && same(changed, other.changed);
}

bool ReadLease::broken() const {
    // While a writer waits, F_GETLEASE reports the type the lease must change to, F_UNLCK, instead
    // of F_RDLCK. A failed call gives -1 and so counts as broken too.
    return ::fcntl(m_fd, F_GETLEASE) != F_RDLCK;
}

int ReadLease::brokenNotifier() {
    const std::lock_guard lock(g_mutex);
    return makeNotifier() ? g_notify[0] : -1;
}

} // namespace hlv::speech
