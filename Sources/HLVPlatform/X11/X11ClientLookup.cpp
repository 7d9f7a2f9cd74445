#include "HLVPlatform/X11/X11ClientLookup.h"

#include "HLVPlatform/X11/X11Connection.h"

#include <QGuiApplication>

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <xcb/xcb.h>

namespace hlv {

namespace {

// The bits of a resource id that the client picks; the rest is its base. The server gives every
// client the same mask, so Qt's connection tells it.
unsigned long resourceIdMask() {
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
            if (pid > 0)
                client.processIdentifier = pid;
        }
    }
    if (ids)
        XResClientIdsDestroy(count, ids);
    return client;
}

} // namespace hlv
