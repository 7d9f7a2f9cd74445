#pragma once

#include <QString>

#include <optional>

namespace hlv {

// The update admission gate as a recording uses it: an update installs only while no recording
// holds a token. Implemented above this layer by the updater's gate.
class CaptureAdmissionGate {
public:
    virtual ~CaptureAdmissionGate() = default;
    // A token for one capture activity, or nothing while an installation is reserved.
    virtual std::optional<QString> beginCapture() = 0;
    // Gives a token back; an unknown token changes nothing.
    virtual void finish(const QString& token) = 0;
};

} // namespace hlv
