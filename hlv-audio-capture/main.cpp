// The app's audio: lives as long as the app, keeps one connection to the sound server, opens the
// default input device only while the app asks for it, and plays the feedback sounds.
//
// Standard input carries commands, one a line, and standard output carries records: both are
// written down in AudioHelperProtocol.h. A capture that ends on its own (the device went away,
// another became the default, the source failed) says "ended", and why on standard error. When
// the sound server we are connected to goes away or is replaced, we say "gone server" and end:
// Qt's audio layer connects once per process, so the app starts a fresh helper. So we do when
// Qt's layer has no connection while the server answers ours ("gone audio"). The app closing our
// standard input ends us.
//
// Whether there is a server is what PulseAudio's client library finds, on a connection of our own
// made as Qt's is; Qt's layer is started only once that connection holds, so it never waits on a
// server that is not there. Idle, nothing runs: the sockets where the library looks are watched
// with inotify (a server that starts renews them), our connection tells when its server goes,
// and Qt's device lists tell of their changes. Only an open capture is watched on a timer.
#include "HLVPlatform/Audio/AudioHelperProtocol.h"
#include "SoundServerLink.h"
#include "SoundServerSockets.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QCoreApplication>
#include <QFileInfo>
#include <QIODevice>
#include <QMediaDevices>
#include <QSocketNotifier>
#include <QSoundEffect>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <sys/inotify.h>
#include <unistd.h>

namespace {

constexpr int kExitInputEnded = 0;
constexpr int kExitOutputClosed = 4;
constexpr int kExitServerGone = 6;

// WORKAROUND: Qt 6.4's PulseAudio layer updates its device list when a source goes away but
// never emits QMediaDevices::audioInputsChanged, and the running source reports no error. While
// a capture is open, the default input and the server are compared with what we hold this often.
constexpr int kWatchIntervalMs = 250;
// A socket file that appeared may not take connections yet (bound, not listening): it is tried
// again after these pauses, then left until the next change or command.
constexpr int kAppearedRetriesMs[] = {50, 200, 800};

bool writeAll(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

namespace Protocol = hlv::AudioHelperProtocol;
using Answer = Protocol::Answer;

void writeRecord(char kind, const char* data, std::size_t size) {
    const auto header = Protocol::recordHeader(kind, static_cast<std::uint32_t>(size));
    if (!writeAll(header.data(), header.size()) || !writeAll(data, size))
        QCoreApplication::exit(kExitOutputClosed);
}

void writeLine(const Answer& answer) {
    const std::string line = Protocol::formatAnswer(answer);
    writeRecord(Protocol::kLineRecord, line.data(), line.size());
}

// Tells when a server's socket file appears, goes or is replaced, from inotify on its folder (or
// on the folder above, until the folder is made).
class ServerSocketWatch {
public:
    ServerSocketWatch(const std::string& path, std::function<void()> changed)
        : m_changed(std::move(changed)) {
        const auto slash = path.rfind('/');
        if (path.empty() || slash == std::string::npos)
            return;
        m_folder = path.substr(0, std::max<std::size_t>(slash, 1));
        m_name = path.substr(slash + 1);
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd < 0)
            return;
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                         [this] { drain(); });
        watchFolder();
    }
    ~ServerSocketWatch() {
        m_notifier.reset();
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    static constexpr std::uint32_t kFileEvents =
        IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;

    void watchFolder() {
        m_watching = ::inotify_add_watch(m_fd, m_folder.c_str(), kFileEvents);
        if (m_watching >= 0)
            return;
        const auto slash = m_folder.rfind('/');
        if (slash == std::string::npos)
            return;
        m_parentName = m_folder.substr(slash + 1);
        m_watching = ::inotify_add_watch(m_fd, m_folder.substr(0, std::max<std::size_t>(slash, 1)).c_str(),
                                         IN_CREATE | IN_MOVED_TO);
    }

    void drain() {
        alignas(inotify_event) char buffer[4096];
        bool ours = false;
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                const std::string name = event->len > 0 ? std::string(event->name) : std::string();
                if (!m_parentName.empty() && name == m_parentName) {
                    // The folder was made: from now on its files are watched.
                    ::inotify_rm_watch(m_fd, m_watching);
                    m_parentName.clear();
                    watchFolder();
                    ours = true;
                } else if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                    if (event->mask & IN_IGNORED)
                        watchFolder();
                    ours = true;
                } else if (name == m_name) {
                    ours = true;
                }
            }
        }
        if (ours)
            m_changed();
    }

    std::function<void()> m_changed;
    std::string m_folder;
    std::string m_name;
    std::string m_parentName; // set while only the folder above is watched
    int m_fd = -1;
    int m_watching = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

// Passes what the source writes on to the app as audio records.
class AudioRecordSink final : public QIODevice {
protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 length) override {
        writeRecord(Protocol::kAudioRecord, data, static_cast<std::size_t>(length));
        return length;
    }
};

bool isSoundName(const QString& name) {
    if (name.isEmpty() || name.size() > 32)
        return false;
    for (const QChar c : name)
        if (!(c.isLetterOrNumber() && c.unicode() < 128))
            return false;
    return true;
}

class AudioHelper {
public:
    explicit AudioHelper(QString soundsFolder)
        : m_soundsFolder(std::move(soundsFolder)),
          m_link([this](SoundServerLink::State state) { linkChanged(state); },
                 [] { writeLine({.kind = Answer::Kind::changed}); }) {
        QObject::connect(&m_watch, &QTimer::timeout, &m_context, [this] { watchDevice(); });
        // Connects now, ahead of the first press. The library makes the user's runtime folder
        // as it looks there, so the folders are watched after it looked.
        m_link.connect();
        for (const std::string& socket : soundServerSockets())
            m_socketWatches.push_back(
                std::make_unique<ServerSocketWatch>(socket, [this] { socketChanged(); }));
    }

    // Commands run in the order they came, one at a time: one that waits for the server holds
    // the ones behind it.
    void received(std::string line) {
        m_queue.push_back(std::move(line));
        pump();
    }
    std::size_t waitingCommands() const { return m_queue.size(); }

private:
    using State = SoundServerLink::State;

    static bool needsServer(const std::string& verb) {
        return verb == Protocol::kOpen || verb == Protocol::kDevices || verb == Protocol::kPlay;
    }

    void pump() {
        // A command may run the event loop (Qt's audio source does as it is destroyed): one that
        // arrives meanwhile waits for it, or the answers would come out of order.
        if (m_busy || m_waiting)
            return;
        m_busy = true;
        while (!m_queue.empty() && !m_waiting && !m_gone) {
            const Protocol::Message message = Protocol::parseMessage(m_queue.front());
            if (needsServer(message.verb)) {
                // Without a connection, a fresh attempt answers for the commands waiting now.
                if (m_link.state() != State::ready && !m_settled)
                    m_link.connect();
                if (m_link.state() == State::connecting)
                    break;
            }
            m_queue.pop_front();
            command(message);
        }
        if (m_queue.empty())
            m_settled = false;
        m_busy = false;
    }

    void linkChanged(State state) {
        if (state == State::ready) {
            std::fprintf(stderr, "hlv-audio-capture: connected to the sound server\n");
            startAudioLayer();
            // A server that came changes what the app shows without being asked.
            writeLine({.kind = Answer::Kind::changed});
        } else if (state == State::failed) {
            if (m_audioLayer)
                return gone(Answer::Why::server,
                            "the sound server went or was replaced (" + m_link.failure() + ")");
            if (m_link.failure() != m_lastFailure)
                std::fprintf(stderr, "hlv-audio-capture: no sound server: %s\n", m_link.failure().c_str());
            m_lastFailure = m_link.failure();
            m_settled = !m_queue.empty();
        }
        pump();
    }

    // Qt's layer, once our connection holds: its own connects the same way and finds the same
    // server. Its device lists tell of their changes; the sounds are loaded ahead of the press.
    void startAudioLayer() {
        if (m_audioLayer)
            return;
        m_audioLayer = std::make_unique<QMediaDevices>();
        for (const auto changed : {&QMediaDevices::audioInputsChanged, &QMediaDevices::audioOutputsChanged})
            QObject::connect(m_audioLayer.get(), changed, &m_context, [this] {
                if (m_source)
                    watchDevice();
            });
        for (const char* name : Protocol::kSounds)
            effect(QString::fromLatin1(name));
    }

    // A socket where the library looks appeared, went or was replaced: a server may have come.
    // One that just appeared may not listen yet, and gets a few more looks.
    void socketChanged() {
        if (m_link.state() == State::ready || m_link.state() == State::connecting)
            return;
        const unsigned change = ++m_socketChanges;
        m_link.connect();
        for (const int pause : kAppearedRetriesMs)
            QTimer::singleShot(pause, &m_context, [this, change] {
                if (change == m_socketChanges && m_link.state() == State::failed)
                    m_link.connect();
            });
    }

    // We end: the app starts a fresh helper, whose Qt layer connects anew.
    [[noreturn]] void gone(Answer::Why why, const std::string& reason) {
        m_gone = true;
        std::fprintf(stderr, "hlv-audio-capture: %s\n", reason.c_str());
        writeLine({.kind = Answer::Kind::gone, .why = why});
        // Tearing down a connection to a server that is gone may wait on it; ending closes all.
        std::_Exit(kExitServerGone);
    }

    // Qt's layer lists nothing at all while the server has devices: its connection failed, and
    // Qt does not make another.
    bool audioLayerLost(int inputs, int outputs) const {
        return (inputs > 0 || outputs > 0) && QMediaDevices::audioInputs().isEmpty() &&
               QMediaDevices::audioOutputs().isEmpty();
    }

    void command(const Protocol::Message& message) {
        const std::string& verb = message.verb;
        const std::uint64_t id = message.id;
        if (verb == Protocol::kPing)
            writeLine({.kind = Answer::Kind::pong, .id = id});
        else if (verb == Protocol::kOpen)
            open(id, message.words.empty() ? 0 : std::strtoul(message.words[0].c_str(), nullptr, 10));
        else if (verb == Protocol::kClose)
            close(id);
        else if (verb == Protocol::kPlay)
            play(id, message.words.empty() ? QString() : QString::fromStdString(message.words[0]));
        else if (verb == Protocol::kDevices)
            devices(id);
    }

    void watchDevice() {
        if (!m_source)
            return;
        bool present = false;
        for (const QAudioDevice& each : QMediaDevices::audioInputs())
            present = present || each.id() == m_deviceId;
        if (!present)
            return endCapture("the device " + m_deviceId.toStdString() + " is no longer listed");
        const QByteArray now = QMediaDevices::defaultAudioInput().id();
        if (now != m_deviceId)
            return endCapture("the default input is " + (now.isEmpty() ? "none" : now.toStdString()) +
                              " instead of " + m_deviceId.toStdString());
    }

    void endCapture(const std::string& why) {
        std::fprintf(stderr, "hlv-audio-capture: the capture ended: %s\n", why.c_str());
        stopSource();
        writeLine({.kind = Answer::Kind::ended});
    }

    void open(std::uint64_t id, unsigned long frames) {
        stopSource();
        if (m_link.state() != State::ready || !m_audioLayer)
            return writeLine({.kind = Answer::Kind::none, .id = id, .why = Answer::Why::server});
        const QAudioDevice device = QMediaDevices::defaultAudioInput();
        if (device.isNull()) {
            // Either the server has no microphone, or Qt's layer lost the server: ask the server.
            m_waiting = true;
            m_link.countDevices([this, id](int inputs, int outputs) {
                m_waiting = false;
                if (audioLayerLost(inputs, outputs))
                    gone(Answer::Why::audioLayer, "Qt's audio layer has no connection to the sound server");
                writeLine({.kind = Answer::Kind::none, .id = id, .why = Answer::Why::microphone});
                pump();
            });
            return;
        }
        const QAudioFormat preferred = device.preferredFormat();
        QAudioFormat format;
        format.setSampleRate(preferred.sampleRate());
        format.setChannelCount(preferred.channelCount());
        format.setSampleFormat(QAudioFormat::Float);
        if (format.sampleRate() <= 0 || format.channelCount() <= 0)
            return writeLine({.kind = Answer::Kind::failed, .id = id});
        m_source = std::make_unique<QAudioSource>(device, format);
        m_source->setBufferSize(static_cast<qsizetype>(std::max(1UL, std::min(frames, 1UL << 20))) *
                                format.bytesPerFrame());
        m_sink.open(QIODevice::WriteOnly);
        m_source->start(&m_sink);
        if (m_source->error() != QAudio::NoError || m_source->state() == QAudio::StoppedState) {
            stopSource();
            return writeLine({.kind = Answer::Kind::failed, .id = id});
        }
        m_deviceId = device.id();
        m_watch.start(kWatchIntervalMs);
        QObject::connect(
            m_source.get(), &QAudioSource::stateChanged, &m_context, [this](QAudio::State state) {
                if (m_source && state == QAudio::StoppedState && m_source->error() != QAudio::NoError)
                    endCapture("the source stopped with error " + std::to_string(m_source->error()));
            });
        writeLine({.kind = Answer::Kind::ready,
                   .id = id,
                   .rate = format.sampleRate(),
                   .channels = format.channelCount()});
    }

    void stopSource() {
        m_watch.stop();
        if (m_source) {
            QObject::disconnect(m_source.get(), nullptr, &m_context, nullptr);
            m_source->stop();
            m_source.reset();
            m_sink.close();
        }
    }

    // Answered once the server no longer lists a recording stream of ours: Qt's layer lets go
    // on its own connection, which the server may not have read yet.
    void close(std::uint64_t id) {
        stopSource();
        if (m_link.state() != State::ready)
            return writeLine({.kind = Answer::Kind::closed, .id = id});
        m_waiting = true;
        confirmClosed(id, 0);
    }

    void confirmClosed(std::uint64_t id, int looks) {
        m_link.countOwnRecordStreams([this, id, looks](int streams) {
            if (streams > 0 && looks < kCloseLooks) {
                QTimer::singleShot(kCloseLookMs, &m_context,
                                   [this, id, looks] { confirmClosed(id, looks + 1); });
                return;
            }
            // A server that does not tell has gone, and our connection says so next.
            if (streams < 0)
                return;
            m_waiting = false;
            if (streams == 0)
                writeLine({.kind = Answer::Kind::closed, .id = id});
            else
                std::fprintf(stderr, "hlv-audio-capture: the sound server keeps our recording stream\n");
            pump();
        });
    }

    void devices(std::uint64_t id) {
        if (m_link.state() != State::ready)
            return writeLine({.kind = Answer::Kind::devices, .id = id, .why = Answer::Why::server});
        m_waiting = true;
        m_link.countDevices([this, id](int inputs, int outputs) {
            m_waiting = false;
            if (inputs < 0)
                writeLine({.kind = Answer::Kind::devices, .id = id, .why = Answer::Why::server});
            else if (audioLayerLost(inputs, outputs))
                gone(Answer::Why::audioLayer, "Qt's audio layer has no connection to the sound server");
            else
                writeLine({.kind = Answer::Kind::devices, .id = id, .count = inputs});
            pump();
        });
    }

    QSoundEffect* effect(const QString& name) {
        auto& effect = m_effects[name];
        if (!effect) {
            const QString path = m_soundsFolder + QLatin1Char('/') + name + QStringLiteral(".wav");
            if (!QFileInfo(path).isFile())
                return nullptr;
            effect = std::make_unique<QSoundEffect>();
            effect->setSource(QUrl::fromLocalFile(path));
        }
        return effect.get();
    }

    void play(std::uint64_t id, const QString& name) {
        if (isSoundName(name) && m_link.state() == State::ready && m_audioLayer)
            if (QSoundEffect* sound = effect(name))
                sound->play();
        writeLine({.kind = Answer::Kind::played, .id = id});
    }

    // How often, and how many times, a close looks whether the server let go of the stream.
    static constexpr int kCloseLookMs = 20;
    static constexpr int kCloseLooks = 25;

    QObject m_context;
    const QString m_soundsFolder;
    QTimer m_watch; // runs while a capture is open
    SoundServerLink m_link;
    std::vector<std::unique_ptr<ServerSocketWatch>> m_socketWatches;
    unsigned m_socketChanges = 0;
    std::string m_lastFailure;
    std::deque<std::string> m_queue;
    bool m_busy = false;    // running commands
    bool m_waiting = false; // the command being run waits for the server's answer
    bool m_settled = false; // a connection attempt failed for the commands waiting now
    bool m_gone = false;
    std::unique_ptr<QMediaDevices> m_audioLayer;
    std::map<QString, std::unique_ptr<QSoundEffect>> m_effects;
    AudioRecordSink m_sink;
    std::unique_ptr<QAudioSource> m_source;
    QByteArray m_deviceId;
};

// Commands waiting beyond this many are not the app speaking.
constexpr std::size_t kLongestQueue = 64;

} // namespace

int main(int argc, char** argv) {
    // A closed output shows as a failed write, not as a signal.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    AudioHelper helper(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString());

    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[1024];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (n <= 0) {
            input.setEnabled(false);
            QCoreApplication::exit(kExitInputEnded);
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
            std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            helper.received(std::move(line));
        }
        // Not the app speaking.
        if (pending.size() > Protocol::kLongestCommand || helper.waitingCommands() > kLongestQueue)
            QCoreApplication::exit(kExitInputEnded);
    });
    return app.exec();
}
