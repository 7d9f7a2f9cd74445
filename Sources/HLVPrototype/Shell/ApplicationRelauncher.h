#pragma once

#include <QString>

#include <optional>

namespace hlv {

// Starts a new instance of the application; the error text when it could not be started.
class ApplicationRelauncher {
public:
    virtual ~ApplicationRelauncher() = default;
    virtual std::optional<QString> startNewInstance() = 0;
};

} // namespace hlv
