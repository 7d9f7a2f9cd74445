/*
 * Turns a downloaded update archive into a checked bundle folder, or an error with a code and a
 * message for the user. The path runs one way: the download is read once into the signature check
 * and a private copy, the copy is extracted into the staged folder, and that folder is compared
 * with the running bundle and the offered build. Helpers that write leave their cause in errno,
 * which is turned into an engine error directly after the failed call. The first failed check ends
 * the work, and a staged folder already made by then is left where it is.
 */
#include "HLVDirectUpdater/UpdatePreparation.h"

#include "HLVInstall/BundleSwap.h"
#include "HLVDirectUpdater/DirectUpdateEngine.h"
#include "HLVDirectUpdater/Ed25519Verifier.h"
#include "HLVDirectUpdater/UpdateArchive.h"
#include "HLVUpdatePolicy/CompactUpdateSelection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hlv {

namespace {

// The archive is read this much at a time, once: memory stays flat whatever its size.
constexpr std::size_t kReadChunk = 1 << 20;

UpdateEngineError engineError(int code, const QString& message) {
    return UpdateEngineError{UpdateEngineError::engineDomain, code, message};
}

// An info file that cannot be opened, exceeds 1 MiB or is not a JSON object gives an empty map, so
// callers see missing values instead of an error.
QVariantMap bundleInfo(const QString& bundle) {
    QFile file(bundle + QStringLiteral("/Info.json"));
    if (!file.open(QIODevice::ReadOnly) || file.size() > (1 << 20))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().toVariantMap();
}

// Owns one file descriptor and closes it on whichever return path leaves the scope. Copying is
// deleted because two owners would close the same number twice, the second time perhaps hitting an
// unrelated file.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd;
};

// A file of this process alone in `folder`: without a name, so nothing can open it to change the
// bytes between their check and their extraction. Where the file system has no unnamed files,
// a named one that is removed at once (the folder is 0700).
int privateFileIn(const QString& folder) {
    const QByteArray name = QFile::encodeName(folder);
    const int fd = ::open(name.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These three errors mean the kernel or file system lacks O_TMPFILE; an old kernel, for one,
    // sees an attempt to open a folder for writing and answers EISDIR. Other errors, such as a
    // full disk, go back to the caller in errno, as the named file would not help.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    // mkostemp replaces the X characters in this buffer, so afterwards it holds the real name that
    // unlink needs.
    QByteArray pattern = name + "/.private-XXXXXX";
    const int named = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (named >= 0)
        ::unlink(pattern.constData());
    return named;
}

// Repeats until the whole block is written, since write may accept only part of it. On false,
// errno holds the cause for writeFailure.
bool writeAll(int fd, const unsigned char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t written = ::write(fd, data + done, size - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write of zero bytes sets no errno, so without this the caller would report a
            // stale, unrelated error.
            if (written == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

UpdateEngineError incomplete(qint64 read, qint64 announced) {
    return engineError(
        DirectUpdateEngine::incomplete,
        QStringLiteral("The update arrived incomplete (%1 of %2 bytes).").arg(read).arg(announced));
}

std::optional<UpdateEngineError> extractionFailure(const UpdateArchive::Error& error) {
    using Failure = UpdateArchive::Failure;
    switch (error.failure) {
    case Failure::broken:
        return engineError(DirectUpdateEngine::badArchive, QStringLiteral("The update archive is damaged."));
    case Failure::unsafeEntry:
        return engineError(DirectUpdateEngine::badArchive,
                           QStringLiteral("The update archive holds entries that are not allowed."));
    case Failure::tooLarge:
        return engineError(DirectUpdateEngine::badArchive,
                           QStringLiteral("The update archive unpacks to more than its size allows."));
    case Failure::tooManyEntries:
        return engineError(DirectUpdateEngine::badArchive,
                           QStringLiteral("The update archive holds too many entries."));
    // Disk conditions go through writeFailure, so a full disk reads the same whether it struck
    // while copying or while extracting.
    case Failure::noRoom:
        return UpdatePreparation::writeFailure(ENOSPC);
    case Failure::readOnly:
        return UpdatePreparation::writeFailure(EROFS);
    case Failure::cannotWrite:
        return engineError(DirectUpdateEngine::installFailed,
                           QStringLiteral("The update could not be written: %1.").arg(error.detail));
    // Cancelling is the caller's own wish, so it ends as aborted with an empty message.
    case Failure::cancelled:
        break;
    }
    return engineError(DirectUpdateEngine::aborted, QString());
}

} // namespace

UpdateEngineError UpdatePreparation::writeFailure(int error) {
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return engineError(DirectUpdateEngine::noRoom, QStringLiteral("No room to prepare the update."));
    case EROFS:
        return engineError(DirectUpdateEngine::readOnly,
                           QStringLiteral("The app's folder is on a read-only disk, so the update cannot be "
                                          "prepared there."));
    case EACCES:
    case EPERM:
        return engineError(DirectUpdateEngine::installFailed,
                           QStringLiteral("The app's folder cannot be written to, so the update cannot be "
                                          "prepared there."));
    default:
        return engineError(DirectUpdateEngine::installFailed,
                           QStringLiteral("The update could not be written: %1.")
                               .arg(QString::fromLocal8Bit(std::strerror(error))));
    }
}

QString UpdatePreparation::shownEntry(const std::string& entry) {
    QString shown = QFile::decodeName(QByteArray::fromStdString(entry));
    if (shown.endsWith(u'/'))
        shown.chop(1);
    return shown;
}

// A bundle without its info file passes here, so a caller must still check the identity itself, as
// run does right after.
std::optional<UpdateEngineError> UpdatePreparation::stagedLayoutFailure(const QString& staged) {
    using Verdict = bundle_swap::BundleCheck::Verdict;
    const auto check = bundle_swap::checkBundle(QFile::encodeName(staged).toStdString());
    switch (check.verdict) {
    case Verdict::whole:
    case Verdict::noInfo: // named by the identity check that follows
        return std::nullopt;
    case Verdict::foreign:
        return engineError(DirectUpdateEngine::badArchive,
                           QStringLiteral("The update holds a file that is not part of the app (“%1”).")
                               .arg(shownEntry(check.entry)));
    case Verdict::incomplete:
        return engineError(DirectUpdateEngine::badArchive,
                           QStringLiteral("The update is not a complete app (“%1” is missing).")
                               .arg(shownEntry(check.entry)));
    case Verdict::unmarked:
    case Verdict::unlisted:
    case Verdict::notAFolder:
        break;
    }
    return engineError(DirectUpdateEngine::badArchive,
                       QStringLiteral("The update does not list its own files."));
}

// The order matters: nothing is unpacked before the signature has verified, and the staged files
// are judged only once extraction has ended. The stop flag is looked at before each read, after
// verification and by the extraction; the final checks run to their end regardless.
std::optional<UpdateEngineError> UpdatePreparation::run(const Progress& progress,
                                                        const std::atomic<bool>& stop) const {
    if (started)
        started();
    // 1. One read of the download feeds the signature check and a private copy at once: what
    // is extracted is the copy, exactly the bytes that were verified, whatever happens to the
    // downloaded file meanwhile.
    const QString unreadable = QStringLiteral("The update could not be read.");
    // O_NOFOLLOW refuses a symbolic link in place of the download. The checks below use fstat on
    // this descriptor, not the path, so type and size belong to the very file that is read.
    Descriptor download(
        ::open(QFile::encodeName(archivePath).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat downloaded {};
    if (!download || ::fstat(download.get(), &downloaded) != 0 || !S_ISREG(downloaded.st_mode))
        return engineError(DirectUpdateEngine::installFailed, unreadable);
    // A cheap early refusal before anything is copied. The bytes are counted again while reading,
    // because the file could still change after this look.
    if (downloaded.st_size != announcedLength)
        return incomplete(downloaded.st_size, announcedLength);
    Descriptor copy(privateFileIn(QFileInfo(archivePath).absolutePath()));
    if (!copy)
        return writeFailure(errno);
    Ed25519Verifier verifier(reinterpret_cast<const unsigned char*>(signature.constData()),
                             static_cast<std::size_t>(signature.size()),
                             reinterpret_cast<const unsigned char*>(publicKey.constData()),
                             static_cast<std::size_t>(publicKey.size()));
    std::vector<unsigned char> buffer(kReadChunk);
    qint64 total = 0;
    for (;;) {
        if (stop.load())
            return engineError(DirectUpdateEngine::aborted, QString());
        const ssize_t got = ::read(download.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return engineError(DirectUpdateEngine::installFailed, unreadable);
        if (got == 0)
            break;
        total += got;
        // Stops before the surplus block is verified or written; the comparison after the loop
        // then reports it. With 1,500,000 bytes announced, reads of 1,048,576 and 451,424 match
        // exactly and the next read returns 0. Had the file grown by 10 bytes meanwhile, the
        // second read would bring the total to 1,500,010 and end the loop here.
        if (total > announcedLength)
            break;
        verifier.update(buffer.data(), static_cast<std::size_t>(got));
        if (!writeAll(copy.get(), buffer.data(), static_cast<std::size_t>(got)))
            return writeFailure(errno);
    }
    if (total != announcedLength)
        return incomplete(total, announcedLength);
    // The download is not needed any more, nor the room it takes.
    QFile::remove(archivePath);
    // An announced length of 0 with an empty file passes the length comparisons, so emptiness is
    // refused here whatever the signature says. The download is already deleted at this point, so
    // another attempt needs a new one.
    if (total == 0 || !verifier.verify())
        return engineError(DirectUpdateEngine::badArchive,
                           QStringLiteral("The update's signature does not verify."));
    if (stop.load())
        return engineError(DirectUpdateEngine::aborted, QString());
    if (verified)
        verified();

    // 2. Extract the private copy.
    if (!QDir().mkdir(staged))
        return writeFailure(errno);
    // Converts bytes to permille: 5,000,000 of 20,000,000 gives 250. The product, 5,000,000,000
    // here, needs the 64-bit type, and a total of 0 reports 0 instead of dividing by it.
    const auto extracted = [&progress](qint64 read, qint64 whole) {
        if (progress)
            progress(whole > 0 ? static_cast<int>(read * 1000 / whole) : 0);
    };
    // The writes left the copy's offset at its end, but extract reads from the start by itself, so
    // no rewind is needed. It demands an empty folder, which holds because mkdir fails when the
    // folder already exists.
    if (const auto error = UpdateArchive::extract(
            copy.get(), staged, UpdateArchive::limitsFor(announcedLength), extracted, &stop))
        return extractionFailure(*error);

    // 3. Exactly the files its list names, as the installer demands; then the same app, signed by
    // the same key, in the offered build, with a program to start.
    if (auto failure = stagedLayoutFailure(staged))
        return failure;
    const QVariantMap newInfo = bundleInfo(staged);
    const QVariantMap oldInfo = bundleInfo(runningBundle);
    const QString identifier = QStringLiteral("CFBundleIdentifier");
    const QString key = QStringLiteral("SUPublicEDKey");
    // The emptiness test is needed because two missing identifiers compare equal: if neither info
    // file could be read, the comparison alone would accept the update.
    if (newInfo.value(identifier).toString().isEmpty() ||
        newInfo.value(identifier) != oldInfo.value(identifier) || newInfo.value(key) != oldInfo.value(key))
        return engineError(DirectUpdateEngine::badArchive, QStringLiteral("The update is not for this app."));
    const QVariant version = newInfo.value(QStringLiteral("CFBundleVersion"));
    // Only a JSON string counts as a version. A bare number leaves the text empty, which the
    // message below words as “no build number”.
    const QString stagedText = version.typeId() == QMetaType::QString ? version.toString() : QString();
    const auto stagedBuild = CompactUpdateSelection::buildNumber(stagedText);
    const auto offered = CompactUpdateSelection::buildNumber(offeredBuild);
    // Compares parsed numbers, not text, and refuses a newer build as well as an older one. With
    // 120 offered, a staged 118 is reported as older than offered, while 121 gets the general
    // message.
    if (!stagedBuild || !offered || *stagedBuild != *offered) {
        const QString shown =
            stagedText.isEmpty() ? QStringLiteral("no build number") : QStringLiteral("build ") + stagedText;
        return engineError(
            DirectUpdateEngine::wrongBuild,
            (stagedBuild && offered && *stagedBuild < *offered
                 ? QStringLiteral("The update holds an older build than offered (%1, not build %2).")
                 : QStringLiteral("The update holds %1, not the offered build %2."))
                .arg(shown, offeredBuild));
    }
    struct stat program {};
    const QByteArray programPath = QFile::encodeName(staged + u'/' + executable);
    // lstat does not follow links, so a symbolic link to a program fails the regular-file test.
    // The owner's execute bit must be set, or the installed app could not be started.
    if (::lstat(programPath.constData(), &program) != 0 || !S_ISREG(program.st_mode) ||
        (program.st_mode & S_IXUSR) == 0)
        return engineError(
            DirectUpdateEngine::badArchive,
            QStringLiteral("The update does not contain the app's program (%1).").arg(executable));
    // Full progress is reported only after the last check, so 1000 from here comes with success.
    if (progress)
        progress(1000);
    return std::nullopt;
}

} // namespace hlv
