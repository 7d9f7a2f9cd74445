// A press's key that goes up while its microphone still opens, on a real PulseAudio: the open
// gets the close limit to answer, whatever holds it up, and then no recording stream is left
// behind the key.
#include "StalledServerPress.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace hlv;
using hlv::test::recordStreams;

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
        test::StalledServerPress p;
        ASSERT_NO_FATAL_FAILURE(p.answeredAndSettled());
        const qint64 helper = p.audio.helperProcessId();
        test::StreamWatch recordings(test::StreamWatch::Kind::record);

        ASSERT_NO_FATAL_FAILURE(p.pressIntoTheStall());
        if (helperStopped) {
            ASSERT_NO_FATAL_FAILURE(p.stopInsideTheOpen(helper));
        }

        p.key->withdraw();
        p.scheduler.advance(AudioHelperClient::kCloseLimit - std::chrono::milliseconds(10));
        EXPECT_FALSE(test::pumpUntil([&] { return p.opened.has_value(); }, 200));
        p.scheduler.advance(std::chrono::milliseconds(10));
        ASSERT_TRUE(test::pumpUntil([&] { return p.opened.has_value(); }, p.waitMs));
        EXPECT_EQ(*p.opened, AudioInputStatus::timedOut);
        EXPECT_NE(p.audio.helperProcessId(), helper);
        if (!helperStopped)
            ::kill(p.serverPid, SIGCONT);
        // The fresh helper answers on the server as it is now.
        EXPECT_EQ(test::await(p.audio.microphoneStatus()), AudioInputStatus::ready);
        test::pumpUntil([] { return false; }, 500);
        EXPECT_EQ(recordings.opened(), 0);
        EXPECT_EQ(recordStreams(), 0);
        EXPECT_FALSE(p.audio.isDeviceOpen());
    }
}

// The key goes up while the stalled server holds the press's open, and down again before the
// close limit: the open is wanted again, and the close limit lets it go on in the same helper.
// - held on: once the server goes on, the microphone opens for the press again;
// - released again after the first limit passed: that release gets the close limit of its own,
//   and then the helper is ended as for any press released during its open.
TEST(AudioHelperStoppedInsideTheOpen, AnOpenWantedAgainBeforeTheCloseLimitGoesOn) {
    for (const bool releasedAgain : {false, true}) {
        SCOPED_TRACE(releasedAgain ? "released again" : "held on");
        test::StalledServerPress p;
        ASSERT_NO_FATAL_FAILURE(p.answeredAndSettled());
        const qint64 helper = p.audio.helperProcessId();
        test::StreamWatch recordings(test::StreamWatch::Kind::record);

        ASSERT_NO_FATAL_FAILURE(p.pressIntoTheStall());
        p.key->withdraw();
        p.scheduler.advance(std::chrono::milliseconds(400));
        p.key->renew();
        p.scheduler.advance(AudioHelperClient::kCloseLimit);
        EXPECT_FALSE(test::pumpUntil([&] { return p.opened.has_value(); }, 300));
        EXPECT_EQ(p.audio.helperProcessId(), helper);

        if (releasedAgain) {
            p.key->withdraw();
            p.scheduler.advance(AudioHelperClient::kCloseLimit - std::chrono::milliseconds(10));
            EXPECT_FALSE(test::pumpUntil([&] { return p.opened.has_value(); }, 200));
            p.scheduler.advance(std::chrono::milliseconds(10));
            ASSERT_TRUE(test::pumpUntil([&] { return p.opened.has_value(); }, p.waitMs));
            EXPECT_EQ(*p.opened, AudioInputStatus::timedOut);
            EXPECT_NE(p.audio.helperProcessId(), helper);
            ::kill(p.serverPid, SIGCONT);
            EXPECT_EQ(test::await(p.audio.microphoneStatus()), AudioInputStatus::ready);
            test::pumpUntil([] { return false; }, 500);
            EXPECT_EQ(recordings.opened(), 0);
            EXPECT_FALSE(p.audio.isDeviceOpen());
            continue;
        }
        ::kill(p.serverPid, SIGCONT);
        ASSERT_TRUE(test::pumpUntil([&] { return p.opened.has_value(); }, p.waitMs));
        EXPECT_EQ(*p.opened, AudioInputStatus::ready);
        EXPECT_EQ(p.audio.helperProcessId(), helper);
        EXPECT_TRUE(p.audio.isDeviceOpen());
        EXPECT_TRUE(test::pumpUntil([] { return recordStreams() == 1; }, p.waitMs));
        p.audio.stop();
        EXPECT_TRUE(test::pumpUntil([] { return recordStreams() == 0; }, p.waitMs));
    }
}
