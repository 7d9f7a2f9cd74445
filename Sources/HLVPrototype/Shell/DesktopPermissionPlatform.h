#pragma once

#include "HLVPrototype/Shell/PermissionPlatform.h"

#include <QSet>

namespace hlv {

// The desktop has no privacy pages to open: each address is logged once and nothing opens.
class UnavailablePrivacyPageOpener final : public PrivacyPageOpener {
public:
    void open(const QString& address) override;

private:
    QSet<QString> m_logged;
};

// Opens the folder that holds the path in the desktop's file manager (xdg-open).
class XdgFileRevealer final : public FileRevealer {
public:
    void reveal(const QString& path) override;
};

class MessageBoxAlertPresenter final : public AlertPresenter {
public:
    int present(const QString& message, const QString& informativeText, const QStringList& buttons) override;
};

// The main bundle's folder and the mount flags of its file system.
class BundleInstallLocation final : public InstallLocation {
public:
    QString bundlePath() const override;
    bool isOnReadOnlyVolume() const override;
    static bool isOnReadOnlyVolume(const QString& path);
};

} // namespace hlv
