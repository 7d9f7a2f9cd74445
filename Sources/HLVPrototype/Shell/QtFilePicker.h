#pragma once

#include "HLVPrototype/Models/FilePicker.h"

namespace hlv {

// The app's file picker: a modal Qt file dialog for one existing file, of any type.
class QtFilePicker final : public FilePicker {
public:
    std::optional<QString> chooseFile(const QString& title) override;
};

} // namespace hlv
