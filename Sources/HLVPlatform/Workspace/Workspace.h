#pragma once

#include "HLVPlatform/Notifications/NotificationCenter.h"

#include <QString>

#include <optional>

namespace hlv {

// A desktop application as seen through one of its top-level windows.
struct RunningApplication {
    qint64 processIdentifier = 0; // 0 when the window does not say
    QString bundleIdentifier;     // the window's class name
    quint64 window = 0;
    // The class of another program's window embedded in this one that holds the keyboard focus
    // (a terminal inside tabbed); empty when the focus is the window's own.
    QString focusedWindowClass;
    bool operator==(const RunningApplication&) const = default;
};

// One program may show several windows: the same window, where both name theirs.
inline bool sameWindow(const RunningApplication& a, const RunningApplication& b) {
    return a.processIdentifier == b.processIdentifier &&
           (a.window == 0 || b.window == 0 || a.window == b.window);
}

// Which application is in front, activating one, and being told when another comes forward.
class Workspace {
public:
    // Posted on notificationCenter() whenever another application becomes active; userInfo
    // holds the process identifier under applicationUserInfoKey when it is known.
    static inline const QString didActivateApplicationNotification =
        QStringLiteral("HLV.WorkspaceDidActivateApplication");
    static inline const QString applicationUserInfoKey = QStringLiteral("processIdentifier");

    virtual ~Workspace() = default;

    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    virtual qint64 ownProcessIdentifier() const = 0;
    virtual bool isTerminated(const RunningApplication& application) = 0;
    // Gives up our own activation and asks for the application to come to the front.
    virtual void activate(const RunningApplication& application) = 0;
    // The title the window shows now; empty when it has none or is gone.
    virtual QString windowTitle(const RunningApplication& application) = 0;

    NotificationCenter& notificationCenter() { return m_notificationCenter; }

private:
    NotificationCenter m_notificationCenter;
};

} // namespace hlv
