#pragma once

#include "HLVPrototype/Models/Files/FilePicker.h"

namespace hlv {

// The app's one file picker: a modal Qt file dialog for one existing file of any type, or a folder.
class QtFilePicker final : public FilePicker {
public:
    std::optional<QString> chooseFile(const QString& title) override;
    std::optional<QString> chooseFolder(const QString& title, const QString& message) override;
};

} // namespace hlv
