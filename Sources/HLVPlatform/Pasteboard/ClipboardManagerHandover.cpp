#include "HLVPlatform/Pasteboard/ClipboardManagerHandover.h"

#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/X11/X11EventBarrier.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace hlv {

namespace {

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

xcb_window_t ownerOf(xcb_connection_t* connection, xcb_atom_t selection) {
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    const xcb_window_t owner = reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
    std::free(reply);
    return owner;
}

const char* nameOf(ClipboardManagerHandover::Outcome outcome) {
    switch (outcome) {
    case ClipboardManagerHandover::Outcome::nothingHeld:
        return "nothing_held";
    case ClipboardManagerHandover::Outcome::noManager:
        return "no_manager";
    case ClipboardManagerHandover::Outcome::taken:
        return "taken";
    case ClipboardManagerHandover::Outcome::answered:
        return "answered";
    case ClipboardManagerHandover::Outcome::unanswered:
        return "unanswered";
    }
    return "";
}

} // namespace

ClipboardManagerHandover::Outcome ClipboardManagerHandover::run(std::chrono::milliseconds wait) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    QClipboard* clipboard = connection ? QGuiApplication::clipboard() : nullptr;
    if (!clipboard)
        return Outcome::nothingHeld;
    X11EventBarrier barrier;
    if (!clipboard->ownsClipboard() && !clipboard->ownsSelection()) {
        // Requests made while it still held one may wait behind the news that it no longer does.
        barrier.pass(takeNoticeLimit);
        return Outcome::nothingHeld;
    }
    QElapsedTimer clock;
    clock.start();
    const xcb_atom_t clipboardAtom = internAtom(connection, "CLIPBOARD");
    // Qt holds both selections with one window of its own.
    const xcb_window_t ours =
        ownerOf(connection, clipboard->ownsClipboard() ? clipboardAtom : xcb_atom_t{XCB_ATOM_PRIMARY});
    Outcome outcome = Outcome::noManager;
    // The manager saves the clipboard, not the selection: the selection goes as at any program's end.
    const xcb_atom_t manager = internAtom(connection, "CLIPBOARD_MANAGER");
    if (clipboard->ownsClipboard() && manager != XCB_ATOM_NONE &&
        ownerOf(connection, manager) != XCB_WINDOW_NONE) {
        // The manager asks Qt for the contents and takes the clipboard, then answers the window
        // that asked; Qt serves it while the loop below runs.
        const xcb_window_t requestor = xcb_generate_id(connection);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, requestor, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        // The manager's answer to our request reaches Qt, which has no use for it.
        barrier.watchFor({XCB_SELECTION_NOTIFY, requestor});
        xcb_convert_selection(connection, requestor, manager, internAtom(connection, "SAVE_TARGETS"),
                              internAtom(connection, "HLV_CLIPBOARD_SAVED"), XCB_CURRENT_TIME);
        xcb_flush(connection);
        barrier.runUntil([&] { return !clipboard->ownsClipboard() || barrier.seen(); }, wait);
        // Everything the server sent until now, a SelectionClear for Qt among it, reaches Qt's clipboard.
        barrier.pass(takeNoticeLimit);
        xcb_destroy_window(connection, requestor);
        const xcb_window_t owner = ownerOf(connection, clipboardAtom);
        outcome = owner != ours && owner != XCB_WINDOW_NONE ? Outcome::taken
                  : barrier.seen()                          ? Outcome::answered
                                                            : Outcome::unanswered;
    }
    // WORKAROUND: whatever Qt still holds it hands over itself as it goes, and then waits up to five
    // seconds for an answer, with no way to shorten that: given up now instead, as the process's
    // end would give it up. What another program took
    // meanwhile is never given up for it: Qt hears of that take a moment after the server made it.
    const auto giveUp = [&](QClipboard::Mode mode, xcb_atom_t selection) {
        const auto held = [&] {
            return mode == QClipboard::Clipboard ? clipboard->ownsClipboard() : clipboard->ownsSelection();
        };
        if (!held())
            return;
        if (ownerOf(connection, selection) == ours)
            clipboard->clear(mode);
        else
            barrier.runUntil([&] { return !held(); }, takeNoticeLimit);
    };
    giveUp(QClipboard::Clipboard, clipboardAtom);
    giveUp(QClipboard::Selection, XCB_ATOM_PRIMARY);
    xcb_flush(connection);
    // A request that came before the give-up waits for Qt, which refuses it now that it holds nothing.
    barrier.pass(takeNoticeLimit);
    Log::info("clipboard", QStringLiteral("event=clipboard_handover outcome=%1 ms=%2")
                               .arg(QLatin1String(nameOf(outcome)))
                               .arg(clock.elapsed()));
    return outcome;
}

} // namespace hlv
