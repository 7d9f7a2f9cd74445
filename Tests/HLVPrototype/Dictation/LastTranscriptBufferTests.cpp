/*
 * Checks that one remembered transcript is dropped when its retention time runs out. Time is
 * virtual: nothing expires until a test advances the scheduler, so both sides of the 120-second
 * limit can be tested exactly. The fixture attaches the availability callback before each test,
 * and every call lands in one list that the tests compare whole, so an extra or missing report
 * also fails.
 */
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPrototype/Dictation/Insertion/LastTranscriptBuffer.h"

#include <gtest/gtest.h>

using namespace hlv;

namespace {

class LastTranscript : public ::testing::Test {
protected:
    void SetUp() override {
        buffer.onAvailabilityChange = [this](bool available) { reports.push_back(available); };
    }
    // Declared before the buffer, so it is constructed first and destroyed last; the buffer
    // cancels its pending expiry there on destruction.
    VirtualScheduler scheduler;
    LastTranscriptBuffer buffer{seconds(120), scheduler};
    std::vector<bool> reports;
};

TEST_F(LastTranscript, KeepsATranscriptFor120Seconds) {
    buffer.replace(QStringLiteral("first words"));
    EXPECT_EQ(buffer.text(), QStringLiteral("first words"));
    // Replacing reports false and then true, even when the buffer was empty before.
    EXPECT_EQ(reports, (std::vector<bool>{false, true}));
    scheduler.advance(seconds(119.999));
    EXPECT_EQ(buffer.text(), QStringLiteral("first words"));
    scheduler.advance(seconds(0.001));
    EXPECT_EQ(buffer.text(), std::nullopt);
    EXPECT_EQ(reports, (std::vector<bool>{false, true, false}));
}

TEST_F(LastTranscript, ASecondTranscriptGetsItsOwnFullRetention) {
    buffer.replace(QStringLiteral("one"));
    scheduler.advance(seconds(100));
    buffer.replace(QStringLiteral("two"));
    scheduler.advance(seconds(20)); // the first one's expiry time: nothing happens
    EXPECT_EQ(buffer.text(), QStringLiteral("two"));
    scheduler.advance(seconds(99.9));
    EXPECT_EQ(buffer.text(), QStringLiteral("two"));
    scheduler.advance(seconds(0.1));
    EXPECT_EQ(buffer.text(), std::nullopt);
    // Two replacements give false, true each; the single expiry at 220 seconds adds the last
    // false.
    EXPECT_EQ(reports, (std::vector<bool>{false, true, false, true, false}));
}

TEST_F(LastTranscript, ClearAlwaysReportsAndStopsTheExpiry) {
    buffer.clear();
    EXPECT_EQ(reports, std::vector<bool>{false});
    buffer.replace(QStringLiteral("gone soon"));
    const auto generation = buffer.generation();
    buffer.clear();
    EXPECT_GT(buffer.generation(), generation);
    EXPECT_EQ(scheduler.pendingCount(), 0u);
    scheduler.advance(seconds(200));
    // One false from the first clear, false and true from the replacement, one false from the
    // second clear, and nothing from the cancelled expiry.
    EXPECT_EQ(reports, (std::vector<bool>{false, false, true, false}));
}

TEST(LastTranscriptLifetime, ReleasingTheBufferCancelsItsExpiry) {
    VirtualScheduler scheduler;
    {
        LastTranscriptBuffer buffer{seconds(120), scheduler};
        buffer.replace(QStringLiteral("short-lived"));
        EXPECT_EQ(scheduler.pendingCount(), 1u);
    }
    EXPECT_EQ(scheduler.pendingCount(), 0u);
    scheduler.advance(seconds(200)); // nothing touches the released buffer
}

} // namespace
