#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>
#include <vector>

namespace hlv::test {

// Writes a file of a tree that is to be packed or installed, making its folders; false when it
// cannot be opened. The caller sets its permissions.
inline bool writeTreeFile(const QString& path, const QByteArray& contents) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(contents);
    file.close();
    return true;
}

// Packs a folder's contents the way a release is made: `tar --zstd -cf ARCHIVE -C FOLDER .`
// (`compression` "--xz" for xz). An error text, or empty.
inline QString packWithTar(const QString& folder, const QString& archivePath,
                           const QString& compression = QStringLiteral("--zstd")) {
    QProcess tar;
    tar.start(QStringLiteral("tar"), {compression, QStringLiteral("-cf"), archivePath, QStringLiteral("-C"),
                                      folder, QStringLiteral(".")});
    if (!tar.waitForFinished(60'000) || tar.exitStatus() != QProcess::NormalExit || tar.exitCode() != 0)
        return QStringLiteral("tar failed: ") + QString::fromLocal8Bit(tar.readAllStandardError());
    return {};
}

// One entry of an archive written entry by entry, for archives tar would not make.
struct TarEntry {
    std::string path;
    mode_t type = AE_IFREG;
    int permissions = 0644;
    std::string body;
    std::string symlink;  // for AE_IFLNK
    std::string hardlink; // a hard link to this earlier path
};

// Writes the entries as a zstd-compressed pax tar (or a zip, to show a format that is refused).
inline bool writeArchive(const QString& path, const std::vector<TarEntry>& entries, bool zip = false) {
    std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_new(), archive_write_free);
    if (zip) {
        archive_write_set_format_zip(out.get());
    } else {
        archive_write_set_format_pax_restricted(out.get());
        archive_write_add_filter_zstd(out.get());
    }
    const QByteArray name = path.toLocal8Bit();
    if (archive_write_open_filename(out.get(), name.constData()) != ARCHIVE_OK)
        return false;
    for (const TarEntry& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.path.c_str());
        archive_entry_set_filetype(entry.get(), e.type);
        archive_entry_set_perm(entry.get(), e.permissions);
        if (!e.symlink.empty())
            archive_entry_set_symlink(entry.get(), e.symlink.c_str());
        if (!e.hardlink.empty())
            archive_entry_set_hardlink(entry.get(), e.hardlink.c_str());
        archive_entry_set_size(entry.get(), e.type == AE_IFREG && e.hardlink.empty()
                                                ? static_cast<la_int64_t>(e.body.size())
                                                : 0);
        if (archive_write_header(out.get(), entry.get()) != ARCHIVE_OK)
            return false;
        if (e.type == AE_IFREG && !e.body.empty())
            archive_write_data(out.get(), e.body.data(), e.body.size());
    }
    return archive_write_close(out.get()) == ARCHIVE_OK;
}

} // namespace hlv::test
