#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace hlv {

// Handles Qt's events from the display with a limit, where the app's own event loop has ended (a
// quit): Qt answers other programs' requests for our selections only while its events are
// handled. Only what Qt reads from the display and what it posts runs: no timer (it would wake the
// app's own work, which is ending) and no input (the app's windows are going). The limit holds
// whatever the display does: a thread of its own wakes the wait when it is reached. Main thread
// only; does nothing where Qt does not run on X11.
class X11EventBarrier {
public:
    // One kind of event about one window (its event window, a SelectionNotify's requestor).
    struct Event {
        std::uint8_t type = 0;
        std::uint32_t window = 0;
    };

    X11EventBarrier();
    ~X11EventBarrier();
    X11EventBarrier(const X11EventBarrier&) = delete;
    X11EventBarrier& operator=(const X11EventBarrier&) = delete;

    // Qt runs on X11 with a working connection.
    bool available() const;
    // From now on notes when `event` arrives (only the latest event asked for is watched).
    void watchFor(Event event);
    bool seen() const;

    // Handles events until `done` holds or `limit` has passed; true when `done` held.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // Handles events until every one the server sent this process before now has been handled:
    // the server sends a client its events in order, and the notice of a change to a window of
    // our own comes after them. At most `limit`; true when all were.
    bool pass(std::chrono::milliseconds limit);

private:
    struct Watch;
    std::unique_ptr<Watch> m_watch;
};

} // namespace hlv
