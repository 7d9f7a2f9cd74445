#pragma once

#include <QtGlobal>

#include <memory>

namespace hlv {

class X11Connection;

// The X client that made a window, and the process that runs it.
struct X11Client {
    // The client's resource-id base: every id the client makes shares it.
    unsigned long base = 0;
    // 0 when the server does not tell (no X-Resource extension, or a client on another machine).
    qint64 processIdentifier = 0;

    // The same program: one client, or two clients of one process (a toolkit that reads the
    // clipboard through a window or connection of its own).
    bool sameProgramAs(const X11Client& other) const {
        return base == other.base || (processIdentifier > 0 && processIdentifier == other.processIdentifier);
    }
};

// Tells whose a window is. The process comes from the X-Resource extension where the server has
// it; without it, only the client is known, from the bits of the id that the server gives each
// client. Main thread only.
class X11ClientLookup {
public:
    enum class Processes { askServer, unknown };

    // Without Qt on X11 the client bits are not known, and a window stands only for itself.
    explicit X11ClientLookup(std::shared_ptr<X11Connection> connection,
                             Processes processes = Processes::askServer);

    // Also for a window already destroyed, as long as its client is still connected.
    X11Client clientOf(unsigned long window);
    bool knowsProcesses() const { return m_resourceExtension; }

private:
    std::shared_ptr<X11Connection> m_connection;
    unsigned long m_clientBitsMask = ~0UL;
    bool m_resourceExtension = false;
};

} // namespace hlv
