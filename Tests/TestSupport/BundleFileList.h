#pragma once

#include "HLVInstall/BundleLayout.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>
#include <QStringList>

namespace hlv::test {

// Writes a bundle's marker listing everything below `root` (as the build does), so that the
// updater treats the folder as a whole bundle. `leaveOut` stays unlisted: files the user added.
inline bool writeBundleFileList(const QString& root, const QStringList& leaveOut = {}) {
    const QString markerName = QString::fromLatin1(
        bundle_layout::markerFileName.data(), static_cast<qsizetype>(bundle_layout::markerFileName.size()));
    QStringList paths;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QString relative = QDir(root).relativeFilePath(path);
        if (relative == markerName || leaveOut.contains(relative))
            continue;
        if (it.fileInfo().isDir() && !it.fileInfo().isSymLink())
            relative += u'/';
        paths << relative;
    }
    paths.sort();
    QByteArray text = QByteArray(bundle_layout::fileListHeader.data(),
                                 static_cast<qsizetype>(bundle_layout::fileListHeader.size())) +
                      '\n';
    for (const QString& path : paths)
        text += QFile::encodeName(path) + '\n';
    QFile marker(root + u'/' + markerName);
    return marker.open(QIODevice::WriteOnly | QIODevice::Truncate) && marker.write(text) == text.size();
}

} // namespace hlv::test
