// The tests' own session bus and keyring: nothing of the desktop is started on them, and nothing
// of them outlives them.
#include "TestSupport/PrivateSecretService.h"
#include "TestSupport/PrivateSessionBus.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <optional>

namespace hlv {
namespace {

struct BusReply {
    int exitCode = -1;
    QString output;
};

// One method call by dbus-send on the bus at `address`.
BusReply callOnBus(const QString& address, const QString& destination, const QString& path,
                   const QString& method, const QStringList& arguments = {}) {
    QProcess send;
    send.setProcessChannelMode(QProcess::MergedChannels);
    send.start(QStringLiteral("dbus-send"),
               QStringList{QStringLiteral("--bus=") + address, QStringLiteral("--print-reply"),
                           QStringLiteral("--dest=") + destination, path, method} +
                   arguments);
    if (!send.waitForFinished(30'000) || send.exitStatus() != QProcess::NormalExit)
        return {};
    return {send.exitCode(), QString::fromLocal8Bit(send.readAll())};
}

// The process behind a name on the bus; the bus's own name gives the daemon.
std::optional<int> processOwning(const QString& address, const QString& name) {
    const BusReply reply = callOnBus(address, QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/"),
                                     QStringLiteral("org.freedesktop.DBus.GetConnectionUnixProcessID"),
                                     {QStringLiteral("string:") + name});
    const auto match = QRegularExpression(QStringLiteral("uint32 (\\d+)")).match(reply.output);
    if (reply.exitCode != 0 || !match.hasMatch())
        return std::nullopt;
    return match.captured(1).toInt();
}

QStringList childrenOf(int pid) {
    QStringList children;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks + QLatin1Char('/') + task + QStringLiteral("/children"));
        if (file.open(QIODevice::ReadOnly))
            children += QString::fromLatin1(file.readAll()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    }
    return children;
}

// Gone and reaped: a process left as a zombie still answers signal 0.
bool processGone(int pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(PrivateSessionBusTest, StartsNoServiceOfTheDesktopAndLeavesNoProcessBehind) {
    int daemon = 0;
    {
        test::PrivateSessionBus bus;
        const QString failure = bus.start();
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
        daemon = bus.pid();
        ASSERT_GT(daemon, 0);
        EXPECT_EQ(processOwning(bus.address(), QStringLiteral("org.freedesktop.DBus")), daemon);
        // Names a desktop starts on demand (the keyring, the accessibility bus): here a call to
        // one finds nobody, and nothing is started for it.
        for (const char* name : {"org.freedesktop.secrets", "org.a11y.Bus"}) {
            const BusReply reply = callOnBus(bus.address(), QString::fromLatin1(name), QStringLiteral("/"),
                                             QStringLiteral("org.freedesktop.DBus.Peer.Ping"));
            EXPECT_NE(reply.exitCode, 0) << name;
            EXPECT_TRUE(reply.output.contains(QStringLiteral("ServiceUnknown")))
                << name << ": " << reply.output.toStdString();
        }
        EXPECT_EQ(childrenOf(daemon), QStringList());
    }
    EXPECT_TRUE(processGone(daemon));
}

// Puts this process's bus address back as it was, however the test ends.
struct AddressKeeper {
    const QByteArray original = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    ~AddressKeeper() {
        if (original.isNull())
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        else
            qputenv("DBUS_SESSION_BUS_ADDRESS", original);
    }
};

TEST(PrivateSecretServiceTest, WithoutStopItsEndStillEndsTheKeyringAndTheBusAndRestoresTheAddress) {
    const AddressKeeper keeper;
    QTemporaryDir elsewhere;
    const QByteArray before = "unix:path=" + QFile::encodeName(elsewhere.filePath(QStringLiteral("bus")));
    qputenv("DBUS_SESSION_BUS_ADDRESS", before);
    std::optional<int> keyring;
    std::optional<int> daemon;
    {
        test::PrivateSecretService service;
        if (const QString failure = service.start(); !failure.isEmpty()) {
            if (!service.skipReason().isEmpty())
                GTEST_SKIP() << service.skipReason().toStdString();
            FAIL() << failure.toStdString();
        }
        const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
        EXPECT_NE(address.toUtf8(), before);
        keyring = processOwning(address, QString::fromLatin1(test::secret_service::kSecretsName));
        daemon = processOwning(address, QStringLiteral("org.freedesktop.DBus"));
        ASSERT_TRUE(keyring && daemon);
        EXPECT_NE(*keyring, *daemon);
    }
    EXPECT_TRUE(processGone(*keyring));
    EXPECT_TRUE(processGone(*daemon));
    EXPECT_EQ(qgetenv("DBUS_SESSION_BUS_ADDRESS"), before);
}

} // namespace
} // namespace hlv
