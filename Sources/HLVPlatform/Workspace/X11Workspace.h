#pragma once

#include "HLVPlatform/Workspace/Workspace.h"

#include <memory>

namespace hlv {

class X11Connection;
class X11FocusPath;

// The desktop through EWMH: the window holding the keyboard focus, else the active window
// (_NET_ACTIVE_WINDOW on the root window), stands for the frontmost application, its
// _NET_WM_PID for the process and its WM_CLASS class name for the bundle identifier; the class of
// a window embedded in it that holds the focus is noted beside. A change
// of the active window posts the activation notification.
class X11Workspace final : public Workspace {
public:
    explicit X11Workspace(std::shared_ptr<X11Connection> connection);
    ~X11Workspace() override;

    std::optional<RunningApplication> frontmostApplication() override;
    qint64 ownProcessIdentifier() const override;
    // A window that no longer exists, or whose process has ended, is a terminated application.
    bool isTerminated(const RunningApplication& application) override;
    // Asks the window manager to activate the window (as a pager would, so focus-stealing
    // prevention lets it through).
    void activate(const RunningApplication& application) override;
    // _NET_WM_NAME, else WM_NAME.
    QString windowTitle(const RunningApplication& application) override;

    // The application of a top-level window; none when the window is gone.
    std::optional<RunningApplication> applicationForWindow(unsigned long window);

private:
    // The managed (or, without a window manager, top-level) window the keyboard focus is in.
    std::optional<unsigned long> focusedClientWindow(const X11FocusPath& focus);
    // The class of the window nearest the focus, below `topLevel` (on the focus's path), that
    // names one: another program's window embedded there (XEmbed); empty when there is none.
    QString embeddedFocusClass(const X11FocusPath& focus, unsigned long topLevel);

    std::shared_ptr<X11Connection> m_connection;
    int m_handlerId = 0;
    unsigned long m_lastActiveWindow = 0;
};

} // namespace hlv
