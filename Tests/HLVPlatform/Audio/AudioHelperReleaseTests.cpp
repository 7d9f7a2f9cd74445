// A press's key that goes up while its microphone still opens, on a real PulseAudio: the open
// gets the close limit to answer, whatever holds it up, and then no recording stream is left
// behind the key.
#include "HLVPlatform/Audio/AudioHelperClient.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Process/ChildProcessSweep.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "TestSupport/PrivatePulseAudio.h"
#include "TestSupport/TestHelpers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

using namespace hlv;
using hlv::test::recordStreams;

namespace {

constexpr int waitMs = 15000;

} // namespace

// The server stalls as the press comes, so the open waits inside the helper; then the key goes up.
// - the helper stopped inside the open, the server running on: the open would wait until its own
//   limit;
// - the server still stalled, and continued only after the close limit: the helper would then
//   open a recording stream behind the key.
// Either way the helper is ended at the close limit after the release, the press reads as a
// microphone that did not open in time, no recording stream is ever opened, and a fresh helper
// is there.
TEST(AudioHelperStoppedInsideTheOpen, AnOpenUnansweredAtTheReleaseEndsWithinTheCloseLimit) {
    for (const bool helperStopped : {true, false}) {
        SCOPED_TRACE(helperStopped ? "the helper stopped inside the open" : "the server stalled");
        test::PrivatePulseAudio server;
        ASSERT_TRUE(server.ready) << server.log().toStdString();
        const auto serverPid = static_cast<pid_t>(server.processId());
        VirtualScheduler scheduler;
        NotificationCenter center;
        AudioHelperClient audio(Bundle(QStringLiteral(HLV_TEST_BUNDLE_DIR)), scheduler, center);
        ASSERT_EQ(test::await(audio.microphoneStatus()), AudioInputStatus::ready)
            << server.log().toStdString();
        scheduler.runDue();
        ASSERT_EQ(scheduler.pendingCount(), 0u);
        const qint64 helper = audio.helperProcessId();
        test::StreamWatch recordings(test::StreamWatch::Kind::record);

        ::kill(serverPid, SIGSTOP);
        bool held = true;
        std::optional<AudioInputStatus> opened;
        auto pressing = [&]() -> QCoro::Task<void> {
            AudioInput::StillWanted keyDown = [&held] { return held; };
            opened = co_await audio.open(std::move(keyDown));
        };
        auto task = pressing();
        // The ping answered, only the open's limit is left; the open waits for the server.
        ASSERT_TRUE(test::pumpUntil([&] { return scheduler.pendingCount() == 1; }, waitMs));
        test::pumpUntil([] { return false; }, 200);
        if (helperStopped) {
            ::kill(static_cast<pid_t>(helper), SIGSTOP);
            ASSERT_TRUE(
                test::pumpUntil([&] { return ChildProcessSweep::processState(helper) == 'T'; }, waitMs));
            ::kill(serverPid, SIGCONT);
        }

        held = false;
        audio.stillWantedMayHaveChanged();
        scheduler.advance(AudioHelperClient::kCloseLimit - std::chrono::milliseconds(10));
        EXPECT_FALSE(test::pumpUntil([&] { return opened.has_value(); }, 200));
        scheduler.advance(std::chrono::milliseconds(10));
        ASSERT_TRUE(test::pumpUntil([&] { return opened.has_value(); }, waitMs));
        EXPECT_EQ(*opened, AudioInputStatus::timedOut);
        EXPECT_NE(audio.helperProcessId(), helper);
        if (!helperStopped)
            ::kill(serverPid, SIGCONT);
        // The fresh helper answers on the server as it is now.
        EXPECT_EQ(test::await(audio.microphoneStatus()), AudioInputStatus::ready);
        test::pumpUntil([] { return false; }, 500);
        EXPECT_EQ(recordings.opened(), 0);
        EXPECT_EQ(recordStreams(), 0);
        EXPECT_FALSE(audio.isDeviceOpen());
    }
}
