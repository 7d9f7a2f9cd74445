/*
 * Opens, measures, hashes, copies and deletes model files through system calls, working on open
 * descriptors so that a check and the read after it concern the same file even if its path is
 * renamed in between. The size and digest checks both get their descriptor from
 * openRegularFileBelow, which walks down from the root one folder at a time. The two clone
 * functions share openForClone and remove the new file when a later step fails. Failure comes back
 * as false, -1 or an empty optional, and no state is kept between calls.
 */
#include "HLVPrototype/Models/Files/ModelFileVerifier.h"

#include "HLVDownloadManifest/Sha256.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace hlv {

namespace {

// Owns one descriptor and closes it on scope exit, which lets the functions below return early
// from any step. A negative value means nothing is owned. Copying is deleted because two owners
// would close the same number twice.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    // Hands the descriptor to the caller, who must close it from then on; the destructor then
    // finds -1 and does nothing.
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// The source, a regular file read in blocking mode, and a new destination file: what a clone or
// a copy starts from. False when either cannot be had.
bool openForClone(const QString& source, const QString& destination, Fd& in, Fd& out, struct stat& info) {
    in.reset(::open(QFile::encodeName(source).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0)
        return false;
    // The type is read from the descriptor, not the path, so what was checked is what gets copied.
    if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    const int flags = ::fcntl(in.get(), F_GETFL);
    if (flags < 0 || ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return false;
    // The destination is opened last, so a refused source leaves no empty file behind. O_EXCL
    // makes an existing destination a failure, which means the callers' later unlink removes a
    // file that this call created.
    out.reset(::open(QFile::encodeName(destination).constData(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    return out.get() >= 0;
}

// A signal can interrupt an open before it finishes; EINTR is therefore tried again rather than
// reported as a missing file.
int retryingOpenat(int dirfd, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

bool ModelFileVerifier::isSafeRelativePath(const QString& path) {
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        return false;
    // Empty parts are kept so that they can be refused: "a//b" gives "a", "", "b" and "a/" gives
    // "a", "", and both fail below.
    const QStringList pieces = path.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    for (const QString& piece : pieces) {
        if (piece.isEmpty() || piece == QLatin1String(".") || piece == QLatin1String(".."))
            return false;
        // A NUL would end the path early at the system call.
        if (piece.contains(QChar(0)))
            return false;
    }
    return true;
}

int ModelFileVerifier::openRegularFileBelow(const QString& root, const QString& relative) {
    if (!isSafeRelativePath(relative))
        return -1;
    // O_NOFOLLOW covers just the last component of `root`; links higher up in that path are still
    // followed.
    Fd dir(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0)
        return -1;
    const QStringList pieces = relative.split(QLatin1Char('/'));
    // Opens the folders and leaves the last piece for the file: for "a/b/c" it steps through "a"
    // and "b", and for "c" it does not run. O_NOFOLLOW looks at a single component, hence one
    // openat per piece instead of one open of the joined path.
    for (qsizetype i = 0; i + 1 < pieces.size(); ++i) {
        const int next = retryingOpenat(dir.get(), QFile::encodeName(pieces[i]).constData(),
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (next < 0)
            return -1;
        // The parent can be closed now, since the next step starts from the child's descriptor.
        dir.reset(next);
    }
    Fd file(retryingOpenat(dir.get(), QFile::encodeName(pieces.last()).constData(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0)
        return -1;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return -1;
    // O_NONBLOCK only kept a FIFO in the file's place from blocking the open.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return -1;
    // Ownership passes to the caller, who has to close the descriptor; regularFileSize and
    // verifyFile wrap it in an Fd at once.
    return file.release();
}

std::optional<std::int64_t> ModelFileVerifier::regularFileSize(const QString& root, const QString& relative) {
    Fd file(openRegularFileBelow(root, relative));
    if (file.get() < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return std::nullopt;
    return static_cast<std::int64_t>(info.st_size);
}

// Runs the cheap tests first, so a file of the wrong size is refused without reading its contents.
// Without `byteCount` the size is not compared; a given 0 is a real size and demands an empty
// file.
bool ModelFileVerifier::verifyFile(const QString& root, const QString& relative,
                                   std::optional<std::int64_t> byteCount, const std::string& sha256) {
    if (sha256.empty())
        return false;
    Fd file(openRegularFileBelow(root, relative));
    if (file.get() < 0)
        return false;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    if (byteCount && info.st_size != *byteCount)
        return false;
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // Hashes the descriptor that was just measured. The result is a variant, and anything but the
    // string alternative counts as a failed check.
    const auto digest = Sha256::ofDescriptor(file.get());
    const auto* hex = std::get_if<std::string>(&digest);
    return hex && *hex == sha256;
}

bool ModelFileVerifier::cloneOrCopyFile(const QString& source, const QString& destination) {
    Fd in, out;
    struct stat info {};
    if (!openForClone(source, destination, in, out, info))
        return false;
    const QByteArray target = QFile::encodeName(destination);
    // Removes the partly written destination, so a failed copy cannot be taken for a finished one.
    const auto fail = [&] {
        ::unlink(target.constData());
        return false;
    };
    if (::ioctl(out.get(), FICLONE, in.get()) == 0)
        return true;
    // No reflink here (another file system, or one without shared extents): copy the bytes,
    // in the kernel where it can.
    off_t remaining = info.st_size;
    // With null offsets the call moves the file positions of both descriptors. If 4 of 10 MiB were
    // copied before a refusal, `remaining` is 6 MiB and the loop below reads and writes on from 4
    // MiB without seeking.
    while (remaining > 0) {
        const ssize_t n =
            ::copy_file_range(in.get(), nullptr, out.get(), nullptr, static_cast<size_t>(remaining), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the source ended early, a negative value that the kernel refused; both go on
        // to the plain loop.
        if (n <= 0)
            break;
        remaining -= n;
    }
    if (remaining > 0) {
        // copy_file_range refused (or the file changed size): a plain read/write loop from
        // where it stopped.
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return fail();
            if (n == 0)
                break;
            // write may take fewer bytes than offered: with n = 1000 and a first write of 400, the
            // next one starts at 400 and offers 600.
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    return fail();
                done += w;
            }
        }
    }
    // Some file systems report a failed write only at close, so the result counts here. Releasing
    // first keeps the destructor from closing the number a second time.
    if (::close(out.release()) != 0)
        return fail();
    return true;
}

bool ModelFileVerifier::cloneFile(const QString& source, const QString& destination) {
    Fd in, out;
    struct stat info {};
    if (!openForClone(source, destination, in, out, info))
        return false;
    const QByteArray target = QFile::encodeName(destination);
    // A failed clone skips the close, and `out` then closes the descriptor on return. There is no
    // fallback to copying bytes.
    if (::ioctl(out.get(), FICLONE, in.get()) != 0 || ::close(out.release()) != 0) {
        ::unlink(target.constData());
        return false;
    }
    return true;
}

void ModelFileVerifier::removeTree(const QString& path) {
    // Passing an error code selects the overload that does not throw on a file system error.
    std::error_code error;
    // remove_all removes symbolic links themselves and never what they point to.
    std::filesystem::remove_all(std::filesystem::path(QFile::encodeName(path).toStdString()), error);
}

bool ModelFileVerifier::isPlainDirectory(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Any lstat failure gives false, so an entry below a folder that may not be searched also reads as
// absent.
bool ModelFileVerifier::exists(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

} // namespace hlv
