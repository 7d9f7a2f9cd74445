#pragma once

#include "HLVDirectUpdater/UpdateEngine.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace hlv {

// The worker's half of the interactive update: checks the downloaded archive's signature,
// extracts it and checks that the result is the offered build of this app. Holds copies only,
// nothing of the engine, so it runs on a worker thread.
struct UpdatePreparation {
    QString archivePath; // the download, in the 0700 staging folder
    QString staged;      // where the new bundle is extracted
    qint64 announcedLength = 0;
    QByteArray signature; // raw, not base64
    QByteArray publicKey;
    QString offeredBuild;
    QString runningBundle;
    QString executable;
    // Run on the worker before the signature check and after it (tests).
    std::function<void()> started;
    std::function<void()> verified;

    // Permille of the extraction done.
    using Progress = std::function<void(int permille)>;
    // None when the staged bundle is ready to install. Blocks; memory stays flat whatever the
    // archive's size. `stop` ends it early with `aborted`.
    std::optional<UpdateEngineError> run(const Progress& progress, const std::atomic<bool>& stop) const;

    // A failure to write beside the bundle, by its cause.
    static UpdateEngineError writeFailure(int error);
    // Why the staged bundle is not the whole app the installer will demand, or none.
    static std::optional<UpdateEngineError> stagedLayoutFailure(const QString& staged);
    // A path of a bundle's list as the user reads it: a folder without its trailing slash.
    static QString shownEntry(const std::string& entry);
};

} // namespace hlv
