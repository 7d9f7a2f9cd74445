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

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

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

// How many recording streams the server holds now: the microphone in use.
inline int recordStreams() {
    QByteArray listed;
    if (!run("pactl", {"list", "short", "source-outputs"}, &listed))
        return -1;
    return static_cast<int>(listed.count('\n'));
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
    // A server at a socket of this process's choosing that nothing points at yet, as one that
    // clients find through client.conf; or, without a socket, one in the user's own runtime
    // folder as this process's environment places it.
    enum class Placement { atSocket, inTheUsersRuntimeFolder };
    PrivatePulseAudio(Placement placement, bool startNow) : m_placement(placement) {
        m_socket = placement == Placement::atSocket ? m_dir.path() + "/native" : QString();
        m_fifo = m_dir.path() + "/mic.fifo";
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
        if (m_placement != Placement::inTheUsersRuntimeFolder) {
            env.insert("XDG_RUNTIME_DIR", root + "/runtime");
            env.insert("HOME", root);
        }
        env.remove("DISPLAY");
        m_server.setProcessEnvironment(env);
        m_server.setProcessChannelMode(QProcess::MergedChannels);
        const QString socketArgument = m_socket.isEmpty() ? QString() : " socket=" + m_socket;
        QStringList arguments{"-n",
                              "--daemonize=no",
                              "--exit-idle-time=-1",
                              "--use-pid-file=no",
                              "--log-target=stderr",
                              "-L",
                              "module-native-protocol-unix auth-anonymous=1" + socketArgument,
                              "-L",
                              "module-null-sink"};
        if (withMicrophone)
            arguments << "-L"
                      << QStringLiteral(
                             "module-pipe-source source_name=hlvmic file=%1 format=s16le rate=%2 channels=1")
                             .arg(m_fifo)
                             .arg(kPulseDeviceRate);
        m_server.start("pulseaudio", arguments);
        if (m_socket.isEmpty())
            return m_server.waitForStarted(10000) &&
                   test::pumpUntil([&] { return QFile::exists(m_fifo); }, 15000) &&
                   test::pumpUntil([] { return QProcess::execute("pactl", {"info"}) == 0; }, 15000) &&
                   run("pactl", {"set-default-source", "hlvmic"});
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
    Placement m_placement = Placement::atSocket;
    QString m_socket, m_fifo;
    QProcess m_server;
    QByteArray m_log;
};

// Sets or removes environment variables for one scope, and puts them back.
class EnvironmentOverride {
public:
    // A null value removes the variable.
    EnvironmentOverride(std::initializer_list<std::pair<const char*, QString>> values) {
        for (const auto& [name, value] : values) {
            m_previous.push_back({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value.toUtf8());
        }
    }
    ~EnvironmentOverride() {
        for (auto each = m_previous.rbegin(); each != m_previous.rend(); ++each) {
            if (each->wasSet)
                qputenv(each->name, each->value);
            else
                qunsetenv(each->name);
        }
    }
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

private:
    struct Previous {
        const char* name;
        bool wasSet;
        QByteArray value;
    };
    std::vector<Previous> m_previous;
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

// Feeds a quiet tone into the server's pipe source at a microphone's pace until it is dropped or
// the server goes. The pipe source reads only while a recording stream is open, so a block the
// full pipe does not take is dropped, as a microphone's samples are; a blocking write would keep
// the feeder, and the test joining it, waiting for good.
class ToneFeeder {
public:
    explicit ToneFeeder(const QString& fifo) {
        m_thread = std::thread([this, path = fifo.toLocal8Bit()] {
            const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                return;
            constexpr int frames = kPulseDeviceRate / 50;
            std::vector<std::int16_t> block(frames);
            const auto start = std::chrono::steady_clock::now();
            for (int index = 0; !m_stop; ++index) {
                for (int i = 0; i < frames; ++i)
                    block[i] = static_cast<std::int16_t>(
                        3000 * std::sin(2 * M_PI * 440 * (index * frames + i) / kPulseDeviceRate));
                std::this_thread::sleep_until(start + std::chrono::milliseconds(20) * index);
                if (::write(fd, block.data(), block.size() * sizeof(std::int16_t)) <= 0 && errno != EAGAIN)
                    break;
            }
            ::close(fd);
        });
    }
    ~ToneFeeder() {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Counts the streams of one kind a server opens from now on, as `pactl subscribe` reports them:
// playback streams (the sounds) or recording streams (the microphone).
class StreamWatch {
public:
    enum class Kind { playback, record };
    explicit StreamWatch(Kind kind = Kind::playback)
        : m_event(kind == Kind::playback ? "Event 'new' on sink-input" : "Event 'new' on source-output") {
        m_process.start("pactl", {"subscribe"});
        m_process.waitForStarted(10000);
        // The subscription is in place once the client has connected; a short wait suffices.
        test::pumpUntil([] { return false; }, 300);
    }
    ~StreamWatch() {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    int opened() {
        m_output += m_process.readAllStandardOutput();
        return static_cast<int>(m_output.count(m_event));
    }
    // Waits until more than `count` streams were opened.
    bool waitBeyond(int count, int ms = 10000) {
        return test::pumpUntil([&] { return opened() > count; }, ms);
    }

private:
    QByteArray m_event;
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
