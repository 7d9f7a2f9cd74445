#pragma once

#include "HLVPlatform/Workspace/WindowPing.h"
#include "HLVPlatform/X11/X11ServerClock.h"

#include <map>
#include <memory>
#include <set>

namespace hlv {

class X11Connection;

// _NET_WM_PING, asked beside the window manager: the question goes to the window itself, and its
// answer goes to the root window, where any client may hear it (Qt sends it with StructureNotify,
// GTK with SubstructureNotify; the window manager's SubstructureRedirect is its own). A window that
// lists no _NET_WM_PING in WM_PROTOCOLS cannot be asked.
class X11WindowPing final : public WindowPing {
public:
    explicit X11WindowPing(std::shared_ptr<X11Connection> connection);
    ~X11WindowPing() override;

    bool ask(const RunningApplication& window) override;
    bool answered(const RunningApplication& window) override;

private:
    bool takesPart(unsigned long window);
    std::shared_ptr<X11Connection> m_connection;
    // The question carries the server's time, and its answer gives it back.
    X11ServerClock m_clock;
    int m_handlerId = 0;
    bool m_listening = false;
    // The time of the latest question to each window.
    std::map<unsigned long, unsigned long> m_asked;
    std::set<unsigned long> m_answered;
};

} // namespace hlv
