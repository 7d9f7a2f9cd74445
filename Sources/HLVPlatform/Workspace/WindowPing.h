#pragma once

#include "HLVPlatform/Workspace/Workspace.h"

namespace hlv {

// Asks a window whether its program still handles its events, as a window manager does before it
// calls a window not responding (EWMH _NET_WM_PING): a busy program answers only once it is done.
// Main thread only.
class WindowPing {
public:
    virtual ~WindowPing() = default;

    // Sends the question; false when the window cannot be asked (it does not take part, or is gone).
    virtual bool ask(const RunningApplication& window) = 0;
    // The window has answered the latest question asked of it.
    virtual bool answered(const RunningApplication& window) = 0;
};

} // namespace hlv
