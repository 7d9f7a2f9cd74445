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

bool ensurePrivateDirectory(const QString& path, int mode) {
    const QByteArray name = QFile::encodeName(path);
    QDir().mkpath(QDir(path).absoluteFilePath(QStringLiteral("..")));
    if (::mkdir(name.constData(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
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

} // namespace hlv::XdgPaths
