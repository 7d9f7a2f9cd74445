#include "HLVPlatform/X11/X11DisplayLoss.h"

#include "HLVPlatform/Logging/Log.h"

#include <QGuiApplication>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace hlv {

namespace {

// Qt's connection to the display while an X11DisplayLoss lives.
std::atomic<xcb_connection_t*> watched{nullptr};
XIOErrorHandler xlibHandler = nullptr;
std::atomic<void (*)()> beforeEnding{nullptr};

bool displayGone(xcb_connection_t* connection) {
    // An I/O error is the server's end of the connection closing; the other kinds are refusals
    // of what this process sent.
    return connection && xcb_connection_has_error(connection) == XCB_CONN_ERROR;
}

[[noreturn]] void endAsQuit() {
    Log::info("app", QStringLiteral("event=display_gone"));
    if (const auto before = beforeEnding.load())
        before();
    std::fflush(nullptr);
    // Nothing else of the ending process runs: it would only end it the way Qt chose.
    ::_exit(0);
}

// WORKAROUND: Qt ends the process with exit(1) as soon as it finds its connection broken, and
// offers no way to be told first; the exit's own handlers still run, and this one changes the
// status.
void atExit() {
    if (displayGone(watched.load()))
        endAsQuit();
}

// For the app's own Xlib connections, which may find the end before Qt does.
int onXlibConnectionBroken(Display* display) {
    if (xcb_connection_t* connection = watched.load()) {
        // A round trip on Qt's connection tells a server that went from one that only closed
        // this connection.
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        if (displayGone(connection))
            endAsQuit();
    }
    // Xlib's and Qt's handlers end the process; Xlib ends it should a handler return.
    return xlibHandler ? xlibHandler(display) : 0;
}

} // namespace

X11DisplayLoss::X11DisplayLoss(void (*beforeEnd)()) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return;
    static const bool registered = std::atexit(atExit) == 0;
    if (!registered)
        return;
    beforeEnding.store(beforeEnd);
    watched.store(connection);
    xlibHandler = XSetIOErrorHandler(onXlibConnectionBroken);
}

X11DisplayLoss::~X11DisplayLoss() {
    if (!watched.exchange(nullptr))
        return;
    // Qt's connection goes with the application object.
    XSetIOErrorHandler(xlibHandler);
}

} // namespace hlv
