#include "HLVPlatform/Workspace/X11WindowPing.h"

#include "HLVPlatform/X11/X11Connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace hlv {

namespace {

constexpr unsigned long kThirtyTwoBits = 0xffffffffUL;

} // namespace

X11WindowPing::X11WindowPing(std::shared_ptr<X11Connection> connection)
    : m_connection(std::move(connection)), m_clock(m_connection) {
    const Atom protocols = m_connection->atom("WM_PROTOCOLS");
    const Atom ping = m_connection->atom("_NET_WM_PING");
    m_handlerId = m_connection->addEventHandler([this, protocols, ping](const XEvent& event) {
        if (event.type != ClientMessage || event.xclient.window != m_connection->rootWindow() ||
            event.xclient.message_type != protocols || event.xclient.format != 32 ||
            static_cast<Atom>(event.xclient.data.l[0]) != ping)
            return;
        // Xlib widens the 32-bit values with their sign: a server time past 2^31 ms comes back negative.
        const auto window = static_cast<unsigned long>(event.xclient.data.l[2]) & kThirtyTwoBits;
        const auto time = static_cast<unsigned long>(event.xclient.data.l[1]) & kThirtyTwoBits;
        // An answer to the window manager's question, or to an older one of ours, says nothing of now.
        if (const auto asked = m_asked.find(window); asked != m_asked.end() && asked->second == time)
            m_answered.insert(window);
    });
}

X11WindowPing::~X11WindowPing() {
    m_connection->removeEventHandler(m_handlerId);
}

bool X11WindowPing::ask(const RunningApplication& window) {
    if (window.window == 0 || !takesPart(window.window))
        return false;
    Display* display = m_connection->display();
    const Window root = m_connection->rootWindow();
    if (!m_listening) {
        // Added to what this connection already hears on the root window.
        XWindowAttributes attributes;
        XGetWindowAttributes(display, root, &attributes);
        XSelectInput(display, root,
                     attributes.your_event_mask | StructureNotifyMask | SubstructureNotifyMask);
        m_listening = true;
    }
    const unsigned long time = m_clock.now() & kThirtyTwoBits;
    m_asked[window.window] = time;
    m_answered.erase(window.window);
    X11ErrorTrap trap(display);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window.window;
    event.xclient.message_type = m_connection->atom("WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(m_connection->atom("_NET_WM_PING"));
    event.xclient.data.l[1] = static_cast<long>(time);
    event.xclient.data.l[2] = static_cast<long>(window.window);
    XSendEvent(display, window.window, False, NoEventMask, &event);
    return !trap.failed();
}

bool X11WindowPing::answered(const RunningApplication& window) {
    // Xlib may have read the answer into its queue during another round trip, unseen by the socket.
    m_connection->sync();
    return m_answered.contains(window.window);
}

bool X11WindowPing::takesPart(unsigned long window) {
    Display* display = m_connection->display();
    X11ErrorTrap trap(display);
    Atom* protocols = nullptr;
    int count = 0;
    bool listed = false;
    if (XGetWMProtocols(display, window, &protocols, &count) != 0) {
        const Atom ping = m_connection->atom("_NET_WM_PING");
        for (int i = 0; i < count; ++i)
            listed = listed || protocols[i] == ping;
    }
    if (protocols)
        XFree(protocols);
    return !trap.failed() && listed;
}

} // namespace hlv
