#pragma once

#include <QtGlobal>

#include <memory>
#include <vector>

namespace hlv {

class X11Connection;

// The X client that made a window, and the process that runs it.
struct X11Client {
    // The client's resource-id base: every id the client makes shares it.
    unsigned long base = 0;
    // 0 when the server does not tell (no X-Resource extension, or a client on another machine).
    qint64 processIdentifier = 0;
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

    // How far windows embedded in another are looked for: levels below it, and windows looked at.
    static constexpr int embeddedWindowDepth = 6;
    static constexpr int embeddedWindowLimit = 128;

    // Also for a window already destroyed, as long as its client is still connected.
    X11Client clientOf(unsigned long window);
    // The client's base alone, from the id: asks the server nothing.
    unsigned long baseOf(unsigned long window) const { return window & m_clientBitsMask; }
    bool knowsProcesses() const { return m_resourceExtension; }

    // One window for each other client with a window inside `window` (XEmbed: a program's window
    // reparented into another's, as tabbed holds its terminals), breadth first and bounded. Windows
    // that vanish meanwhile are skipped.
    std::vector<unsigned long> windowsOfOtherClientsIn(unsigned long window);
    // The bases of every client connected now that runs in one of `processes`; none when the
    // server does not tell processes.
    std::vector<unsigned long> clientsOfProcesses(const std::vector<qint64>& processes);

private:
    bool madeByAnotherClient(unsigned long window, unsigned long ownBase);

    std::shared_ptr<X11Connection> m_connection;
    unsigned long m_clientBitsMask = ~0UL;
    bool m_resourceExtension = false;
};

} // namespace hlv
