#pragma once

#include <QString>

#include <optional>

namespace hlv {

// Asks the user for one existing file (any type) or one folder. The app shows a file dialog;
// tests script the answers.
class FilePicker {
public:
    virtual ~FilePicker() = default;
    // The chosen file's path; nothing when the user cancelled or chose nothing.
    virtual std::optional<QString> chooseFile(const QString& title) = 0;
    // The chosen folder's path, with `message` shown beside the dialog's location; nothing when
    // the user cancelled.
    virtual std::optional<QString> chooseFolder(const QString& title, const QString& message) = 0;
};

} // namespace hlv
