/*
 * Checks when the policy supplies a bus address of its own: not while one is set or the runtime
 * folder holds a bus socket, otherwise "disabled:".
 */
#include "HLVPlatform/Desktop/SessionBusPolicy.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace hlv {
namespace {

TEST(SessionBusPolicyTest, TheUsersBusStaysAndWithoutOneNoneIsStarted) {
    QTemporaryDir withBus;
    QTemporaryDir withoutBus;
    // A socket where the user's bus would listen.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(withBus.path()) + "/bus";
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.constData());
    // Binding is what creates the socket file. Nothing listens on it, so the third row passes on
    // the file being a socket, not on an answer from it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // A plain file of that name is no bus.
    QFile plain(withoutBus.filePath(QStringLiteral("bus")));
    // Opening for writing creates the file, so a policy that looked only for the name would fail
    // the fourth row.
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));

    struct Row {
        const char* name;
        QByteArray address;
        QByteArray runtime;
        // Holds nullopt where the policy must give no address.
        std::optional<QByteArray> expected;
    };
    const Row rows[] = {
        {"address set", "unix:path=/run/user/1000/bus", {}, std::nullopt},
        {"address set, no runtime bus", "unix:abstract=/tmp/dbus-x", QFile::encodeName(withoutBus.path()),
         std::nullopt},
        {"bus socket in the runtime folder", {}, QFile::encodeName(withBus.path()), std::nullopt},
        {"runtime folder without a bus", {}, QFile::encodeName(withoutBus.path()), QByteArray("disabled:")},
        {"nothing at all", {}, {}, QByteArray("disabled:")},
    };
    for (const auto& row : rows)
        EXPECT_EQ(SessionBusPolicy::addressWithoutAutolaunch(row.address, row.runtime), row.expected)
            << row.name;
    ::close(fd);
}

} // namespace
} // namespace hlv
