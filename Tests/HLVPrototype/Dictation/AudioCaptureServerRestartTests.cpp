// The sound server comes and goes around a running capture service: a real PulseAudio killed,
// restarted, started late or stopped (SIGSTOP), and a server that accepts and never answers.
#include "HLVPlatform/Audio/AudioCaptureProcess.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPrototype/Dictation/Capture/AudioCaptureService.h"
#include "TestSupport/PrivatePulseAudio.h"
#include "TestSupport/TestHelpers.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using namespace hlv;
using hlv::test::PrivatePulseAudio;

namespace {

constexpr int deviceRate = test::kPulseDeviceRate;
constexpr int waitMs = 15000;
// Samples enough to show a recording stream: a tenth of a second.
constexpr std::size_t someSamples = deviceRate / 10;

std::unique_ptr<AudioCaptureProcess> makeInput(Scheduler& scheduler, NotificationCenter& center) {
    return std::make_unique<AudioCaptureProcess>(Bundle(QStringLiteral(HLV_TEST_BUNDLE_DIR)), scheduler,
                                                 center);
}

// Points this process and the helpers it starts at another server for one test, and back.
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

private:
    QByteArray m_previous;
};

// Feeds a quiet tone into the server's pipe source at a microphone's pace until it is dropped or
// the server goes.
class ToneFeeder {
public:
    explicit ToneFeeder(const QString& fifo) {
        m_thread = std::thread([this, path = fifo.toLocal8Bit()] {
            const int fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            constexpr int frames = deviceRate / 50;
            std::vector<std::int16_t> block(frames);
            const auto start = std::chrono::steady_clock::now();
            for (int index = 0; !m_stop; ++index) {
                for (int i = 0; i < frames; ++i)
                    block[i] = static_cast<std::int16_t>(
                        3000 * std::sin(2 * M_PI * 440 * (index * frames + i) / deviceRate));
                std::this_thread::sleep_until(start + std::chrono::milliseconds(20) * index);
                if (::write(fd, block.data(), block.size() * sizeof(std::int16_t)) <= 0)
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

struct Capture {
    QtScheduler scheduler;
    NotificationCenter center;
    QTemporaryDir temp;
    AudioCaptureService service{makeInput(scheduler, center), scheduler, center, temp.path()};
    int changes = 0;
    std::size_t received = 0;

    Capture() {
        service.onConfigurationChange = [this] { ++changes; };
    }
    AudioInputStatus press() { return test::await(service.requestPermission()); }
    // Starts, and waits for sound to arrive from the pipe.
    bool records(const QString& fifo) {
        try {
            service.start();
        } catch (...) {
            return false;
        }
        ToneFeeder feeder(fifo);
        received = 0;
        const bool heard = test::pumpUntil(
            [&] {
                if (auto piece = service.takePendingAudio())
                    received += piece->monoSamples.size();
                return received >= someSamples;
            },
            waitMs);
        return heard;
    }
};

} // namespace

TEST(AudioCaptureServerRestart, AfterTheServerCrashedAndCameBackTheNextPressRecords) {
    PrivatePulseAudio pulse;
    ASSERT_TRUE(pulse.ready) << pulse.log().toStdString();
    PulseServerOverride own(pulse.socket());
    Capture capture;
    ASSERT_EQ(capture.press(), AudioInputStatus::ready);
    ASSERT_TRUE(capture.records(pulse.fifo())) << pulse.log().toStdString();

    // The server dies during the recording: the recording hears of it.
    pulse.stop(/*crash=*/true);
    EXPECT_TRUE(test::pumpUntil([&] { return capture.changes > 0; }, waitMs));
    capture.service.stop();

    // A press while there is none says so.
    EXPECT_EQ(capture.press(), AudioInputStatus::noSoundServer);

    ASSERT_TRUE(pulse.start()) << pulse.log().toStdString();
    ASSERT_EQ(capture.press(), AudioInputStatus::ready) << pulse.log().toStdString();
    EXPECT_TRUE(capture.records(pulse.fifo())) << pulse.log().toStdString();
    capture.service.stop();

    // Restarted between recordings, as an update of the sound server does.
    pulse.stop();
    ASSERT_TRUE(pulse.start()) << pulse.log().toStdString();
    ASSERT_EQ(capture.press(), AudioInputStatus::ready) << pulse.log().toStdString();
    EXPECT_TRUE(capture.records(pulse.fifo())) << pulse.log().toStdString();
    EXPECT_TRUE(capture.service.stop().has_value());
}

TEST(AudioCaptureServerRestart, AServerStartedAfterTheAppIsFoundAtTheNextPress) {
    PrivatePulseAudio pulse(/*startNow=*/false);
    PulseServerOverride own(pulse.socket());
    Capture capture;
    EXPECT_EQ(capture.press(), AudioInputStatus::noSoundServer);
    EXPECT_ANY_THROW(capture.service.start());

    ASSERT_TRUE(pulse.start()) << pulse.log().toStdString();
    ASSERT_EQ(capture.press(), AudioInputStatus::ready) << pulse.log().toStdString();
    EXPECT_TRUE(capture.records(pulse.fifo())) << pulse.log().toStdString();
    EXPECT_TRUE(capture.service.stop().has_value());
}

TEST(AudioCaptureServerRestart, AServerWithoutAMicrophoneSaysSo) {
    PrivatePulseAudio pulse;
    ASSERT_TRUE(pulse.ready) << pulse.log().toStdString();
    PulseServerOverride own(pulse.socket());
    ASSERT_TRUE(test::run("pactl", {"unload-module", "module-pipe-source"}));
    Capture capture;
    EXPECT_EQ(capture.press(), AudioInputStatus::noMicrophone);
}

// A stopped server (SIGSTOP) accepts connections and answers nothing: the press fails within the
// time limit, the stuck helper is replaced, and once the server runs again the next press records.
TEST(AudioCaptureServerRestart, AServerThatStoppedAnsweringFailsInTimeAndIsFoundAgain) {
    PrivatePulseAudio pulse;
    ASSERT_TRUE(pulse.ready) << pulse.log().toStdString();
    PulseServerOverride own(pulse.socket());
    Capture capture;
    ::kill(static_cast<pid_t>(pulse.processId()), SIGSTOP);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(capture.press(), AudioInputStatus::failed);
    EXPECT_LT(std::chrono::steady_clock::now() - began,
              AudioCaptureProcess::kOpenTimeLimit + std::chrono::seconds(2));
    ::kill(static_cast<pid_t>(pulse.processId()), SIGCONT);
    ASSERT_EQ(capture.press(), AudioInputStatus::ready) << pulse.log().toStdString();
    EXPECT_TRUE(capture.records(pulse.fifo())) << pulse.log().toStdString();
    EXPECT_TRUE(capture.service.stop().has_value());
}

// The time limit runs on the injected scheduler: a server that accepts and never answers keeps
// the helper waiting until the limit, then the helper is ended and the open is a failure.
TEST(AudioCaptureProcess, AHelperThatDoesNotAnswerIsEndedAtTheTimeLimit) {
    QTemporaryDir dir;
    QLocalServer silent;
    ASSERT_TRUE(silent.listen(dir.filePath("native")));
    PulseServerOverride own(dir.filePath("native"));
    QList<QLocalSocket*> clients;
    QObject::connect(&silent, &QLocalServer::newConnection, [&] {
        while (QLocalSocket* client = silent.nextPendingConnection())
            clients.append(client);
    });

    VirtualScheduler scheduler;
    NotificationCenter center;
    AudioCaptureProcess input(Bundle(QStringLiteral(HLV_TEST_BUNDLE_DIR)), scheduler, center);
    std::optional<AudioInputStatus> result;
    auto opening = [&]() -> QCoro::Task<void> { result = co_await input.open(); };
    auto task = opening();
    ASSERT_TRUE(test::pumpUntil([&] { return !clients.isEmpty(); }, waitMs));
    const qint64 helper = input.helperProcessId();
    ASSERT_GT(helper, 0);

    // Real time passes, virtual time does not: still waiting.
    EXPECT_FALSE(test::pumpUntil([&] { return result.has_value(); }, 300));
    scheduler.advance(std::chrono::duration_cast<Duration>(AudioCaptureProcess::kOpenTimeLimit) -
                      seconds(0.01));
    EXPECT_FALSE(test::pumpUntil([&] { return result.has_value(); }, 100));
    scheduler.advance(seconds(0.01));
    ASSERT_TRUE(test::pumpUntil([&] { return result.has_value(); }, waitMs));
    EXPECT_EQ(*result, AudioInputStatus::failed);
    EXPECT_EQ(input.helperProcessId(), 0);
    // The helper is gone: its connection closes.
    EXPECT_TRUE(
        test::pumpUntil([&] { return clients.first()->state() == QLocalSocket::UnconnectedState; }, waitMs));
    EXPECT_FALSE(input.start());
}

// A press released while the microphone opened never starts it: the helper closes it on its own.
TEST(AudioCaptureServerRestart, AnOpenedMicrophoneThatIsNeverStartedCloses) {
    PrivatePulseAudio pulse;
    ASSERT_TRUE(pulse.ready) << pulse.log().toStdString();
    PulseServerOverride own(pulse.socket());
    QtScheduler scheduler;
    NotificationCenter center;
    AudioCaptureProcess input(Bundle(QStringLiteral(HLV_TEST_BUNDLE_DIR)), scheduler, center);
    ASSERT_EQ(test::await(input.open()), AudioInputStatus::ready) << pulse.log().toStdString();
    const pid_t helper = static_cast<pid_t>(input.helperProcessId());
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(test::pumpUntil([&] { return input.helperProcessId() == 0; }, waitMs));
    EXPECT_EQ(input.inputFormat().sampleRate, 0);
    EXPECT_FALSE(input.start());
    // The helper process ends (and is reaped) soon after.
    EXPECT_TRUE(test::pumpUntil([&] { return ::kill(helper, 0) != 0; }, waitMs));
}
