// A program whose window lives inside another program's window, as st does in tabbed (XEmbed):
// started with the embedder's window id, it makes its window there, takes the keyboard focus and
// pastes the clipboard on Ctrl+V, reading it through its own window. Given a class, it names its
// window so and, as xterm does, pastes PRIMARY on Shift+Insert instead. It writes "ready" once its
// window has the focus and "pasted <hex of the text>" for every paste, one line each, and ends when
// its standard input closes. Busy, it takes the paste keystroke and reads only when told to (a
// byte "r" on its standard input, or "l" to read a moment later), with the key event's time; it
// writes "held" for the keystroke taken and "asked" once the server has handled its request,
// before the answer comes.
//
//   hlv-embedded-paste-client [--busy] EMBEDDER-WINDOW [CLASS]

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// How long it waits for the clipboard's owner to answer.
constexpr auto kConversionTimeout = std::chrono::seconds(5);
// "A moment later": longer than a round trip to the server, so the request comes after whatever the
// one who asked does next, as a busy window's does.
constexpr auto kReadSoonDelay = std::chrono::milliseconds(40);

std::string hex(const unsigned char* data, unsigned long size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned long i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xf];
    }
    return out;
}

// A selection as UTF8_STRING, asked for through `window`; "<refused>" when it cannot be had.
std::string readSelection(Display* display, Window window, Time time, const char* selection) {
    const Atom incoming = XInternAtom(display, "HLV_TEST_INCOMING", False);
    XDeleteProperty(display, window, incoming);
    XConvertSelection(display, XInternAtom(display, selection, False),
                      XInternAtom(display, "UTF8_STRING", False), incoming, window, time);
    // Once the server has handled the request, the owner has it waiting.
    XSync(display, False);
    std::printf("asked\n");
    std::fflush(stdout);
    const auto deadline = std::chrono::steady_clock::now() + kConversionTimeout;
    XEvent event;
    while (std::chrono::steady_clock::now() < deadline) {
        if (XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) {
            if (event.xselection.property == None)
                return "<refused>";
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* value = nullptr;
            XGetWindowProperty(display, window, incoming, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                               &items, &after, &value);
            std::string text = value && format == 8 ? hex(value, items) : std::string();
            if (value)
                XFree(value);
            return text;
        }
        pollfd pfd{ConnectionNumber(display), POLLIN, 0};
        ::poll(&pfd, 1, 10);
    }
    return "<refused>";
}

} // namespace

int main(int argc, char** argv) {
    const bool busy = argc > 1 && std::string(argv[1]) == "--busy";
    if (busy) {
        --argc;
        ++argv;
    }
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: hlv-embedded-paste-client [--busy] EMBEDDER-WINDOW [CLASS]\n");
        return 2;
    }
    const char* windowClass = argc == 3 ? argv[2] : nullptr;
    const Window embedder = std::strtoul(argv[1], nullptr, 0);
    Display* display = XOpenDisplay(nullptr);
    if (!display || embedder == 0)
        return 1;
    Window window = XCreateSimpleWindow(display, embedder, 0, 0, 180, 80, 0, 0, 0xffffff);
    XSelectInput(display, window, KeyPressMask | StructureNotifyMask | FocusChangeMask);
    if (windowClass) {
        XClassHint hint{const_cast<char*>("hlv-embedded"), const_cast<char*>(windowClass)};
        XSetClassHint(display, window, &hint);
    }
    // The embedding protocol's mark: version 0, mapped.
    const long info[] = {0, 1};
    const Atom xembedInfo = XInternAtom(display, "_XEMBED_INFO", False);
    XChangeProperty(display, window, xembedInfo, xembedInfo, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(info), 2);
    XMapWindow(display, window);
    XEvent event;
    do
        XWindowEvent(display, window, StructureNotifyMask, &event);
    while (event.type != MapNotify);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    std::printf("ready %lu\n", window);
    std::fflush(stdout);

    // The paste keystroke a busy window holds: its time and the selection it reads.
    Time heldTime = CurrentTime;
    const char* heldSelection = nullptr;
    const auto paste = [&](Time time, const char* selection) {
        if (busy) {
            heldTime = time;
            heldSelection = selection;
            std::printf("held\n");
        } else {
            std::printf("pasted %s\n", readSelection(display, window, time, selection).c_str());
        }
        std::fflush(stdout);
    };
    for (;;) {
        while (XPending(display) > 0) {
            XNextEvent(display, &event);
            if (event.type != KeyPress)
                continue;
            char buffer[8];
            KeySym sym = NoSymbol;
            XLookupString(&event.xkey, buffer, sizeof buffer, &sym, nullptr);
            if (!windowClass && (sym == XK_v || sym == XK_V) && (event.xkey.state & ControlMask))
                paste(event.xkey.time, "CLIPBOARD");
            else if (windowClass && sym == XK_Insert && (event.xkey.state & ShiftMask))
                paste(event.xkey.time, "PRIMARY");
        }
        pollfd fds[] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        ::poll(fds, 2, 100);
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char byte;
            if (::read(STDIN_FILENO, &byte, 1) <= 0)
                break;
            if (byte == 'l')
                ::usleep(static_cast<useconds_t>(std::chrono::microseconds(kReadSoonDelay).count()));
            if ((byte == 'r' || byte == 'l') && heldSelection) {
                std::printf("pasted %s\n", readSelection(display, window, heldTime, heldSelection).c_str());
                std::fflush(stdout);
                heldSelection = nullptr;
            }
        }
    }
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return 0;
}
