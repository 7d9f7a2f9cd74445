#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace hlv {

// Handles Qt's events from the display with a limit, where the app's own event loop has ended (a
// quit): Qt answers other programs' requests for our selections only while its events are
// handled. Its loops run what Qt reads from the display, every socket notifier (another X
// connection of ours, a child process's pipe, the session bus) and every posted event (queued calls
// and signals): a part that must not act meanwhile is stopped first. Timers do not run (they would
// wake the app's own work, which is ending), nor does input to the app's own windows (they are
// going). The limit holds whatever the display does: a thread of its own wakes the wait when it is
// reached. Main thread only; does nothing where Qt does not run on X11.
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
    // Handles events for `atLeast`, then until no selection request (for any selection, from any
    // program) has come for `quiet`, counted from the start too; at most `limit` in all. True when it
    // ended quiet.
    bool runUntilQuiet(std::chrono::milliseconds atLeast, std::chrono::milliseconds quiet,
                       std::chrono::milliseconds limit);
    // Handles events until every one the server sent this process before now has been handled:
    // the server sends a client its events in order, and the notice of a change to a window of
    // our own comes after them. At most `limit`; true when all were.
    bool pass(std::chrono::milliseconds limit);

private:
    struct Watch;
    std::unique_ptr<Watch> m_watch;
};

} // namespace hlv
