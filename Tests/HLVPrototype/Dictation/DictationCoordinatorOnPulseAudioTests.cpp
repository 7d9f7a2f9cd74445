// The coordinator with the real audio helper on a private PulseAudio, on the rig's virtual time:
// what a press whose microphone is slow to open comes to.
#include "HLVPlatform/Audio/AudioHelperClient.h"
#include "TestSupport/PrivatePulseAudio.h"
#include "TestSupport/TestHelpers.h"

#include "CoordinatorRig.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace hlv;
using namespace hlv::coordinator_test;

namespace {

constexpr int waitMs = 15000;

} // namespace

// The sound server stalls inside the press's open (as one switching a headset's profile does),
// the key is held longer than a prompt microphone takes and goes up, and the server goes on: the
// microphone opens after the key is up. The user is told that it did not open in time, and the
// stream it opened closes at once.
TEST(DictationCoordinatorOnPulseAudio, APressWhoseMicrophoneOpenedAfterItsKeyWasUpIsToldAndRecordsNothing) {
    test::PrivatePulseAudio server;
    ASSERT_TRUE(server.ready) << server.log().toStdString();
    const auto serverPid = static_cast<pid_t>(server.processId());
    AudioHelperClient* helper = nullptr;
    Rig rig([&helper](Scheduler& scheduler, NotificationCenter& center) {
        auto made = std::make_unique<AudioHelperClient>(Bundle(QStringLiteral(HLV_TEST_BUNDLE_DIR)),
                                                        scheduler, center);
        helper = made.get();
        return made;
    });
    rig.make();
    rig.warmup(true);
    ASSERT_EQ(test::await(helper->microphoneStatus()), AudioInputStatus::ready) << server.log().toStdString();
    rig.scheduler.runDue();
    const std::size_t idle = rig.scheduler.pendingCount();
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
