#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <optional>

namespace hlv {

// An update archive is a tar file, compressed with zstd or xz (`tar --zstd -cf`), holding the
// bundle's contents at its root. Extraction accepts folders and regular files only: no links,
// devices, absolute paths or ".." parts, no entry twice; a file is executable when its mode in
// the archive has an execute bit.
class UpdateArchive {
public:
    UpdateArchive() = delete;

    enum class Failure {
        broken,         // not a readable tar archive, or cut short
        unsafeEntry,    // a link, device, absolute or escaping path, or an entry twice
        tooLarge,       // more bytes than the limits allow
        tooManyEntries, // more entries than the limits allow
        noRoom,         // the disk is full
        readOnly,       // the disk cannot be written to
        cannotWrite,    // any other write failure
        cancelled,      // the caller asked to stop
    };
    struct Error {
        Failure failure;
        QString detail;
    };

    struct Limits {
        qint64 totalBytes = 0;
        qint64 entries = 200'000;
    };
    // What an archive of this many bytes may expand to.
    static Limits limitsFor(qint64 archiveBytes);

    // Reports the archive bytes read so far out of the archive's size.
    using Progress = std::function<void(qint64 read, qint64 total)>;

    // Extracts the archive `bytes` into `destination`, which must exist and be empty: the caller
    // verified exactly these bytes, and nothing else is read. The whole archive is checked
    // before anything is created, so a refused archive leaves the destination empty. Blocks; run
    // it off the main thread. `stop`, when given, ends the extraction early once set.
    static std::optional<Error> extract(const QByteArray& bytes, const QString& destination,
                                        const Limits& limits, const Progress& progress = {},
                                        const std::atomic<bool>* stop = nullptr);
    // The same for the archive file open at `fd` (a regular file), read from its start on each of
    // the two passes a piece at a time, so memory stays flat whatever its size. The caller keeps
    // the descriptor, and with it the very bytes it verified.
    static std::optional<Error> extract(int fd, const QString& destination, const Limits& limits,
                                        const Progress& progress = {},
                                        const std::atomic<bool>* stop = nullptr);
    // The same for an archive file by its path.
    static std::optional<Error> extract(const QString& archivePath, const QString& destination,
                                        const Limits& limits, const Progress& progress = {},
                                        const std::atomic<bool>* stop = nullptr);
};

} // namespace hlv
