/*
 * Works out where the app keeps its files from the environment, the home folder, the user id and
 * the X display. Data and configuration paths are only put together as strings, with nothing
 * created on disk. Runtime and instance folders also pass through ensurePrivateDirectory, and the
 * caller gets nothing when one of them cannot be made private. No state is kept between calls.
 */
#include "HLVPlatform/Paths/XdgPaths.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace hlv::XdgPaths {

namespace {

QString fromEnvironment(const char* name, const QString& fallbackBelowHome) {
    const QString value = qEnvironmentVariable(name);
    // The XDG rules ignore relative paths.
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return QDir::cleanPath(QDir::homePath() + QLatin1Char('/') + fallbackBelowHome);
}

} // namespace

QString applicationSupport() {
    return fromEnvironment("XDG_DATA_HOME", QStringLiteral(".local/share"));
}

QString configHome() {
    return fromEnvironment("XDG_CONFIG_HOME", QStringLiteral(".config"));
}

QString userDefaultsFile(const QString& bundleIdentifier) {
    return configHome() + QStringLiteral("/halvane/") + bundleIdentifier + QStringLiteral(".json");
}

// An existing folder goes through the same checks as one just made, because EEXIST does not count
// as a failure. lstat does not follow a symbolic link, so a link at `path` is refused even when it
// points to a folder of ours.
bool ensurePrivateDirectory(const QString& path, int mode) {
    const QByteArray name = QFile::encodeName(path);
    // The result can go unchecked: mkdir fails by itself when the parent is still missing.
    QDir().mkpath(QDir(path).absoluteFilePath(QStringLiteral("..")));
    if (::mkdir(name.constData(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    // The umask can take bits away from the mode given to mkdir, and an older folder may have
    // another mode. One of ours at 0755 is brought to 0700 here, not refused.
    if ((st.st_mode & 07777) != static_cast<mode_t>(mode) &&
        ::chmod(name.constData(), static_cast<mode_t>(mode)) != 0)
        return false;
    return true;
}

std::optional<QString> privateRuntimeDirectory() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QString path;
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QDir(runtime).exists())
        path = QDir::cleanPath(runtime) + QStringLiteral("/halvane");
    else
        path = QDir::tempPath() + QStringLiteral("/halvane-%1").arg(::geteuid());
    if (!ensurePrivateDirectory(path, 0700))
        return std::nullopt;
    return path;
}

QString displayFolderName(const QString& display) {
    if (display.trimmed().isEmpty())
        return QStringLiteral("display-none");
    // Splitting at the last colon turns `unix:0.0` into `unix` and `0.0`, which ends as
    // `display-:0`, the same as a bare `0`.
    const qsizetype colon = display.lastIndexOf(QLatin1Char(':'));
    QString host = colon >= 0 ? display.left(colon) : QString();
    QString number = colon >= 0 ? display.mid(colon + 1) : display;
    // The screen after the dot is part of the same display.
    if (const qsizetype dot = number.indexOf(QLatin1Char('.')); dot >= 0)
        number.truncate(dot);
    if (host == QStringLiteral("unix"))
        host.clear();
    QString name = QStringLiteral("display-") + host + QLatin1Char(':') + number;
    // A slash in the host would otherwise add a folder level: `a/b:1` becomes `display-a_b:1`.
    for (QChar& c : name)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('-') && c != QLatin1Char('.') &&
            c != QLatin1Char(':') && c != QLatin1Char('_'))
            c = QLatin1Char('_');
    return name;
}

std::optional<QString> instanceDirectory(const QString& display, const QString& userRuntimeRoot,
                                         const QString& temporaryRoot) {
    const uid_t uid = ::geteuid();
    // The login manager's folder for the user, only when it is theirs alone.
    const QString userRuntime = userRuntimeRoot + QLatin1Char('/') + QString::number(uid);
    struct stat st {};
    QString base;
    // Neither group nor others may have write permission: 0755 is accepted, while 0775 leads to
    // the temporary root.
    if (::lstat(QFile::encodeName(userRuntime).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == uid && (st.st_mode & 022) == 0) {
        base = userRuntime + QStringLiteral("/halvane");
    } else {
        base = temporaryRoot + QStringLiteral("/halvane-") + QString::number(uid);
    }
    // A folder in a shared place may have been made by someone else: each level must be ours.
    if (!ensurePrivateDirectory(base, 0700))
        return std::nullopt;
    const QString path = base + QLatin1Char('/') + displayFolderName(display);
    if (!ensurePrivateDirectory(path, 0700))
        return std::nullopt;
    return path;
}

std::optional<QString> instanceDirectory(const QString& display) {
    // Not TMPDIR either: launches may disagree on it as they do on XDG_RUNTIME_DIR.
    return instanceDirectory(display, QStringLiteral("/run/user"), QStringLiteral("/tmp"));
}

} // namespace hlv::XdgPaths
