#include "HLVDirectUpdater/BundleInPlace.h"

#include "HLVDirectUpdater/UpdatePreparation.h"
#include "HLVInstall/BundleSwap.h"
#include "HLVPlatform/Text/RegularExpression.h"
#include "HLVPlatform/Util/RunningProgram.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace hlv {

std::optional<QString> BundleInPlace::refusal(const QString& bundlePath) {
    using Verdict = bundle_swap::BundleCheck::Verdict;
    const auto check = bundle_swap::checkBundle(QFile::encodeName(bundlePath).toStdString());
    const QString folder = QDir::toNativeSeparators(QDir(bundlePath).absolutePath());
    switch (check.verdict) {
    case Verdict::whole:
    case Verdict::incomplete:
        return std::nullopt;
    case Verdict::foreign:
        return QStringLiteral(
                   "This copy of Halvane cannot update itself: its folder %1 holds more than the app "
                   "(“%2” is not part of it). Move the app's folder to a place of its own, then update.")
            .arg(folder, UpdatePreparation::shownEntry(check.entry));
    case Verdict::unmarked:
    case Verdict::unlisted:
        return QStringLiteral("This copy of Halvane cannot update itself: its folder %1 does not list the "
                              "app's own files. Install the app again from a release, then update.")
            .arg(folder);
    case Verdict::noInfo:
    case Verdict::notAFolder:
        break;
    }
    return QStringLiteral("This copy of Halvane cannot update itself: its folder %1 lacks the app's "
                          "information file or programs.")
        .arg(folder);
}

QStringList BundleInPlace::leftoverStagingFolders(const QString& bundlePath) {
    if (bundlePath.isEmpty())
        return {};
    const QFileInfo bundle(bundlePath);
    const RegularExpression name(QStringLiteral("\\.") +
                                 RegularExpression::escapedPattern(bundle.fileName()) +
                                 QStringLiteral("\\.update-[A-Za-z0-9]{6}"));
    QStringList folders;
    const QDir parent = bundle.absoluteDir();
    for (const QFileInfo& entry :
         parent.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        if (!name.matchesWhole(entry.fileName()))
            continue;
        // A copy of the app whose update waits there, or an installer at work, holds the folder.
        const int fd = ::open(QFile::encodeName(entry.absoluteFilePath()).constData(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        // An install cut short keeps its old bundle there until the new version has settled, and
        // a version that runs from there keeps its folder.
        const std::string folder = QFile::encodeName(entry.absoluteFilePath()).toStdString();
        if (free && !bundle_swap::neededByJournal(QFile::encodeName(bundlePath).toStdString(), folder) &&
            !bundle_swap::folderInUse(folder))
            folders << entry.absoluteFilePath();
    }
    return folders;
}

int BundleInPlace::holdStagingFolder(const QString& folder) {
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Shared: the app keeps its hold until it has quit, and the installer it started takes its own
    // meanwhile, so the folder is never free in between.
    if (fd >= 0 && ::flock(fd, LOCK_SH) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool BundleInPlace::runsFrom(const QString& program, const QString& bundlePath, const QString& executable) {
    const auto running = fileIdentityOf(QFile::encodeName(program).toStdString());
    return running &&
           running ==
               fileIdentityOf(QFile::encodeName(bundlePath + QLatin1Char('/') + executable).toStdString());
}

} // namespace hlv
