#pragma once

#include <QByteArray>

#include <optional>

namespace hlv {

// Libraries that find no session bus start one of their own (GLib and libdbus run dbus-launch),
// and that bus and its launcher outlive the app. The app uses the user's session bus or none:
// without one, what needs the bus (the Secret Service) is simply unavailable.
struct SessionBusPolicy {
    SessionBusPolicy() = delete;

    // What DBUS_SESSION_BUS_ADDRESS must be set to before any library looks for the bus, given
    // its present value and XDG_RUNTIME_DIR; nothing when it can stay as it is (an address is
    // set, or the user's bus socket is in the runtime folder, where the libraries look first).
    static std::optional<QByteArray> addressWithoutAutolaunch(const QByteArray& address,
                                                              const QByteArray& runtimeFolder);
    // An address no library can connect to, and no library starts a bus for.
    static constexpr const char* kNoBus = "disabled:";

    // Applies the rule to this process's environment; call before the first library uses D-Bus.
    static void apply();
};

} // namespace hlv
