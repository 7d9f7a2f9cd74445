// Records the default input device and writes it to standard output for the app.
//
// First line: "ready <rate> <channels>" once the device records, "none server" when no sound
// server answers, "none microphone" when the server has no input device, or "failed". After
// "ready", standard output carries interleaved 32-bit float frames at that rate until the app
// closes our standard input. The program ends when the device goes away, stops with an error, or
// another device becomes the default: the app treats the end as a change of its input.
#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QCoreApplication>
#include <QIODevice>
#include <QMediaDevices>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Exit statuses the app may log.
constexpr int kExitInputEnded = 0;
constexpr int kExitNoInput = 2;
constexpr int kExitDeviceChanged = 3;
constexpr int kExitOutputClosed = 4;
constexpr int kExitSourceFailed = 5;

// WORKAROUND: Qt 6.4's PulseAudio layer updates its device list when a source goes away but
// never emits QMediaDevices::audioInputsChanged, and the running source reports no error. The
// default input is compared with the one we opened this often.
constexpr int kDeviceWatchIntervalMs = 250;
constexpr int kDefaultBufferFrames = 2048;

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

bool writeLine(const std::string& line) {
    const std::string text = line + '\n';
    return writeAll(text.data(), text.size());
}

// Whether a sound server listens where the client library would look first: the socket named
// by PULSE_SERVER, else the user's runtime folder.
bool soundServerListens() {
    std::string path;
    if (const char* named = std::getenv("PULSE_SERVER"); named && *named) {
        path = named;
        if (path.rfind("unix:", 0) == 0)
            path = path.substr(5);
        if (const auto space = path.find(' '); space != std::string::npos)
            path = path.substr(0, space);
        if (path.empty() || path[0] != '/')
            return true; // a network server: only the client library can tell
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        path = std::string(runtime) + "/pulse/native";
    } else {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

// Passes what the source writes straight on to standard output.
class StandardOutputSink final : public QIODevice {
protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 length) override {
        if (!writeAll(data, static_cast<std::size_t>(length)))
            QCoreApplication::exit(kExitOutputClosed);
        return length;
    }
};

} // namespace

int main(int argc, char** argv) {
    // A closed output shows as a failed write, not as a signal.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    int bufferFrames = kDefaultBufferFrames;
    if (argc > 1)
        bufferFrames = std::max(1, std::atoi(argv[1]));

    // The app closing our input is the end of the recording.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&input] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            input.setEnabled(false);
            QCoreApplication::exit(kExitInputEnded);
        }
    });

    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull()) {
        writeLine(soundServerListens() ? "none microphone" : "none server");
        return kExitNoInput;
    }
    const QAudioFormat preferred = device.preferredFormat();
    QAudioFormat format;
    format.setSampleRate(preferred.sampleRate());
    format.setChannelCount(preferred.channelCount());
    format.setSampleFormat(QAudioFormat::Float);
    if (format.sampleRate() <= 0 || format.channelCount() <= 0) {
        writeLine("failed");
        return kExitNoInput;
    }

    QAudioSource source(device, format);
    source.setBufferSize(static_cast<qsizetype>(bufferFrames) * format.bytesPerFrame());
    StandardOutputSink sink;
    sink.open(QIODevice::WriteOnly);
    source.start(&sink);
    if (source.error() != QAudio::NoError || source.state() == QAudio::StoppedState) {
        writeLine("failed");
        return kExitSourceFailed;
    }
    if (!writeLine("ready " + std::to_string(format.sampleRate()) + ' ' +
                   std::to_string(format.channelCount())))
        return kExitOutputClosed;

    QObject::connect(&source, &QAudioSource::stateChanged, &app, [&source](QAudio::State state) {
        if (state == QAudio::StoppedState && source.error() != QAudio::NoError)
            QCoreApplication::exit(kExitSourceFailed);
    });
    const QByteArray deviceId = device.id();
    const auto checkDevice = [deviceId] {
        bool present = false;
        for (const QAudioDevice& each : QMediaDevices::audioInputs())
            present = present || each.id() == deviceId;
        if (!present || QMediaDevices::defaultAudioInput().id() != deviceId)
            QCoreApplication::exit(kExitDeviceChanged);
    };
    QMediaDevices devices;
    QObject::connect(&devices, &QMediaDevices::audioInputsChanged, &app, checkDevice);
    QTimer watch;
    watch.setInterval(kDeviceWatchIntervalMs);
    QObject::connect(&watch, &QTimer::timeout, &app, checkDevice);
    watch.start();

    const int status = app.exec();
    source.stop();
    return status;
}
