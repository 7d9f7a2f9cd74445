// Capture end to end: the capture helper on a private PulseAudio whose default source is a pipe
// we feed with speech.
#include "HLVPlatform/Audio/AudioCaptureProcess.h"
#include "HLVPlatform/Process/LaunchedChild.h"
#include "HLVPlatform/Process/ProcessLauncher.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "HLVPrototype/Dictation/Capture/AudioCaptureService.h"
#include "TestSupport/PrivatePulseAudio.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace hlv;
using hlv::test::PrivatePulseAudio;
using hlv::test::run;

namespace {

constexpr int deviceRate = test::kPulseDeviceRate;
constexpr int waitMs = 15000;
// Long enough for a device change that should not be reported to have been if it were.
constexpr int quietMs = 1000;

// One server for the whole suite: Qt's audio layer connects to a server once per process.
class AudioCaptureOnPulseAudio : public test::PrivatePulseAudioSuite {};

std::unique_ptr<AudioCaptureProcess> makeInput(Scheduler& scheduler, NotificationCenter& center) {
    return std::make_unique<AudioCaptureProcess>(Bundle(QStringLiteral(HLV_TEST_BUNDLE_DIR)), scheduler,
                                                 center);
}

// The capture helper spoken to through its pipes, byte for byte as the app does.
class HelperPipes {
public:
    HelperPipes() {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            return;
        ProcessLauncher::Request request;
        request.program = QStringLiteral(HLV_TEST_BUNDLE_DIR "/Resources/Workers/") +
                          QLatin1String(AudioCaptureProcess::kHelperName);
        request.descriptors = {{STDIN_FILENO, toChild[0]}, {STDOUT_FILENO, fromChild[1]}};
        child = ProcessLauncher::launch(request);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        m_input = toChild[1];
        m_output = fromChild[0];
    }
    // Each closed end makes it end, even in the middle of writing audio nobody reads.
    ~HelperPipes() {
        ::close(m_output);
        ::close(m_input);
        if (child && !child->awaitEnd(std::chrono::seconds(5)))
            child->end(std::chrono::seconds(1));
    }
    // In one write, so the helper finds it all in the pipe at once.
    bool send(const std::string& text) {
        return ::write(m_input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Reads records until `done` holds or the limit passes: lines in order, audio counted by the
    // line it follows.
    bool readUntil(const std::function<bool()>& done, int limitMs = waitMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!done()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd entry{m_output, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buffer[65536];
            const ssize_t n = ::read(m_output, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            m_pending.insert(m_pending.end(), buffer, buffer + n);
            parse();
        }
        return true;
    }
    // The first line that starts with `start`; empty when none came.
    std::string lineStartingWith(const std::string& start) const {
        for (const std::string& line : lines)
            if (line.rfind(start, 0) == 0)
                return line;
        return {};
    }

    std::shared_ptr<LaunchedChild> child;
    std::vector<std::string> lines;
    std::size_t audioAfterLastLine = 0;

private:
    void parse() {
        while (m_pending.size() >= 5) {
            std::uint32_t length = 0;
            for (int i = 0; i < 4; ++i)
                length |= static_cast<std::uint32_t>(static_cast<unsigned char>(m_pending[1 + i])) << (8 * i);
            if (m_pending.size() < 5 + length)
                return;
            if (m_pending[0] == 'L') {
                lines.emplace_back(m_pending.begin() + 5, m_pending.begin() + 5 + length);
                audioAfterLastLine = 0;
            } else {
                audioAfterLastLine += length;
            }
            m_pending.erase(m_pending.begin(), m_pending.begin() + 5 + length);
        }
    }

    int m_input = -1;
    int m_output = -1;
    std::vector<char> m_pending;
};

// Feeds the pipe source a quiet tone for a while, at a microphone's pace.
void feedTone(const QString& fifo, std::chrono::milliseconds length) {
    const int fd = ::open(fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    std::vector<std::int16_t> block(deviceRate / 50, 2000);
    for (auto at = std::chrono::milliseconds(0); at < length; at += std::chrono::milliseconds(20)) {
        [[maybe_unused]] const auto n = ::write(fd, block.data(), block.size() * sizeof(std::int16_t));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
}

} // namespace

TEST_F(AudioCaptureOnPulseAudio, CapturesSpeechFromTheDefaultSourceAtTheDeviceRate) {
    PrivatePulseAudio& pulse = *server;

    // Speech, as 16-bit mono at the source's rate.
    const QString wav = pulse.folder() + "/speech.wav", raw = pulse.folder() + "/speech.raw";
    ASSERT_TRUE(run("espeak-ng", {"-w", wav, "Testing the microphone, one two three."}));
    ASSERT_TRUE(run("sox", {wav, "-r", QString::number(deviceRate), "-c", "1", "-b", "16", "-e",
                            "signed-integer", "-t", "raw", raw}));
    QFile rawFile(raw);
    ASSERT_TRUE(rawFile.open(QIODevice::ReadOnly));
    const QByteArray speech = rawFile.readAll();
    const std::size_t speechSamples = static_cast<std::size_t>(speech.size()) / 2;
    ASSERT_GT(speechSamples, static_cast<std::size_t>(deviceRate)); // over a second of speech

    QtScheduler scheduler;
    NotificationCenter center;
    auto input = makeInput(scheduler, center);
    AudioCaptureProcess& process = *input;
    QTemporaryDir temp;
    AudioCaptureService service(std::move(input), scheduler, center, temp.path());
    ASSERT_EQ(test::await(service.requestPermission()), AudioInputStatus::ready) << pulse.log().toStdString();
    EXPECT_EQ(process.inputFormat().sampleRate, deviceRate);
    ASSERT_NO_THROW(service.start());

    std::thread writer([&] {
        const int fd = ::open(pulse.fifo().toLocal8Bit().constData(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        // At the pace of a microphone, 20 ms at a time: fed all at once, a loaded machine hands
        // it on in a few large blocks and the level is only ever seen on the last, quiet one.
        constexpr qsizetype block = deviceRate / 50 * 2;
        const auto start = std::chrono::steady_clock::now();
        qsizetype written = 0;
        for (int index = 0; written < speech.size(); ++index) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(20) * index);
            const qsizetype end = std::min(speech.size(), written + block);
            while (written < end) {
                const auto n = ::write(fd, speech.constData() + written, static_cast<size_t>(end - written));
                if (n <= 0) {
                    ::close(fd);
                    return;
                }
                written += n;
            }
        }
        ::close(fd);
    });

    std::vector<float> captured;
    double loudest = 0;
    double highestLevel = 0;
    const bool gotAll = test::pumpUntil(
        [&] {
            highestLevel = std::max(highestLevel, service.normalizedLevel());
            if (auto piece = service.takePendingAudio()) {
                EXPECT_EQ(piece->sampleRate, deviceRate);
                captured.insert(captured.end(), piece->monoSamples.begin(), piece->monoSamples.end());
            }
            return captured.size() >= speechSamples;
        },
        waitMs);
    writer.join();
    const auto rest = service.stop();
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(rest->sampleRate, deviceRate);
    captured.insert(captured.end(), rest->monoSamples.begin(), rest->monoSamples.end());
    ASSERT_TRUE(gotAll) << captured.size() << " of " << speechSamples << "\n" << pulse.log().toStdString();

    double sumOfSquares = 0;
    for (const float s : captured) {
        loudest = std::max(loudest, static_cast<double>(std::fabs(s)));
        sumOfSquares += static_cast<double>(s) * s;
    }
    const double rms = std::sqrt(sumOfSquares / static_cast<double>(captured.size()));
    EXPECT_GT(loudest, 0.1);
    EXPECT_LE(loudest, 1.0);
    EXPECT_GT(rms, 0.01);
    EXPECT_GT(highestLevel, 0.2);
    EXPECT_EQ(service.normalizedLevel(), 0.0);

    // Energy of what we captured matches what we fed, within a few per cent.
    double fedSquares = 0;
    for (std::size_t i = 0; i < speechSamples; ++i) {
        const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(speech[2 * i]) |
                                                 (static_cast<std::uint8_t>(speech[2 * i + 1]) << 8));
        fedSquares += (v / 32768.0) * (v / 32768.0);
    }
    EXPECT_NEAR(sumOfSquares / fedSquares, 1.0, 0.05);
}

// A stop and the next press in quick succession: the helper finds the press's "open" in its pipe
// while Qt's audio layer closes the last capture (which runs the event loop). It answers in the
// order asked, and the new capture delivers.
TEST_F(AudioCaptureOnPulseAudio, TheHelperAnswersInOrderAnOpenThatArrivesWhileACaptureCloses) {
    HelperPipes helper;
    ASSERT_TRUE(helper.child);
    ASSERT_TRUE(helper.send("open 1 2048\n"));
    ASSERT_TRUE(helper.readUntil([&] { return !helper.lines.empty(); })) << server->log().toStdString();
    ASSERT_EQ(helper.lines.front().rfind("ready 1 ", 0), 0U) << helper.lines.front();

    // The helper reads its pipe a kilobyte at a time: commands it ignores fill the first read up
    // to "close", so the "open" behind it is what arrives while the capture closes.
    constexpr std::size_t helperRead = 1024;
    const std::string close = "close\n";
    std::string commands;
    while (commands.size() + close.size() < helperRead)
        commands += "x\n";
    commands.resize(helperRead - close.size(), 'x');
    commands.back() = '\n';
    commands += close + "open 2 2048\n";
    ASSERT_TRUE(helper.send(commands));
    ASSERT_TRUE(helper.readUntil([&] { return !helper.lineStartingWith("ready 2 ").empty(); }))
        << server->log().toStdString();
    const std::vector<std::string> expected = {helper.lines.front(), "closed",
                                               helper.lineStartingWith("ready 2 ")};
    std::thread feeder(feedTone, server->fifo(), std::chrono::milliseconds(600));
    // A tenth of a second of audio, after no other line.
    const std::size_t someAudio = deviceRate / 10 * sizeof(float);
    const bool delivers = helper.readUntil(
        [&] { return helper.lines.size() > expected.size() || helper.audioAfterLastLine >= someAudio; },
        5000);
    feeder.join();
    EXPECT_EQ(helper.lines, expected);
    EXPECT_TRUE(delivers);
}

// Runs after the capture test: it takes the microphone away.
TEST_F(AudioCaptureOnPulseAudio, RemovingTheInputDeviceReportsOneConfigurationChange) {
    PrivatePulseAudio& pulse = *server;

    QtScheduler scheduler;
    NotificationCenter center;
    QTemporaryDir temp;
    AudioCaptureService service(makeInput(scheduler, center), scheduler, center, temp.path());
    int changes = 0;
    service.onConfigurationChange = [&] { ++changes; };
    ASSERT_EQ(test::await(service.requestPermission()), AudioInputStatus::ready);
    ASSERT_NO_THROW(service.start());

    // The microphone goes away while recording.
    ASSERT_TRUE(run("pactl", {"unload-module", "module-pipe-source"}));
    ASSERT_TRUE(test::pumpUntil([&] { return changes > 0; }, waitMs)) << pulse.log().toStdString();
    // Later device changes of the same recording call nothing more.
    ASSERT_TRUE(run("pactl", {"load-module", "module-null-sink", "sink_name=second"}));
    QByteArray sinks;
    ASSERT_TRUE(run("pactl", {"list", "short", "sinks"}, &sinks));
    ASSERT_TRUE(sinks.contains("second"));
    // Over several of the input's checks of its device.
    EXPECT_FALSE(test::pumpUntil([&] { return changes > 1; }, quietMs));
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(service.stop().has_value());
}
