#pragma once

#include <chrono>

namespace hlv {

// At a quit, hands what this process holds on the clipboard to the desktop's clipboard manager
// (the owner of CLIPBOARD_MANAGER) within a short limit, and leaves Qt nothing to hand over when
// it goes: Qt's own hand-over waits five seconds for an answer that some managers never give
// (xfce4-clipman copies every clipboard as it changes and restores it once its owner has gone, but
// never answers the request).
class ClipboardManagerHandover {
public:
    // The common managers take the clipboard, or answer, well within a tenth of a second (the whole
    // quit beside them takes 0.1 to 0.2 s); one that has done neither in ten times that, on a busy
    // machine too, is taken for one that never answers, and the quit goes on without its answer.
    static constexpr std::chrono::milliseconds limit{1000};
    // Qt hears that another program took a selection, or asked for it, a moment after the server made
    // the change or sent the request; within this on a busy machine.
    static constexpr std::chrono::milliseconds takeNoticeLimit{200};

    enum class Outcome {
        nothingHeld, // this process held neither the clipboard nor the selection
        noManager,   // no clipboard manager runs
        taken,       // the manager took the clipboard
        answered,    // the manager answered without taking it (it keeps a copy of its own)
        unanswered,  // the manager did neither within the limit
    };

    // Main thread, while the application object lives, after its event loop has ended. Every request
    // for a selection that reached this process before the end is answered, or refused once the
    // selection is given up (a SelectionNotify without a property), so no program waits on one.
    // Returns within `wait` and two round trips; nothing where Qt does not run on X11.
    static Outcome run(std::chrono::milliseconds wait = limit);
};

} // namespace hlv
