#pragma once

namespace hlv {

// Whether a compositing manager runs on the X display Qt uses (it owns the _NET_WM_CM_Sn
// selection of the default screen). Without one a window's translucent pixels show black.
// False when Qt does not run on X11. Main thread only.
struct X11Compositor {
    static bool isRunning();
};

} // namespace hlv
