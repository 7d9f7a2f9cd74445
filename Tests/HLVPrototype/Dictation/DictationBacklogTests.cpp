/*
 * Feeds lag values in seconds, with a flag for a slow request, to a DictationBacklog and checks
 * when it turns behind and when it recovers. A table of sequences drives one parameterized test,
 * which replays the steps in order on a single backlog, so what a step expects depends on the
 * steps before it. The separate tests check what outlasts a recovery and that a NaN lag leaves the
 * state as it was.
 */
#include "HLVPrototype/Dictation/DictationBacklog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace hlv;

namespace {

struct Step {
    double seconds;
    bool slow;
    bool changed;
    bool behind;
    // Counts changes of behind, not updates: it stays the same on a step whose changed is false.
    std::int64_t revision;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

class DictationBacklogSequences : public ::testing::TestWithParam<Sequence> {};

} // namespace

TEST_P(DictationBacklogSequences, FollowsHysteresis) {
    DictationBacklog backlog;
    int index = 0;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE(::testing::Message() << "step " << index++ << " seconds " << step.seconds);
        // update() must run before the two checks below, which read the state it leaves.
        EXPECT_EQ(backlog.update(step.seconds, step.slow), step.changed);
        EXPECT_EQ(backlog.behind, step.behind);
        EXPECT_EQ(backlog.revision, step.revision);
    }
}

// Going behind takes a lag above 10 or a slow request, and recovery a lag below 5. In
// belowFiveClears, 10.01 gives revision 1, 5.0 changes nothing and 4.99 gives revision 2. The
// names become test name suffixes, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Lags, DictationBacklogSequences,
    ::testing::Values(
        Sequence{"exactlyTenIsNotBehind", {{10.0, false, false, false, 0}}},
        Sequence{"justAboveTenIsBehind", {{10.01, false, true, true, 1}}},
        Sequence{"betweenThresholdsNeverStartsBehind",
                 {{7.5, false, false, false, 0}, {5.0, false, false, false, 0}}},
        Sequence{"fiveKeepsBehind", {{10.01, false, true, true, 1}, {5.0, false, false, true, 1}}},
        Sequence{
            "belowFiveClears",
            {{10.01, false, true, true, 1}, {5.0, false, false, true, 1}, {4.99, false, true, false, 2}}},
        Sequence{"holdsInsideBand",
                 {{11.0, false, true, true, 1},
                  {9.99, false, false, true, 1},
                  {10.0, false, false, true, 1},
                  {6.0, false, false, true, 1}}},
        Sequence{"repeatedSameStateUnchanged",
                 {{12.0, false, true, true, 1},
                  {12.0, false, false, true, 1},
                  {20.0, false, false, true, 1},
                  {1.0, false, true, false, 2},
                  {1.0, false, false, false, 2},
                  {0.0, false, false, false, 2}}},
        Sequence{"slowRequestWithNoLagIsBehind", {{0.0, true, true, true, 1}, {0.0, false, true, false, 2}}},
        Sequence{"slowRequestInsideBandKeepsBehind",
                 {{7.0, true, true, true, 1}, {7.0, false, false, true, 1}}},
        Sequence{"severalRoundTrips",
                 {{10.5, false, true, true, 1},
                  {4.0, false, true, false, 2},
                  {10.5, false, true, true, 3},
                  {4.0, false, true, false, 4}}}),
    [](const auto& info) { return info.param.name; });

TEST(DictationBacklog, SlowRequestObservedStaysForTheRecording) {
    DictationBacklog backlog;
    backlog.update(0.0, true);
    // The 0.0 clears the slow request's behind, 12.0 sets it again and 1.0 clears it.
    for (double lag : {0.0, 3.0, 12.0, 1.0})
        backlog.update(lag, false);
    EXPECT_TRUE(backlog.slowRequestObserved);
    EXPECT_FALSE(backlog.behind);
    EXPECT_TRUE(backlog.everBehind);
}

TEST(DictationBacklog, MaximumAndEverBehindAreRecordedAcrossUpdates) {
    DictationBacklog backlog;
    backlog.update(3.0, false);
    EXPECT_EQ(backlog.maximum, 3.0);
    EXPECT_FALSE(backlog.everBehind);
    backlog.update(14.5, false);
    backlog.update(2.0, false);
    EXPECT_EQ(backlog.maximum, 14.5);
    EXPECT_TRUE(backlog.everBehind);
    EXPECT_FALSE(backlog.behind);
    EXPECT_FALSE(backlog.slowRequestObserved);
}

TEST(DictationBacklog, NaNLagChangesNothing) {
    DictationBacklog backlog;
    // Starts from behind, so a NaN wrongly taken as a low lag would show as a recovery.
    backlog.update(12.0, false);
    const DictationBacklog before = backlog;
    EXPECT_FALSE(backlog.update(std::numeric_limits<double>::quiet_NaN(), false));
    EXPECT_EQ(backlog, before);
}
