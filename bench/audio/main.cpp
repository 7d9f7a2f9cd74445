// Speech lost at the press: how much of what the microphone heard after the key press is missing
// from the start of the audio the app hands on, through the audio helper, against a Qt
// QAudioSource opened in this process at the same press on the same source. A private PulseAudio
// whose default source is a pipe fed in real time; each sample carries its own position, so the
// first sample handed on tells where the recording begins. Quiet, then under a load of busy
// threads this program makes itself; medians and worst cases of both, and their difference. Then
// the same after the helper was lost between presses: hung at the stop sound, killed while idle,
// hung while idle, and hung while idle with a key struck a second before the press, each before a
// press that comes as a person's next one would.
#include "HLVPlatform/Audio/AudioHelperClient.h"
#include "HLVPlatform/Audio/AudioHelperProtocol.h"
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "HLVPrototype/Dictation/Capture/AudioCaptureService.h"
#include "PrivateSoundServer.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMediaDevices>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <QCoroTask>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace hlv;
using hlv::bench::waitFor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int deviceRate = 48000;
constexpr int presses = 15;
constexpr int recordMs = 700;
constexpr int pauseMs = 400;
constexpr double targetMs = 30;
// The pause after a dictation whose helper was lost, before the next press.
constexpr int incidentPauseMs = 2000;
constexpr int incidentPresses = 8;
// A key the user strikes this long before the press (typing before the dictation).
constexpr int keyLeadMs = 1000;

// What befalls the helper after a dictation, before the next press. A hang while idle is a
// helper frozen by the kernel's cgroup freezer: unlike a stopped one, nothing in its process
// state tells it apart from an idle helper, as with one stuck inside the sound layer.
enum class Incident { none, hungAtTheStopSound, killedWhileIdle, hungWhileIdle, hungWithAKeyBefore };

const char* incidentName(Incident incident) {
    switch (incident) {
    case Incident::hungAtTheStopSound:
        return "hung at the stop sound";
    case Incident::killedWhileIdle:
        return "killed while idle";
    case Incident::hungWhileIdle:
        return "hung while idle";
    case Incident::hungWithAKeyBefore:
        return "hung, a key 1 s before";
    case Incident::none:
        break;
    }
    return "";
}

// A freezer cgroup (v1) of this program's own; no freezer, no hang figures.
class Freezer {
public:
    Freezer() : m_path("/sys/fs/cgroup/freezer/hlv-bench-audio-" + std::to_string(::getpid())) {
        m_made = ::mkdir(m_path.c_str(), 0755) == 0;
    }
    // The group goes once the killed helpers in it have ended.
    ~Freezer() {
        if (!m_made)
            return;
        thaw();
        waitFor([this] { return ::rmdir(m_path.c_str()) == 0; }, 5000);
    }
    bool available() const { return m_made; }
    bool freeze(pid_t pid) {
        return write("/tasks", std::to_string(pid)) && write("/freezer.state", "FROZEN");
    }
    // Thaws what was frozen; a frozen helper killed meanwhile ends now, and leaves the group.
    void thaw() { write("/freezer.state", "THAWED"); }

private:
    bool write(const char* file, const std::string& text) {
        QFile f(QString::fromStdString(m_path + file));
        return f.open(QIODevice::WriteOnly) && f.write(text.c_str()) == static_cast<qint64>(text.size());
    }
    std::string m_path;
    bool m_made = false;
};

// Every sample is its own position (modulo 65536), so the first one received says when it was
// heard.
class PositionFeeder {
public:
    explicit PositionFeeder(const QString& fifo) {
        m_start = Clock::now();
        m_thread = std::thread([this, path = fifo.toLocal8Bit()] {
            const int fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            constexpr int block = deviceRate / 100;
            std::vector<std::int16_t> samples(block);
            for (std::uint64_t index = 0; !m_stop; ++index) {
                for (int i = 0; i < block; ++i)
                    samples[i] =
                        static_cast<std::int16_t>(static_cast<std::uint16_t>((index * block + i) & 0xffff));
                std::this_thread::sleep_until(m_start + std::chrono::milliseconds(10) * index);
                if (::write(fd, samples.data(), samples.size() * sizeof(std::int16_t)) <= 0)
                    break;
            }
            ::close(fd);
        });
    }
    ~PositionFeeder() {
        m_stop = true;
        m_thread.join();
    }
    // The position the feeder had reached at `time`.
    std::int64_t positionAt(Clock::time_point time) const {
        return std::chrono::duration_cast<std::chrono::microseconds>(time - m_start).count() * deviceRate /
               1000000;
    }

private:
    Clock::time_point m_start;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Milliseconds between the press and the first sample received, from that sample's position.
double lostMs(float firstSample, std::int64_t pressPosition) {
    const auto position = static_cast<std::int64_t>(std::lround(firstSample * 32768.0f)) & 0xffff;
    std::int64_t delta = (position - pressPosition) & 0xffff;
    if (delta > 0x8000)
        delta -= 0x10000;
    return 1000.0 * static_cast<double>(delta) / deviceRate;
}

// The in-process reference: keeps the first sample it is given.
class FirstSampleSink final : public QIODevice {
public:
    std::optional<float> first;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 length) override {
        if (!first && length >= static_cast<qint64>(sizeof(float))) {
            float value = 0;
            std::memcpy(&value, data, sizeof value);
            first = value;
        }
        return length;
    }
};

struct Press {
    double helperMs = NAN;
    double referenceMs = NAN;
};

QCoro::Task<Press> press(AudioCaptureService& capture, const PositionFeeder& feeder) {
    Press result;
    const auto pressed = Clock::now();
    const std::int64_t position = feeder.positionAt(pressed);
    // The app's path: open through the helper, start once it answers. The reference opens while
    // the helper's answer is on its way, as at the same press.
    auto opening = capture.requestPermission();
    QAudioFormat format;
    format.setSampleRate(deviceRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Float);
    QAudioSource reference(QMediaDevices::defaultAudioInput(), format);
    FirstSampleSink sink;
    sink.open(QIODevice::WriteOnly);
    reference.start(&sink);
    const AudioInputStatus status = co_await std::move(opening);
    if (status != AudioInputStatus::ready) {
        std::fprintf(stderr, "the helper did not open the microphone (%d)\n", static_cast<int>(status));
        co_return result;
    }
    capture.start();
    QElapsedTimer clock;
    clock.start();
    std::optional<float> helperFirst;
    while (clock.elapsed() < recordMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!helperFirst)
            if (auto piece = capture.takePendingAudio(); piece && !piece->monoSamples.empty())
                helperFirst = piece->monoSamples.front();
        QThread::msleep(5);
    }
    capture.stop();
    reference.stop();
    if (helperFirst)
        result.helperMs = lostMs(*helperFirst, position);
    if (sink.first)
        result.referenceMs = lostMs(*sink.first, position);
    co_return result;
}

struct Figures {
    double median = NAN;
    double worst = NAN;
};

Figures figures(std::vector<double> values) {
    std::erase_if(values, [](double v) { return std::isnan(v); });
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.back()};
}

double loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return NAN;
    return file.readAll().split(' ').value(0).toDouble();
}

// Threads that only burn the processor, for the busy half.
class Load {
public:
    explicit Load(int threads) {
        for (int i = 0; i < threads; ++i)
            m_threads.emplace_back([this] {
                volatile std::uint64_t sink = 0;
                while (!m_stop)
                    sink = sink + 1;
            });
    }
    ~Load() {
        m_stop = true;
        for (auto& thread : m_threads)
            thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bench::PrivateSoundServer server(deviceRate);
    if (!server.ready)
        return 1;
    const QString fifo = server.fifo();

    int status = 0;
    {
        PositionFeeder feeder(fifo);
        // A recorder that always runs, as a desktop's level meter does: the pipe is read as it is
        // fed, so a stream opened at a press starts at the press and not on audio left in the pipe.
        QProcess drain;
        drain.setStandardOutputFile(QProcess::nullDevice());
        drain.start(QStringLiteral("pacat"), {"--record", "--raw", "--device=hlvmic"});
        if (!drain.waitForStarted(10000)) {
            std::fprintf(stderr, "pacat did not start\n");
            return 1;
        }
        QtScheduler scheduler;
        NotificationCenter center;
        QTemporaryDir temp;
        auto input =
            std::make_unique<AudioHelperClient>(Bundle(QStringLiteral(HLV_BUNDLE_DIR)), scheduler, center);
        AudioHelperClient& helperClient = *input;
        AudioCaptureService capture(std::move(input), scheduler, center, temp.path());
        // The helper connects at launch, as in the app, before the first press.
        waitFor([] { return false; }, 1000);

        std::printf("Speech lost at the press (ms from the press to the first sample handed on)\n");
        std::printf("%-8s %-6s %14s %14s %14s %10s\n", "machine", "load", "helper med/max", "in-proc med/max",
                    "difference", "target");
        const int busyThreads = std::max(4, static_cast<int>(std::thread::hardware_concurrency()) + 2);
        for (const bool busy : {false, true}) {
            std::optional<Load> load;
            if (busy)
                load.emplace(busyThreads);
            std::vector<double> helper, reference;
            for (int i = 0; i < presses; ++i) {
                const Press p = QCoro::waitFor(press(capture, feeder));
                helper.push_back(p.helperMs);
                reference.push_back(p.referenceMs);
                waitFor([] { return false; }, pauseMs);
            }
            const Figures h = figures(helper), r = figures(reference);
            const double difference = h.median - r.median;
            const bool met = difference <= targetMs;
            std::printf("%-8s %-6.1f %6.1f / %5.1f %7.1f / %5.1f %11.1f ms %10s\n", busy ? "busy" : "quiet",
                        loadAverage(), h.median, h.worst, r.median, r.worst, difference,
                        std::isnan(difference) ? "no data"
                        : met                  ? "met"
                                               : "MISSED");
            std::printf("         ratio of medians (helper / in-process): %.2f\n",
                        r.median > 0 ? h.median / r.median : NAN);
            if (std::isnan(difference))
                status = 1;
        }
        std::printf("(%d presses each; busy: %d spinning threads of this program)\n", presses, busyThreads);

        std::printf(
            "\nAfter the helper was lost between presses (quiet; the press %d ms after the dictation)\n",
            incidentPauseMs);
        std::printf("%-24s %14s %14s %14s %10s\n", "helper", "helper med/max", "in-proc med/max",
                    "difference", "target");
        Freezer freezer;
        for (const Incident incident : {Incident::hungAtTheStopSound, Incident::killedWhileIdle,
                                        Incident::hungWhileIdle, Incident::hungWithAKeyBefore}) {
            const bool frozen =
                incident == Incident::hungWhileIdle || incident == Incident::hungWithAKeyBefore;
            if (frozen && !freezer.available()) {
                std::printf("%-24s %s\n", incidentName(incident), "no data (no cgroup freezer here)");
                continue;
            }
            std::vector<double> helper, reference;
            std::vector<pid_t> lost;
            for (int i = 0; i < incidentPresses; ++i) {
                const auto pid = static_cast<pid_t>(helperClient.helperProcessId());
                if (incident == Incident::hungAtTheStopSound) {
                    helperClient.play(QString::fromLatin1(AudioHelperProtocol::kStopSound));
                    ::kill(pid, SIGSTOP);
                } else if (frozen) {
                    freezer.freeze(pid);
                } else {
                    ::kill(pid, SIGKILL);
                }
                lost.push_back(pid);
                if (incident == Incident::hungWithAKeyBefore) {
                    waitFor([] { return false; }, incidentPauseMs - keyLeadMs);
                    helperClient.checkIdleHelper();
                    waitFor([] { return false; }, keyLeadMs);
                } else {
                    waitFor([] { return false; }, incidentPauseMs);
                }
                const Press p = QCoro::waitFor(press(capture, feeder));
                helper.push_back(p.helperMs);
                reference.push_back(p.referenceMs);
            }
            for (const pid_t pid : lost)
                ::kill(pid, SIGKILL);
            if (frozen)
                freezer.thaw();
            const Figures h = figures(helper), r = figures(reference);
            const double difference = h.median - r.median;
            const double worstDifference = h.worst - r.worst;
            std::printf("%-24s %6.1f / %5.1f %7.1f / %5.1f %11.1f ms %10s\n", incidentName(incident),
                        h.median, h.worst, r.median, r.worst, difference,
                        std::isnan(difference)                                  ? "no data"
                        : difference <= targetMs && worstDifference <= targetMs ? "met"
                                                                                : "MISSED");
            if (std::isnan(difference))
                status = 1;
        }
        drain.terminate();
        drain.waitForFinished(5000);
    }
    return status;
}
