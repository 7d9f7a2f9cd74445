#pragma once

// Include after gtest: Xlib defines None, which gtest uses as a name.
#include <X11/Xlib.h>

#include <vector>

namespace hlv::test {

// A window of another client, focused, that records every key the server gives it.
class ForeignWindow {
public:
    ForeignWindow() : m_display(XOpenDisplay(nullptr)) {
        const int screen = DefaultScreen(m_display);
        m_window = XCreateSimpleWindow(m_display, RootWindow(m_display, screen), 10, 10, 200, 100, 0, 0,
                                       WhitePixel(m_display, screen));
        XSelectInput(m_display, m_window,
                     KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask);
        XMapWindow(m_display, m_window);
        XEvent event;
        do
            XNextEvent(m_display, &event);
        while (event.type != MapNotify);
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        XSync(m_display, False);
    }
    ~ForeignWindow() {
        XDestroyWindow(m_display, m_window);
        XCloseDisplay(m_display);
    }
    ForeignWindow(const ForeignWindow&) = delete;
    ForeignWindow& operator=(const ForeignWindow&) = delete;

    struct Key {
        bool press;
        unsigned keycode;
        bool operator==(const Key&) const = default;
    };
    // Everything that arrived so far.
    std::vector<Key> drain() {
        XSync(m_display, False);
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type == KeyPress || event.type == KeyRelease)
                m_keys.push_back({event.type == KeyPress, event.xkey.keycode});
        }
        return m_keys;
    }
    Window window() const { return m_window; }

private:
    Display* m_display;
    Window m_window;
    std::vector<Key> m_keys;
};

// How often `keycode` was pressed and released with no other key between: what a toolkit takes
// for the key alone (Alt alone hands the keyboard to the menu bar).
inline int loneTaps(const std::vector<ForeignWindow::Key>& keys, unsigned keycode) {
    int taps = 0;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i)
        if (keys[i] == ForeignWindow::Key{true, keycode} && keys[i + 1] == ForeignWindow::Key{false, keycode})
            ++taps;
    return taps;
}

} // namespace hlv::test
