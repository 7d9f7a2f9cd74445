#pragma once

#include <QByteArray>
#include <QObject>

#include <functional>
#include <map>
#include <memory>

// Xlib types without its macros (None, Bool, Status clash with Qt and the standard library).
struct _XDisplay;
union _XEvent;

class QSocketNotifier;

namespace hlv {

// Our own Xlib connection to the display Qt runs on, for what Qt does not offer: EWMH
// properties, XFixes selection events and XTest. Events are read on the Qt event loop, and
// sync() reads everything the server sent up to now so a caller sees the current state.
class X11Connection : public QObject {
public:
    // Null when no X display can be opened.
    static std::shared_ptr<X11Connection> open(const QByteArray& displayName = {});
    ~X11Connection() override;

    _XDisplay* display() const { return m_display; }
    unsigned long rootWindow() const { return m_root; }
    unsigned long atom(const char* name);
    // The first event number of XFixes, or -1 when the server lacks it.
    int xfixesEventBase() const { return m_xfixesEventBase; }

    using EventHandler = std::function<void(const _XEvent&)>;
    // Handlers run for every event read; the id removes one again.
    int addEventHandler(EventHandler handler);
    void removeEventHandler(int id);

    // Round trip to the server, then hands every event received meanwhile to the handlers.
    void sync();

private:
    explicit X11Connection(_XDisplay* display);
    void drain();

    _XDisplay* m_display;
    unsigned long m_root = 0;
    int m_xfixesEventBase = -1;
    QSocketNotifier* m_notifier = nullptr;
    int m_nextHandlerId = 1;
    std::map<int, EventHandler> m_handlers;
    std::map<QByteArray, unsigned long> m_atoms;
};

// Collects X errors instead of letting Xlib's default handler end the process, while it lives.
class X11ErrorTrap {
public:
    explicit X11ErrorTrap(_XDisplay* display);
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;
    // Waits for the server to process every request so far; true when one of them failed.
    bool failed();

private:
    friend struct X11ErrorTrapAccess;
    _XDisplay* m_display;
    X11ErrorTrap* m_outer;
    int m_errors = 0;
};

} // namespace hlv
