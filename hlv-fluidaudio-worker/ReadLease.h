#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

struct stat;

namespace hlv::speech {

// What tells one state of a file's contents from another without reading them: a write or a cut
// changes the file's change time, which no program can set back.
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{}, changed{};

    static FileVersion of(const struct stat& info);
    // Of a regular file as it is at `path`, not through a symbolic link.
    static std::optional<FileVersion> at(const std::string& path);
    bool operator==(const FileVersion& other) const;
};

// A file this process reads through a mapping the runtime keeps, held against outside writers
// with a kernel read lease: a program that opens it for writing or truncates it waits (up to
// the system's lease break time) until the lease is given back, and this process hears of it
// first. Whoever owns the lease stops using the file, then drops the lease; the file cannot
// change under a mapping in use, so no request reads half-written weights or faults on a cut
// file.
class ReadLease {
public:
    // Opens `path` (a regular file, not through a symbolic link, never blocking) and takes the
    // lease. Null with `error` set when the file is not a regular file, is open for writing
    // somewhere, or its file system keeps no leases.
    static std::unique_ptr<ReadLease> take(const std::string& path, std::string* error);
    ~ReadLease();
    ReadLease(const ReadLease&) = delete;
    ReadLease& operator=(const ReadLease&) = delete;

    // The open file the lease is on; what is read through it is what the lease holds.
    int fd() const { return m_fd; }
    // Whether `path` still names the file the lease holds.
    bool names(const std::string& path) const;
    // The held file as it is now.
    std::optional<FileVersion> version() const;

    // Whether a writer has asked for this lease; the file must then no longer be read.
    bool broken() const;
    // Readable once a writer has asked for a lease of this process; -1 when it could not be made.
    static int brokenNotifier();

private:
    explicit ReadLease(int fd) : m_fd(fd) {}
    int m_fd;
};

} // namespace hlv::speech
