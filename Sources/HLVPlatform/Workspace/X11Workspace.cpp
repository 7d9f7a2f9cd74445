/*
 * Answers which application is in front, what its window is called and whether it still runs, by
 * reading X properties, and asks the window manager to activate a window. The frontmost one goes
 * by the keyboard focus first and by _NET_ACTIVE_WINDOW when the focus leads to no client window;
 * both ways end in applicationForWindow, which reads process and class from the window. A handler
 * on the shared connection watches the root property and posts activations, keeping the last
 * window so that repeats stay silent. A window can vanish between two requests, so reads of client
 * windows run under an X11ErrorTrap.
 */
#include "HLVPlatform/Workspace/X11Workspace.h"

#include "HLVPlatform/X11/X11Connection.h"
#include "HLVPlatform/X11/X11FocusPath.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace hlv {

namespace {

// A title is read up to this many 32-bit units: more than any message shows of it.
constexpr long kTitleLongs = 64;

// Reads one 32-bit value of a property (a window or a cardinal); none when it is missing.
std::optional<unsigned long> readLongProperty(Display* display, Window window, Atom property, Atom type) {
    // The window may be destroyed before the request arrives; the trap then counts the X error
    // where Xlib's default handler would end the process. The trap syncs with the server when it
    // starts, when asked and when it ends, so each call costs several round trips.
    X11ErrorTrap trap(display);
    Atom actualType = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    const int status = XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType, &format,
                                          &items, &after, &value);
    std::optional<unsigned long> result;
    // A missing property also returns Success, but with no type and no items, so the status alone
    // proves nothing.
    if (status == Success && value && actualType == type && format == 32 && items == 1)
        result = *reinterpret_cast<unsigned long*>(value); // Xlib hands 32-bit items over as long
    if (value)
        XFree(value);
    if (trap.failed())
        return std::nullopt;
    return result;
}

} // namespace

X11Workspace::X11Workspace(std::shared_ptr<X11Connection> connection) : m_connection(std::move(connection)) {
    Display* display = m_connection->display();
    const Window root = m_connection->rootWindow();
    XWindowAttributes attributes;
    XGetWindowAttributes(display, root, &attributes);
    // XSelectInput replaces this connection's whole mask for the window. Adding to the present
    // mask keeps what other users of the connection selected on the root.
    XSelectInput(display, root, attributes.your_event_mask | PropertyChangeMask);
    const Atom activeAtom = m_connection->atom("_NET_ACTIVE_WINDOW");
    // Read after selecting the events: a change in between is either in this value or comes as an
    // event, and an event for the value already read is dropped by the handler.
    m_lastActiveWindow = readLongProperty(display, root, activeAtom, XA_WINDOW).value_or(0);
    m_handlerId = m_connection->addEventHandler([this, activeAtom, root](const XEvent& event) {
        if (event.type != PropertyNotify || event.xproperty.window != root ||
            event.xproperty.atom != activeAtom)
            return;
        const auto window =
            readLongProperty(m_connection->display(), root, activeAtom, XA_WINDOW).value_or(0);
        // Zero, no active window, is not remembered. Going from window 5 to 0 and back to 5 posts
        // nothing, and going from 5 to 0 to 7 posts once, for 7.
        if (window == m_lastActiveWindow || window == 0)
            return;
        m_lastActiveWindow = window;
        QVariantMap info;
        // The notification goes out even when the window is gone or names no process; its info is
        // then empty, so receivers must expect the key to be missing.
        if (const auto app = applicationForWindow(window); app && app->processIdentifier > 0)
            info.insert(applicationUserInfoKey, app->processIdentifier);
        notificationCenter().post(didActivateApplicationNotification, this, info);
    });
    m_connection->sync();
}

X11Workspace::~X11Workspace() {
    if (m_handlerId)
        m_connection->removeEventHandler(m_handlerId);
}

std::optional<RunningApplication> X11Workspace::applicationForWindow(unsigned long window) {
    Display* display = m_connection->display();
    X11ErrorTrap trap(display);
    RunningApplication app;
    app.window = window;
    // This read has a nested trap of its own, so its failure gives 0, the value for an unknown
    // process, and does not count in the trap above.
    app.processIdentifier = static_cast<qint64>(
        readLongProperty(display, window, m_connection->atom("_NET_WM_PID"), XA_CARDINAL).value_or(0));
    XClassHint hint{nullptr, nullptr};
    if (XGetClassHint(display, window, &hint)) {
        // The class name is preferred and the instance name stands in for it. The text is copied
        // here, before both strings are freed.
        app.bundleIdentifier = QString::fromLocal8Bit(hint.res_class ? hint.res_class : hint.res_name);
        if (hint.res_name)
            XFree(hint.res_name);
        if (hint.res_class)
            XFree(hint.res_class);
    }
    XWindowAttributes attributes;
    // The attributes are asked for only to learn whether the window exists. A live window without
    // a class or process is still returned, with those fields left unfilled.
    const bool exists = XGetWindowAttributes(display, window, &attributes) != 0;
    if (trap.failed() || !exists)
        return std::nullopt;
    return app;
}

std::optional<RunningApplication> X11Workspace::frontmostApplication() {
    // The window manager names the active window only once it has heard of the focus change: a
    // press right after an activation would otherwise go by the window before.
    const X11FocusPath focus = X11FocusPath::ofFocus(*m_connection);
    if (const auto focused = focusedClientWindow(focus)) {
        auto application = applicationForWindow(*focused);
        // Both helpers get the same focus path, so the class found belongs to the focus that chose
        // this window. If the window vanished meanwhile the result is none, without a second try
        // through _NET_ACTIVE_WINDOW.
        if (application)
            application->focusedWindowClass = embeddedFocusClass(focus, *focused);
        return application;
    }
    const auto window = readLongProperty(m_connection->display(), m_connection->rootWindow(),
                                         m_connection->atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    if (!window || *window == 0)
        return std::nullopt;
    return applicationForWindow(*window);
}

// Returns the first window on the path that carries WM_STATE, else the top-level one if it has a
// class hint. The caller still has to check that the window exists, which applicationForWindow
// does.
std::optional<unsigned long> X11Workspace::focusedClientWindow(const X11FocusPath& focus) {
    if (focus.empty())
        return std::nullopt;
    Display* display = m_connection->display();
    X11ErrorTrap trap(display);
    const Atom wmState = m_connection->atom("WM_STATE");
    // A window manager marks the windows it manages with WM_STATE and frames them; without one
    // the application's window is a child of the root.
    for (const unsigned long window : focus.windows()) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* value = nullptr;
        // A length of zero fetches no data, only the property's type: None means the window has no
        // WM_STATE. Xlib may still hand over a buffer, which has to be freed.
        if (XGetWindowProperty(display, window, wmState, 0, 0, False, AnyPropertyType, &type, &format, &items,
                               &after, &value) == Success) {
            if (value)
                XFree(value);
            if (type != None)
                return window;
        }
    }
    // A frame or a window of the window manager's own names no application.
    XClassHint hint{nullptr, nullptr};
    if (!XGetClassHint(display, focus.topLevel(), &hint))
        return std::nullopt;
    if (hint.res_name)
        XFree(hint.res_name);
    if (hint.res_class)
        XFree(hint.res_class);
    // The trap covers the whole walk, so a window of the path that vanished during it also gives
    // none.
    if (trap.failed())
        return std::nullopt;
    return focus.topLevel();
}

// With the path 30, 20, 10 and top level 10, a nameless 30 is passed over and the class of 20 is
// returned; 10 ends the walk before its own class is read. A focus directly in the top-level
// window therefore gives an empty string.
QString X11Workspace::embeddedFocusClass(const X11FocusPath& focus, unsigned long topLevel) {
    Display* display = m_connection->display();
    X11ErrorTrap trap(display);
    // Toolkits name only their top-level windows: a named window below ours is another program's.
    for (const unsigned long window : focus.windows()) {
        if (window == topLevel)
            break;
        XClassHint hint{nullptr, nullptr};
        if (XGetClassHint(display, window, &hint)) {
            QString name = QString::fromLocal8Bit(hint.res_class ? hint.res_class : hint.res_name);
            if (hint.res_name)
                XFree(hint.res_name);
            if (hint.res_class)
                XFree(hint.res_class);
            return trap.failed() ? QString() : name;
        }
    }
    return {};
}

qint64 X11Workspace::ownProcessIdentifier() const {
    return static_cast<qint64>(::getpid());
}

// The window is tested first, since its disappearance is enough. Signal 0 delivers nothing and
// only checks that the process exists; ESRCH alone counts as ended, because a process of another
// user fails with EPERM while it runs. A process id of 0 means unknown and skips the check.
bool X11Workspace::isTerminated(const RunningApplication& application) {
    if (application.window == 0 || !applicationForWindow(application.window))
        return true;
    // Only this machine's processes can be looked up; a remote client's window is enough.
    if (application.processIdentifier > 0 &&
        ::kill(static_cast<pid_t>(application.processIdentifier), 0) != 0 && errno == ESRCH)
        return true;
    return false;
}

QString X11Workspace::windowTitle(const RunningApplication& application) {
    if (application.window == 0)
        return {};
    Display* display = m_connection->display();
    X11ErrorTrap trap(display);
    const Atom utf8 = m_connection->atom("UTF8_STRING");
    Atom actualType = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    QString title;
    // The length is counted in 32-bit units, so 64 of them allow 256 bytes of UTF-8. With format
    // 8, items is the number of bytes received.
    if (XGetWindowProperty(display, application.window, m_connection->atom("_NET_WM_NAME"), 0, kTitleLongs,
                           False, utf8, &actualType, &format, &items, &after, &value) == Success &&
        value && actualType == utf8 && format == 8)
        title = QString::fromUtf8(reinterpret_cast<const char*>(value), static_cast<qsizetype>(items));
    if (value)
        XFree(value);
    // Reached when _NET_WM_NAME is missing, of another type or empty.
    if (title.isEmpty()) {
        XTextProperty name{};
        if (XGetWMName(display, application.window, &name) && name.value) {
            // The STRING type is defined as Latin-1; text in another encoding is read as the
            // locale's.
            title = name.encoding == XA_STRING
                        ? QString::fromLatin1(reinterpret_cast<const char*>(name.value),
                                              static_cast<qsizetype>(name.nitems))
                        : QString::fromLocal8Bit(reinterpret_cast<const char*>(name.value),
                                                 static_cast<qsizetype>(name.nitems));
        }
        if (name.value)
            XFree(name.value);
    }
    // An error in any of the requests above gives an empty title, even if one of them had returned
    // text.
    return trap.failed() ? QString() : title;
}

// Only sends the request: the window manager decides, and no result comes back. A caller that
// needs to know has to look at the active window afterwards.
void X11Workspace::activate(const RunningApplication& application) {
    Display* display = m_connection->display();
    X11ErrorTrap trap(display);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = application.window;
    event.xclient.message_type = m_connection->atom("_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2; // source: pager
    event.xclient.data.l[1] = CurrentTime;
    // No currently active window of the requester is named.
    event.xclient.data.l[2] = 0;
    // The message goes to the root window with the substructure masks, which is how EWMH delivers
    // requests to the window manager; the window meant is in the message itself.
    XSendEvent(display, m_connection->rootWindow(), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XFlush(display);
}

} // namespace hlv
