/*
 * Works out which X client made a window by masking the window's id, and which process runs that
 * client by asking the X-Resource extension. The constructor settles the mask and whether the
 * extension is usable, and the other methods build on both. Comparing bases is what lets the tree
 * walk recognise embedded windows and the process search return clients that can be matched with
 * windows. Without a mask each id is its own base, and the walk goes by the embedding property
 * instead.
 */
#include "HLVPlatform/X11/X11ClientLookup.h"

#include "HLVPlatform/X11/X11Connection.h"

#include <QGuiApplication>

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <deque>
#include <utility>

namespace hlv {

namespace {

// The bits of a resource id that the client picks; the rest is its base. The server gives every
// client the same mask, so Qt's connection tells it.
unsigned long resourceIdMask() {
    // Each step may be missing: no application object, a platform other than X11, or no
    // connection. Zero then means that the client bits are unknown.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return 0;
    const xcb_setup_t* setup = xcb_get_setup(connection);
    return setup ? setup->resource_id_mask : 0;
}

} // namespace

X11ClientLookup::X11ClientLookup(std::shared_ptr<X11Connection> connection, Processes processes)
    : m_connection(std::move(connection)) {
    // With a mask of 0x1fffff, window 0x2a00007 has the base 0x2a00000. An unknown mask of 0
    // becomes all ones here, so baseOf returns the window itself.
    m_clientBitsMask = ~resourceIdMask();
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    // Client ids with their processes came with version 1.2.
    m_resourceExtension = processes == Processes::askServer &&
                          XResQueryExtension(m_connection->display(), &eventBase, &errorBase) &&
                          XResQueryVersion(m_connection->display(), &major, &minor) &&
                          (major > 1 || (major == 1 && minor >= 2));
}

X11Client X11ClientLookup::clientOf(unsigned long window) {
    // The base needs no server, so it is filled in even when the process stays 0.
    X11Client client{window & m_clientBitsMask, 0};
    if (!m_resourceExtension || window == 0)
        return client;
    Display* display = m_connection->display();
    XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    X11ErrorTrap trap(display);
    const Status status = XResQueryClientIds(display, 1, &spec, &count, &ids);
    if (status == Success && !trap.failed()) {
        for (long i = 0; i < count; ++i) {
            const pid_t pid = XResGetClientPid(&ids[i]);
            // XResGetClientPid gives -1 for an entry that holds no process id.
            if (pid > 0)
                client.processIdentifier = pid;
        }
    }
    // The list is freed whether or not the query succeeded, as long as one was handed over.
    if (ids)
        XResClientIdsDestroy(count, ids);
    return client;
}

bool X11ClientLookup::madeByAnotherClient(unsigned long window, unsigned long ownBase) {
    // Any mask other than all ones means the client bits are known, and comparing bases is enough,
    // without a request.
    if (m_clientBitsMask != ~0UL)
        return baseOf(window) != ownBase;
    // Every window is its own client here: only a window that follows the embedding protocol tells.
    Display* display = m_connection->display();
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    // Asks for the type only, with a length of zero. No trap is set here: a window that vanished
    // relies on the one held by windowsOfOtherClientsIn.
    const int status = XGetWindowProperty(display, window, m_connection->atom("_XEMBED_INFO"), 0, 0, False,
                                          AnyPropertyType, &type, &format, &items, &after, &value);
    if (value)
        XFree(value);
    return status == Success && type != 0;
}

std::vector<unsigned long> X11ClientLookup::windowsOfOtherClientsIn(unsigned long window) {
    std::vector<unsigned long> found;
    if (window == 0)
        return found;
    Display* display = m_connection->display();
    X11ErrorTrap trap(display);
    const unsigned long ownBase = baseOf(window);
    // Starts with the window's own client, so its own children are never reported; each client
    // found is added and so reported once.
    std::vector<unsigned long> bases{ownBase};
    std::deque<std::pair<unsigned long, int>> pending{{window, 0}};
    int lookedAt = 0;
    // Counts windows taken from the queue, including those whose query fails, so a tree that keeps
    // changing cannot prolong the walk.
    while (!pending.empty() && lookedAt < embeddedWindowLimit) {
        const auto [current, depth] = pending.front();
        pending.pop_front();
        ++lookedAt;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        // A window destroyed meanwhile fails here, and the trap takes the error.
        if (!XQueryTree(display, current, &root, &parent, &children, &count))
            continue;
        for (unsigned int i = 0; i < count; ++i) {
            const unsigned long child = children[i];
            // Without a client mask the base is the child itself, so each window with the
            // embedding property is reported separately.
            if (std::ranges::find(bases, baseOf(child)) == bases.end() &&
                madeByAnotherClient(child, ownBase)) {
                bases.push_back(baseOf(child));
                found.push_back(child);
            }
            // The start window has depth 0 and windows down to depth 5 are queued, so children at
            // depth 6 are still checked but not entered. Waiting windows count towards the limit:
            // with 100 looked at and 28 waiting, the 128 are used up and no more are queued.
            if (depth + 1 < embeddedWindowDepth &&
                lookedAt + static_cast<int>(pending.size()) < embeddedWindowLimit)
                pending.emplace_back(child, depth + 1);
        }
        if (children)
            XFree(children);
    }
    return found;
}

// Lists all clients with their processes in one query and keeps the matching ones. A process with
// several connections contributes one base for each. An empty result can also mean that the query
// failed.
std::vector<unsigned long> X11ClientLookup::clientsOfProcesses(const std::vector<qint64>& processes) {
    std::vector<unsigned long> bases;
    if (!m_resourceExtension || processes.empty())
        return bases;
    Display* display = m_connection->display();
    XResClientIdSpec every{0, XRES_CLIENT_ID_PID_MASK}; // client 0 asks for every client
    long count = 0;
    XResClientIdValue* ids = nullptr;
    X11ErrorTrap trap(display);
    const Status status = XResQueryClientIds(display, 1, &every, &count, &ids);
    if (status == Success && !trap.failed()) {
        for (long i = 0; i < count; ++i) {
            const pid_t pid = XResGetClientPid(&ids[i]);
            // Reduced with the same mask as window ids, so callers can compare the result with
            // baseOf of a window.
            const unsigned long base = baseOf(ids[i].spec.client);
            if (pid > 0 && std::ranges::find(processes, static_cast<qint64>(pid)) != processes.end() &&
                std::ranges::find(bases, base) == bases.end())
                bases.push_back(base);
        }
    }
    if (ids)
        XResClientIdsDestroy(count, ids);
    return bases;
}

} // namespace hlv
