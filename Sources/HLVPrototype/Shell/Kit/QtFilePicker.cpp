/*
 * Asks for a file or folder in a blocking Qt dialog and returns the chosen path, or nothing when
 * the user cancels or the selection is empty.
 */
#include "HLVPrototype/Shell/Kit/QtFilePicker.h"

#include <QDialog>
#include <QFileDialog>
#include <QStringList>

namespace hlv {

std::optional<QString> QtFilePicker::chooseFile(const QString& title) {
    QFileDialog panel(nullptr, title);
    panel.setFileMode(QFileDialog::ExistingFile);
    panel.setOption(QFileDialog::DontUseNativeDialog);
    if (panel.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList files = panel.selectedFiles();
    if (files.isEmpty())
        return std::nullopt;
    // ExistingFile mode allows a single selection, so the first entry is the whole answer.
    return files.constFirst();
}

std::optional<QString> QtFilePicker::chooseFolder(const QString& title, const QString& message) {
    QFileDialog panel(nullptr, title);
    panel.setFileMode(QFileDialog::Directory);
    panel.setOption(QFileDialog::ShowDirsOnly);
    panel.setOption(QFileDialog::DontUseNativeDialog);
    // The message replaces the caption beside the dialog's location box.
    panel.setLabelText(QFileDialog::LookIn, message);
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
        return std::nullopt;
    return panel.selectedFiles().constFirst();
}

} // namespace hlv
