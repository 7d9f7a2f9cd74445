/*
 * Finds the focused window by asking the server, then climbs from parent to parent and records
 * each window until the root is reached. The result is either the whole path or an empty one, and
 * contains() answers from that recorded list without asking the server again.
 */
#include "HLVPlatform/X11/X11FocusPath.h"

#include "HLVPlatform/X11/X11Connection.h"

#include <X11/Xlib.h>

#include <algorithm>

namespace hlv {

X11FocusPath X11FocusPath::ofFocus(X11Connection& connection) {
    Display* display = connection.display();
    const Window root = connection.rootWindow();
    X11ErrorTrap trap(display);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    X11FocusPath path;
    for (Window current = focus; current != None && current != PointerRoot && current != root;) {
        path.m_windows.push_back(current);
        Window parent = 0, rootReturn = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        // A window destroyed meanwhile fails here, and the trap takes the error.
        if (!XQueryTree(display, current, &rootReturn, &parent, &children, &count)) {
            path.m_windows.clear();
            break;
        }
        if (children)
            XFree(children);
        current = parent;
    }
    // A path cut short would report a wrong top level, so one error drops the whole of it.
    if (trap.failed())
        path.m_windows.clear();
    return path;
}

bool X11FocusPath::contains(unsigned long window) const {
    return window != 0 && std::ranges::find(m_windows, window) != m_windows.end();
}

} // namespace hlv
