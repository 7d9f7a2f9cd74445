#pragma once

#include <QString>

#include <optional>

namespace hlv {

// Asks the user for one existing file (folders cannot be chosen, any file type can). The app
// shows a file dialog; tests script the answers.
class FilePicker {
public:
    virtual ~FilePicker() = default;
    // The chosen file's path; nothing when the user cancelled or chose nothing.
    virtual std::optional<QString> chooseFile(const QString& title) = 0;
};

} // namespace hlv
