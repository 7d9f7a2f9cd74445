/*
 * Drives the recovery of speech segments whose recognition came back empty, by calling empty(),
 * combine() and flush() in the order a session would and checking the resulting fields and
 * counters. A first attempt with enough voice is kept as pending and joined in front of the next
 * segment. If the joined retry is empty too, the later segment gets one more try by itself.
 * Segments given up despite enough voice are counted as unresolved. The cases sit on both sides of
 * each limit: one second voiced, 60 seconds for a first attempt and 120 seconds joined.
 */
#include "HLVPrototype/Dictation/EmptyRecognitionRecovery.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace hlv;
using Chunk = EmptyRecognitionRecovery::Chunk;

namespace {

// Durations are what matter here, so the audio runs at a low rate: `seconds` of samples whose
// values identify where they came from.
PendingCapturedAudio audioOf(double seconds, float marker, double rate = 1000) {
    // Rounding keeps the sample count exact when the product falls just short of a whole number:
    // 60.001 s at 1000 must give 60001 samples, or the tests one sample above a limit would lose
    // their point.
    return {std::vector<float>(static_cast<std::size_t>(std::llround(seconds * rate)), marker), rate};
}

// The voiced time is set independently of the audio, so a test can vary length and voice
// separately. The chunk is a first attempt, since isRetry keeps its default.
Chunk fresh(double seconds, double voiced, float marker = 1.0f, double rate = 1000) {
    Chunk chunk;
    chunk.audio = audioOf(seconds, marker, rate);
    chunk.voicedSeconds = voiced;
    return chunk;
}

// Recovery is off by default, so a test of the carrying rules has to switch it on.
EmptyRecognitionRecovery enabledRecovery() {
    EmptyRecognitionRecovery recovery;
    recovery.enabled = true;
    return recovery;
}

} // namespace

TEST(EmptyRecognitionRecovery, EmptySegmentIsCarriedAndJoinedWithTheNext) {
    auto recovery = enabledRecovery();
    const Chunk first = fresh(2.5, 1.8, 1.0f);
    recovery.empty(first);
    ASSERT_TRUE(recovery.pending);
    EXPECT_EQ(recovery.carriedCount, 1);
    EXPECT_EQ(recovery.emptyCount, 1);

    const Chunk second = fresh(3.0, 2.2, 2.0f);
    const auto joined = recovery.combine(second);
    ASSERT_TRUE(joined);
    EXPECT_FALSE(recovery.pending);
    // Both figures are sums over the two segments: 2.5 + 3.0 = 5.5 s of audio and 1.8 + 2.2 = 4.0
    // s of voice.
    EXPECT_DOUBLE_EQ(joined->duration(), 5.5);
    EXPECT_DOUBLE_EQ(joined->voicedSeconds, 4.0);
    EXPECT_TRUE(joined->isRetry);
    EXPECT_FALSE(joined->isSuccessorFallback);
    EXPECT_EQ(joined->audio.sampleRate, 1000);
    // The pending samples come first, then the new segment's.
    EXPECT_EQ(joined->audio.monoSamples.front(), 1.0f);
    // The pending 2.5 s fill samples 0 to 2499 at this rate, so the seam lies between 2499 and
    // 2500.
    EXPECT_EQ(joined->audio.monoSamples[2499], 1.0f);
    EXPECT_EQ(joined->audio.monoSamples[2500], 2.0f);
    EXPECT_EQ(joined->audio.monoSamples.back(), 2.0f);
    // The later segment also travels along unjoined, with its own voiced time; without it there
    // would be nothing to fall back on if the joined audio is empty again.
    ASSERT_TRUE(joined->successorAudio);
    EXPECT_EQ(*joined->successorAudio, second.audio);
    EXPECT_DOUBLE_EQ(joined->successorVoicedSeconds, 2.2);
    EXPECT_EQ(recovery.unresolvedCount, 0);
}

namespace {

// The voiced time of the later segment, and the unresolved total expected once its last try has
// failed as well.
struct SuccessorCase {
    const char* name;
    double successorVoiced;
    std::int64_t unresolvedAfterFallbackEmpty;
};

class EmptyRecognitionRecoverySuccessor : public ::testing::TestWithParam<SuccessorCase> {};

} // namespace

TEST_P(EmptyRecognitionRecoverySuccessor, EmptyJoinedRetryGivesTheLaterSegmentOneMoreChance) {
    auto recovery = enabledRecovery();
    recovery.empty(fresh(2.5, 1.8, 1.0f));
    const Chunk second = fresh(3.0, GetParam().successorVoiced, 2.0f);
    const auto joined = recovery.combine(second);
    ASSERT_TRUE(joined);

    // An empty joined retry settles the earlier segment as unresolved, while the later one is not
    // judged yet. That gives one unresolved but two empty results.
    recovery.empty(*joined);
    EXPECT_EQ(recovery.unresolvedCount, 1);
    EXPECT_EQ(recovery.emptyCount, 2);
    EXPECT_FALSE(recovery.pending);
    // The fallback is offered whatever its voiced time, even 0; the amount matters when the
    // fallback itself comes back empty.
    ASSERT_TRUE(recovery.successorFallback);
    const Chunk fallback = *recovery.successorFallback;
    EXPECT_EQ(fallback.audio, second.audio);
    EXPECT_DOUBLE_EQ(fallback.voicedSeconds, GetParam().successorVoiced);
    EXPECT_TRUE(fallback.isRetry);
    EXPECT_TRUE(fallback.isSuccessorFallback);
    // Without a successor of its own the fallback cannot schedule another one, which ends the
    // chain.
    EXPECT_FALSE(fallback.successorAudio);
    EXPECT_EQ(fallback.successorVoicedSeconds, 0);

    // The owner takes the fallback out and sends it; it comes back empty too.
    recovery.successorFallback.reset();
    recovery.empty(fallback);
    EXPECT_EQ(recovery.unresolvedCount, GetParam().unresolvedAfterFallbackEmpty);
    EXPECT_FALSE(recovery.successorFallback);
    EXPECT_FALSE(recovery.pending);
    EXPECT_EQ(recovery.carriedCount, 1);
}

// One second of voice is the inclusive limit for counting the later segment as lost: 1.0 raises
// the total from 1 to 2, while 0.99 leaves it at 1.
INSTANTIATE_TEST_SUITE_P(Voiced, EmptyRecognitionRecoverySuccessor,
                         ::testing::Values(SuccessorCase{"enoughVoice", 1.0, 2},
                                           SuccessorCase{"muchVoice", 2.4, 2},
                                           SuccessorCase{"littleVoice", 0.99, 1},
                                           SuccessorCase{"noVoice", 0.0, 1}),
                         [](const auto& info) { return info.param.name; });

namespace {

struct FirstAttemptCase {
    const char* name;
    double seconds;
    double voiced;
    double rate;
    bool carried;
    std::int64_t unresolved;
};

class EmptyRecognitionRecoveryFirstAttempt : public ::testing::TestWithParam<FirstAttemptCase> {};

} // namespace

TEST_P(EmptyRecognitionRecoveryFirstAttempt, DecidesWhetherToCarry) {
    const auto& c = GetParam();
    auto recovery = enabledRecovery();
    // Samples are generated at 1000 when the case asks for rate 0, because a rate of 0 would give
    // an empty buffer. The real rate is put in afterwards, so that case has 90000 samples but no
    // duration.
    Chunk chunk = fresh(c.seconds, c.voiced, 1.0f, c.rate > 0 ? c.rate : 1000);
    chunk.audio.sampleRate = c.rate;
    recovery.empty(chunk);
    EXPECT_EQ(recovery.emptyCount, 1);
    EXPECT_EQ(recovery.pending.has_value(), c.carried);
    EXPECT_EQ(recovery.carriedCount, c.carried ? 1 : 0);
    EXPECT_EQ(recovery.unresolvedCount, c.unresolved);
    EXPECT_FALSE(recovery.successorFallback);
}

// Too little voice wins over excess length: 90 s with 0.5 s voiced is dropped without being
// counted, whereas 60.001 s with 20 s voiced is too long to carry and counts as unresolved.
INSTANTIATE_TEST_SUITE_P(
    Rules, EmptyRecognitionRecoveryFirstAttempt,
    ::testing::Values(FirstAttemptCase{"littleVoiceDropped", 3.0, 0.8, 1000, false, 0},
                      FirstAttemptCase{"justBelowOneSecondDropped", 3.0, 0.999, 1000, false, 0},
                      FirstAttemptCase{"oneSecondVoicedCarried", 3.0, 1.0, 1000, true, 0},
                      FirstAttemptCase{"exactlySixtySecondsCarried", 60.0, 20.0, 1000, true, 0},
                      FirstAttemptCase{"longerThanSixtyUnresolved", 60.001, 20.0, 1000, false, 1},
                      FirstAttemptCase{"longButLittleVoiceDropped", 90.0, 0.5, 1000, false, 0},
                      FirstAttemptCase{"zeroRateHasNoDurationAndIsCarried", 90.0, 5.0, 0, true, 0}),
    [](const auto& info) { return info.param.name; });

TEST(EmptyRecognitionRecovery, NewEmptySegmentReplacesThePendingOne) {
    auto recovery = enabledRecovery();
    recovery.empty(fresh(2.0, 1.5, 1.0f));
    recovery.empty(fresh(3.0, 2.0, 2.0f));
    ASSERT_TRUE(recovery.pending);
    EXPECT_EQ(recovery.pending->audio.monoSamples.front(), 2.0f);
    // The counter records each act of carrying, so the replaced segment stays in it.
    EXPECT_EQ(recovery.carriedCount, 2);
}

TEST(EmptyRecognitionRecovery, JoinedLengthLimit) {
    struct Case {
        double pending;
        double next;
        bool joined;
    };
    // The joined limit is 120 s inclusive: 100 + 20 passes, while 100 + 20.001 is one sample too
    // long at this rate.
    for (const Case& c : {Case{60.0, 60.0, true}, Case{100.0, 20.0, true}, Case{100.0, 20.001, false},
                          Case{100.0, 30.0, false}, Case{2.0, 3.0, true}}) {
        SCOPED_TRACE(::testing::Message() << c.pending << " + " << c.next);
        auto recovery = enabledRecovery();
        // Carried directly: a first attempt over 60 s would not be carried by `empty`.
        recovery.pending = fresh(c.pending, 5.0, 1.0f);
        const Chunk next = fresh(c.next, 3.0, 2.0f);
        const auto sent = recovery.combine(next);
        EXPECT_EQ(sent.has_value(), c.joined);
        // A refused join must leave the pending chunk in place, so that the caller can still flush
        // it.
        EXPECT_EQ(recovery.pending.has_value(), !c.joined);
        if (sent) {
            EXPECT_DOUBLE_EQ(sent->duration(), c.pending + c.next);
        }
    }
}

TEST(EmptyRecognitionRecovery, UnjoinableChunkWaitsAndThePendingOneIsCountedUnresolved) {
    auto recovery = enabledRecovery();
    recovery.pending = fresh(100.0, 30.0, 1.0f);
    // Pending was assigned directly, so the counter that empty() would have raised is set by hand.
    recovery.carriedCount = 1;
    const Chunk next = fresh(30.0, 10.0, 2.0f);
    EXPECT_FALSE(recovery.combine(next));
    ASSERT_TRUE(recovery.pending);

    // The session puts the chunk aside and flushes.
    EXPECT_FALSE(recovery.flush());
    // The count rises in flush(), not in the refused combine(), so a caller that skipped the flush
    // would keep meeting the same pending chunk.
    EXPECT_EQ(recovery.unresolvedCount, 1);
    EXPECT_FALSE(recovery.pending);

    // Next pass: nothing pending, the 30 s chunk goes alone and unchanged.
    const auto sent = recovery.combine(next);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, next);
}

TEST(EmptyRecognitionRecovery, DifferentSampleRatesAreNotJoined) {
    auto recovery = enabledRecovery();
    recovery.empty(fresh(2.5, 1.8, 1.0f, 48000));
    ASSERT_TRUE(recovery.pending);
    // Together the two last 5.5 s, far below the length limit, so the differing rates are the
    // reason for the refusal.
    EXPECT_FALSE(recovery.combine(fresh(3.0, 2.0, 2.0f, 44100)));
    EXPECT_TRUE(recovery.pending);
    EXPECT_EQ(recovery.pending->audio.sampleRate, 48000);
}

TEST(EmptyRecognitionRecovery, StandaloneRetryReturnsThePendingChunkAsARetry) {
    auto recovery = enabledRecovery();
    // With this set, flush() hands the pending chunk back for another try instead of counting it
    // as unresolved.
    recovery.allowStandaloneRetry = true;
    const Chunk first = fresh(2.5, 1.8);
    recovery.empty(first);
    const auto retry = recovery.flush();
    ASSERT_TRUE(retry);
    EXPECT_TRUE(retry->isRetry);
    EXPECT_EQ(retry->audio, first.audio);
    EXPECT_EQ(recovery.unresolvedCount, 0);
    EXPECT_FALSE(recovery.pending);

    // Empty again: a retry without a successor is unresolved and nothing is scheduled.
    recovery.empty(*retry);
    EXPECT_EQ(recovery.unresolvedCount, 1);
    EXPECT_FALSE(recovery.successorFallback);
}

TEST(EmptyRecognitionRecovery, RecordingEndingWithAPendingChunkCountsItUnresolved) {
    auto recovery = enabledRecovery();
    recovery.empty(fresh(2.5, 1.8));
    EXPECT_FALSE(recovery.flush());
    EXPECT_EQ(recovery.unresolvedCount, 1);
    // A second flush finds nothing.
    EXPECT_FALSE(recovery.flush());
    EXPECT_EQ(recovery.unresolvedCount, 1);
}

TEST(EmptyRecognitionRecovery, DisabledOnlyCountsEmptySegments) {
    EmptyRecognitionRecovery recovery;
    Chunk retry = fresh(3.0, 2.0);
    retry.isRetry = true;
    retry.successorAudio = audioOf(1.0, 2.0f);
    // With recovery enabled these four would take different paths: carried, too long, too little
    // voice, and a retry with a successor. Disabled, all of them just raise emptyCount.
    for (const Chunk& chunk : {fresh(2.5, 1.8), fresh(61.0, 30.0), fresh(3.0, 0.2), retry})
        recovery.empty(chunk);
    EXPECT_EQ(recovery.emptyCount, 4);
    EXPECT_EQ(recovery.carriedCount, 0);
    EXPECT_EQ(recovery.unresolvedCount, 0);
    EXPECT_FALSE(recovery.pending);
    EXPECT_FALSE(recovery.successorFallback);

    const Chunk next = fresh(3.0, 2.0, 5.0f);
    // combine() returns an optional; comparing it with a plain chunk also fails if it is empty.
    EXPECT_EQ(recovery.combine(next), next);
    EXPECT_FALSE(recovery.flush());
    EXPECT_EQ(recovery.unresolvedCount, 0);
}

TEST(EmptyRecognitionRecovery, FreshValueIsDisabledAndEmpty) {
    const EmptyRecognitionRecovery recovery;
    EXPECT_FALSE(recovery.enabled);
    EXPECT_FALSE(recovery.allowStandaloneRetry);
    EXPECT_FALSE(recovery.pending);
    EXPECT_FALSE(recovery.successorFallback);
    // One sum stands in for five checks, which works as long as no counter is negative.
    EXPECT_EQ(recovery.unresolvedCount + recovery.emptyCount + recovery.carriedCount +
                  recovery.recoveredCount + recovery.successorSalvagedCount,
              0);
}
