#pragma once

#include "HLVPlatform/Bundle/Bundle.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace hlv {

// Where the SAGE worker and its model files are, and whether everything needed is present, for
// the application bundle it is given.
class SageNativeAssets {
public:
    explicit SageNativeAssets(Bundle bundle) : m_bundle(std::move(bundle)) {}

    static const QStringList& requiredFiles();
    // The bundle's "Models/SAGE-95M-INT8".
    std::optional<QString> bundledRootURL() const;
    // The model folder in use: the bundled copy when complete, else the verified shipped copy
    // when complete, else the download destination in Application Support.
    QString rootURL() const;
    // The files in use came with the application.
    bool isBundled() const;
    // The worker in the bundle's Workers folder (never from anywhere else).
    QString workerURL() const;
    // The worker is an executable file and every required file is under rootURL().
    bool isReady() const;

    static QString downloadedRootURL();
    static bool hasAllRequiredFiles(const QString& folder);

private:
    Bundle m_bundle;
};

} // namespace hlv
