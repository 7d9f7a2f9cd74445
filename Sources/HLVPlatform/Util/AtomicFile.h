#pragma once

#include <QByteArray>
#include <QString>

namespace hlv {

struct FileWriteResult {
    bool ok = false;
    QString error; // empty when ok
    explicit operator bool() const { return ok; }
};

// Writes data so that readers see either the old file or the whole new one: a temporary
// file in the same folder, created exclusively with `mode` from the start (no readable copy
// ever exists), written, fsynced and renamed over the target; the folder is fsynced too.
FileWriteResult writeFileAtomically(const QString& path, const QByteArray& data, int mode = 0600);

// Reads a whole regular file, refusing anything larger than maxBytes.
struct FileReadResult {
    enum class Status { ok, missing, tooLarge, failed };
    Status status = Status::failed;
    QByteArray data;
    QString error;
};
FileReadResult readWholeFile(const QString& path, qint64 maxBytes);

} // namespace hlv
