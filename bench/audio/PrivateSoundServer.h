/*
 * Launches the sound daemon in a temporary folder and blocks in the constructor until clients can
 * use it. Callers check `ready` before anything else; on failure the daemon's log has already gone
 * to stderr. Waiting runs the Qt event loop, so a QCoreApplication has to exist first.
 */
#pragma once

// A PulseAudio server of the benchmark's own, whose default source is a pipe the benchmark
// feeds; PULSE_SERVER points this process and the programs it starts at it.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <functional>

namespace hlv::bench {

// Runs the event loop until `done` holds or `ms` pass; whether it held.
inline bool waitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        // Tested after `done`, so a condition that already holds succeeds even with a limit of 0.
        if (clock.elapsed() > ms)
            return false;
        // Returns at once when no event is pending; the sleep below keeps the loop from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

class PrivateSoundServer {
public:
    explicit PrivateSoundServer(int deviceRate) {
        m_socket = m_dir.filePath(QStringLiteral("native"));
        m_fifo = m_dir.filePath(QStringLiteral("mic.fifo"));
        QDir().mkpath(m_dir.filePath(QStringLiteral("runtime")));
        // Set on this process, since the pactl call below inherits its environment and finds the
        // server through it.
        qputenv("PULSE_SERVER", ("unix:" + m_socket).toUtf8());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("runtime")));
        env.insert(QStringLiteral("HOME"), m_dir.path());
        env.remove(QStringLiteral("DISPLAY"));
        m_server.setProcessEnvironment(env);
        // A file instead of a pipe: nothing has to drain it, and log() can read it while the
        // server runs.
        m_server.setStandardOutputFile(m_dir.filePath(QStringLiteral("server.log")));
        m_server.setProcessChannelMode(QProcess::MergedChannels);
        m_server.start(
            QStringLiteral("pulseaudio"),
            {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr", "-L",
             "module-native-protocol-unix socket=" + m_socket + " auth-anonymous=1", "-L", "module-null-sink",
             "-L",
             QStringLiteral("module-pipe-source source_name=hlvmic file=%1 format=s16le rate=%2 channels=1")
                 .arg(m_fifo)
                 .arg(deviceRate)});
        // A started process may not have loaded its modules yet; the socket and the pipe appearing
        // show that it got that far. pactl comes last because it needs the socket to connect.
        ready = m_server.waitForStarted(10000) &&
                waitFor([&] { return QFile::exists(m_socket) && QFile::exists(m_fifo); }, 15000) &&
                QProcess::execute(QStringLiteral("pactl"), {"set-default-source", "hlvmic"}) == 0;
        if (!ready)
            std::fprintf(stderr, "PulseAudio did not start: %s\n", log().constData());
    }
    ~PrivateSoundServer() {
        m_server.terminate();
        m_server.waitForFinished(5000);
    }
    QByteArray log() const {
        QFile file(m_dir.filePath(QStringLiteral("server.log")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    const QString& fifo() const { return m_fifo; }
    qint64 processId() const { return m_server.processId(); }
    bool ready = false;

private:
    // Declared before m_server and so destroyed after it: the folder outlives the process using
    // it.
    QTemporaryDir m_dir;
    QString m_socket, m_fifo;
    QProcess m_server;
};

} // namespace hlv::bench
