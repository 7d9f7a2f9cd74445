// The coordinator with the real audio helper on a private PulseAudio, on the rig's virtual time:
// what a press whose microphone is slow to open comes to.
#include "HLVPlatform/Audio/AudioHelperClient.h"
#include "HLVPlatform/Logging/Log.h"
#include "TestSupport/PrivatePulseAudio.h"
#include "TestSupport/TestHelpers.h"

#include "CoordinatorRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

using namespace hlv;
using namespace hlv::coordinator_test;

namespace {

constexpr int waitMs = 15000;

// The rig with the real audio helper, which has found the server and answered, and nothing of
// its own left to run.
class DictationCoordinatorOnPulseAudio : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ready) << server.log().toStdString();
        rig.make();
        rig.warmup(true);
        ASSERT_EQ(test::await(helper->microphoneStatus()), AudioInputStatus::ready)
            << server.log().toStdString();
        rig.scheduler.runDue();
        idle = rig.scheduler.pendingCount();
    }

    test::PrivatePulseAudio server;
    const pid_t serverPid = static_cast<pid_t>(server.processId());
    AudioHelperClient* helper = nullptr;
    Rig rig{[this](Scheduler& scheduler, NotificationCenter& center) {
        auto made = std::make_unique<AudioHelperClient>(Bundle(QStringLiteral(HLV_TEST_BUNDLE_DIR)),
                                                        scheduler, center);
        helper = made.get();
        return made;
    }};
    // What the rig has pending when idle.
    std::size_t idle = 0;
};

} // namespace

// The sound server stalls inside the press's open (as one switching a headset's profile does),
// the key is held longer than a prompt microphone takes and goes up, and the server goes on: the
// microphone opens after the key is up. The user is told that it did not open in time, and the
// stream it opened closes at once.
TEST_F(DictationCoordinatorOnPulseAudio, APressWhoseMicrophoneOpenedAfterItsKeyWasUpIsToldAndRecordsNothing) {
    test::StreamWatch recordings(test::StreamWatch::Kind::record);

    ::kill(serverPid, SIGSTOP);
    rig.coordinator->handlePress();
    // The ping answered, only the open's limit is left; the open waits for the server.
    ASSERT_TRUE(test::pumpUntil([&] { return rig.scheduler.pendingCount() == idle + 1; }, waitMs));
    test::pumpUntil([] { return false; }, 200);
    rig.scheduler.advance(seconds(1.2));
    rig.coordinator->handleRelease();
    ::kill(serverPid, SIGCONT);

    const DictationState told = DictationState::warning(
        QStringLiteral("The microphone did not open in time. Try again in a moment."));
    EXPECT_TRUE(test::pumpUntil([&] { return rig.coordinator->state() == told; }, waitMs));
    EXPECT_FALSE(rig.coordinator->isStartRequestInFlight());
    EXPECT_FALSE(rig.coordinator->isRecording());
    EXPECT_EQ(rig.runtimeWork(), 0);
    EXPECT_TRUE(rig.admission.open.empty());
    // It did open, and closed. The server's event may reach the watch after the state.
    EXPECT_TRUE(recordings.waitBeyond(0));
    EXPECT_EQ(recordings.opened(), 1);
    EXPECT_TRUE(test::pumpUntil([] { return test::recordStreams() == 0; }, waitMs));
    EXPECT_FALSE(helper->isDeviceOpen());
}

// The sound server stalls inside a press's open; the key goes up after 0.2 s and down again
// 0.4 s later, held while the user speaks; the server goes on 1.8 s after the first press, well
// after the close limit armed at the first release. The press again wanted the open: it is not
// ended at that limit, the microphone opens for it, and what is said is recorded and typed, told
// as a microphone that opened late.
TEST_F(DictationCoordinatorOnPulseAudio, APressAgainDuringASlowOpenRecordsOnceTheMicrophoneOpens) {
    const qint64 first = helper->helperProcessId();
    ::kill(serverPid, SIGSTOP);
    rig.coordinator->handlePress();
    ASSERT_TRUE(test::pumpUntil([&] { return rig.scheduler.pendingCount() == idle + 1; }, waitMs));
    test::pumpUntil([] { return false; }, 200);
    rig.scheduler.advance(seconds(0.2));
    rig.coordinator->handleRelease();
    rig.scheduler.advance(seconds(0.4));
    rig.coordinator->handlePress();
    // Past the close limit of the first release.
    rig.scheduler.advance(seconds(1.2));
    EXPECT_FALSE(test::pumpUntil([&] { return !rig.coordinator->isStartRequestInFlight(); }, 300));
    EXPECT_EQ(helper->helperProcessId(), first);
    EXPECT_EQ(rig.coordinator->state(), DictationState::ready());

    test::ToneFeeder speech(server.fifo());
    ::kill(serverPid, SIGCONT);
    ASSERT_TRUE(test::pumpUntil([&] { return rig.coordinator->isRecording(); }, waitMs))
        << rig.coordinator->state().title().toStdString() << "\n"
        << server.log().toStdString();
    // Held while the audio comes; the clock moves no faster than the audio does.
    for (int step = 0; step < 15; ++step) {
        test::pumpUntil([] { return false; }, 150);
        rig.scheduler.advance(seconds(0.1));
    }
    ASSERT_TRUE(rig.coordinator->isRecording());
    rig.coordinator->handleRelease();

    const DictationState told = DictationState::warning(
        QStringLiteral("The microphone opened late; the start of what you said may be missing."));
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            rig.scheduler.advance(seconds(0.01));
            return rig.coordinator->state() == told;
        },
        waitMs))
        << rig.coordinator->state().title().toStdString();
    EXPECT_EQ(rig.poster.posted.size(), 1u);
    ASSERT_TRUE(rig.coordinator->lastTranscript().text());
    EXPECT_TRUE(rig.coordinator->lastTranscript().text()->startsWith(QStringLiteral("spoken words")));
    EXPECT_TRUE(test::pumpUntil([] { return test::recordStreams() == 0; }, waitMs));
    // The paste's watch and the warning run their course: nothing of the dictation is left waiting.
    rig.scheduler.advance(DictationCoordinator::warningHold + TextInsertionService::transcriptRequestTimeout);
    EXPECT_EQ(rig.coordinator->state(), DictationState::ready());
}

// The microphone opens for a press of a second, and the sound server stalls right after: no audio
// at all reaches the recording (nothing feeds the server's pipe source either). The stall watch
// gives a device's first audio longer than the press lasts; the press is told all the same that
// the microphone stopped sending audio, rather than taken for one without speech.
TEST_F(DictationCoordinatorOnPulseAudio, AShortPressWhoseMicrophoneSentNothingIsTold) {
    rig.coordinator->handlePress();
    ASSERT_TRUE(test::pumpUntil([&] { return rig.coordinator->isRecording(); }, waitMs))
        << rig.coordinator->state().title().toStdString() << "\n"
        << server.log().toStdString();
    ::kill(serverPid, SIGSTOP);
    for (int step = 0; step < 10; ++step) {
        test::pumpUntil([] { return false; }, 50);
        rig.scheduler.advance(seconds(0.1));
    }
    ASSERT_TRUE(rig.coordinator->isRecording());
    rig.coordinator->handleRelease();

    const DictationState told = DictationState::warning(
        QStringLiteral("The microphone stopped sending audio. Recording stopped; no speech was recognized."));
    EXPECT_TRUE(test::pumpUntil([&] { return rig.coordinator->state() == told; }, waitMs))
        << rig.coordinator->state().title().toStdString();
    EXPECT_TRUE(rig.poster.posted.empty());
    ::kill(serverPid, SIGCONT);
    rig.scheduler.advance(AudioHelperClient::kCloseLimit);
    EXPECT_TRUE(test::pumpUntil([] { return test::recordStreams() == 0; }, waitMs));
}

// The microphone opens and goes at once (its device unplugged), before the app has turned to
// start the recording: the open reads as ready, the start finds the capture gone. The user is
// told so in words, as a press whose helper was lost is, and nothing stays taken.
TEST_F(DictationCoordinatorOnPulseAudio, AMicrophoneLostBetweenItsReadyAndTheStartIsToldInWords) {

    // Stalled, so that the ready and the loss both wait for the app's next turn.
    ::kill(serverPid, SIGSTOP);
    rig.coordinator->toggle();
    ASSERT_TRUE(test::pumpUntil([&] { return rig.scheduler.pendingCount() == idle + 1; }, waitMs));
    ::kill(serverPid, SIGCONT);
    // Without a turn of the app's loop: the stream opens, then its device goes.
    for (int tries = 0; tries < 300 && test::recordStreams() != 1; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(test::recordStreams(), 1) << server.log().toStdString();
    // The helper says on its standard error that the capture ended, just before it tells the app.
    // Shared with the sink, which the helper's log thread may call until the rig goes.
    const auto ended = std::make_shared<std::atomic<bool>>(false);
    Log::setSinkForTesting([ended](const QString&, QtMsgType, const QString& record) {
        if (record.contains(QStringLiteral("the capture ended")))
            *ended = true;
    });
    ASSERT_TRUE(test::run("pactl", {"unload-module", "module-pipe-source"}));
    for (int tries = 0; tries < 500 && !*ended; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(*ended);
    // Its word to the app follows at once; the app's loop has still not turned.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const DictationState told = DictationState::warning(
        QStringLiteral("Could not start microphone recording. Try again in a moment."));
    EXPECT_TRUE(test::pumpUntil([&] { return rig.coordinator->state() == told; }, waitMs))
        << rig.coordinator->state().title().toStdString();
    EXPECT_FALSE(rig.coordinator->isStartRequestInFlight());
    EXPECT_FALSE(rig.coordinator->isRecording());
    EXPECT_EQ(rig.runtimeWork(), 0);
    EXPECT_TRUE(rig.admission.open.empty());
}
