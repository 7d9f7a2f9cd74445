#pragma once

#include <QString>

#include <optional>

namespace hlv {

// Which permission the drag assistant is about: post-event access or listen-event access.
enum class PermissionDragDestination { accessibility, inputMonitoring };

// The settings page's name in texts: "Accessibility" or "Input Monitoring".
QString pageName(PermissionDragDestination destination);

// What the permission service uses of the drag assistant.
class PermissionDragPresenter {
public:
    virtual ~PermissionDragPresenter() = default;
    // The destination of the panel shown, or none.
    virtual std::optional<PermissionDragDestination> destination() const = 0;
    virtual void show(PermissionDragDestination destination) = 0;
    virtual void close() = 0;
};

} // namespace hlv
