/*
 * Checks where the audio buffer splits a recording into segments, by feeding it synthetic signals
 * whose pauses lie at known times and comparing cuts to the exact sample. Most of the flow goes
 * through drive(), which appends a signal in chunks, drains next() after each one and records the
 * segments in an Outcome. Expected positions are worked out in seconds and turned into counts by
 * sampleCount() at the same rate. The parameterised suites repeat a check over rates, pause levels
 * or policies, and the live phrase tests compare the buffer with a detector that is fed directly.
 * Tests that look at the buffer's state after a cut skip the finishing step, because finishing
 * would empty it.
 */
#include "HLVPrototype/Dictation/Capture/PauseAlignedAudioBuffer.h"

#include "HLVPrototype/Core/HLVError.h"

#include "SyntheticAudio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace hlv;
using test::amplitudeForDB;
using test::sampleCount;
using test::Signal;
using test::speechRMS;
using test::threePhrases;
using test::toneHz;

namespace {

// Serves two purposes: a sample rate that must be rejected, and a target duration that is never
// reached.
constexpr double infinity = std::numeric_limits<double>::infinity();

// One entry per segment handed out. The samples themselves go to Outcome::joined, so that the
// whole recording can be compared in one step.
struct Segment {
    std::size_t samples;
    double appendedSeconds; // audio appended when the segment was handed out
    // Stays 0 for every policy except livePhrases.
    double voicedSeconds;
    // True if the segment came from next(true), so a test can tell a cut made while recording from
    // the rest handed out at the stop.
    bool afterFinish;
};

struct Outcome {
    std::vector<Segment> segments;
    std::vector<float> joined; // every segment's samples, in order
};

// Appends like the session: a chunk at a time, asking for a segment after each, then finishes.
Outcome drive(PauseAlignedAudioBuffer& buffer, const std::vector<float>& samples, double rate,
              std::size_t chunk, bool finish = true) {
    Outcome run;
    double appended = 0;
    // Captures by reference, so each call sees the current value of appended. It loops until
    // next() returns nothing, because one large chunk can complete several segments.
    const auto collect = [&](bool finishing) {
        while (const auto segment = buffer.next(finishing)) {
            EXPECT_EQ(segment->sampleRate, rate);
            EXPECT_FALSE(segment->monoSamples.empty());
            // The voiced time is read straight after next(), before another call can replace it
            // with the value of the following segment.
            run.segments.push_back(
                {segment->monoSamples.size(), appended, buffer.lastTakenVoicedSeconds(), finishing});
            run.joined.insert(run.joined.end(), segment->monoSamples.begin(), segment->monoSamples.end());
        }
    };
    // The chunk must be greater than zero or the loop would not advance. The last chunk may be
    // shorter than the others.
    for (std::size_t start = 0; start < samples.size(); start += chunk) {
        const std::size_t end = std::min(samples.size(), start + chunk);
        buffer.append({std::vector<float>(samples.begin() + start, samples.begin() + end), rate});
        // Computed from the end position rather than summed chunk by chunk, so no rounding error
        // builds up and tests can compare it with whole seconds. It has to be set before collect()
        // copies it into the segments.
        appended = static_cast<double>(end) / rate;
        collect(false);
    }
    // Without finishing, the audio after the last cut stays in the buffer, and a signal without an
    // accepted pause yields no segments at all.
    if (finish)
        collect(true);
    return run;
}

// Turns segment sizes into absolute end positions: sizes 100, 50 and 30 become 100, 150 and 180.
// Cuts from different runs, or from the detector, can then be compared directly.
std::vector<std::size_t> boundaries(const Outcome& run) {
    std::vector<std::size_t> out;
    std::size_t total = 0;
    for (const Segment& s : run.segments)
        out.push_back(total += s.samples);
    return out;
}

// The parameter is the sample rate in Hz.
class BufferRate : public ::testing::TestWithParam<double> {};

} // namespace

TEST(PauseBoundaryPolicy, RawValuesAreTheCaseNames) {
    const char* names[] = {"strict", "progressive", "noiseRelative", "boundedQuiet", "livePhrases"};
    const auto& cases = allCases<PauseBoundaryPolicy>();
    // Has to be an ASSERT: the loop below indexes names by the position in cases and would run
    // past the array if a policy were added.
    ASSERT_EQ(cases.size(), std::size(names));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(rawValue(cases[i]), QString::fromLatin1(names[i]));
        EXPECT_EQ(fromRawValue<PauseBoundaryPolicy>(QString::fromLatin1(names[i])), cases[i]);
    }
    // The lookup is exact: a different letter case or an underscore gives no value, not the
    // nearest policy.
    EXPECT_EQ(fromRawValue<PauseBoundaryPolicy>(QStringLiteral("Strict")), std::nullopt);
    EXPECT_EQ(fromRawValue<PauseBoundaryPolicy>(QStringLiteral("live_phrases")), std::nullopt);
}

TEST(PauseAlignedAudioBuffer, WindowIsTwentyMillisecondsOfSamples) {
    struct Case {
        double rate;
        std::int64_t window;
    };
    // The window is 0.02 times the rate, rounded down but at least one sample. 44100 gives 882, 75
    // gives 1.5 and so 1, and 10 gives 0.2, which is raised to 1.
    for (const Case& c : {Case{16000, 320}, Case{48000, 960}, Case{44100, 882}, Case{8000, 160},
                          Case{22050, 441}, Case{96000, 1920}, Case{75, 1}, Case{10, 1}}) {
        PauseAlignedAudioBuffer buffer(15.0, PauseBoundaryPolicy::progressive);
        // A single sample is enough to fix the rate and with it the window length.
        buffer.append({{0.0f}, c.rate});
        EXPECT_EQ(buffer.windowLength(), c.window) << c.rate;
    }
}

TEST(PauseAlignedAudioBuffer, FreshBufferHasNothingToHandOut) {
    for (PauseBoundaryPolicy policy : allCases<PauseBoundaryPolicy>()) {
        PauseAlignedAudioBuffer buffer(3.0, policy);
        EXPECT_FALSE(buffer.next(false));
        EXPECT_FALSE(buffer.next(true));
        EXPECT_EQ(buffer.sampleRate(), 0);
        EXPECT_FALSE(buffer.liveDetector());
    }
    // A rate but no samples.
    PauseAlignedAudioBuffer buffer(3.0, PauseBoundaryPolicy::progressive);
    buffer.append({{}, 16000});
    EXPECT_FALSE(buffer.next(true));
}

TEST(PauseAlignedAudioBuffer, InvalidOrChangingRateFailsAndChangesNothing) {
    struct Case {
        const char* name;
        double first;
        double second;
    };
    // NaN needs its own case, since every ordered comparison with it is false and a plain "not
    // above zero" test would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The first rate is valid in each case and only the second is refused. The step from 48000 to
    // 48000.5 shows that rates are compared without any tolerance.
    for (const Case& c : {Case{"zero", 16000, 0}, Case{"negative", 16000, -16000},
                          Case{"notANumber", 16000, nan}, Case{"infinite", 16000, infinity},
                          Case{"changed", 48000, 44100}, Case{"changedSlightly", 48000, 48000.5}}) {
        SCOPED_TRACE(c.name);
        PauseAlignedAudioBuffer buffer(3.0, PauseBoundaryPolicy::livePhrases);
        buffer.append(Signal(c.first).tone(1.0, toneHz, speechRMS).audio());
        // Taken after the valid append, so that the checks below prove the failed append left the
        // rate, the duration and the samples as they were.
        const double total = buffer.totalDuration();
        const std::size_t count = buffer.sampleCount();
        // A try block instead of EXPECT_THROW, because the error code has to be checked as well as
        // the type.
        try {
            buffer.append({std::vector<float>(800, 0.1f), c.second});
            FAIL() << "no error";
        } catch (const HLVError& error) {
            EXPECT_EQ(error.code(), HLVError::Code::recordingFailed);
        }
        EXPECT_EQ(buffer.sampleRate(), c.first);
        EXPECT_EQ(buffer.totalDuration(), total);
        EXPECT_EQ(buffer.sampleCount(), count);
    }
    // The first audio with a bad rate sets nothing either, and creates no detector.
    PauseAlignedAudioBuffer buffer(3.0, PauseBoundaryPolicy::livePhrases);
    EXPECT_THROW(buffer.append({std::vector<float>(100, 0.1f), 0}), HLVError);
    EXPECT_EQ(buffer.sampleRate(), 0);
    EXPECT_FALSE(buffer.liveDetector());
    buffer.append({std::vector<float>(100, 0.1f), 16000});
    EXPECT_TRUE(buffer.liveDetector());
    EXPECT_EQ(buffer.liveDetector()->rate(), 16000);
    // The detector takes its minimum age from the buffer's target duration. The minimum voiced
    // time of 1 s and the fixed tuning are the values detectorCuts() has to repeat to predict the
    // same cuts.
    EXPECT_EQ(buffer.liveDetector()->minimumAge(), 3.0);
    EXPECT_EQ(buffer.liveDetector()->minimumVoiced(), 1.0);
    EXPECT_EQ(buffer.liveDetector()->tuning(), LivePauseTuning::fixed);
}

TEST(PauseAlignedAudioBuffer, TotalDurationCountsEveryAppend) {
    PauseAlignedAudioBuffer buffer(15.0, PauseBoundaryPolicy::progressive);
    for (int i = 0; i < 4; ++i)
        buffer.append({std::vector<float>(4000, 0.0f), 16000});
    // Four appends of 4000 samples make 16000, or 1 s at this rate. Both durations agree only
    // because nothing has been cut; a cut lowers the buffered duration but not the total.
    EXPECT_DOUBLE_EQ(buffer.totalDuration(), 1.0);
    EXPECT_DOUBLE_EQ(buffer.bufferedDuration(), 1.0);
}

TEST_P(BufferRate, ProgressiveCutsInTheMiddleOfTheFirstQuietRunAfterTheTarget) {
    const double rate = GetParam();
    Signal signal(rate);
    signal.tone(20.0, toneHz, speechRMS).silence(5.0);
    PauseAlignedAudioBuffer buffer(15.0, PauseBoundaryPolicy::progressive);
    // Chunks of one second, without finishing, so that what is left after the cut can be
    // inspected.
    const Outcome run = drive(buffer, signal.samples(), rate, static_cast<std::size_t>(rate), false);
    ASSERT_EQ(run.segments.size(), 1u);
    // 15 quiet windows (0.3 s) complete inside the 21st second; the cut is half of them back.
    EXPECT_EQ(run.segments[0].samples, sampleCount(20.15, rate));
    // The pause is long enough at 20.3 s, but the buffer is only asked at whole seconds, so the
    // segment appears once 21 s have been appended.
    EXPECT_DOUBLE_EQ(run.segments[0].appendedSeconds, 21.0);
    EXPECT_EQ(run.segments[0].voicedSeconds, 0.0);
    EXPECT_EQ(buffer.sampleCount(), sampleCount(25.0 - 20.15, rate));
    EXPECT_DOUBLE_EQ(buffer.totalDuration(), 25.0);
    // The per-segment scan state restarted with the cut.
    EXPECT_EQ(buffer.scanned(), 0);
    // Still zero although 4.85 s of silence remain in the buffer: audio shorter than the 15 s
    // target is not scanned yet.
    EXPECT_EQ(buffer.quietFrames(), 0);
    EXPECT_EQ(buffer.recentPeak(), 0.0f);
}

TEST_P(BufferRate, LevelAtTheQuietThresholdCountsAsQuiet) {
    const double rate = GetParam();
    struct Case {
        float pauseLevel;
        bool cut;
    };
    // The limit is 0.004 and includes the value itself, so 0.004 cuts and 0.0045 does not.
    for (const Case& c : {Case{0.0f, true}, Case{0.0035f, true}, Case{0.004f, true}, Case{0.0045f, false}}) {
        SCOPED_TRACE(c.pauseLevel);
        Signal signal(rate);
        // The pause is a constant, not a tone, so each window's RMS is exactly the level under
        // test. It starts at 16 s, past the target, and a cut falls at 16 + 0.3 - 0.15 = 16.15 s.
        signal.tone(16.0, toneHz, speechRMS).constant(1.0, c.pauseLevel).tone(1.0, toneHz, speechRMS);
        PauseAlignedAudioBuffer buffer(15.0, PauseBoundaryPolicy::progressive);
        const Outcome run = drive(buffer, signal.samples(), rate, static_cast<std::size_t>(rate), false);
        ASSERT_EQ(run.segments.size(), c.cut ? 1u : 0u);
        if (c.cut) {
            EXPECT_EQ(run.segments[0].samples, sampleCount(16.15, rate));
        }
    }
}

// At all three rates a 20 ms window is a whole number of samples, so the cuts are exact. At 44100
// Hz the 15 quiet windows are 13230 samples, and the cut at 20.15 s is sample 888615. The rate is
// cast to an integer because a test name may not contain a decimal point.
INSTANTIATE_TEST_SUITE_P(Rates, BufferRate, ::testing::Values(16000.0, 44100.0, 48000.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)); });

TEST(PauseAlignedAudioBuffer, QuietRunThatBeganBeforeTheTargetCounts) {
    const double rate = 16000;
    Signal signal(rate);
    // A pause at 5 s is before the target and does not cut.
    signal.tone(5.0, toneHz, speechRMS)
        .silence(0.5)
        .tone(9.4, toneHz, speechRMS)
        .silence(1.0)
        .tone(2.0, toneHz, speechRMS);
    PauseAlignedAudioBuffer buffer(15.0, PauseBoundaryPolicy::progressive);
    const Outcome run = drive(buffer, signal.samples(), rate, 16000, false);
    ASSERT_EQ(run.segments.size(), 1u);
    // Quiet from 14.9 s; 0.3 s of it at 15.2 s; cut 0.15 s back.
    EXPECT_EQ(run.segments[0].samples, sampleCount(15.05, rate));
    // Zero despite the pauses of 0.5 s and 1 s, because the cut restarts this measure too.
    EXPECT_DOUBLE_EQ(buffer.longestQuietSeconds(), 0.0);
}

namespace {

struct StretchCase {
    const char* name;
    PauseBoundaryPolicy policy;
    // Matters because the raised threshold is also limited to a quarter of the speech peak: speech
    // at 0.02 allows only 0.005, so a stretch at 0.006 is not quiet.
    double speechLevel;
    double stretchStart;
    double stretchSeconds;
    float stretchLevel;
    double expectedCut; // seconds, or negative for none before finishing
};

class BufferLongSegments : public ::testing::TestWithParam<StretchCase> {};

} // namespace

TEST_P(BufferLongSegments, AcceptLouderAndShorterPausesAsTheyGrow) {
    const StretchCase& c = GetParam();
    const double rate = 16000;
    Signal signal(rate);
    // The signal always lasts 50 s, which is short of the minute at which a cut is forced, so only
    // the stretch can cause one.
    signal.tone(c.stretchStart, toneHz, c.speechLevel)
        .constant(c.stretchSeconds, c.stretchLevel)
        .tone(50.0 - c.stretchStart - c.stretchSeconds, toneHz, c.speechLevel);
    PauseAlignedAudioBuffer buffer(15.0, c.policy);
    const Outcome run = drive(buffer, signal.samples(), rate, 16000, false);
    if (c.expectedCut < 0) {
        EXPECT_TRUE(run.segments.empty());
        return;
    }
    ASSERT_EQ(run.segments.size(), 1u);
    EXPECT_EQ(run.segments[0].samples, sampleCount(c.expectedCut, rate));
}

// Neighbouring cases differ in one limit. At 33 s, 0.25 s at level 0.006 is accepted: 33 + 0.22 -
// 0.11 = 33.11 s. The same stretch at 20 s fails, because the threshold there is still 0.004, and
// 0.2 s at 33 s is too short. Level 0.010 is above the 0.008 cap at 35 s but passes at 47 s: 47 +
// 0.16 - 0.08 = 47.08 s. The strict policy cuts only at real silence of 0.3 s, so 33.15 s.
INSTANTIATE_TEST_SUITE_P(
    Stretches, BufferLongSegments,
    ::testing::Values(
        // From 30 s: threshold up to 0.008 (a quarter of the peak), 0.22 s of quiet; cut 0.11 s back.
        StretchCase{"progressiveAfter30s", PauseBoundaryPolicy::progressive, 0.1, 33.0, 0.25, 0.006f, 33.11},
        StretchCase{"progressiveBefore30s", PauseBoundaryPolicy::progressive, 0.1, 20.0, 0.25, 0.006f, -1},
        StretchCase{"progressiveSofterSpeech", PauseBoundaryPolicy::progressive, 0.02, 33.0, 0.25, 0.006f,
                    -1},
        StretchCase{"progressiveTooShort", PauseBoundaryPolicy::progressive, 0.1, 33.0, 0.2, 0.006f, -1},
        StretchCase{"progressiveAbove30sCap", PauseBoundaryPolicy::progressive, 0.1, 35.0, 0.2, 0.010f, -1},
        // From 45 s: up to 0.012 and 0.16 s.
        StretchCase{"progressiveAfter45s", PauseBoundaryPolicy::progressive, 0.1, 47.0, 0.2, 0.010f, 47.08},
        StretchCase{"strictKeepsItsThreshold", PauseBoundaryPolicy::strict, 0.1, 33.0, 0.25, 0.006f, -1},
        StretchCase{"boundedQuietKeepsItsThreshold", PauseBoundaryPolicy::boundedQuiet, 0.1, 33.0, 0.25,
                    0.006f, -1},
        StretchCase{"noiseRelativeAsProgressive", PauseBoundaryPolicy::noiseRelative, 0.1, 33.0, 0.25, 0.006f,
                    33.11},
        StretchCase{"strictRealPause", PauseBoundaryPolicy::strict, 0.1, 33.0, 0.4, 0.0f, 33.15}),
    [](const auto& info) { return info.param.name; });

TEST(PauseAlignedAudioBuffer, NoiseRelativeAcceptsPausesNearTheNoiseFloor) {
    const double rate = 16000;
    // The whole signal must end before 45 s, here at 41.22 s. From 45 s on, 0.16 s of quiet at up
    // to 0.012 is enough, and the background gaps themselves would cut.
    const auto build = [&] {
        Signal signal(rate);
        // Speech in 0.48 s bursts with 0.16 s gaps of background at 0.006: too short to cut,
        // but a quarter of all windows, so the 20th percentile is the background.
        while (signal.seconds() < 36.0)
            signal.tone(0.48, toneHz, speechRMS).constant(0.16, 0.006f);
        // A 0.26 s pause at 0.010: above the progressive threshold (0.008), below 1.8 x background.
        signal.tone(0.48, toneHz, speechRMS).constant(0.26, 0.010f).tone(4.0, toneHz, speechRMS);
        return signal;
    };
    const Signal signal = build();
    const double pauseStart = 36.96; // 57 whole cycles end at 36.48 s, then one more burst
    // Guards the pause position worked out by hand: if the burst loop ran a different number of
    // cycles, this fails first and not the cut check.
    ASSERT_NEAR(signal.seconds(), pauseStart + 0.26 + 4.0, 1e-9);

    PauseAlignedAudioBuffer relative(15.0, PauseBoundaryPolicy::noiseRelative);
    const Outcome cut = drive(relative, signal.samples(), rate, 16000, false);
    ASSERT_EQ(cut.segments.size(), 1u);
    // 1.8 times the background of 0.006 is 0.0108, so the pause at 0.010 counts as quiet. After
    // 0.22 s of it the cut goes back 0.11 s, to 37.07 s.
    EXPECT_EQ(cut.segments[0].samples, sampleCount(pauseStart + 0.22 - 0.11, rate));
    EXPECT_NEAR(relative.noiseFloor(), 0.0f, 0.0f); // restarted with the cut

    // The same signal without the noise estimate gives no cut, so the cut above is due to the
    // noise floor alone.
    PauseAlignedAudioBuffer progressive(15.0, PauseBoundaryPolicy::progressive);
    EXPECT_TRUE(drive(progressive, signal.samples(), rate, 16000, false).segments.empty());
}

TEST(PauseAlignedAudioBuffer, NoiseRelativeEstimatesTheFloorEveryHalfSecond) {
    const double rate = 16000;
    Signal signal(rate);
    // Ends after 25 cycles of 0.64 s, at exactly 16 s. That is past the 15 s target, so the audio
    // is scanned, and the 0.16 s gaps are too short to cut, which would reset the estimate to
    // zero.
    while (signal.seconds() < 16.0)
        signal.tone(0.48, toneHz, speechRMS).constant(0.16, 0.006f);
    PauseAlignedAudioBuffer buffer(15.0, PauseBoundaryPolicy::noiseRelative);
    drive(buffer, signal.samples(), rate, 16000, false);
    EXPECT_FLOAT_EQ(buffer.noiseFloor(), 0.006f);
}

namespace {

class BufferForcedCut : public ::testing::TestWithParam<PauseBoundaryPolicy> {};

} // namespace

TEST_P(BufferForcedCut, EndlessSpeechIsCutAtTheQuietestTenthOfASecondAfterAMinute) {
    const double rate = 16000;
    Signal signal(rate);
    // The dip at 0.03 is louder than any pause threshold, so it can only be found by the search
    // for the quietest spot. It fills the five windows from 55.00 to 55.10 s, and two windows back
    // from its end is 55.06 s.
    signal.tone(55.0, toneHz, speechRMS).tone(0.1, toneHz, 0.03).tone(7.0, toneHz, speechRMS);
    PauseAlignedAudioBuffer buffer(15.0, GetParam());
    const Outcome run = drive(buffer, signal.samples(), rate, 16000, true);
    // The strict policy has no forced cut: all 62.1 s come out as one segment at the finish.
    if (GetParam() == PauseBoundaryPolicy::strict) {
        ASSERT_EQ(run.segments.size(), 1u);
        EXPECT_TRUE(run.segments[0].afterFinish);
        EXPECT_EQ(run.segments[0].samples, signal.size());
        return;
    }
    ASSERT_EQ(run.segments.size(), 2u);
    // Two windows back from the end of the softest five windows.
    EXPECT_EQ(run.segments[0].samples, sampleCount(55.06, rate));
    // Found once the scan reaches the window ending at 60 s.
    EXPECT_DOUBLE_EQ(run.segments[0].appendedSeconds, 60.0);
    EXPECT_FALSE(run.segments[0].afterFinish);
    EXPECT_TRUE(run.segments[1].afterFinish);
    // The forced cut falls inside speech, so this also proves that no sample is lost or repeated
    // there.
    EXPECT_EQ(run.joined, signal.samples());
}

INSTANTIATE_TEST_SUITE_P(Policies, BufferForcedCut,
                         ::testing::Values(PauseBoundaryPolicy::progressive,
                                           PauseBoundaryPolicy::noiseRelative,
                                           PauseBoundaryPolicy::boundedQuiet, PauseBoundaryPolicy::strict),
                         [](const auto& info) { return rawValue(info.param).toStdString(); });

TEST(PauseAlignedAudioBuffer, InfiniteTargetHandsOutTheWholeRecordingAtTheEnd) {
    for (PauseBoundaryPolicy policy : {PauseBoundaryPolicy::progressive, PauseBoundaryPolicy::noiseRelative,
                                       PauseBoundaryPolicy::boundedQuiet, PauseBoundaryPolicy::strict}) {
        SCOPED_TRACE(rawValue(policy).toStdString());
        const double rate = 16000;
        Signal signal(rate);
        // Eight rounds of 10 s offer many 3 s pauses and run past the one minute mark, so both the
        // pause cut and the forced cut would show if an infinite target did not hold them back.
        for (int i = 0; i < 8; ++i)
            signal.tone(7.0, toneHz, speechRMS).silence(3.0);
        signal.tone(0.013, toneHz, speechRMS); // ends inside a window
        PauseAlignedAudioBuffer buffer(infinity, policy);
        const Outcome run = drive(buffer, signal.samples(), rate, 16000, true);
        ASSERT_EQ(run.segments.size(), 1u);
        EXPECT_TRUE(run.segments[0].afterFinish);
        EXPECT_EQ(run.joined, signal.samples());
        EXPECT_EQ(buffer.sampleCount(), 0u);
        // A second finishing call returns nothing rather than an empty segment.
        EXPECT_FALSE(buffer.next(true));
    }
}

TEST(PauseAlignedAudioBuffer, FinishingHandsOutEveryPauseThenTheRest) {
    const double rate = 48000;
    Signal signal(rate);
    signal.tone(16.0, toneHz, speechRMS)
        .silence(1.0)
        .tone(16.0, toneHz, speechRMS)
        .silence(0.5)
        .tone(3.0, toneHz, speechRMS);
    signal.tone(0.0071, toneHz, speechRMS);
    PauseAlignedAudioBuffer buffer(15.0, PauseBoundaryPolicy::progressive);
    // Everything arrives at once, at the stop.
    buffer.append(signal.audio());
    EXPECT_TRUE(buffer.next(false)); // more than the target is buffered
    // Starts again with a fresh buffer, because the call above has already taken the first segment
    // out.
    buffer = PauseAlignedAudioBuffer(15.0, PauseBoundaryPolicy::progressive);
    buffer.append(signal.audio());
    std::vector<std::size_t> sizes;
    while (const auto segment = buffer.next(true))
        sizes.push_back(segment->monoSamples.size());
    // The second segment starts mid-window (16.15 s), and its windows are counted from there:
    // the pause at 16.85 s into it is quiet from the next whole window, 16.86 s, so 0.3 s of
    // quiet end at 17.16 s and the cut lies at 17.01 s.
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_EQ(sizes[0], sampleCount(16.15, rate));
    EXPECT_EQ(sizes[1], sampleCount(17.01, rate));
    // The third segment, about 3.35 s, is far below the target and is handed out only because of
    // finishing. The sum shows that it includes the last partial window.
    EXPECT_EQ(sizes[0] + sizes[1] + sizes[2], signal.size());
}

TEST(PauseAlignedAudioBuffer, ChunkingDoesNotChangeWhereSegmentsEnd) {
    const double rate = 16000;
    Signal signal(rate);
    signal.noise(1.0, amplitudeForDB(-60));
    for (int i = 0; i < 6; ++i)
        signal.voiceOverNoise(3.3 + 0.1 * i, 150, amplitudeForDB(-25), amplitudeForDB(-60))
            .noise(0.45, amplitudeForDB(-60))
            .tone(12.0, toneHz, speechRMS)
            .silence(0.4);
    // 80 samples, a quarter of a window, so the end of the signal does not fall on a window edge.
    signal.tone(0.005, toneHz, speechRMS);
    for (PauseBoundaryPolicy policy : allCases<PauseBoundaryPolicy>()) {
        const double target = policy == PauseBoundaryPolicy::livePhrases ? 3.0 : 15.0;
        SCOPED_TRACE(rawValue(policy).toStdString());
        PauseAlignedAudioBuffer whole(target, policy);
        const Outcome reference = drive(whole, signal.samples(), rate, signal.size());
        EXPECT_EQ(reference.joined, signal.samples());
        // With a single segment the comparison of boundaries below would prove nothing.
        EXPECT_GT(reference.segments.size(), 1u);
        // Windows have 320 samples here. 16000 is a whole number of them, 2048 and 777 are not,
        // and 319 is one short, so every window is put together from two chunks.
        for (std::size_t chunk :
             {std::size_t{16000}, std::size_t{2048}, std::size_t{777}, std::size_t{319}}) {
            SCOPED_TRACE(chunk);
            PauseAlignedAudioBuffer buffer(target, policy);
            const Outcome run = drive(buffer, signal.samples(), rate, chunk);
            // Only positions are compared. The moment a segment is handed out does depend on the
            // chunk size.
            EXPECT_EQ(boundaries(run), boundaries(reference));
            EXPECT_EQ(run.joined, signal.samples());
        }
    }
}

namespace {

// Runs a detector without the buffer and returns its cuts as absolute sample positions, to serve
// as the expected result.
std::vector<std::int64_t> detectorCuts(const std::vector<float>& samples, double rate, double minimumAge) {
    LivePhrasePauseDetector detector(rate, minimumAge, 1.0, LivePauseTuning::fixed);
    const auto w = static_cast<std::size_t>(0.02 * rate);
    std::vector<std::int64_t> cuts;
    // Only whole windows are passed on; a partial one at the end is dropped, since it cannot
    // produce a cut.
    for (std::size_t start = 0; start + w <= samples.size(); start += w)
        if (const auto cut = detector.consume(std::span<const float>(samples.data() + start, w)))
            cuts.push_back(*cut);
    return cuts;
}

} // namespace

TEST_P(BufferRate, LivePhrasesCutOnlyWhereTheDetectorSays) {
    const double rate = GetParam();
    Signal signal = threePhrases(rate);
    signal.noise(0.011, amplitudeForDB(-60)); // a final partial window
    const auto expected = detectorCuts(signal.samples(), rate, 3.0);
    ASSERT_EQ(expected.size(), 2u);

    PauseAlignedAudioBuffer buffer(3.0, PauseBoundaryPolicy::livePhrases);
    const Outcome run = drive(buffer, signal.samples(), rate, static_cast<std::size_t>(rate));
    ASSERT_EQ(run.segments.size(), 3u);
    EXPECT_EQ(boundaries(run),
              (std::vector<std::size_t>{static_cast<std::size_t>(expected[0]),
                                        static_cast<std::size_t>(expected[1]), signal.size()}));
    EXPECT_FALSE(run.segments[0].afterFinish);
    EXPECT_FALSE(run.segments[1].afterFinish);
    EXPECT_TRUE(run.segments[2].afterFinish);
    EXPECT_EQ(run.joined, signal.samples());
    // Voiced time of each phrase (the ring-out after each phrase may add a window).
    EXPECT_NEAR(run.segments[0].voicedSeconds, 3.5, 0.041);
    // The tolerance is two windows of 20 ms, 0.04 s, plus a small margin for rounding.
    EXPECT_NEAR(run.segments[1].voicedSeconds, 3.5, 0.041);
    EXPECT_NEAR(run.segments[2].voicedSeconds, 2.0, 0.041);
    // Positions are absolute: the detector runs on across segments.
    EXPECT_EQ(buffer.removedSamples(), static_cast<std::int64_t>(signal.size()));
    // Still the second cut: the final segment came from finishing, not from a decision of the
    // detector.
    EXPECT_EQ(buffer.liveDetector()->lastCut(), expected[1]);
    EXPECT_TRUE(buffer.voicedIntervals().empty());
}

TEST(PauseAlignedAudioBuffer, LiveDiagnosticsMirrorTheDetector) {
    const double rate = 16000;
    Signal signal(rate);
    signal.noise(1.0, amplitudeForDB(-60))
        .voiceOverNoise(3.0, 150, amplitudeForDB(-30), amplitudeForDB(-60))
        .noise(0.2, amplitudeForDB(-60));
    PauseAlignedAudioBuffer buffer(3.0, PauseBoundaryPolicy::livePhrases);
    drive(buffer, signal.samples(), rate, signal.size(), false);
    const auto& detector = *buffer.liveDetector();
    // 1 + 3 + 0.2 = 4.2 s of audio is 210 windows of 20 ms.
    EXPECT_EQ(detector.frame(), 210);
    // The detector works in dB and the buffer reports linear amplitude, hence 10^(dB/20). A floor
    // of -60 dB would read 0.001, and the quiet threshold 4 dB above it about 0.0016.
    EXPECT_FLOAT_EQ(buffer.noiseFloor(), static_cast<float>(std::pow(10.0, detector.noiseDB() / 20.0)));
    EXPECT_FLOAT_EQ(buffer.lastQuietThreshold(),
                    static_cast<float>(std::pow(10.0, (detector.noiseDB() + 4.0) / 20.0)));
    EXPECT_FLOAT_EQ(buffer.liveSpeechLevel(), static_cast<float>(std::pow(10.0, detector.speechDB() / 20.0)));
    EXPECT_FLOAT_EQ(buffer.lastWindowRMS(), static_cast<float>(detector.lastRMS()));
    // The closing 0.2 s of noise holds 10 windows. The loose limit leaves room for those just
    // after the voice that may still count as voiced.
    EXPECT_GT(detector.quietWindows(), 5);
    EXPECT_EQ(buffer.quietFrames(), detector.quietWindows() * 320);
    EXPECT_EQ(buffer.longestQuietSeconds(), detector.longestQuietSeconds());
    // One voiced stretch so far, in absolute positions.
    ASSERT_EQ(buffer.voicedIntervals().size(), 1u);
    // The voice runs from 1 s to 4 s, samples 16000 to 64000. One window of tolerance at the start
    // and two at the end cover the window grid and the ring-out.
    EXPECT_NEAR(static_cast<double>(buffer.voicedIntervals()[0].first), 16000, 320);
    EXPECT_NEAR(static_cast<double>(buffer.voicedIntervals()[0].second), 64000, 640);
}

TEST(PauseAlignedAudioBuffer, VoicedSecondsAreMeasuredOnlyForLivePhrases) {
    const double rate = 16000;
    Signal signal(rate);
    signal.noise(1.0, amplitudeForDB(-60))
        .voiceOverNoise(16.0, 150, amplitudeForDB(-20), amplitudeForDB(-60))
        .silence(1.0);
    for (PauseBoundaryPolicy policy : allCases<PauseBoundaryPolicy>()) {
        SCOPED_TRACE(rawValue(policy).toStdString());
        PauseAlignedAudioBuffer buffer(15.0, policy);
        const Outcome run = drive(buffer, signal.samples(), rate, 16000);
        ASSERT_FALSE(run.segments.empty());
        double voiced = 0;
        // Summed over all segments, so the result does not depend on how the 16 s of voice are
        // divided among them.
        for (const Segment& s : run.segments)
            voiced += s.voicedSeconds;
        if (policy == PauseBoundaryPolicy::livePhrases) {
            EXPECT_NEAR(voiced, 16.0, 0.05);
        } else {
            EXPECT_EQ(voiced, 0.0);
        }
    }
}

TEST(PauseAlignedAudioBuffer, ResetKeepsOnlyTheTarget) {
    PauseAlignedAudioBuffer buffer(3.0, PauseBoundaryPolicy::livePhrases);
    buffer.append(Signal(48000).tone(4.0, toneHz, speechRMS).audio());
    buffer.next(false);
    buffer.reset();
    EXPECT_EQ(buffer.targetDuration(), 3.0);
    // The policy is not kept: a buffer made for live phrases is progressive after reset(), which
    // is also why no detector exists below, even after new audio.
    EXPECT_EQ(buffer.policy(), PauseBoundaryPolicy::progressive);
    EXPECT_EQ(buffer.sampleRate(), 0);
    EXPECT_EQ(buffer.totalDuration(), 0);
    EXPECT_EQ(buffer.sampleCount(), 0u);
    EXPECT_EQ(buffer.scanned(), 0);
    EXPECT_FALSE(buffer.liveDetector());
    EXPECT_TRUE(buffer.voicedIntervals().empty());
    // A new rate is accepted after the reset.
    buffer.append({std::vector<float>(100, 0.0f), 16000});
    EXPECT_EQ(buffer.sampleRate(), 16000);
}
