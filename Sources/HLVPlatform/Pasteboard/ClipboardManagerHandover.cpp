#include "HLVPlatform/Pasteboard/ClipboardManagerHandover.h"

#include "HLVPlatform/Logging/Log.h"

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTimer>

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

// Everything the server sent until now, a SelectionClear for Qt among it, reaches Qt's clipboard.
void catchUp(xcb_connection_t* connection) {
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    QCoreApplication::processEvents();
}

// Sees the manager's answer to our request on its way into Qt, which has no use for it.
struct AnswerWatch final : QAbstractNativeEventFilter {
    explicit AnswerWatch(xcb_window_t window) : requestor(window) {}

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & ~0x80) == XCB_SELECTION_NOTIFY &&
            static_cast<const xcb_selection_notify_event_t*>(message)->requestor == requestor)
            answered = true;
        return false;
    }

    xcb_window_t requestor;
    bool answered = false;
};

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
    if (!clipboard || (!clipboard->ownsClipboard() && !clipboard->ownsSelection()))
        return Outcome::nothingHeld;
    QElapsedTimer clock;
    clock.start();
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
        AnswerWatch watch(requestor);
        QCoreApplication::instance()->installNativeEventFilter(&watch);
        xcb_convert_selection(connection, requestor, manager, internAtom(connection, "SAVE_TARGETS"),
                              internAtom(connection, "HLV_CLIPBOARD_SAVED"), XCB_CURRENT_TIME);
        xcb_flush(connection);
        QTimer deadline;
        deadline.setSingleShot(true);
        deadline.start(static_cast<int>(wait.count()));
        // The loop of the app has ended; this one only waits for the manager.
        while (clipboard->ownsClipboard() && !watch.answered && deadline.isActive())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        catchUp(connection);
        QCoreApplication::instance()->removeNativeEventFilter(&watch);
        xcb_destroy_window(connection, requestor);
        outcome = !clipboard->ownsClipboard() ? Outcome::taken
                  : watch.answered            ? Outcome::answered
                                              : Outcome::unanswered;
    }
    // Whatever Qt still holds it would hand over itself as it goes, and wait up to five seconds for
    // the answer: given up now, as the process's end would give it up.
    if (clipboard->ownsClipboard())
        clipboard->clear(QClipboard::Clipboard);
    if (clipboard->ownsSelection())
        clipboard->clear(QClipboard::Selection);
    xcb_flush(connection);
    Log::info("clipboard", QStringLiteral("event=clipboard_handover outcome=%1 ms=%2")
                               .arg(QLatin1String(nameOf(outcome)))
                               .arg(clock.elapsed()));
    return outcome;
}

} // namespace hlv
