#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace hlv {

// Where the SAGE worker and its model files are, and whether everything needed is present.
struct SageNativeAssets {
    static const QStringList& requiredFiles();
    // The bundle's "Models/SAGE-95M-INT8".
    static std::optional<QString> bundledRootURL();
    // The model folder in use: the bundled copy when complete, else the verified shipped copy
    // when complete, else the download destination in Application Support.
    static QString rootURL();
    // The files in use came with the application.
    static bool isBundled();
    // The worker in the bundle's Workers folder (never from anywhere else).
    static QString workerURL();
    // The worker is an executable file and every required file is under rootURL().
    static bool isReady();

    static QString downloadedRootURL();
    static bool hasAllRequiredFiles(const QString& folder);
};

} // namespace hlv
