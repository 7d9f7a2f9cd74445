/*
 * Runs a small X client on its own thread, which opens, uses and closes its own display
 * connection, so other threads never touch Xlib through it. Callers leave requests in atomic flags
 * and read results from containers guarded by m_mutex. The thread maps a window, optionally takes
 * the focus and the selection, and then loops: requests first, then queued X events, then a short
 * poll. Paste keystrokes and dumps both read a selection through one blocking conversion, during
 * which the client serves nobody else.
 */
#include "PasteTargetClient.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <poll.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace {

// How long the client waits for the clipboard owner to answer one conversion.
constexpr auto kConversionTimeout = std::chrono::seconds(5);

// Passing False creates the atom when the server does not know the name yet, so the result can be
// compared and stored without a check for None.
Atom atom(Display* d, const char* name) {
    return XInternAtom(d, name, False);
}

} // namespace

// The thread starts in the constructor's body, not in the initializer list: m_thread is declared
// before the atomics, the mutex and the lists, and run() needs all of them constructed.
PasteTargetClient::PasteTargetClient(Options options) : m_options(std::move(options)) {
    m_thread = std::thread([this] { run(); });
}

// The loop sees m_stop at its next turn, but a conversion in progress first runs to its answer or
// its timeout. After the join the window is destroyed and the connection closed, which a caller
// may rely on.
PasteTargetClient::~PasteTargetClient() {
    m_stop = true;
    m_thread.join();
}

QStringList PasteTargetClient::pastedTexts() const {
    std::lock_guard lock(m_mutex);
    return m_pasted;
}

// The old result is marked stale before the request is raised. In the other order the thread could
// finish the dump in between, and its ready flag would be wiped, leaving the caller to wait for
// nothing.
void PasteTargetClient::requestClipboardDump() {
    m_dumpReady = false;
    m_dumpRequested = true;
}

QStringList PasteTargetClient::focusEvents() const {
    std::lock_guard lock(m_mutex);
    return m_focusEvents;
}

// Entry i belongs to entry i of pastedTexts(), since both lists grow together under one lock.
std::vector<unsigned int> PasteTargetClient::pasteKeyStates() const {
    std::lock_guard lock(m_mutex);
    return m_pasteStates;
}

std::map<QByteArray, QByteArray> PasteTargetClient::dump() const {
    std::lock_guard lock(m_mutex);
    return m_dump;
}

// The contents are in place before the flag that makes the thread fetch them. m_owns is cleared
// before the flag too, so a true value seen later comes from the new claim.
void PasteTargetClient::requestOwnClipboard(std::map<QByteArray, QByteArray> contents) {
    {
        std::lock_guard lock(m_mutex);
        m_nextContents = std::move(contents);
    }
    m_owns = false;
    m_ownRequested = true;
}

void PasteTargetClient::run() {
    Display* d = XOpenDisplay(nullptr);
    // Without a display m_ready stays false, and a caller notices by its own wait running out.
    if (!d)
        return;
    const Window root = DefaultRootWindow(d);
    const Atom clipboard = atom(d, "CLIPBOARD");
    const Atom selection = atom(d, m_options.selection.constData());
    const Atom targets = atom(d, "TARGETS");
    const Atom utf8 = atom(d, "UTF8_STRING");
    const Atom incoming = atom(d, "HLV_TEST_INCOMING");

    Window w = XCreateSimpleWindow(d, root, 10, 10, 200, 100, 0, 0, 0xffffff);
    // StructureNotifyMask is needed for the MapNotify awaited below and FocusChangeMask for the
    // focus record. Selection events and client messages arrive without being selected.
    XSelectInput(d, w,
                 KeyPressMask | KeyReleaseMask | FocusChangeMask | StructureNotifyMask | PropertyChangeMask);
    XClassHint hint{const_cast<char*>("hlv-paste-target"),
                    const_cast<char*>(m_options.className.constData())};
    XSetClassHint(d, w, &hint);
    const Atom protocols = atom(d, "WM_PROTOCOLS");
    const Atom ping = atom(d, "_NET_WM_PING");
    if (m_options.pingAnswerMask != 0) {
        Atom listed = ping;
        XSetWMProtocols(d, w, &listed, 1);
    }
    // Xlib takes format 32 data as an array of long, even where a long has 64 bits, so the value
    // must be a long and not an int.
    const long pid = m_options.processIdentifier;
    XChangeProperty(d, w, atom(d, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapRaised(d, w);
    XEvent ev;
    // The server rejects a focus request for a window that is not viewable, so the mapping has to
    // be complete before XSetInputFocus.
    do {
        XWindowEvent(d, w, StructureNotifyMask, &ev);
    } while (ev.type != MapNotify);
    if (m_options.takeFocus) {
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        const long active = static_cast<long>(w);
        if (m_options.nameActive)
            XChangeProperty(d, root, atom(d, "_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&active), 1);
    }
    std::map<QByteArray, QByteArray> owned = m_options.clipboard;
    // XSetSelectionOwner reports no result, so the server is asked who owns the selection now.
    // That round trip also means m_owns turns true only after the claim has been processed.
    const auto takeClipboard = [&] {
        XSetSelectionOwner(d, selection, w, CurrentTime);
        m_owns = XGetSelectionOwner(d, selection) == w;
    };
    if (!owned.empty())
        takeClipboard();
    // The round trip brings the focus events caused above into the queue, where the loop below can
    // discard them.
    XSync(d, False);
    // Its own focus change is over: only what others do to the focus counts from here.
    while (XCheckTypedWindowEvent(d, w, FocusIn, &ev) || XCheckTypedWindowEvent(d, w, FocusOut, &ev)) {
    }
    // The window is published before m_ready, so whoever sees ready() true also gets a valid
    // window().
    m_window = w;
    m_ready = true;

    // Converts a selection to one target, answering nothing else meanwhile (as simple
    // clients do); none when the owner refuses or does not answer in time.
    const auto convert = [&](Atom from, Atom target, Time time) -> std::optional<QByteArray> {
        // Removing what an earlier conversion left makes sure the property read below holds this
        // answer.
        XDeleteProperty(d, w, incoming);
        XConvertSelection(d, from, target, incoming, w, time);
        XFlush(d);
        const auto deadline = std::chrono::steady_clock::now() + kConversionTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (XCheckTypedWindowEvent(d, w, SelectionNotify, &ev)) {
                if (ev.xselection.property == None)
                    return std::nullopt;
                Atom type = 0;
                int format = 0;
                unsigned long items = 0, after = 0;
                unsigned char* value = nullptr;
                // The length counts 32-bit units, so 1 << 20 allows 4 MiB in one read. True
                // deletes the property once it has been read to its end.
                XGetWindowProperty(d, w, incoming, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items,
                                   &after, &value);
                QByteArray data;
                if (value) {
                    // Format 32 items come back as longs: with 8-byte longs, three atoms make 3 *
                    // 8 = 24 bytes, and the dump below divides by the same size to get 3 again.
                    const int unit = format == 32 ? static_cast<int>(sizeof(long)) : format / 8;
                    data = QByteArray(reinterpret_cast<const char*>(value),
                                      static_cast<qsizetype>(items) * unit);
                    XFree(value);
                }
                // An empty answer is still a value, so a type with no data stays distinct from a
                // refused one.
                return data;
            }
            pollfd pfd{ConnectionNumber(d), POLLIN, 0};
            ::poll(&pfd, 1, 10);
        }
        return std::nullopt;
    };

    // The time of the paste keystroke a busy window holds.
    Time heldTime = CurrentTime;
    // The conversion runs before the lock is taken, so readers of the lists are not held up while
    // the owner answers. A timeout is recorded as "<refused>" just like a refusal.
    const auto paste = [&](Time time, unsigned int state) {
        const auto text = convert(clipboard, utf8, time);
        std::lock_guard lock(m_mutex);
        m_pasted << (text ? QString::fromUtf8(*text) : QStringLiteral("<refused>"));
        m_pasteStates.push_back(state);
    };

    // Questions a busy window has not answered yet.
    std::vector<XClientMessageEvent> pings;
    const auto answerPings = [&] {
        // The list is emptied as it is taken, so no question is answered twice. EWMH wants the
        // same message sent back to the root window, with only its window field changed to the
        // root.
        for (XClientMessageEvent answer : std::exchange(pings, {})) {
            answer.window = root;
            XSendEvent(d, root, False, m_options.pingAnswerMask, reinterpret_cast<XEvent*>(&answer));
            m_pingsAnswered += 1;
        }
        XFlush(d);
    };

    while (!m_stop) {
        // The exchange consumes the request even when nothing is held, so an early call does not
        // trigger a read later. Pings are answered after the read, which is how a busy program
        // looks from outside.
        if (m_readHeld.exchange(false) && m_held > 0) {
            m_held -= 1;
            paste(heldTime, ControlMask);
            answerPings();
        }
        if (m_ownRequested.exchange(false)) {
            {
                std::lock_guard lock(m_mutex);
                owned = m_nextContents;
            }
            takeClipboard();
        }
        if (m_dumpRequested.exchange(false)) {
            std::map<QByteArray, QByteArray> result;
            // The client must not own this selection itself: convert() leaves the request to
            // itself unanswered in the queue, and the dump would come out empty after the timeout.
            if (const auto list = convert(selection, targets, CurrentTime)) {
                const auto* atoms = reinterpret_cast<const long*>(list->constData());
                const int count = static_cast<int>(list->size() / static_cast<qsizetype>(sizeof(long)));
                for (int i = 0; i < count; ++i) {
                    char* name = XGetAtomName(d, static_cast<Atom>(atoms[i]));
                    const QByteArray targetName(name);
                    XFree(name);
                    // These are part of the selection protocol rather than contents; MULTIPLE, for
                    // one, needs a parameter that is not supplied here.
                    if (targetName == "TARGETS" || targetName == "MULTIPLE" || targetName == "TIMESTAMP" ||
                        targetName == "SAVE_TARGETS")
                        continue;
                    if (const auto data = convert(selection, static_cast<Atom>(atoms[i]), CurrentTime))
                        result[targetName] = *data;
                }
            }
            {
                std::lock_guard lock(m_mutex);
                m_dump = std::move(result);
            }
            m_dumpReady = true;
        }
        while (XPending(d) > 0) {
            XNextEvent(d, &ev);
            if (ev.type == SelectionRequest) {
                const XSelectionRequestEvent& req = ev.xselectionrequest;
                XEvent reply{};
                reply.xselection.type = SelectionNotify;
                reply.xselection.requestor = req.requestor;
                reply.xselection.selection = req.selection;
                reply.xselection.target = req.target;
                reply.xselection.time = req.time;
                reply.xselection.property = None;
                // Old clients may send None as the property; the ICCCM convention is then to use
                // the target's name for it.
                const Atom property = req.property == None ? req.target : req.property;
                if (req.target == targets) {
                    std::vector<long> list{static_cast<long>(targets)};
                    for (const auto& [name, data] : owned)
                        list.push_back(static_cast<long>(atom(d, name.constData())));
                    XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(list.data()),
                                    static_cast<int>(list.size()));
                    reply.xselection.property = property;
                } else {
                    char* name = XGetAtomName(d, req.target);
                    const auto it = owned.find(QByteArray(name));
                    XFree(name);
                    if (it != owned.end()) {
                        XChangeProperty(d, req.requestor, property, req.target, 8, PropModeReplace,
                                        reinterpret_cast<const unsigned char*>(it->second.constData()),
                                        static_cast<int>(it->second.size()));
                        reply.xselection.property = property;
                        // Questions for TARGETS are not counted, only requests that were given
                        // data.
                        m_requestsServed += 1;
                    }
                }
                XSendEvent(d, req.requestor, False, NoEventMask, &reply);
                XFlush(d);
            } else if (ev.type == ClientMessage && ev.xclient.message_type == protocols &&
                       static_cast<Atom>(ev.xclient.data.l[0]) == ping && ev.xclient.window == w) {
                pings.push_back(ev.xclient);
                if (m_held == 0)
                    answerPings();
            } else if (ev.type == SelectionClear) {
                m_owns = false;
            } else if (ev.type == FocusIn || ev.type == FocusOut) {
                static const char* const modes[] = {"NotifyNormal", "NotifyGrab", "NotifyUngrab",
                                                    "NotifyWhileGrabbed"};
                const int mode = ev.xfocus.mode;
                std::lock_guard lock(m_mutex);
                m_focusEvents << QLatin1String(ev.type == FocusIn ? "FocusIn " : "FocusOut ") +
                                     QLatin1String(mode >= 0 && mode < 4 ? modes[mode] : "mode?");
            } else if (ev.type == KeyPress) {
                char buffer[8];
                KeySym sym = NoSymbol;
                XLookupString(&ev.xkey, buffer, sizeof buffer, &sym, nullptr);
                const bool shifted = (ev.xkey.state & ShiftMask) != 0;
                // The order of these branches matters. Ctrl+Shift+V gives XK_V with Shift set, so
                // a terminal passes this test and reaches one of the paste branches, while plain
                // Ctrl+V stops here.
                if ((sym == XK_v || sym == XK_V) && (ev.xkey.state & ControlMask) && m_options.terminal &&
                    !shifted) {
                    m_ignored += 1;
                } else if (sym == XK_Insert && shifted) {
                    m_ignored += 1; // it binds nothing to Shift+Insert
                } else if ((sym == XK_v || sym == XK_V) && (ev.xkey.state & ControlMask) && m_options.busy) {
                    heldTime = ev.xkey.time;
                    m_held += 1;
                } else if ((sym == XK_v || sym == XK_V) && (ev.xkey.state & ControlMask)) {
                    const XKeyEvent key = ev.xkey; // convert() reuses ev
                    paste(key.time, key.state);
                }
            }
        }
        // The event queue has been drained by now, including events that convert() left there, so
        // waiting on the socket overlooks none of them. The short timeout lets the request flags
        // be noticed without X traffic.
        pollfd pfd{ConnectionNumber(d), POLLIN, 0};
        ::poll(&pfd, 1, 10);
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
}
