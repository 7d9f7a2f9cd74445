/*
 * Builds the paths where optional models are staged and installed, and gives finished files and
 * folders their final names by renaming. A caller asks for a fresh staging name, fills it, then
 * moves it into place; copyIntoPlace does the filling as well. The clean-up recognises leftovers
 * by the same prefix, UUID and suffix that the naming functions use, so the two sides must change
 * together. The moving functions return an errno on failure and an empty optional on success, the
 * reverse of a bool test.
 */
#include "HLVPrototype/Models/Files/OptionalModelStaging.h"

#include "HLVPrototype/Models/Files/ModelFileVerifier.h"

#include "HLVPlatform/Util/Uuid.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace hlv {

namespace {

constexpr auto kSageFolder = "SAGE-95M-INT8";
constexpr auto kSageStagingPrefix = "SAGE-";
constexpr auto kModelSuffix = ".gguf";
// The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
constexpr int kUuidLength = 36;

QByteArray encoded(const QString& path) {
    return QFile::encodeName(path);
}

// "<prefix><UUID><suffix>" for one of the prefixes we stage under.
bool isStagingName(const QString& name, const QString& prefix, const QString& suffix) {
    // The exact length is tested first, so prefix and suffix cannot overlap and the middle is
    // exactly one UUID. A "SAGE-" name must have 5 + 36 + 0 = 41 characters.
    if (name.size() != prefix.size() + kUuidLength + suffix.size() || !name.startsWith(prefix) ||
        !name.endsWith(suffix))
        return false;
    return isUuidString(name.mid(prefix.size(), kUuidLength));
}

} // namespace

QString OptionalModelStaging::downloadsFolder(const QString& applicationSupport) {
    return applicationSupport + QStringLiteral("/HLV/Downloads");
}

QString OptionalModelStaging::installedModelFile(const QString& applicationSupport, SmartLocalModel model) {
    const auto& i = info(model);
    return applicationSupport + QStringLiteral("/HLV/Models/") + QString::fromLatin1(i.folder) +
           QLatin1Char('/') + QString::fromLatin1(i.file);
}

QString OptionalModelStaging::installedSageFolder(const QString& applicationSupport) {
    return applicationSupport + QStringLiteral("/HLV/Models/") + QLatin1String(kSageFolder);
}

// Makes up a name and creates nothing on disk; the UUID keeps two stagings of the same model
// apart.
QString OptionalModelStaging::newModelStagingFile(const QString& applicationSupport, SmartLocalModel model) {
    return downloadsFolder(applicationSupport) + QLatin1Char('/') + QString::fromLatin1(info(model).folder) +
           QLatin1Char('-') + makeUuidString() + QLatin1String(kModelSuffix);
}

QString OptionalModelStaging::newSageStagingFolder(const QString& applicationSupport) {
    return downloadsFolder(applicationSupport) + QLatin1Char('/') + QLatin1String(kSageStagingPrefix) +
           makeUuidString();
}

// Goes by name alone and cannot tell a leftover from a staging entry still being filled, so it has
// to run before an install starts.
void OptionalModelStaging::removeLeftovers(const QString& applicationSupport) {
    const QDir downloads(downloadsFolder(applicationSupport));
    // The System filter also lists broken symbolic links, which would otherwise stay behind
    // unseen. The names are collected before anything is removed.
    const QStringList names =
        downloads.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        const QString path = downloads.filePath(name);
        if (isStagingName(name, QLatin1String(kSageStagingPrefix), QString())) {
            // A file or link under a staging folder's name is unlinked itself; a link's target
            // stays untouched.
            if (ModelFileVerifier::isPlainDirectory(path))
                ModelFileVerifier::removeTree(path);
            else
                ::unlink(encoded(path).constData());
            continue;
        }
        for (SmartLocalModel model : allCases<SmartLocalModel>()) {
            const QString prefix = QString::fromLatin1(info(model).folder) + QLatin1Char('-');
            // Model stagings are single files, so a real folder with such a name is left alone.
            if (isStagingName(name, prefix, QLatin1String(kModelSuffix)) &&
                !ModelFileVerifier::isPlainDirectory(path)) {
                ::unlink(encoded(path).constData());
                break;
            }
        }
    }
}

// Creates no parent folder: the destination's folder must exist, and on the same file system,
// since rename cannot cross to another.
std::optional<int> OptionalModelStaging::moveFileIntoPlace(const QString& staging,
                                                           const QString& destination) {
    // rename() replaces the target in one step: there is never a moment without a model file.
    if (::rename(encoded(staging).constData(), encoded(destination).constData()) != 0)
        return errno;
    return std::nullopt;
}

std::optional<int> OptionalModelStaging::copyIntoPlace(const QString& source, const QString& staging,
                                                       const QString& destination) {
    const QByteArray from = encoded(staging);
    // The code arrives as an argument, so it is read from errno before unlink can overwrite it.
    const auto fail = [&](int code) {
        ::unlink(from.constData());
        return std::optional<int>(code);
    };
    if (!QDir().mkpath(QFileInfo(staging).path()))
        return errno ? errno : EACCES;
    // Cleared so that an error from earlier work is not reported as the reason; EIO stands in when
    // the copy fails without setting one.
    errno = 0;
    if (!ModelFileVerifier::cloneOrCopyFile(source, staging))
        return fail(errno ? errno : EIO);
    if (!QDir().mkpath(QFileInfo(destination).path()))
        return fail(errno ? errno : EACCES);
    const QByteArray to = encoded(destination);
    // Checks for an existing destination and moves in a single step, so a file that appears at the
    // last moment is not overwritten; the result is then EEXIST.
    int moved = ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the no-replace flag: the check and the move are then two steps.
        errno = EEXIST;
        // The -1 keeps the EEXIST set above as the reason, while a failing rename sets its own.
        moved = ModelFileVerifier::exists(destination) ? -1 : ::rename(from.constData(), to.constData());
    }
    if (moved != 0)
        return fail(errno);
    return std::nullopt;
}

std::optional<int> OptionalModelStaging::moveFolderIntoPlace(const QString& staging,
                                                             const QString& destination,
                                                             const QString& applicationSupport) {
    // The aside name has the form of a staging folder, so removeLeftovers finds it if the process
    // dies between the two renames.
    return replaceFolder(staging, destination, [&] { return newSageStagingFolder(applicationSupport); });
}

// Tries three ways in turn: a move to a free name, an exchange with the existing folder, and two
// separate renames. A later way is tried only when the earlier one failed because the name is
// taken or the flag is not supported.
std::optional<int> OptionalModelStaging::replaceFolder(const QString& staging, const QString& destination,
                                                       const std::function<QString()>& asideName) {
    const QByteArray from = encoded(staging);
    const QByteArray to = encoded(destination);
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return std::nullopt;
    // EEXIST and ENOTEMPTY mean the destination is occupied, EINVAL and ENOSYS that the flag may
    // be unsupported. Other errors, such as a missing staging folder, would not be cured by the
    // steps below.
    if (errno != EEXIST && errno != ENOTEMPTY && errno != EINVAL && errno != ENOSYS)
        return errno;
    if (!ModelFileVerifier::exists(destination)) {
        // Only the no-replace flag was refused: nothing to keep, a plain move does.
        if (::rename(from.constData(), to.constData()) != 0)
            return errno;
        return std::nullopt;
    }
    // Swap the two folders, so the old one leaves only once the new one is in its place.
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) == 0) {
        // After the exchange the path `staging` holds the old folder, so this deletes the old
        // model and not the new one.
        ModelFileVerifier::removeTree(staging);
        return std::nullopt;
    }
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // No exchange on this file system: the old folder steps aside under a staging name (which
    // the next start removes should we crash now) and comes back if the move fails.
    const QString aside = asideName();
    const QByteArray asidePath = encoded(aside);
    // From here until the next rename succeeds, nothing lies at the destination.
    if (::rename(to.constData(), asidePath.constData()) != 0)
        return errno;
    if (::rename(from.constData(), to.constData()) != 0) {
        // Saved first, because the rename that brings the old folder back may change errno.
        const int code = errno;
        ::rename(asidePath.constData(), to.constData());
        return code;
    }
    // The new folder is in place by now, so a removal that fails does not turn the result into an
    // error.
    ModelFileVerifier::removeTree(aside);
    return std::nullopt;
}

} // namespace hlv
