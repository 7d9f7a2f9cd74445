/*
 * Connects permission handling to the desktop: logging privacy addresses, revealing files, showing
 * alerts and reporting folders. A reveal goes to the file manager over D-Bus first; a missing bus
 * or an error reply leads to the folder opener instead. With the default constructor, that opener
 * tries the desktop's handler and, if this fails too, shows a modal alert naming the folder.
 */
#include "HLVPrototype/Shell/Services/DesktopPermissionPlatform.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Logging/Log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

namespace hlv {

void UnavailablePrivacyPageOpener::open(const QString& address) {
    if (m_logged.contains(address))
        return;
    m_logged.insert(address);
    Log::info("permissions", QStringLiteral("event=privacy-page-unavailable address=%1").arg(address));
}

FileManagerRevealer::FileManagerRevealer()
    : FileManagerRevealer(QDBusConnection::sessionBus(), [](const QUrl& folder) {
          MessageBoxAlertPresenter alerts;
          openFolderOrSayWhere(
              folder, [](const QUrl& url) { return QDesktopServices::openUrl(url); }, alerts);
      }) {}

void FileManagerRevealer::openFolderOrSayWhere(const QUrl& folder,
                                               const std::function<bool(const QUrl&)>& open,
                                               AlertPresenter& alerts) {
    if (open(folder))
        return;
    Log::info("permissions", QStringLiteral("event=reveal-failed folder=%1").arg(folder.toLocalFile()));
    alerts.present(QStringLiteral("No file manager could open the folder"),
                   QStringLiteral("Open it another way: ") + QDir::toNativeSeparators(folder.toLocalFile()),
                   {QStringLiteral("OK")});
}

FileManagerRevealer::FileManagerRevealer(QDBusConnection bus, OpenFolder openFolder)
    : m_bus(std::move(bus)), m_openFolder(std::move(openFolder)) {}

void FileManagerRevealer::reveal(const QString& path) {
    if (path.isEmpty())
        return;
    const QFileInfo item(path);
    // The folder is the item's parent: /home/u/a.txt gives /home/u.
    const QUrl folder = QUrl::fromLocalFile(item.absolutePath());
    if (!m_bus.isConnected()) {
        m_openFolder(folder);
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(objectPath),
                                       QString::fromLatin1(service), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(item.absoluteFilePath()).toString(QUrl::FullyEncoded)}
         << QString();
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, callTimeoutMs));
    // The lambda holds copies of the folder and the opener instead of `this`, so the reply may
    // arrive after the revealer is gone.
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, folder, openFolder = m_openFolder] {
            // The watcher has no parent, so this is what frees it; deletion is deferred because
            // its own signal is still being delivered.
            watcher->deleteLater();
            // A call unanswered after callTimeoutMs also ends as an error, so the fallback can
            // come five seconds after the request.
            if (!watcher->isError())
                return;
            Log::info("permissions",
                      QStringLiteral("event=file-manager-unavailable error=%1").arg(watcher->error().name()));
            openFolder(folder);
        });
}

int MessageBoxAlertPresenter::present(const QString& message, const QString& informativeText,
                                      const QStringList& buttons) {
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setText(message);
    box.setInformativeText(informativeText);
    QList<QAbstractButton*> added;
    // The first button accepts and the rest reject. With exactly two, Escape therefore picks the
    // second, as the only one with the reject role.
    for (int i = 0; i < buttons.size(); ++i)
        added.append(box.addButton(buttons[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    if (!added.isEmpty())
        box.setDefaultButton(qobject_cast<QPushButton*>(added.first()));
    box.exec();
    // The result is the position in `buttons`, however the platform arranges them on screen. An
    // empty list gives -1, since Qt then adds an OK button of its own that is not in `added`.
    return static_cast<int>(added.indexOf(box.clickedButton()));
}

QString BundleInstallLocation::bundlePath() const {
    return m_bundlePath;
}

QString BundleInstallLocation::temporaryFolder() const {
    return QDir::tempPath();
}

} // namespace hlv
