#include "HLVDirectUpdater/UpdateArchive.h"

#include <QDataStream>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hlv {

namespace {

const QByteArray magic("HLVUPD1\n");
constexpr quint8 folderKind = 1;
constexpr quint8 fileKind = 2;
constexpr qint64 copyChunk = 1 << 20;

bool isSafeRelativePath(const QString& path) {
    if (path.isEmpty() || path.startsWith(u'/') || path.contains(QChar(0)) || path.contains(u'\\'))
        return false;
    for (const QString& part : path.split(u'/')) {
        if (part.isEmpty() || part == QStringLiteral(".") || part == QStringLiteral(".."))
            return false;
    }
    return true;
}

} // namespace

std::optional<QString> UpdateArchive::pack(const QString& folder, const QString& archivePath) {
    QFile out(archivePath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QStringLiteral("cannot write ") + archivePath;
    QDataStream stream(&out);
    stream.setByteOrder(QDataStream::BigEndian);
    stream.writeRawData(magic.constData(), static_cast<int>(magic.size()));
    const QDir root(folder);
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    QStringList entries;
    while (it.hasNext())
        entries << it.next();
    entries.sort(); // folders before what they hold
    for (const QString& path : entries) {
        const QFileInfo info(path);
        if (info.isSymLink())
            return QStringLiteral("links are not allowed: ") + path;
        const QByteArray relative = root.relativeFilePath(path).toUtf8();
        const bool isFolder = info.isDir();
        if (!isFolder && !info.isFile())
            return QStringLiteral("not a file or folder: ") + path;
        stream << quint8(isFolder ? folderKind : fileKind) << quint8(info.isExecutable() ? 1 : 0)
               << quint16(relative.size());
        stream.writeRawData(relative.constData(), static_cast<int>(relative.size()));
        if (isFolder)
            continue;
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly))
            return QStringLiteral("cannot read ") + path;
        stream << quint64(in.size());
        while (!in.atEnd()) {
            const QByteArray chunk = in.read(copyChunk);
            stream.writeRawData(chunk.constData(), static_cast<int>(chunk.size()));
        }
    }
    if (stream.status() != QDataStream::Ok || !out.flush())
        return QStringLiteral("cannot write ") + archivePath;
    return std::nullopt;
}

std::optional<QString> UpdateArchive::extract(const QString& archivePath, const QString& destination) {
    QFile in(archivePath);
    if (!in.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read the archive");
    const QDir target(destination);
    if (!target.exists() ||
        !target.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
        return QStringLiteral("the destination is not an empty folder");
    if (in.read(magic.size()) != magic)
        return QStringLiteral("not an update archive");
    QDataStream stream(&in);
    stream.setByteOrder(QDataStream::BigEndian);
    while (!stream.atEnd()) {
        quint8 kind = 0, executable = 0;
        quint16 length = 0;
        stream >> kind >> executable >> length;
        QByteArray pathBytes(length, '\0');
        if (stream.readRawData(pathBytes.data(), length) != length || stream.status() != QDataStream::Ok)
            return QStringLiteral("the archive is truncated");
        const QString relative = QString::fromUtf8(pathBytes);
        if (relative.toUtf8() != pathBytes || !isSafeRelativePath(relative) ||
            (kind != folderKind && kind != fileKind))
            return QStringLiteral("the archive holds an unsafe entry");
        const QString path = target.filePath(relative);
        const QByteArray native = QFile::encodeName(path);
        if (kind == folderKind) {
            if (::mkdir(native.constData(), 0755) != 0)
                return QStringLiteral("cannot make the folder ") + relative;
            continue;
        }
        quint64 size = 0;
        stream >> size;
        if (stream.status() != QDataStream::Ok || size > static_cast<quint64>(in.size() - in.pos()))
            return QStringLiteral("the archive is truncated");
        // A fresh file only: never through a link, never over an existing entry.
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              executable ? 0755 : 0644);
        if (fd < 0)
            return QStringLiteral("cannot write ") + relative;
        QFile file;
        if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            return QStringLiteral("cannot write ") + relative;
        }
        for (quint64 left = size; left > 0;) {
            const QByteArray chunk = in.read(static_cast<qint64>(std::min<quint64>(left, copyChunk)));
            if (chunk.isEmpty() || file.write(chunk) != chunk.size())
                return QStringLiteral("cannot write ") + relative;
            left -= static_cast<quint64>(chunk.size());
        }
        if (!file.flush())
            return QStringLiteral("cannot write ") + relative;
    }
    return std::nullopt;
}

} // namespace hlv
