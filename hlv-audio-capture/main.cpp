// The app's audio: lives as long as the app, keeps one connection to the sound server, opens the
// default input device only while the app asks for it, and plays the feedback sounds.
//
// Standard input carries commands, one a line:
//   ping ID                 -> "pong ID"
//   open ID FRAMES          -> "ready ID RATE CHANNELS", then audio; or "none ID server",
//                              "none ID microphone", "failed ID"
//   close                   -> the device closes, then "closed"
//   play NAME               -> plays <sounds folder>/NAME.wav; no answer
//   devices ID              -> "devices ID COUNT" (input devices), or "devices ID server"
// Standard output carries records (AudioHelperProtocol.h): a line of text, or interleaved 32-bit
// float frames. A capture that ends
// on its own (the device went away, another became the default, the source failed) says "ended",
// and why on standard error. When the sound server we are connected to goes away or is replaced,
// we say "gone server" and end: Qt's audio layer connects once per process, so the app starts a
// fresh helper. The app closing our standard input ends us.
//
// Idle, nothing runs: the server's socket file is watched with inotify (a server that starts,
// stops or is restarted renews or removes it), Qt's device lists tell of their changes, and each
// command looks at the server again. Only an open capture is watched on a timer.
#include "HLVPlatform/Audio/AudioHelperProtocol.h"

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
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

void writeRecord(char kind, const char* data, std::size_t size) {
    const auto header = Protocol::recordHeader(kind, static_cast<std::uint32_t>(size));
    if (!writeAll(header.data(), header.size()) || !writeAll(data, size))
        QCoreApplication::exit(kExitOutputClosed);
}

void writeLine(const std::string& line) {
    writeRecord(Protocol::kLineRecord, line.data(), line.size());
}

// The socket the client library would use first: PULSE_SERVER's, else the user's runtime
// folder's. Empty for a network server, which only the client library can judge.
std::string serverSocketPath() {
    if (const char* named = std::getenv("PULSE_SERVER"); named && *named) {
        std::string path = named;
        if (path.rfind("unix:", 0) == 0)
            path = path.substr(5);
        if (const auto space = path.find(' '); space != std::string::npos)
            path = path.substr(0, space);
        return !path.empty() && path[0] == '/' ? path : std::string();
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/pulse/native";
    return "/nonexistent";
}

// Which server listens: the socket file's identity, which a restarted server renews; nothing
// when none listens. The file system may give the new socket the old one's inode number, so
// its change time counts too.
struct ServerIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t changedSeconds = 0;
    long changedNanoseconds = 0;
    bool operator==(const ServerIdentity&) const = default;
};

ServerIdentity identityOf(const struct stat& info) {
    return {info.st_dev, info.st_ino, static_cast<std::int64_t>(info.st_ctim.tv_sec), info.st_ctim.tv_nsec};
}

std::optional<ServerIdentity> listeningServer() {
    const std::string path = serverSocketPath();
    if (path.empty())
        return ServerIdentity{};
    struct stat info {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    if (!connected || ::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return identityOf(info);
}

// Tells when the server's socket file appears, goes or is replaced, from inotify on its folder
// (or on the folder above, until the folder is made). Nothing for a network server.
class ServerSocketWatch {
public:
    explicit ServerSocketWatch(std::function<void()> changed) : m_changed(std::move(changed)) {
        const std::string path = serverSocketPath();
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
        : m_soundsFolder(std::move(soundsFolder)), m_socketWatch([this] { socketChanged(); }) {
        QObject::connect(&m_watch, &QTimer::timeout, &m_context, [this] { watch(); });
        watch();
    }

    void command(const std::string& line) {
        char word[16] = {};
        unsigned long long id = 0;
        unsigned long frames = 0;
        if (line.rfind("play ", 0) == 0)
            return play(QString::fromUtf8(line.substr(5)));
        if (line == "close")
            return close(true);
        if (std::sscanf(line.c_str(), "%15s %llu %lu", word, &id, &frames) < 2)
            return;
        const std::string verb = word;
        if (verb == "ping")
            writeLine("pong " + std::to_string(id));
        else if (verb == "open")
            open(id, frames);
        else if (verb == "devices")
            devices(id);
    }

private:
    // The socket file changed: a server started, or the one we hold went or was replaced. One
    // that just appeared may not listen yet, and gets a few more looks.
    void socketChanged() {
        ++m_socketChanges;
        const unsigned change = m_socketChanges;
        if (watch() || m_gone)
            return;
        for (std::size_t i = 0; i < std::size(kAppearedRetriesMs); ++i)
            QTimer::singleShot(kAppearedRetriesMs[i], &m_context, [this, change] {
                if (change == m_socketChanges && !m_server && !m_gone)
                    watch();
            });
    }

    // Connects once a server listens; ends us when the server we hold went or was replaced.
    bool watch() {
        const std::optional<ServerIdentity> server = listeningServer();
        if (m_gone)
            return false;
        if (m_server) {
            if (server != m_server) {
                // The command being answered says there is no server; then we end.
                std::fprintf(stderr, "hlv-audio-capture: the sound server went or was replaced\n");
                m_gone = true;
                close(false);
                writeLine("gone server");
                // Tearing down a connection to a server that is gone may wait on it.
                QTimer::singleShot(0, [] { std::_Exit(kExitServerGone); });
                return false;
            }
        } else if (server) {
            m_server = server;
            // Connects to the server now, ahead of the first press, and loads the sounds.
            m_devices = std::make_unique<QMediaDevices>();
            // Qt's lists change when the server's devices do, and when its connection fails.
            for (const auto changed :
                 {&QMediaDevices::audioInputsChanged, &QMediaDevices::audioOutputsChanged})
                QObject::connect(m_devices.get(), changed, &m_context, [this] { watch(); });
            for (const char* name : Protocol::kSounds)
                effect(QString::fromLatin1(name));
        }
        if (m_source)
            watchDevice();
        return m_server.has_value();
    }

    void watchDevice() {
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
        close(false);
        writeLine("ended");
    }

    void open(unsigned long long id, unsigned long frames) {
        close(false);
        const std::string tag = std::to_string(id);
        if (!watch())
            return writeLine("none " + tag + " server");
        const QAudioDevice device = QMediaDevices::defaultAudioInput();
        if (device.isNull())
            return writeLine("none " + tag + " microphone");
        const QAudioFormat preferred = device.preferredFormat();
        QAudioFormat format;
        format.setSampleRate(preferred.sampleRate());
        format.setChannelCount(preferred.channelCount());
        format.setSampleFormat(QAudioFormat::Float);
        if (format.sampleRate() <= 0 || format.channelCount() <= 0)
            return writeLine("failed " + tag);
        m_source = std::make_unique<QAudioSource>(device, format);
        m_source->setBufferSize(static_cast<qsizetype>(std::max(1UL, std::min(frames, 1UL << 20))) *
                                format.bytesPerFrame());
        m_sink.open(QIODevice::WriteOnly);
        m_source->start(&m_sink);
        if (m_source->error() != QAudio::NoError || m_source->state() == QAudio::StoppedState) {
            close(false);
            return writeLine("failed " + tag);
        }
        m_deviceId = device.id();
        m_watch.start(kWatchIntervalMs);
        QObject::connect(
            m_source.get(), &QAudioSource::stateChanged, &m_context, [this](QAudio::State state) {
                if (m_source && state == QAudio::StoppedState && m_source->error() != QAudio::NoError)
                    endCapture("the source stopped with error " + std::to_string(m_source->error()));
            });
        writeLine("ready " + tag + ' ' + std::to_string(format.sampleRate()) + ' ' +
                  std::to_string(format.channelCount()));
    }

    void close(bool answer) {
        m_watch.stop();
        if (m_source) {
            QObject::disconnect(m_source.get(), nullptr, &m_context, nullptr);
            m_source->stop();
            m_source.reset();
            m_sink.close();
        }
        if (answer)
            writeLine("closed");
    }

    void devices(unsigned long long id) {
        if (!watch())
            return writeLine("devices " + std::to_string(id) + " server");
        writeLine("devices " + std::to_string(id) + ' ' +
                  std::to_string(QMediaDevices::audioInputs().size()));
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

    void play(const QString& name) {
        if (!isSoundName(name) || !watch())
            return;
        if (QSoundEffect* sound = effect(name))
            sound->play();
    }

    QObject m_context;
    const QString m_soundsFolder;
    QTimer m_watch; // runs while a capture is open
    ServerSocketWatch m_socketWatch;
    unsigned m_socketChanges = 0;
    std::optional<ServerIdentity> m_server;
    bool m_gone = false;
    std::unique_ptr<QMediaDevices> m_devices;
    std::map<QString, std::unique_ptr<QSoundEffect>> m_effects;
    AudioRecordSink m_sink;
    std::unique_ptr<QAudioSource> m_source;
    QByteArray m_deviceId;
};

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
        // A command may run the event loop (Qt's audio source does as it is destroyed). Input
        // that arrives meanwhile stays in the pipe until the command is done: one inside another
        // would answer out of order, or close the capture the inner one just opened.
        input.setEnabled(false);
        for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
            const std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            helper.command(line);
        }
        input.setEnabled(true);
        // Not the app speaking.
        if (pending.size() > Protocol::kLongestCommand)
            QCoreApplication::exit(kExitInputEnded);
    });
    return app.exec();
}
