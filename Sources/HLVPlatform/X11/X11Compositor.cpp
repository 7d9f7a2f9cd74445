/*
 * Asks the X server who owns the compositing selection, afresh on each call, so the answer follows
 * a compositor that starts or stops.
 */
#include "HLVPlatform/X11/X11Compositor.h"

#include <QGuiApplication>

#include <X11/Xlib.h>

#include <string>

namespace hlv {

bool X11Compositor::isRunning() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 ? x11->display() : nullptr;
    if (!display)
        return false;
    // Screen 0 gives _NET_WM_CM_S0.
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    const Atom selection = XInternAtom(display, name.c_str(), False);
    return XGetSelectionOwner(display, selection) != None;
}

} // namespace hlv
