#pragma once

#include "TestSupport/TestHelpers.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace hlv::test {

// The pipe source's format: 16-bit mono at this rate.
inline constexpr int kPulseDeviceRate = 48000;

// Runs a program to its end; a failure is a test failure with the program's error output.
inline bool run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr) {
    QProcess p;
    p.start(program, arguments);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " failed: " << p.readAllStandardError().toStdString();
        return false;
    }
    if (output)
        *output = p.readAllStandardOutput();
    return true;
}

// A PulseAudio server of this process only, whose default source is a pipe the test feeds;
// PULSE_SERVER points this process and its children at it.
class PrivatePulseAudio {
public:
    // Without `startNow` the server starts at the first start(), as on a login where the app
    // comes first.
    explicit PrivatePulseAudio(bool startNow = true) {
        const QString root = m_dir.path();
        QDir().mkpath(root + "/runtime");
        m_socket = root + "/native";
        m_fifo = root + "/mic.fifo";
        qputenv("PULSE_SERVER", ("unix:" + m_socket).toUtf8());
        ready = startNow && start();
    }
    ~PrivatePulseAudio() { stop(); }

    // Starts the server again at the same socket with the same pipe source, as the desktop does
    // after a crash or an update of its sound server; without `withMicrophone` it has no source
    // but the monitor of its null sink, as a desktop with no microphone plugged in.
    bool start(bool withMicrophone = true) {
        const QString root = m_dir.path();
        QFile::remove(m_socket);
        QFile::remove(m_fifo);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", root + "/runtime");
        env.insert("HOME", root);
        env.remove("DISPLAY");
        m_server.setProcessEnvironment(env);
        m_server.setProcessChannelMode(QProcess::MergedChannels);
        QStringList arguments{"-n",
                              "--daemonize=no",
                              "--exit-idle-time=-1",
                              "--use-pid-file=no",
                              "--log-target=stderr",
                              "-L",
                              "module-native-protocol-unix socket=" + m_socket + " auth-anonymous=1",
                              "-L",
                              "module-null-sink"};
        if (withMicrophone)
            arguments << "-L"
                      << QStringLiteral(
                             "module-pipe-source source_name=hlvmic file=%1 format=s16le rate=%2 channels=1")
                             .arg(m_fifo)
                             .arg(kPulseDeviceRate);
        m_server.start("pulseaudio", arguments);
        if (!withMicrophone)
            return m_server.waitForStarted(10000) &&
                   test::pumpUntil([&] { return QFile::exists(m_socket); }, 15000) && run("pactl", {"info"});
        return m_server.waitForStarted(10000) &&
               test::pumpUntil([&] { return QFile::exists(m_socket) && QFile::exists(m_fifo); }, 15000) &&
               run("pactl", {"set-default-source", "hlvmic"});
    }
    // Ends the server the way a crash does (SIGKILL), or politely; the socket file stays behind
    // after a crash, as it does on a desktop.
    void stop(bool crash = false) {
        if (m_server.state() == QProcess::NotRunning)
            return;
        m_log += m_server.readAll();
        if (crash)
            m_server.kill();
        else
            m_server.terminate();
        if (!m_server.waitForFinished(5000))
            m_server.kill();
        m_server.waitForFinished(5000);
        m_log += m_server.readAll();
    }
    QString socket() const { return m_socket; }
    qint64 processId() const { return m_server.processId(); }
    QString log() {
        m_log += m_server.readAll();
        return QString::fromUtf8(m_log);
    }
    const QString& fifo() const { return m_fifo; }
    QString folder() const { return m_dir.path(); }
    bool ready = false;

private:
    QTemporaryDir m_dir;
    QString m_socket, m_fifo;
    QProcess m_server;
    QByteArray m_log;
};

// Points this process and the helpers it starts at another server for one scope, and back.
class PulseServerOverride {
public:
    explicit PulseServerOverride(const QString& socket) : m_previous(qgetenv("PULSE_SERVER")) {
        qputenv("PULSE_SERVER", ("unix:" + socket).toUtf8());
    }
    ~PulseServerOverride() {
        if (m_previous.isEmpty())
            qunsetenv("PULSE_SERVER");
        else
            qputenv("PULSE_SERVER", m_previous);
    }
    PulseServerOverride(const PulseServerOverride&) = delete;
    PulseServerOverride& operator=(const PulseServerOverride&) = delete;

private:
    QByteArray m_previous;
};

// Counts the playback streams a server opens from now on, as `pactl subscribe` reports them.
class PlaybackStreamWatch {
public:
    PlaybackStreamWatch() {
        m_process.start("pactl", {"subscribe"});
        m_process.waitForStarted(10000);
        // The subscription is in place once the client has connected; a short wait suffices.
        test::pumpUntil([] { return false; }, 300);
    }
    ~PlaybackStreamWatch() {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    int opened() {
        m_output += m_process.readAllStandardOutput();
        return static_cast<int>(m_output.count("Event 'new' on sink-input"));
    }
    // Waits until more than `count` streams were opened.
    bool waitBeyond(int count, int ms = 10000) {
        return test::pumpUntil([&] { return opened() > count; }, ms);
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

// A fixture whose suites share one server: Qt's audio layer connects to a server once per
// process, so a server started after another had gone may never be heard. It starts before the
// first test that needs it and stops when the test program ends; a suite derives its own fixture
// from it.
class PrivatePulseAudioSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (server)
            return;
        server = new PrivatePulseAudio;
        ::testing::AddGlobalTestEnvironment(new Stop);
    }
    void SetUp() override {
        ASSERT_TRUE(server->ready) << server->log().toStdString();
        // A test of another suite may have pointed this process at a server of its own since.
        qputenv("PULSE_SERVER", ("unix:" + server->socket()).toUtf8());
    }
    static inline PrivatePulseAudio* server = nullptr;

private:
    struct Stop : ::testing::Environment {
        void TearDown() override {
            delete server;
            server = nullptr;
        }
    };
};

} // namespace hlv::test
