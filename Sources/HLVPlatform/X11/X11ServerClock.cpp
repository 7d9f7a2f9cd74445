/*
 * Gets a server timestamp by making an empty property change on a small window of its own and
 * reading the time from the notice that comes back. The window is made by the first now() and
 * reused until the destructor.
 */
#include "HLVPlatform/X11/X11ServerClock.h"

#include "HLVPlatform/X11/X11Connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <utility>

namespace hlv {

X11ServerClock::X11ServerClock(std::shared_ptr<X11Connection> connection)
    : m_connection(std::move(connection)) {}

X11ServerClock::~X11ServerClock() {
    if (m_window != 0)
        XDestroyWindow(m_connection->display(), m_window);
}

unsigned long X11ServerClock::now() {
    Display* display = m_connection->display();
    if (m_window == 0) {
        XSetWindowAttributes attributes{};
        // Without this mask the server would send no PropertyNotify for the window, and now()
        // would return CurrentTime.
        attributes.event_mask = PropertyChangeMask;
        m_window = XCreateWindow(display, m_connection->rootWindow(), -1, -1, 1, 1, 0, 0, InputOnly,
                                 CopyFromParent, CWEventMask, &attributes);
    }
    // Appending nothing changes nothing but still tells the time of the change.
    XChangeProperty(display, m_window, m_connection->atom("HLV_SERVER_TIME"), XA_INTEGER, 8, PropModeAppend,
                    nullptr, 0);
    XSync(display, False);
    XEvent event;
    Time time = CurrentTime;
    // The event came before the answer XSync waited for.
    while (XCheckTypedWindowEvent(display, m_window, PropertyNotify, &event))
        time = event.xproperty.time;
    return time;
}

} // namespace hlv
