// The sound server comes and goes around the audio helper, while it records and while it plays
// the feedback sounds: a real PulseAudio killed, restarted, started late or stopped (SIGSTOP), a
// helper stopped, and a server that accepts and never answers. The main thread stays free.
#include "HLVPlatform/Audio/AudioHelperClient.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPrototype/Dictation/Capture/AudioCaptureService.h"
#include "TestSupport/PrivatePulseAudio.h"
#include "TestSupport/TestHelpers.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using namespace hlv;
using hlv::test::PrivatePulseAudio;
using hlv::test::PulseServerOverride;
using hlv::test::ToneFeeder;

namespace {

constexpr int deviceRate = test::kPulseDeviceRate;
constexpr int waitMs = 15000;
// Samples enough to show a recording stream: a tenth of a second.
constexpr std::size_t someSamples = deviceRate / 10;
// The longest the main thread may go without running its event loop while the sound server or
// the helper hangs: a frozen thread shows as seconds.
constexpr qint64 longestBusyMs = 500;
const QString bundleSounds = QStringLiteral(HLV_BINARY_DIR "/bundle/Halvane/Resources/Sounds");

// How long the main thread went at most between two turns of its event loop while it lived.
class MainThreadProbe {
public:
    MainThreadProbe() {
        m_clock.start();
        QObject::connect(&m_timer, &QTimer::timeout,
                         [this] { m_longest = std::max(m_longest, m_clock.restart()); });
        m_timer.start(10);
    }
    qint64 longestGapMs() { return std::max(m_longest, m_clock.elapsed()); }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longest = 0;
};

// Lets the event loop run for a while, as the app's does.
void runFor(int ms) {
    test::pumpUntil([] { return false; }, ms);
}

struct Capture {
    QtScheduler scheduler;
    NotificationCenter center;
    QTemporaryDir temp;
    std::unique_ptr<AudioHelperClient> owned = std::make_unique<AudioHelperClient>(
        Bundle(QStringLiteral(HLV_TEST_BUNDLE_DIR)), scheduler, center, nullptr, bundleSounds);
    AudioHelperClient& helper = *owned;
    AudioCaptureService service{std::move(owned), scheduler, center, temp.path()};
    int changes = 0;
    int stalls = 0;
    std::size_t received = 0;

    Capture() {
        service.onConfigurationChange = [this] { ++changes; };
        service.onStall = [this] { ++stalls; };
    }
    // Waits until the helper has found the server with its microphone.
    bool connected(int ms = waitMs) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms)
            if (test::await(helper.microphoneStatus()) == AudioInputStatus::ready)
                return true;
        return false;
    }
    // Plays a sound and waits for the server to open a playback stream for it.
    bool plays(const QString& name) {
        test::StreamWatch streams;
        helper.play(name);
        return streams.waitBeyond(0);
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
    // Said as a microphone that did not open in time.
    EXPECT_EQ(capture.press(), AudioInputStatus::timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - began,
              AudioHelperClient::kOpenTimeLimit + std::chrono::seconds(2));
    ::kill(static_cast<pid_t>(pulse.processId()), SIGCONT);
    ASSERT_EQ(capture.press(), AudioInputStatus::ready) << pulse.log().toStdString();
    EXPECT_TRUE(capture.records(pulse.fifo())) << pulse.log().toStdString();
    EXPECT_TRUE(capture.service.stop().has_value());
}

// The microphone is open only from a press to the end of its recording, and a press released
// while it opened never starts it: it closes on its own. The helper stays, connected.
TEST(AudioCaptureServerRestart, TheMicrophoneIsOpenOnlyWhileAPressNeedsIt) {
    PrivatePulseAudio pulse;
    ASSERT_TRUE(pulse.ready) << pulse.log().toStdString();
    PulseServerOverride own(pulse.socket());
    Capture capture;
    ASSERT_TRUE(capture.connected()) << pulse.log().toStdString();
    const qint64 helper = capture.helper.helperProcessId();
    EXPECT_EQ(test::recordStreams(), 0);

    ASSERT_EQ(capture.press(), AudioInputStatus::ready) << pulse.log().toStdString();
    EXPECT_EQ(test::recordStreams(), 1);
    EXPECT_TRUE(capture.records(pulse.fifo()));
    EXPECT_TRUE(capture.service.stop().has_value());
    EXPECT_TRUE(test::pumpUntil([] { return test::recordStreams() == 0; }, waitMs));

    // Opened and never started.
    ASSERT_EQ(capture.press(), AudioInputStatus::ready) << pulse.log().toStdString();
    EXPECT_EQ(test::recordStreams(), 1);
    ASSERT_TRUE(test::pumpUntil([&] { return !capture.helper.isDeviceOpen(); }, waitMs));
    EXPECT_EQ(capture.helper.inputFormat().sampleRate, 0);
    EXPECT_FALSE(capture.helper.start());
    EXPECT_TRUE(test::pumpUntil([] { return test::recordStreams() == 0; }, waitMs));
    EXPECT_EQ(capture.helper.helperProcessId(), helper);
}

// The sounds play after the server was away longer than the sound layer's own retry, and when
// it started after the app; a sound into no server changes nothing for the main thread.
TEST(AudioCaptureServerRestart, TheSoundsPlayAfterTheServerWasAwayAndWhenItStartsLate) {
    PrivatePulseAudio pulse(/*startNow=*/false);
    PulseServerOverride own(pulse.socket());
    Capture capture;
    EXPECT_EQ(test::await(capture.helper.microphoneStatus()), AudioInputStatus::noSoundServer);
    capture.helper.play(QStringLiteral("Tink"));

    ASSERT_TRUE(pulse.start()) << pulse.log().toStdString();
    ASSERT_TRUE(capture.connected()) << pulse.log().toStdString();
    EXPECT_TRUE(capture.plays(QStringLiteral("Tink"))) << pulse.log().toStdString();

    pulse.stop(/*crash=*/true);
    MainThreadProbe probe;
    capture.helper.play(QStringLiteral("Pop"));
    runFor(4500);
    EXPECT_LT(probe.longestGapMs(), longestBusyMs);
    ASSERT_TRUE(pulse.start()) << pulse.log().toStdString();
    ASSERT_TRUE(capture.connected()) << pulse.log().toStdString();
    EXPECT_TRUE(capture.plays(QStringLiteral("Pop"))) << pulse.log().toStdString();
    EXPECT_TRUE(capture.plays(QStringLiteral("Tink"))) << pulse.log().toStdString();
}

// The server dies or stops answering just as the stop sound starts: the main thread never waits
// on it, a press says what failed, and once the server is back the sounds play again.
TEST(AudioCaptureServerRestart, AServerThatGoesAsASoundStartsNeverHoldsTheApp) {
    PrivatePulseAudio pulse;
    ASSERT_TRUE(pulse.ready) << pulse.log().toStdString();
    PulseServerOverride own(pulse.socket());
    Capture capture;
    ASSERT_TRUE(capture.connected()) << pulse.log().toStdString();
    for (const bool crash : {true, false}) {
        SCOPED_TRACE(crash ? "killed" : "stopped");
        MainThreadProbe probe;
        capture.helper.play(QStringLiteral("Pop"));
        if (crash)
            pulse.stop(/*crash=*/true);
        else
            ::kill(static_cast<pid_t>(pulse.processId()), SIGSTOP);
        capture.helper.play(QStringLiteral("Tink"));
        runFor(2000);
        const auto began = std::chrono::steady_clock::now();
        EXPECT_NE(capture.press(), AudioInputStatus::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - began,
                  AudioHelperClient::kOpenTimeLimit + std::chrono::seconds(2));
        capture.helper.play(QStringLiteral("Pop"));
        runFor(500);
        EXPECT_LT(probe.longestGapMs(), longestBusyMs);
        if (crash)
            ASSERT_TRUE(pulse.start()) << pulse.log().toStdString();
        else
            ::kill(static_cast<pid_t>(pulse.processId()), SIGCONT);
        ASSERT_TRUE(capture.connected()) << pulse.log().toStdString();
        EXPECT_TRUE(capture.plays(QStringLiteral("Pop"))) << pulse.log().toStdString();
    }
}

// A recording whose audio stops coming, because the server or the helper was stopped, is
// reported within a second; what came before is kept; the next press records again.
TEST(AudioCaptureServerRestart, ARecordingThatStallsIsReportedAndTheNextPressRecords) {
    PrivatePulseAudio pulse;
    ASSERT_TRUE(pulse.ready) << pulse.log().toStdString();
    PulseServerOverride own(pulse.socket());
    Capture capture;
    ASSERT_TRUE(capture.connected()) << pulse.log().toStdString();
    for (const bool serverStops : {true, false}) {
        SCOPED_TRACE(serverStops ? "server stopped" : "helper stopped");
        ASSERT_EQ(capture.press(), AudioInputStatus::ready) << pulse.log().toStdString();
        capture.service.start();
        {
            ToneFeeder feeder(pulse.fifo());
            std::size_t received = 0;
            ASSERT_TRUE(test::pumpUntil(
                [&] {
                    if (auto piece = capture.service.takePendingAudio())
                        received += piece->monoSamples.size();
                    return received >= someSamples;
                },
                waitMs));
            const pid_t stopped = serverStops ? static_cast<pid_t>(pulse.processId())
                                              : static_cast<pid_t>(capture.helper.helperProcessId());
            capture.stalls = 0;
            MainThreadProbe probe;
            ::kill(stopped, SIGSTOP);
            QElapsedTimer clock;
            clock.start();
            EXPECT_TRUE(test::pumpUntil([&] { return capture.stalls > 0; }, waitMs));
            EXPECT_LT(clock.elapsed(), 1500);
            EXPECT_LT(probe.longestGapMs(), longestBusyMs);
            EXPECT_TRUE(capture.service.stop().has_value());
            if (!serverStops) {
                // The stopped helper no longer answers: it is replaced.
                EXPECT_TRUE(test::pumpUntil(
                    [&] {
                        const qint64 now = capture.helper.helperProcessId();
                        return now != 0 && now != stopped;
                    },
                    waitMs));
            }
            ::kill(stopped, SIGCONT);
        }
        ASSERT_TRUE(capture.connected()) << pulse.log().toStdString();
        ASSERT_EQ(capture.press(), AudioInputStatus::ready) << pulse.log().toStdString();
        EXPECT_TRUE(capture.records(pulse.fifo())) << pulse.log().toStdString();
        EXPECT_TRUE(capture.service.stop().has_value());
    }
}
