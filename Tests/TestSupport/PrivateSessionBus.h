#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace hlv::test {

// A session bus of the test's own, listening in a temporary folder. Its configuration names no
// service folders, so the bus starts nothing by itself: no service of the developer's desktop is
// run, in the test's environment, behind the test's back, except those a test names. Anyone may
// own any name on it. The daemon is ended and reaped when this object goes.
class PrivateSessionBus {
public:
    // Starting takes well under a second; this only bounds a broken setup.
    static constexpr int kProcessTimeoutMs = 15'000;

    ~PrivateSessionBus() { stop(); }

    // Empty when the bus runs; otherwise why not. `services` names the system's session services
    // (files of /usr/share/dbus-1/services, without ".service") the bus may start on demand.
    QString start(const QStringList& services = {}) {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (program.isEmpty())
            return QStringLiteral("dbus-daemon is not installed (Debian package dbus)");
        if (!m_dir.isValid())
            return QStringLiteral("no temporary folder");
        QString serviceFolder;
        if (!services.isEmpty()) {
            serviceFolder = m_dir.filePath(QStringLiteral("services"));
            QDir().mkpath(serviceFolder);
            for (const QString& service : services)
                if (!QFile::copy(QStringLiteral("/usr/share/dbus-1/services/") + service +
                                     QStringLiteral(".service"),
                                 serviceFolder + QLatin1Char('/') + service + QStringLiteral(".service")))
                    return QStringLiteral("the session service %1 is not installed").arg(service);
            serviceFolder = QStringLiteral("  <servicedir>%1</servicedir>\n").arg(serviceFolder);
        }
        QFile config(m_dir.filePath(QStringLiteral("bus.conf")));
        if (!config.open(QIODevice::WriteOnly))
            return QStringLiteral("cannot write the bus configuration");
        config.write(
            QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
%2  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                .arg(m_dir.path(), serviceFolder)
                .toUtf8());
        config.close();

        m_daemon.setProgram(program);
        m_daemon.setArguments({QStringLiteral("--config-file=") + config.fileName(),
                               QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                               QStringLiteral("--print-address=1")});
        m_daemon.setProcessChannelMode(QProcess::SeparateChannels);
        m_daemon.start();
        if (!m_daemon.waitForStarted(kProcessTimeoutMs))
            return QStringLiteral("dbus-daemon did not start: ") + m_daemon.errorString();
        QByteArray printed;
        while (!printed.contains('\n')) {
            if (!m_daemon.waitForReadyRead(kProcessTimeoutMs))
                return QStringLiteral("dbus-daemon printed no address: ") +
                       QString::fromLocal8Bit(m_daemon.readAllStandardError());
            printed += m_daemon.readAllStandardOutput();
        }
        m_address = QString::fromUtf8(printed.left(printed.indexOf('\n')).trimmed());
        if (m_address.isEmpty())
            return QStringLiteral("dbus-daemon printed an empty address");
        return {};
    }

    void stop() {
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.terminate();
            if (!m_daemon.waitForFinished(kProcessTimeoutMs)) {
                m_daemon.kill();
                m_daemon.waitForFinished(kProcessTimeoutMs);
            }
        }
        m_address.clear();
    }

    // What a client connects to (the value of DBUS_SESSION_BUS_ADDRESS); empty unless running.
    const QString& address() const { return m_address; }
    int pid() const { return static_cast<int>(m_daemon.processId()); }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
};

} // namespace hlv::test
