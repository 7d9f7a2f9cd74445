#pragma once

namespace hlv {

// The display the app runs on going away (the user logs out, the X server ends) ends the app as a
// quit does, with status 0: whoever watches the app's end, such as a new version's trial, takes it
// for the session's doing and not for a failure. Left to themselves, Qt and Xlib end the process
// with status 1 once their connection breaks. A connection that broke while the server still
// runs (a request the server refused) still ends with status 1.
class X11DisplayLoss {
public:
    // Main thread, once the application object exists; nothing on a platform other than xcb.
    // Holds while this object lives. `beforeEnd`, when given, runs just before the process ends
    // for the display's loss, as it exits: only what may run then.
    explicit X11DisplayLoss(void (*beforeEnd)() = nullptr);
    ~X11DisplayLoss();
    X11DisplayLoss(const X11DisplayLoss&) = delete;
    X11DisplayLoss& operator=(const X11DisplayLoss&) = delete;
};

} // namespace hlv
