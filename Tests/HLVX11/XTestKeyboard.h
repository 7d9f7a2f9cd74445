#pragma once

// Include after gtest: Xlib defines None, which gtest uses as a name.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace hlv::test {

// Presses keys the way a keyboard would, through the XTest extension.
class XTestKeyboard {
public:
    XTestKeyboard() : m_display(XOpenDisplay(nullptr)) {}
    ~XTestKeyboard() {
        if (m_display)
            XCloseDisplay(m_display);
    }
    XTestKeyboard(const XTestKeyboard&) = delete;
    XTestKeyboard& operator=(const XTestKeyboard&) = delete;

    bool ok() const { return m_display != nullptr; }
    unsigned keycode(KeySym keysym) const { return XKeysymToKeycode(m_display, keysym); }
    void press(KeySym keysym) { send(keysym, true); }
    void release(KeySym keysym) { send(keysym, false); }
    void tap(KeySym keysym) {
        press(keysym);
        release(keysym);
    }

private:
    void send(KeySym keysym, bool down) {
        XTestFakeKeyEvent(m_display, keycode(keysym), down ? True : False, CurrentTime);
        XSync(m_display, False);
    }
    Display* m_display;
};

} // namespace hlv::test
