#pragma once

#include "HLVPrototype/Shell/Services/PermissionPlatform.h"

#include <QDBusConnection>
#include <QSet>
#include <QUrl>

#include <functional>

namespace hlv {

// The desktop has no privacy pages to open: each address is logged once and nothing opens.
class UnavailablePrivacyPageOpener final : public PrivacyPageOpener {
public:
    bool canOpen() const override { return false; }
    void open(const QString& address) override;

private:
    QSet<QString> m_logged;
};

// Shows a path in the desktop's file manager: asks it over the session bus to select the item
// (org.freedesktop.FileManager1.ShowItems) and, when no file manager answers, opens the folder
// that holds the item instead. The call never waits on the main thread.
class FileManagerRevealer final : public FileRevealer {
public:
    using OpenFolder = std::function<void(const QUrl& folder)>;
    static constexpr const char* service = "org.freedesktop.FileManager1";
    static constexpr const char* objectPath = "/org/freedesktop/FileManager1";
    static constexpr int callTimeoutMs = 5000;

    // The session bus and the desktop's handler for folders.
    FileManagerRevealer();
    FileManagerRevealer(QDBusConnection bus, OpenFolder openFolder);

    void reveal(const QString& path) override;

    // Opens the folder through `open` (the desktop's handler); where nothing can open it, the
    // alert names the folder so the user can go there another way.
    static void openFolderOrSayWhere(const QUrl& folder, const std::function<bool(const QUrl&)>& open,
                                     AlertPresenter& alerts);

private:
    QDBusConnection m_bus;
    OpenFolder m_openFolder;
};

class MessageBoxAlertPresenter final : public AlertPresenter {
public:
    int present(const QString& message, const QString& informativeText, const QStringList& buttons) override;
};

// The bundle's folder and the process's temporary folder.
class BundleInstallLocation final : public InstallLocation {
public:
    explicit BundleInstallLocation(QString bundlePath) : m_bundlePath(std::move(bundlePath)) {}
    QString bundlePath() const override;
    QString temporaryFolder() const override;

private:
    QString m_bundlePath;
};

} // namespace hlv
