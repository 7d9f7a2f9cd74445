#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <signal.h>

namespace hlv::test {

// An X server of the test's own (Xvfb on a free display), for a test that ends the display under a
// client, as a logout does. The server is ended and reaped when this object goes.
class PrivateXServer {
public:
    // Starting takes well under a second; this only bounds a broken setup.
    static constexpr int kProcessTimeoutMs = 15'000;

    ~PrivateXServer() { stop(SIGTERM); }

    // Empty once the server takes clients; otherwise why not.
    QString start() {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (program.isEmpty())
            return QStringLiteral("Xvfb is not installed (Debian package xvfb)");
        // The server picks a free display and writes its number once it takes clients.
        m_server.setProgram(program);
        m_server.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                               QStringLiteral("0"), QStringLiteral("1280x800x24"),
                               QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                               QStringLiteral("+extension"), QStringLiteral("XTEST")});
        m_server.setProcessChannelMode(QProcess::SeparateChannels);
        m_server.start();
        if (!m_server.waitForStarted(kProcessTimeoutMs))
            return QStringLiteral("Xvfb did not start: ") + m_server.errorString();
        QByteArray printed;
        while (!printed.contains('\n')) {
            if (!m_server.waitForReadyRead(kProcessTimeoutMs))
                return QStringLiteral("Xvfb named no display: ") +
                       QString::fromLocal8Bit(m_server.readAllStandardError());
            printed += m_server.readAllStandardOutput();
        }
        m_display = QStringLiteral(":") + QString::fromLatin1(printed.trimmed());
        return {};
    }

    // Ends the server with `signal` (SIGTERM as a session's end sends it, SIGKILL as a crash) and
    // reaps it.
    void stop(int signal) {
        if (m_server.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(m_server.processId()), signal);
            if (!m_server.waitForFinished(kProcessTimeoutMs)) {
                m_server.kill();
                m_server.waitForFinished(kProcessTimeoutMs);
            }
        }
        m_display.clear();
    }

    // The value of DISPLAY for a client; empty unless running.
    const QString& display() const { return m_display; }

private:
    QProcess m_server;
    QString m_display;
};

} // namespace hlv::test
