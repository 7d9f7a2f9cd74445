// Capture end to end: the capture helper on a private PulseAudio whose default source is a pipe
// we feed with speech.
#include "HLVPlatform/Audio/AudioHelperClient.h"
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

std::unique_ptr<AudioHelperClient> makeInput(Scheduler& scheduler, NotificationCenter& center) {
    return std::make_unique<AudioHelperClient>(Bundle(QStringLiteral(HLV_TEST_BUNDLE_DIR)), scheduler,
                                               center);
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
    AudioHelperClient& process = *input;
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
