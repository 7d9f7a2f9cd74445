/*
 * Runs Qt's event loop for a bounded time until something has arrived on Qt's own X connection. A
 * native event filter notes the watched event, the marker of pass() and the time of the latest
 * selection request, and lets Qt handle them all. The waiting methods go through runUntil, which
 * leaves user input and timers out and checks its condition after each round of events. Since
 * other handlers run during a wait, callers must expect their state to change.
 */
#include "HLVPlatform/X11/X11EventBarrier.h"

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace hlv {

namespace {

using Clock = std::chrono::steady_clock;

xcb_connection_t* qtConnection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    // A broken connection counts as none, so the barrier is then unavailable from the start.
    return connection && !xcb_connection_has_error(connection) ? connection : nullptr;
}

// The window an event is about, for the kinds watched here.
xcb_window_t windowOf(const xcb_generic_event_t* event) {
    // The top bit marks events sent by another client through SendEvent, as selection answers are:
    // 31 arrives as 159, and clearing the bit gives 31 again.
    switch (event->response_type & ~0x80) {
    case XCB_PROPERTY_NOTIFY:
        return reinterpret_cast<const xcb_property_notify_event_t*>(event)->window;
    case XCB_SELECTION_NOTIFY:
        return reinterpret_cast<const xcb_selection_notify_event_t*>(event)->requestor;
    default:
        return XCB_WINDOW_NONE;
    }
}

// Wakes the wait at the deadline: with timers left out, nothing else would when the display is
// quiet.
class DeadlineWaker {
public:
    explicit DeadlineWaker(Clock::time_point deadline)
        : m_dispatcher(QAbstractEventDispatcher::instance()), m_thread([this, deadline] {
              std::unique_lock lock(m_mutex);
              // The wait returns false only when the deadline passes without a stop, so a wait
              // that ended early causes no wake-up.
              if (!m_done.wait_until(lock, deadline, [this] { return m_stop; }) && m_dispatcher)
                  m_dispatcher->wakeUp();
          }) {}
    ~DeadlineWaker() {
        {
            // The flag changes under the lock, so the thread cannot miss the notification between
            // testing it and going to sleep.
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_done.notify_all();
        m_thread.join();
    }
    DeadlineWaker(const DeadlineWaker&) = delete;
    DeadlineWaker& operator=(const DeadlineWaker&) = delete;

private:
    QAbstractEventDispatcher* m_dispatcher;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_stop = false;
    // Declared last because members are initialised in this order: the thread uses the dispatcher,
    // mutex, condition and flag as soon as it starts.
    std::thread m_thread;
};

} // namespace

// Sees the watched event on its way into Qt, which handles it as ever.
struct X11EventBarrier::Watch final : QAbstractNativeEventFilter {
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const std::uint8_t kind = event->response_type & ~0x80;
        // Type 0 means that nothing is being watched.
        if (watched.type != 0 && kind == watched.type && windowOf(event) == watched.window)
            seen = true;
        if (marker != XCB_WINDOW_NONE && kind == XCB_PROPERTY_NOTIFY && windowOf(event) == marker)
            markerSeen = true;
        if (kind == XCB_SELECTION_REQUEST)
            lastRequest = Clock::now();
        return false;
    }

    xcb_connection_t* connection = nullptr;
    Event watched;
    bool seen = false;
    // The window of pass(), while it waits.
    xcb_window_t marker = XCB_WINDOW_NONE;
    bool markerSeen = false;
    // When the latest selection request reached Qt.
    Clock::time_point lastRequest;
};

X11EventBarrier::X11EventBarrier() : m_watch(std::make_unique<Watch>()) {
    m_watch->connection = qtConnection();
    if (m_watch->connection)
        QCoreApplication::instance()->installNativeEventFilter(m_watch.get());
}

X11EventBarrier::~X11EventBarrier() {
    // The application object may already be gone, and the filter with it.
    if (m_watch->connection && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(m_watch.get());
}

bool X11EventBarrier::available() const {
    return m_watch->connection && !xcb_connection_has_error(m_watch->connection);
}

// To be called before the request that causes the event: it clears what was seen, and an event
// that passed earlier is not found again.
void X11EventBarrier::watchFor(Event event) {
    m_watch->watched = event;
    m_watch->seen = false;
}

bool X11EventBarrier::seen() const {
    return m_watch->seen;
}

bool X11EventBarrier::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // Tested before availability, so a condition already met succeeds even without an X
    // connection.
    if (done())
        return true;
    if (!available())
        return false;
    const Clock::time_point deadline = Clock::now() + limit;
    DeadlineWaker waker(deadline);
    while (available() && Clock::now() < deadline) {
        // Blocks until something arrives, which is why the waker is needed for the deadline.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::X11ExcludeTimers |
                                        QEventLoop::WaitForMoreEvents);
        if (done())
            return true;
    }
    return done();
}

// With atLeast 50, quiet 100 and a limit of 500 ms, the wait ends at 100 ms if no request comes. A
// request at 80 ms moves that to 180 ms, and requests that keep coming end it with false at 500
// ms.
bool X11EventBarrier::runUntilQuiet(std::chrono::milliseconds atLeast, std::chrono::milliseconds quiet,
                                    std::chrono::milliseconds limit) {
    if (!available())
        return false;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + limit;
    // The start counts as a request, so a full quiet period has to pass even when none comes.
    m_watch->lastRequest = start;
    for (;;) {
        // Each request moves the earliest end on.
        const Clock::time_point seen = m_watch->lastRequest;
        const Clock::time_point quietFrom = std::max(start + atLeast, seen + quiet);
        const Clock::time_point now = Clock::now();
        if (now >= quietFrom)
            return true;
        if (now >= end)
            return false;
        // Returns early on a new request so that the end is worked out again. Rounding up keeps a
        // rest of 0.4 ms from becoming a wait of 0, which would spin.
        runUntil([&] { return m_watch->lastRequest != seen; },
                 std::chrono::ceil<std::chrono::milliseconds>(std::min(quietFrom, end) - now));
        if (!available())
            return false;
    }
}

// The server answers in order, so once the marker's event reaches Qt, the events sent earlier on
// this connection have been read before it. The marker is a window that is never mapped.
bool X11EventBarrier::pass(std::chrono::milliseconds limit) {
    if (!available())
        return false;
    xcb_connection_t* connection = m_watch->connection;
    const xcb_window_t marker = xcb_generate_id(connection);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, marker, screen->root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    // Set before any events are processed, so the filter knows the marker when its event comes.
    m_watch->marker = marker;
    m_watch->markerSeen = false;
    // Appending nothing leaves the property's content alone but still produces a PropertyNotify.
    xcb_change_property(connection, XCB_PROP_MODE_APPEND, marker, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0,
                        nullptr);
    xcb_flush(connection);
    const bool passed = runUntil([this] { return m_watch->markerSeen; }, limit);
    // Cleared on timeout as well, so a late event of this marker is ignored.
    m_watch->marker = XCB_WINDOW_NONE;
    xcb_destroy_window(connection, marker);
    xcb_flush(connection);
    return passed;
}

} // namespace hlv
