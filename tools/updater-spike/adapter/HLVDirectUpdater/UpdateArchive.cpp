/*
 * Unpacks a tar archive, plain or compressed with zstd or xz, into an empty folder under limits on
 * entries and total size. The overloads taking a path, a descriptor or bytes meet in one routine,
 * which starts a worker thread and waits for it. The worker reads the archive twice with the same
 * code: first to check every entry without writing, then to write. An error is returned as a kind
 * with a detail text, and none means success.
 */
#include "HLVDirectUpdater/UpdateArchive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hlv {

namespace {

using Error = UpdateArchive::Error;
using Failure = UpdateArchive::Failure;

// Tar compresses a bundle of programs and libraries about threefold; models hardly at all.
constexpr qint64 expansionFactor = 16;
// 64 MiB, the floor for small archives, whose contents may expand more than the factor allows.
constexpr qint64 smallestLimit = qint64(64) << 20;

struct ReaderFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

// The entry's path relative to the archive's root: "" for the root itself, none when unsafe.
std::optional<QString> relativePath(const char* raw) {
    // Strips leading "./" and trailing "/", then refuses an empty, "." or ".." part. "./App/bin/"
    // becomes "App/bin" and "./" the root, while "a/../b", "a//b" and ".//a" are refused.
    if (!raw)
        return std::nullopt;
    // Invalid UTF-8 would be replaced during decoding and yield another name than the archive
    // holds; encoding it again and comparing shows that.
    QString path = QString::fromUtf8(raw);
    if (path.toUtf8() != QByteArray(raw) || path.startsWith(u'/'))
        return std::nullopt;
    while (path.startsWith(QStringLiteral("./")))
        path.remove(0, 2);
    while (path.endsWith(u'/'))
        path.chop(1);
    if (path.isEmpty() || path == QStringLiteral("."))
        return QString();
    for (const QString& part : path.split(u'/')) {
        if (part.isEmpty() || part == QStringLiteral(".") || part == QStringLiteral(".."))
            return std::nullopt;
    }
    return path;
}

// Sorts a libarchive write error by its errno, so a full disk or used-up quota and a read-only
// file system can be told apart from other failures.
Error writeFailure(archive* disk, const QString& path) {
    const int code = archive_errno(disk);
    const QString detail = path + QStringLiteral(": ") + QString::fromLocal8Bit(archive_error_string(disk));
    if (code == ENOSPC || code == EDQUOT)
        return {Failure::noRoom, detail};
    if (code == EROFS)
        return {Failure::readOnly, detail};
    return {Failure::cannotWrite, detail};
}

Error readFailure(archive* reader) {
    const char* message = archive_error_string(reader);
    return {Failure::broken, message ? QString::fromLocal8Bit(message) : QStringLiteral("unreadable")};
}

// The archive's bytes: in memory, or a file read from its start on each pass.
struct Source {
    // Neither the bytes nor the descriptor is owned; the caller keeps them alive until extraction
    // returns. When bytes is null, fd is used.
    const QByteArray* bytes = nullptr;
    int fd = -1;
    qint64 size = 0;
};

// Pieces of a file read at a time: memory stays flat whatever the archive's size.
constexpr size_t kReadBlock = 256 * 1024;

// One pass over the archive. Without `disk` it only checks every entry (and reads every byte,
// so a damaged stream shows); with it, it also writes them.
std::optional<Error> pass(const Source& source, const UpdateArchive::Limits& limits,
                          const UpdateArchive::Progress& progress, const std::atomic<bool>* stop,
                          archive* disk) {
    // libarchive reads forward once, so each pass opens a reader of its own. Just tar with zstd or
    // xz is enabled; another format fails as broken.
    std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
    archive_read_support_format_tar(reader.get());
    archive_read_support_filter_zstd(reader.get());
    archive_read_support_filter_xz(reader.get());
    if (source.bytes) {
        if (archive_read_open_memory(reader.get(), source.bytes->constData(),
                                     static_cast<size_t>(source.bytes->size())) != ARCHIVE_OK)
            return readFailure(reader.get());
    } else {
        // The earlier pass leaves the shared file offset at its end, so the descriptor is rewound
        // here and has to be seekable.
        if (::lseek(source.fd, 0, SEEK_SET) != 0)
            return Error{Failure::broken, QString::fromLocal8Bit(std::strerror(errno))};
        if (archive_read_open_fd(reader.get(), source.fd, kReadBlock) != ARCHIVE_OK)
            return readFailure(reader.get());
    }
    const qint64 archiveBytes = source.size;

    QSet<QString> seen;
    qint64 total = 0;
    qint64 entries = 0;
    qint64 reported = -1;
    // Limits progress to about 200 calls: for an archive of 100,000,000 bytes, one per 500,000
    // read. The minimum of 1 serves archives under 200 bytes.
    const qint64 step = std::max<qint64>(1, archiveBytes / 200);
    const auto report = [&](bool always) {
        // Filter -1 counts the compressed bytes taken from the source, which compares with the
        // archive's size; the unpacked size is not known in advance.
        const qint64 read = archive_filter_bytes(reader.get(), -1);
        // The checking pass has no disk and stays silent, so the caller sees progress run through
        // once, not twice.
        if (disk && progress && (always || read - reported >= step)) {
            reported = read;
            progress(std::min(read, archiveBytes), archiveBytes);
        }
    };

    for (;;) {
        if (stop && stop->load())
            return Error{Failure::cancelled, QString()};
        archive_entry* entry = nullptr;
        const int next = archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF)
            break;
        // Warnings are let through; codes below ARCHIVE_WARN mean that the entry or the whole
        // archive cannot be read.
        if (next < ARCHIVE_WARN)
            return readFailure(reader.get());
        const auto path = relativePath(archive_entry_pathname(entry));
        const mode_t type = archive_entry_filetype(entry);
        const bool isFolder = type == AE_IFDIR;
        // Just regular files and folders pass, so devices, pipes and links are refused. Hard links
        // are asked for separately because such an entry can carry the type of a regular file. The
        // root may appear as a folder, not as a file.
        if (!path || (type != AE_IFREG && !isFolder) || archive_entry_hardlink(entry) ||
            archive_entry_symlink(entry) || (path->isEmpty() && !isFolder))
            return Error{Failure::unsafeEntry, QString::fromUtf8(archive_entry_pathname(entry))};
        if (path->isEmpty())
            continue; // the root: the destination itself
        // Compared after normalising, so "a" and "a/" count as the same path. This keeps a later
        // entry from replacing one already checked.
        if (seen.contains(*path))
            return Error{Failure::unsafeEntry, *path + QStringLiteral(" appears twice")};
        seen.insert(*path);
        // Exactly limits.entries entries are accepted and the next is refused. The root is skipped
        // before this and does not count.
        if (++entries > limits.entries)
            return Error{Failure::tooManyEntries, QStringLiteral("more than %1 entries").arg(limits.entries)};
        const qint64 size = isFolder ? 0 : archive_entry_size(entry);
        if (!isFolder && (!archive_entry_size_is_set(entry) || size < 0))
            return Error{Failure::broken, *path + QStringLiteral(" has no size")};
        // Written as a subtraction because total + size could overflow. With a limit of 100 and 70
        // used, a size of 30 passes and 31 is refused; total therefore never exceeds the limit.
        if (size > limits.totalBytes - total)
            return Error{Failure::tooLarge,
                         QStringLiteral("the contents exceed %1 bytes").arg(limits.totalBytes)};
        total += size;

        // The disk writer gets the normalised path and one of two modes instead of the archive's
        // own. A file with any execute bit becomes 0755, others 0644, so 0700 turns into 0755,
        // 0640 into 0644, and set-user-ID bits are dropped.
        if (disk) {
            const QByteArray name = path->toUtf8();
            archive_entry_set_pathname(entry, name.constData());
            const bool executable = (archive_entry_perm(entry) & 0111) != 0;
            archive_entry_set_perm(entry, isFolder || executable ? 0755 : 0644);
            if (archive_write_header(disk, entry) != ARCHIVE_OK)
                return writeFailure(disk, *path);
        }
        // The data is read in the checking pass too, which makes the decompressor work through the
        // whole stream before anything is written.
        for (;;) {
            if (stop && stop->load())
                return Error{Failure::cancelled, QString()};
            const void* block = nullptr;
            size_t length = 0;
            la_int64_t offset = 0;
            const int read = archive_read_data_block(reader.get(), &block, &length, &offset);
            if (read == ARCHIVE_EOF)
                break;
            if (read < ARCHIVE_WARN)
                return readFailure(reader.get());
            // Blocks carry their own offset, so the declared size is enforced for each: with size
            // 10 and offset 8, a length of 3 exceeds the remaining 2 and is refused. The size
            // counted against the limit thus also bounds what is written.
            if (offset < 0 || qint64(length) > size - offset)
                return Error{Failure::broken, *path + QStringLiteral(" is longer than it says")};
            if (disk && archive_write_data_block(disk, block, length, offset) < ARCHIVE_OK)
                return writeFailure(disk, *path);
            report(false);
        }
        if (disk && archive_write_finish_entry(disk) < ARCHIVE_OK)
            return writeFailure(disk, *path);
        report(false);
    }
    // Reports the final position even when less than a step has passed since the last call.
    report(true);
    return std::nullopt;
}

// Runs in a thread of its own whose working folder is the destination: libarchive then sees
// only relative paths, and refuses absolute ones and ".." itself.
std::optional<Error> extractHere(const Source& source, const QByteArray& destination,
                                 const UpdateArchive::Limits& limits, const UpdateArchive::Progress& progress,
                                 const std::atomic<bool>* stop) {
    // First every entry is checked, so that a refused archive creates nothing.
    if (auto refused = pass(source, limits, progress, stop, nullptr))
        return refused;
    // On Linux threads share the working folder and umask; unshare gives this thread its own
    // copies, so it must come before chdir and umask. If it fails, nothing has been changed.
    if (::unshare(CLONE_FS) != 0 || ::chdir(destination.constData()) != 0)
        return Error{Failure::cannotWrite, QStringLiteral("cannot enter the destination")};
    ::umask(022);
    std::unique_ptr<archive, WriterFree> disk(archive_write_disk_new());
    // ARCHIVE_EXTRACT_PERM is not set, so the modes go through the umask; the 022 set above leaves
    // 0755 and 0644 as they are.
    archive_write_disk_set_options(disk.get(),
                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                       ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_NO_OVERWRITE);
    // Checks everything again while writing. An error or a stop from here on returns with the
    // entries written so far still in the destination.
    if (auto error = pass(source, limits, progress, stop, disk.get()))
        return error;
    // Closing applies folder attributes that libarchive held back until the contents were written,
    // so its result counts as part of the extraction.
    if (archive_write_close(disk.get()) != ARCHIVE_OK)
        return writeFailure(disk.get(), QString());
    return std::nullopt;
}

} // namespace

// Sixteen times the archive's size, but at least 64 MiB: 1 MiB gives 64 MiB and 100 MiB gives 1600
// MiB. Capping the size at the largest value divided by 16 keeps the product from overflowing.
UpdateArchive::Limits UpdateArchive::limitsFor(qint64 archiveBytes) {
    Limits limits;
    const qint64 most = std::numeric_limits<qint64>::max() / expansionFactor;
    limits.totalBytes = std::max(smallestLimit, std::min(archiveBytes, most) * expansionFactor);
    return limits;
}

namespace {

// Requires an existing folder with nothing in it, hidden and system entries included, so what is
// there afterwards came from the archive.
std::optional<Error> extractFrom(const Source& source, const QString& destination,
                                 const UpdateArchive::Limits& limits, const UpdateArchive::Progress& progress,
                                 const std::atomic<bool>* stop) {
    const QDir target(destination);
    if (!target.exists() ||
        !target.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
        return Error{Failure::cannotWrite, QStringLiteral("the destination is not an empty folder")};
    // Made absolute before the thread starts, and encoded as the file system expects for chdir.
    const QByteArray destinationName = QFile::encodeName(target.absolutePath());
    // A thread of its own: changing the working folder must not touch the rest of the process.
    std::optional<Error> result;
    // Capturing by reference works because join() waits before the locals go away. The caller is
    // blocked meanwhile, and progress is called on the worker thread; a cancel has to come through
    // stop from another thread.
    std::thread worker([&] { result = extractHere(source, destinationName, limits, progress, stop); });
    worker.join();
    return result;
}

} // namespace

std::optional<UpdateArchive::Error> UpdateArchive::extract(const QByteArray& bytes,
                                                           const QString& destination, const Limits& limits,
                                                           const Progress& progress,
                                                           const std::atomic<bool>* stop) {
    return extractFrom(Source{&bytes, -1, bytes.size()}, destination, limits, progress, stop);
}

// The descriptor stays open and belongs to the caller, but its offset is moved. Pipes and devices
// are refused, as the passes need a known size and a rewind.
std::optional<UpdateArchive::Error> UpdateArchive::extract(int fd, const QString& destination,
                                                           const Limits& limits, const Progress& progress,
                                                           const std::atomic<bool>* stop) {
    struct stat file {};
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode))
        return Error{Failure::broken, QStringLiteral("not a regular file")};
    return extractFrom(Source{nullptr, fd, static_cast<qint64>(file.st_size)}, destination, limits, progress,
                       stop);
}

std::optional<UpdateArchive::Error> UpdateArchive::extract(const QString& archivePath,
                                                           const QString& destination, const Limits& limits,
                                                           const Progress& progress,
                                                           const std::atomic<bool>* stop) {
    const int fd = ::open(QFile::encodeName(archivePath).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Error{Failure::broken, QString::fromLocal8Bit(std::strerror(errno))};
    // The worker has been joined when this returns, so nothing reads the descriptor any more when
    // it is closed.
    auto result = extract(fd, destination, limits, progress, stop);
    ::close(fd);
    return result;
}

} // namespace hlv
