/*
 * Owns an Xlib connection, reads its events when the socket has data or on sync(), and passes each
 * one to the registered handlers. Error traps form a stack per thread: the innermost one counts
 * the errors, and only the outermost one swaps Xlib's handler.
 */
#include "HLVPlatform/X11/X11Connection.h"

#include <QSocketNotifier>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace hlv {

struct X11ErrorTrapAccess {
    static void count(X11ErrorTrap* trap) { trap->m_errors += 1; }
};

namespace {

thread_local X11ErrorTrap* t_activeTrap = nullptr;
thread_local XErrorHandler t_previousHandler = nullptr;

int trapHandler(Display* display, XErrorEvent* event) {
    if (t_activeTrap) {
        X11ErrorTrapAccess::count(t_activeTrap);
        return 0;
    }
    return t_previousHandler ? t_previousHandler(display, event) : 0;
}

} // namespace

std::shared_ptr<X11Connection> X11Connection::open(const QByteArray& displayName) {
    Display* display = XOpenDisplay(displayName.isEmpty() ? nullptr : displayName.constData());
    if (!display)
        return nullptr;
    return std::shared_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::X11Connection(Display* display) : m_display(display) {
    m_root = DefaultRootWindow(display);
    int errorBase = 0;
    if (!XFixesQueryExtension(display, &m_xfixesEventBase, &errorBase))
        m_xfixesEventBase = -1;
    m_notifier = new QSocketNotifier(ConnectionNumber(display), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { drain(); });
}

X11Connection::~X11Connection() {
    // The notifier watches the display's socket, so it goes before the socket is closed.
    delete m_notifier;
    XCloseDisplay(m_display);
}

// Each name costs a round trip once; later calls use the cache.
unsigned long X11Connection::atom(const char* name) {
    const QByteArray key(name);
    auto it = m_atoms.find(key);
    if (it != m_atoms.end())
        return it->second;
    const Atom value = XInternAtom(m_display, name, False);
    m_atoms.emplace(key, value);
    return value;
}

int X11Connection::addEventHandler(EventHandler handler) {
    const int id = m_nextHandlerId++;
    m_handlers.emplace(id, std::move(handler));
    return id;
}

void X11Connection::removeEventHandler(int id) {
    m_handlers.erase(id);
}

void X11Connection::sync() {
    XSync(m_display, False);
    // The round trip may have moved events from the socket into Xlib's queue, where the notifier
    // does not see them.
    drain();
}

void X11Connection::drain() {
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        // Copy: a handler may add or remove handlers.
        const auto handlers = m_handlers;
        // A handler removed during this event may still get it, from the copy.
        for (const auto& [id, handler] : handlers)
            handler(event);
    }
}

X11ErrorTrap::X11ErrorTrap(Display* display) : m_display(display), m_outer(t_activeTrap) {
    XSync(m_display, False); // errors of earlier requests are not ours
    if (!m_outer)
        t_previousHandler = XSetErrorHandler(trapHandler);
    t_activeTrap = this;
}

X11ErrorTrap::~X11ErrorTrap() {
    // Errors of the last requests must arrive while this trap is still the active one. Traps have
    // to end in reverse order of their start.
    XSync(m_display, False);
    t_activeTrap = m_outer;
    if (!m_outer)
        XSetErrorHandler(t_previousHandler);
}

bool X11ErrorTrap::failed() {
    // Errors arrive asynchronously, so the count is complete only after this. Received events stay
    // queued for drain().
    XSync(m_display, False);
    return m_errors > 0;
}

} // namespace hlv
