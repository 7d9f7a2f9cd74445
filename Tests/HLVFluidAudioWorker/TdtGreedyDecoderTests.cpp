/*
 * Drives the greedy decoder with a scripted joint network instead of a model, so the rules of its
 * loop can be checked from the calls it makes. A test fills a table of decisions, runs decode over
 * a number of frames and compares the emitted tokens, their frames or the recorded calls. The
 * table is keyed by commits as well as frame, so a commit at the wrong moment reads a different
 * entry and changes the outcome.
 */
#include "TdtGreedyDecoder.h"

#include <gtest/gtest.h>

#include <map>

namespace hlv::speech {
namespace {

constexpr int kBlank = 100;

// Answers from a table keyed by (frame, committed emissions); records what it was fed.
class ScriptedJoint : public TransducerJoint {
public:
    std::map<std::pair<int64_t, int>, JointDecision> script;
    // Blank with duration index 1: a frame without an entry emits nothing and moves the decoder on
    // by one.
    JointDecision fallback{kBlank, 1};
    int committed = 0;
    int pendingToken = -1;
    std::vector<std::pair<int64_t, int>> calls; // (frame, target)
    int resets = 0;

    void resetState() override {
        committed = 0;
        ++resets;
    }
    JointDecision run(int64_t frame, int target) override {
        calls.emplace_back(frame, target);
        const auto it = script.find({frame, committed});
        const JointDecision d = it == script.end() ? fallback : it->second;
        pendingToken = d.token;
        return d;
    }
    void commitState() override { ++committed; }
};

// Index and duration are equal here, so the second number of a script entry reads as frames to
// move.
const std::vector<int> kDurations{0, 1, 2, 3, 4};

TEST(TdtGreedyDecoder, startsFromBlankAndFeedsBackTheLastToken) {
    ScriptedJoint joint;
    joint.script[{0, 0}] = {7, 0};
    joint.script[{0, 1}] = {8, 1};
    const DecodedTokens out = TdtGreedyDecoder(kBlank, kDurations).decode(joint, 3);
    EXPECT_EQ(out.tokens, (std::vector<int>{7, 8}));
    EXPECT_EQ(out.frames, (std::vector<int64_t>{0, 0}));
    ASSERT_GE(joint.calls.size(), 3u);
    EXPECT_EQ(joint.calls[0], std::make_pair(int64_t(0), kBlank));
    EXPECT_EQ(joint.calls[1], std::make_pair(int64_t(0), 7));
    EXPECT_EQ(joint.calls[2], std::make_pair(int64_t(1), 8));
    EXPECT_EQ(joint.resets, 1);
}

TEST(TdtGreedyDecoder, capsTokensPerFrameAtTenThenMovesOn) {
    ScriptedJoint joint;
    // Twenty entries against a cap of ten, so the stop comes from the decoder and not from the
    // script running out.
    for (int k = 0; k < 20; ++k)
        joint.script[{0, k}] = {k, 0}; // would emit forever on frame 0
    const DecodedTokens out = TdtGreedyDecoder(kBlank, kDurations).decode(joint, 2);
    ASSERT_EQ(out.tokens.size(), 10u);
    EXPECT_EQ(out.frames, std::vector<int64_t>(10, 0));
    EXPECT_EQ(joint.calls.back().first, 1);
}

TEST(TdtGreedyDecoder, blankCommitsNothingAndMovesByItsDuration) {
    ScriptedJoint joint;
    joint.script[{0, 0}] = {kBlank, 0}; // blank with duration 0 still moves one frame
    joint.script[{1, 0}] = {kBlank, 3};
    joint.script[{4, 0}] = {5, 2};
    const DecodedTokens out = TdtGreedyDecoder(kBlank, kDurations).decode(joint, 7);
    EXPECT_EQ(out.tokens, (std::vector<int>{5}));
    EXPECT_EQ(out.frames, (std::vector<int64_t>{4}));
    EXPECT_EQ(joint.committed, 1);
    std::vector<int64_t> frames;
    for (auto& c : joint.calls)
        frames.push_back(c.first);
    // 0 + 1 = 1, 1 + 3 = 4, 4 + 2 = 6; the fallback blank then moves to 7, the end.
    EXPECT_EQ(frames, (std::vector<int64_t>{0, 1, 4, 6}));
}

TEST(TdtGreedyDecoder, aNonZeroDurationAfterEmittingResetsTheCount) {
    ScriptedJoint joint;
    for (int k = 0; k < 9; ++k)
        joint.script[{0, k}] = {k, 0};
    joint.script[{0, 9}] = {9, 2}; // the tenth token moves two frames, not three
    const DecodedTokens out = TdtGreedyDecoder(kBlank, kDurations).decode(joint, 4);
    EXPECT_EQ(out.tokens.size(), 10u);
    // Calls 0 to 9 emit on frame 0, so call 10 is the first one after the move.
    EXPECT_EQ(joint.calls[10].first, 2);
}

TEST(TdtGreedyDecoder, noFramesNoCalls) {
    ScriptedJoint joint;
    EXPECT_TRUE(TdtGreedyDecoder(kBlank, kDurations).decode(joint, 0).tokens.empty());
    EXPECT_TRUE(joint.calls.empty());
}

} // namespace
} // namespace hlv::speech
