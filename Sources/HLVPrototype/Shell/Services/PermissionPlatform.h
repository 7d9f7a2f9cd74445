#pragma once

#include <QString>
#include <QStringList>

namespace hlv {

// Opens the privacy page of the system settings named by an address.
class PrivacyPageOpener {
public:
    virtual ~PrivacyPageOpener() = default;
    // False where the desktop has no such pages (X11): nothing to open, to wait for or to drag into.
    virtual bool canOpen() const = 0;
    virtual void open(const QString& address) = 0;
};

// Shows a file or folder in the desktop's file manager.
class FileRevealer {
public:
    virtual ~FileRevealer() = default;
    virtual void reveal(const QString& path) = 0;
};

// A modal alert; returns the index of the button chosen (0 for the first), or -1 when it
// was dismissed without one.
class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    virtual int present(const QString& message, const QString& informativeText,
                        const QStringList& buttons) = 0;
};

// Where the application bundle lies.
class InstallLocation {
public:
    virtual ~InstallLocation() = default;
    virtual QString bundlePath() const = 0;
    // The user's temporary folder (an AppImage mounts itself below it).
    virtual QString temporaryFolder() const = 0;
};

} // namespace hlv
