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
    // It did open, and closed.
    EXPECT_EQ(recordings.opened(), 1);
    EXPECT_TRUE(test::pumpUntil([] { return test::recordStreams() == 0; }, waitMs));
    EXPECT_FALSE(helper->isDeviceOpen());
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
