/*
 * Decides from the environment whether a session bus can be found, and if not, sets an address
 * that rules one out.
 */
#include "HLVPlatform/Desktop/SessionBusPolicy.h"

#include <sys/stat.h>

namespace hlv {

std::optional<QByteArray> SessionBusPolicy::addressWithoutAutolaunch(const QByteArray& address,
                                                                     const QByteArray& runtimeFolder) {
    if (!address.isEmpty())
        return std::nullopt;
    if (!runtimeFolder.isEmpty()) {
        struct stat info {};
        const QByteArray socket = runtimeFolder + "/bus";
        // Only a socket counts; a missing entry or an ordinary file named "bus" leads to kNoBus.
        if (::stat(socket.constData(), &info) == 0 && S_ISSOCK(info.st_mode))
            return std::nullopt;
    }
    return QByteArray(kNoBus);
}

void SessionBusPolicy::apply() {
    // An unset variable reads as empty, so without XDG_RUNTIME_DIR the socket check is skipped.
    if (const auto address =
            addressWithoutAutolaunch(qgetenv("DBUS_SESSION_BUS_ADDRESS"), qgetenv("XDG_RUNTIME_DIR")))
        qputenv("DBUS_SESSION_BUS_ADDRESS", *address);
}

} // namespace hlv
