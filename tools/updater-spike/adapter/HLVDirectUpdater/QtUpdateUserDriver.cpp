/*
 * Shows the stages of an interactive update as non-modal Qt dialogs, one at a time. Each show
 * method either puts up a message box through present(), which first dismisses the dialog before
 * it, or goes through progress(), which reuses a progress dialog that is already up. The user's
 * choices travel back through callbacks: the reply given with the question, and the cancel
 * callback kept in m_cancel.
 */
#include "HLVDirectUpdater/QtUpdateUserDriver.h"

#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>

namespace hlv {

QtUpdateUserDriver::QtUpdateUserDriver() = default;

QtUpdateUserDriver::~QtUpdateUserDriver() {
    dismiss();
}

// Takes a parentless dialog made with new; WA_DeleteOnClose makes closing it free it. Since
// dismiss() clears m_cancel, a cancel callback must be stored after this call.
void QtUpdateUserDriver::present(QWidget* dialog) {
    dismiss();
    m_dialog = dialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void QtUpdateUserDriver::dismiss() {
    m_cancel = nullptr;
    if (m_dialog) {
        QWidget* dialog = m_dialog;
        m_dialog = nullptr;
        // Signals are cut before close(), because closing a QProgressDialog emits canceled and
        // closing a message box emits finished. Replacing a dialog from code therefore neither
        // cancels the update nor answers the question.
        dialog->disconnect();
        dialog->close();
    }
}

void QtUpdateUserDriver::showUpdateFound(const AppcastItem& item, std::function<void(bool)> reply) {
    auto* box = new QMessageBox(QMessageBox::Information, QObject::tr("Software Update"),
                                QObject::tr("A new version of Halvane is available."));
    // With short version "2.1" and build "210" the text reads "Version 2.1 (build 210)"; without a
    // short version, "Version 210 (build 210)".
    const QString version = item.shortVersionString.isEmpty() ? item.versionString : item.shortVersionString;
    box->setInformativeText(QObject::tr("Version %1 (build %2) is ready to download. Install it now?")
                                .arg(version, item.versionString));
    QPushButton* install = box->addButton(QObject::tr("Install Update"), QMessageBox::AcceptRole);
    box->addButton(QObject::tr("Later"), QMessageBox::RejectRole);
    box->setDefaultButton(install);
    QObject::connect(box, &QMessageBox::finished, box, [box, install, reply] {
        // Escape or closing the window counts as Later, since only the install button accepts.
        const bool accepted = box->clickedButton() == install;
        reply(accepted);
    });
    present(box);
}

void QtUpdateUserDriver::showUpToDate() {
    present(new QMessageBox(QMessageBox::Information, QObject::tr("Software Update"),
                            QObject::tr("You're up to date.")));
}

QProgressDialog* QtUpdateUserDriver::progress(const QString& label, std::function<void()> cancel) {
    auto* dialog = qobject_cast<QProgressDialog*>(m_dialog.data());
    if (!dialog) {
        dialog = new QProgressDialog(label, QObject::tr("Cancel"), 0, 1000);
        dialog->setWindowTitle(QObject::tr("Software Update"));
        dialog->setMinimumDuration(0);
        dialog->setAutoClose(false);
        dialog->setAutoReset(false);
        present(dialog);
        QObject::connect(dialog, &QProgressDialog::canceled, dialog, [this] {
            // Emptied before it is called, so one callback runs at most once and may itself
            // dismiss or replace the dialog.
            if (auto cancelUpdate = std::exchange(m_cancel, nullptr))
                cancelUpdate();
        });
    }
    dialog->setLabelText(label);
    // Renewed on every call, so Cancel acts for the current stage even when the dialog is reused.
    m_cancel = std::move(cancel);
    return dialog;
}

void QtUpdateUserDriver::showChecking(std::function<void()> cancel) {
    QProgressDialog* dialog = progress(QObject::tr("Checking for updates…"), std::move(cancel));
    dialog->setRange(0, 0); // no measure of its progress
}

void QtUpdateUserDriver::showProgress(qint64 received, qint64 total, std::function<void()> cancel) {
    QProgressDialog* dialog = progress(QObject::tr("Downloading the update…"), std::move(cancel));
    // Restores the scale after a busy stage set it to 0, 0 on the same dialog.
    dialog->setRange(0, 1000);
    // In thousandths: 300 of 1200 bytes gives 250. An unknown total shows 0, and receiving more
    // than announced stays at 1000.
    dialog->setValue(total > 0 ? static_cast<int>(std::min<qint64>(1000, received * 1000 / total)) : 0);
}

void QtUpdateUserDriver::showVerifying(std::function<void()> cancel) {
    QProgressDialog* dialog = progress(QObject::tr("Verifying the update…"), std::move(cancel));
    dialog->setRange(0, 0); // no measure of its progress
}

void QtUpdateUserDriver::showExtracting(qint64 read, qint64 total, std::function<void()> cancel) {
    QProgressDialog* dialog = progress(QObject::tr("Extracting the update…"), std::move(cancel));
    dialog->setRange(0, 1000);
    dialog->setValue(total > 0 ? static_cast<int>(std::min<qint64>(1000, read * 1000 / total)) : 0);
}

void QtUpdateUserDriver::showReadyToInstall() {
    present(new QMessageBox(QMessageBox::Information, QObject::tr("Software Update"),
                            QObject::tr("The update is ready. It installs when the current activity has "
                                        "finished, then Halvane restarts.")));
}

void QtUpdateUserDriver::showError(const QString& message) {
    auto* box = new QMessageBox(QMessageBox::Warning, QObject::tr("Software Update"),
                                QObject::tr("The update could not be completed."));
    box->setInformativeText(message);
    present(box);
}

} // namespace hlv
