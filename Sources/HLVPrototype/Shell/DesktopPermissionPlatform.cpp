/*
 * Backs the permission screens on a Linux desktop: privacy page requests end in the log, files are
 * revealed through xdg-open, alerts run as modal boxes, and the install location is read from the
 * main bundle. The classes share no state.
 */
#include "HLVPrototype/Shell/DesktopPermissionPlatform.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Logging/Log.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>

#include <sys/statvfs.h>

namespace hlv {

void UnavailablePrivacyPageOpener::open(const QString& address) {
    if (m_logged.contains(address))
        return;
    m_logged.insert(address);
    Log::info("permissions", QStringLiteral("event=privacy-page-unavailable address=%1").arg(address));
}

void XdgFileRevealer::reveal(const QString& path) {
    if (path.isEmpty())
        return;
    // The last path component is dropped, so "/a/b.txt" opens "/a", and a folder path given
    // without a trailing slash opens its parent.
    const QString folder = QFileInfo(path).absolutePath();
    if (!QProcess::startDetached(QStringLiteral("xdg-open"), {folder}))
        Log::info("permissions", QStringLiteral("event=reveal-failed folder=%1").arg(folder));
}

int MessageBoxAlertPresenter::present(const QString& message, const QString& informativeText,
                                      const QStringList& buttons) {
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setText(message);
    box.setInformativeText(informativeText);
    QList<QAbstractButton*> added;
    for (int i = 0; i < buttons.size(); ++i)
        added.append(box.addButton(buttons[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    if (!added.isEmpty())
        box.setDefaultButton(qobject_cast<QPushButton*>(added.first()));
    box.exec();
    // The result is an index into the caller's list: Escape on two buttons gives 1, the one with
    // the reject role. An empty list gives -1, since Qt then adds its own button.
    return static_cast<int>(added.indexOf(box.clickedButton()));
}

QString BundleInstallLocation::bundlePath() const {
    return Bundle::main().rootPath();
}

bool BundleInstallLocation::isOnReadOnlyVolume() const {
    return isOnReadOnlyVolume(bundlePath());
}

bool BundleInstallLocation::isOnReadOnlyVolume(const QString& path) {
    struct statvfs info {};
    // A path that is empty or cannot be examined counts as writable.
    if (path.isEmpty() || ::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return (info.f_flag & ST_RDONLY) != 0;
}

} // namespace hlv
