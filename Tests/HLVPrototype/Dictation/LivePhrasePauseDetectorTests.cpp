/*
 * Feeds synthetic noise, voice, clicks and silence to a detector that decides where running speech
 * may be cut into phrases. Samples go in as 20 ms windows; a window may return a cut, whose
 * position lies earlier in the stream than the window that returned it. The detector keeps its
 * state between calls, so tests often feed one instance several signals in a row and read its
 * counters and level estimates in between. The tests cover the filters, pitch, the noise estimate
 * and its start-up, cuts in pauses, and the fallback for speech without pauses.
 */
#include "HLVPrototype/Dictation/Capture/LivePhrasePauseDetector.h"

#include "SyntheticAudio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace hlv;
using test::amplitudeForDB;
using test::Signal;

namespace {

// Levels in dB. The 30 dB between them make the speech stand out clearly; tests on weak contrast
// choose their own levels.
constexpr double noiseLevel = -60;
constexpr double speechLevel = -30;

struct Cut {
    std::size_t window; // index of the window that returned it
    // Counted in samples from the start of everything the detector has received, not from the
    // start of the window.
    std::int64_t position;
};

// 20 ms of samples: 320 at 16 kHz and 960 at 48 kHz, so 50 windows make one second at either rate.
std::size_t windowOf(double rate) {
    return static_cast<std::size_t>(rate * 0.02);
}

// Feeds whole windows; `observe` sees the detector after each one.
std::vector<Cut> feed(LivePhrasePauseDetector& detector, const std::vector<float>& samples, std::size_t w,
                      const std::function<void(std::size_t, const LivePhrasePauseDetector&)>& observe = {},
                      std::size_t firstWindow = 0) {
    // Samples at the end that do not fill a window are dropped. The index restarts at firstWindow
    // with each call, while the detector carries on from where it was.
    std::vector<Cut> cuts;
    for (std::size_t start = 0, k = firstWindow; start + w <= samples.size(); start += w, ++k) {
        if (const auto cut = detector.consume(std::span<const float>(samples.data() + start, w)))
            cuts.push_back({k, *cut});
        if (observe)
            observe(k, detector);
    }
    return cuts;
}

// By default a phrase must be 3 s old and hold 1 s of voice before a pause may end it. The tuning
// is fixed, so the thresholds tested here do not depend on the other variants.
LivePhrasePauseDetector makeDetector(double rate, double minimumAge = 3.0, double minimumVoiced = 1.0) {
    return LivePhrasePauseDetector(rate, minimumAge, minimumVoiced, LivePauseTuning::fixed);
}

// Steady-state gain of a filter at one frequency, measured with a sine.
double gainAt(LivePhrasePauseDetector::Biquad filter, double rate, double frequency) {
    const auto n = static_cast<std::size_t>(rate); // 1 s: settled after the first half
    double in = 0, out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate);
        const double y = filter.process(x);
        // Summing only the second half keeps the filter's settling out of the result. The root of
        // the energy ratio is the amplitude ratio.
        if (i >= n / 2) {
            in += x * x;
            out += y * y;
        }
    }
    return std::sqrt(out / in);
}

// The parameter is the sample rate. Expected values in seconds, dB or windows must hold at each
// rate, while sample positions are computed from it.
class RateTest : public ::testing::TestWithParam<double> {};

} // namespace

TEST(LivePhrasePauseDetectorBiquad, ResponsesMatchTheirCutoffs) {
    struct Case {
        double rate, cutoff;
        bool highpass;
        double frequency, gain, tolerance;
    };
    // About 0.707, or 3 dB down: the gain that a filter of this kind has at its cutoff.
    const double halfPower = std::sqrt(0.5);
    for (const Case& c : {
             // Far below the cutoff a second-order high-pass falls with the square of the
             // frequency, so 20 Hz against 150 Hz gives (20 / 150)² ≈ 0.018, the gain in the next
             // row.
             Case{16000, 150, true, 150, halfPower, 0.01},
             Case{16000, 150, true, 20, 0.018, 0.01},
             Case{16000, 150, true, 4000, 1.0, 0.01},
             Case{48000, 150, true, 150, halfPower, 0.01},
             Case{48000, 100, true, 100, halfPower, 0.01},
             Case{48000, 100, true, 1000, 1.0, 0.01},
             Case{16000, 900, false, 900, halfPower, 0.01},
             Case{16000, 900, false, 100, 1.0, 0.01},
             Case{16000, 900, false, 6000, 0.02, 0.02},
             Case{48000, 900, false, 900, halfPower, 0.01},
         }) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, cutoff " << c.cutoff
                                          << (c.highpass ? " high" : " low") << "-pass at " << c.frequency);
        EXPECT_NEAR(
            gainAt(LivePhrasePauseDetector::Biquad(c.rate, c.cutoff, c.highpass), c.rate, c.frequency),
            c.gain, c.tolerance);
    }
}

TEST(LivePhrasePauseDetectorBiquad, CoefficientsAreNormalisedAndSymmetric) {
    const LivePhrasePauseDetector::Biquad high(16000, 150, true);
    const LivePhrasePauseDetector::Biquad low(16000, 900, false);
    EXPECT_DOUBLE_EQ(high.b0, high.b2);
    EXPECT_DOUBLE_EQ(high.b1, -2 * high.b0);
    EXPECT_DOUBLE_EQ(low.b0, low.b2);
    EXPECT_DOUBLE_EQ(low.b1, 2 * low.b0);
    // Gain at DC: none for the high-pass, unity for the low-pass.
    EXPECT_NEAR((high.b0 + high.b1 + high.b2) / (1 + high.a1 + high.a2), 0.0, 1e-12);
    EXPECT_NEAR((low.b0 + low.b1 + low.b2) / (1 + low.a1 + low.a2), 1.0, 1e-12);
    EXPECT_EQ(high.z1, 0);
    EXPECT_EQ(high.z2, 0);
}

// At a rate of 1000 Hz, Nyquist is 500 Hz, so 900 Hz cannot be realised. The result must equal
// that of a 450 Hz cutoff, 0.45 of the rate.
TEST(LivePhrasePauseDetectorBiquad, CutoffIsLimitedBelowNyquist) {
    const LivePhrasePauseDetector::Biquad limited(1000, 900, false);
    const LivePhrasePauseDetector::Biquad at450(1000, 450, false);
    EXPECT_EQ(limited.b0, at450.b0);
    EXPECT_EQ(limited.a1, at450.a1);
    EXPECT_EQ(limited.a2, at450.a2);
}

TEST_P(RateTest, PitchIsMeasuredAtFourKilohertz) {
    const double rate = GetParam();
    struct Case {
        double f0;
        std::int64_t lag;
    };
    // The lag is the pitch period in samples at 4 kHz, whatever the input rate: 4000 / 100 = 40,
    // and 4000 / 180 = 22.2 is found as 22.
    for (const Case& c : {Case{100, 40}, Case{180, 22}, Case{80, 50}, Case{125, 32}}) {
        SCOPED_TRACE(c.f0);
        auto detector = makeDetector(rate);
        const auto voice = Signal(rate).voice(0.5, c.f0, amplitudeForDB(speechLevel)).samples();
        feed(detector, voice, windowOf(rate));
        EXPECT_EQ(detector.peakLag(), c.lag);
        EXPECT_GT(detector.periodicity(), 0.9);
    }
}

TEST_P(RateTest, LoudNoiseIsRarelyTakenForVoice) {
    const double rate = GetParam();
    auto detector = makeDetector(rate);
    const std::size_t w = windowOf(rate);
    // One second of quiet noise settles the estimate first; without it the loud noise would itself
    // set the noise level.
    feed(detector, Signal(rate).noise(1.0, amplitudeForDB(noiseLevel)).samples(), w);
    int voiced = 0;
    const auto noise = Signal(rate).noise(5.0, amplitudeForDB(speechLevel)).samples();
    feed(detector, noise, w,
         [&](std::size_t, const LivePhrasePauseDetector& d) { voiced += d.lastVoiced(); });
    // 250 windows 30 dB above the noise: only the periodicity keeps them unvoiced.
    EXPECT_LT(voiced, 13);
    // Five seconds of loud noise must not pull the estimate up, although hardly any of it counted
    // as voice.
    EXPECT_NEAR(detector.noiseDB(), noiseLevel, 1.0);
}

TEST_P(RateTest, LeadingDigitalSilenceIsCountedAndDelaysInitialisation) {
    const double rate = GetParam();
    auto detector = makeDetector(rate);
    const std::size_t w = windowOf(rate);
    feed(detector, Signal(rate).silence(1.0).samples(), w);
    // One second is 50 windows. All-zero windows count both as digital silence and as low level,
    // and the leading counters run along until the first usable window.
    EXPECT_EQ(detector.digitalSilentWindows(), 50);
    EXPECT_EQ(detector.leadingDigitalSilentWindows(), 50);
    EXPECT_EQ(detector.lowLevelWindows(), 50);
    EXPECT_EQ(detector.leadingLowLevelWindows(), 50);
    EXPECT_FALSE(detector.initialized());
    EXPECT_FALSE(detector.receivedNonzeroInput());
    EXPECT_TRUE(detector.startupRequiresCalibration());
    // All-zero windows measure -240 dB, but they do not feed the noise estimate, which still has
    // its starting value of -160.
    EXPECT_EQ(detector.minimumWindowDB(), -240.0);
    EXPECT_EQ(detector.noiseDB(), -160);

    // 0.02 s is exactly one window, and one usable window is enough to initialise. The speech
    // level then starts at the noise level.
    feed(detector, Signal(rate).noise(0.02, amplitudeForDB(noiseLevel)).samples(), w);
    EXPECT_TRUE(detector.initialized());
    EXPECT_TRUE(detector.receivedCalibrationInput());
    EXPECT_NEAR(detector.noiseDB(), noiseLevel, 1.0);
    EXPECT_EQ(detector.speechDB(), detector.noiseDB());

    // Later silence counts in the totals only.
    feed(detector, Signal(rate).silence(0.2).samples(), w);
    EXPECT_EQ(detector.digitalSilentWindows(), 60);
    EXPECT_EQ(detector.leadingDigitalSilentWindows(), 50);
    EXPECT_EQ(detector.lowLevelWindows(), 60);
    EXPECT_EQ(detector.leadingLowLevelWindows(), 50);
    // 50 silent windows, 1 of noise and 10 silent ones; windows before initialisation count as
    // well.
    EXPECT_EQ(detector.frame(), 61);
    EXPECT_EQ(detector.processedSamples(), static_cast<std::int64_t>(61 * w));
}

TEST_P(RateTest, SilentStartReanchorsTheNoiseEstimateAtMostTwice) {
    const double rate = GetParam();
    auto detector = makeDetector(rate);
    const std::size_t w = windowOf(rate);
    // Near-silence: non-zero but at or below -100 dB.
    feed(detector, Signal(rate).noise(0.5, amplitudeForDB(-110)).samples(), w);
    // Very quiet noise is not digital silence, because its samples are not zero. It still counts
    // as low level and does not initialise the detector.
    EXPECT_EQ(detector.digitalSilentWindows(), 0);
    EXPECT_EQ(detector.leadingLowLevelWindows(), 25);
    EXPECT_TRUE(detector.receivedNonzeroInput());
    EXPECT_FALSE(detector.initialized());

    // The first calibratable window seeds a noise level far too high; the re-anchoring fixes it.
    feed(detector, Signal(rate).noise(0.02, amplitudeForDB(-40)).samples(), w);
    EXPECT_NEAR(detector.noiseDB(), -40, 1.0);
    feed(detector, Signal(rate).noise(3.0, amplitudeForDB(-70)).samples(), w);
    EXPECT_EQ(detector.calibrationBatches(), 2);
    // The estimate settles slightly below the average level of the noise, because it follows the
    // quieter part of the recent windows.
    EXPECT_NEAR(detector.noiseDB(), -70.5, 1.0);
    // Ten more seconds of the same noise must not start a third batch.
    feed(detector, Signal(rate).noise(10.0, amplitudeForDB(-70)).samples(), w);
    EXPECT_EQ(detector.calibrationBatches(), 2);
}

TEST_P(RateTest, NoisyStartNeedsNoCalibration) {
    const double rate = GetParam();
    auto detector = makeDetector(rate);
    feed(detector, Signal(rate).noise(5.0, amplitudeForDB(noiseLevel)).samples(), windowOf(rate));
    EXPECT_FALSE(detector.startupRequiresCalibration());
    EXPECT_EQ(detector.calibrationBatches(), 0);
    EXPECT_EQ(detector.leadingLowLevelWindows(), 0);
    EXPECT_EQ(detector.lowLevelWindows(), 0);
    EXPECT_NEAR(detector.noiseDB(), noiseLevel, 1.0);
}

TEST_P(RateTest, SparseFirstWindowRequiresCalibration) {
    const double rate = GetParam();
    const std::size_t w = windowOf(rate);
    // A few clicks: a fifth of the samples are non-zero, loud enough to calibrate on.
    std::vector<float> sparse(w, 0.0f);
    // At 16 kHz this sets 64 of 320 samples, 20 percent. Such a window initialises the detector,
    // yet calibration is still required: the two flags are independent.
    for (std::size_t i = 0; i < w; i += 5)
        sparse[i] = 0.01f;
    auto detector = makeDetector(rate);
    detector.consume(sparse);
    EXPECT_TRUE(detector.initialized());
    EXPECT_TRUE(detector.startupRequiresCalibration());

    // A quarter non-zero is not sparse.
    std::vector<float> quarter(w, 0.0f);
    // Now 80 of 320 samples, 25 percent, so the limit for a sparse window lies above 20 and at or
    // below 25 percent.
    for (std::size_t i = 0; i < w; i += 4)
        quarter[i] = 0.01f;
    auto other = makeDetector(rate);
    other.consume(quarter);
    EXPECT_TRUE(other.initialized());
    EXPECT_FALSE(other.startupRequiresCalibration());
}

TEST_P(RateTest, PhraseEndsInsideAPauseAfterEnoughSpeech) {
    const double rate = GetParam();
    const std::size_t w = windowOf(rate);
    Signal signal(rate);
    // At the pause the phrase is 5 s old with 4 s of voice, well past both minimums, so only the
    // pause itself decides when the cut comes.
    signal.noise(1.0, amplitudeForDB(noiseLevel))
        .voiceOverNoise(4.0, 150, amplitudeForDB(speechLevel), amplitudeForDB(noiseLevel));
    const std::size_t pauseStart = signal.size();
    signal.noise(0.4, amplitudeForDB(noiseLevel))
        .voiceOverNoise(1.0, 150, amplitudeForDB(speechLevel), amplitudeForDB(noiseLevel));

    auto detector = makeDetector(rate);
    std::size_t firstQuietWindow = 0;
    const auto cuts =
        feed(detector, signal.samples(), w, [&](std::size_t k, const LivePhrasePauseDetector& d) {
            // The noise before the speech is quiet too, so only stretches starting near the pause
            // are accepted. Zero means that none was found yet.
            if (d.quiet() && d.quietWindows() == 1 && k * w >= pauseStart - w && firstQuietWindow == 0)
                firstQuietWindow = k;
        });
    ASSERT_EQ(cuts.size(), 1u);
    ASSERT_GT(firstQuietWindow, 0u);
    // The speech stops abruptly; the filters' ring-out makes at most the first pause window loud.
    EXPECT_LE(firstQuietWindow * w, pauseStart + w);
    // Returned by the window completing 15 quiet windows, at the lowest 100 ms average found
    // from the 5th quiet window on: 50 ms before that window's end at the earliest.
    EXPECT_EQ(cuts[0].window, firstQuietWindow + 14);
    // With the first quiet window at 251 and 320 samples per window, the earliest cut is (251 + 5)
    // * 320 - 800 = 81120.
    const auto earliest = static_cast<std::int64_t>((firstQuietWindow + 5) * w) - std::llround(0.05 * rate);
    EXPECT_GE(cuts[0].position, earliest);
    EXPECT_LE(cuts[0].position,
              static_cast<std::int64_t>((firstQuietWindow + 15) * w) - std::llround(0.05 * rate));
    // The cut is the middle of five whole windows, so it falls in the middle of a window: 800 %
    // 320 = 160 leaves 320 - 160 = 160 at 16 kHz.
    EXPECT_EQ(cuts[0].position % static_cast<std::int64_t>(w),
              static_cast<std::int64_t>(w) - std::llround(0.05 * rate) % static_cast<std::int64_t>(w));
    EXPECT_EQ(detector.lastCut(), cuts[0].position);
    EXPECT_FALSE(detector.lastCutWasFallback());
    // The count starts again after a cut: the 1 s of voice after the pause is here, the 4 s before
    // it are not.
    EXPECT_EQ(detector.voicedWindows(), 50); // the second phrase's voice so far
    EXPECT_GE(detector.longestQuietSeconds(), 0.3);
}

TEST_P(RateTest, DigitalSilencePauseIsCutLikeAQuietOne) {
    const double rate = GetParam();
    Signal signal(rate);
    signal.noise(0.5, amplitudeForDB(noiseLevel))
        .voiceOverNoise(3.5, 150, amplitudeForDB(speechLevel), amplitudeForDB(noiseLevel));
    const std::size_t pauseStart = signal.size();
    signal.silence(0.5);
    auto detector = makeDetector(rate);
    const auto cuts = feed(detector, signal.samples(), windowOf(rate));
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_GT(cuts[0].position, static_cast<std::int64_t>(pauseStart));
    // 0.3 s is the length of the 15 quiet windows that trigger the cut, so the position must lie
    // inside that stretch.
    EXPECT_LT(cuts[0].position, static_cast<std::int64_t>(pauseStart + test::sampleCount(0.3, rate)));
}

namespace {

struct PhraseCase {
    const char* name;
    double leadIn; // noise before the speech, counts towards the phrase's age
    double speech; // voiced seconds
    double pause;  // seconds of noise after the speech
    bool cut;
};

class LivePhrasePauseDetectorPhrases : public ::testing::TestWithParam<std::tuple<double, PhraseCase>> {};

} // namespace

TEST_P(LivePhrasePauseDetectorPhrases, CutNeedsAgeVoiceAndALongEnoughPause) {
    const auto& [rate, c] = GetParam();
    Signal signal(rate);
    // The closing half second of voice ends the pause, so its length is exactly what the case
    // says. That voice is followed by no pause and cannot cause a cut of its own.
    signal.noise(c.leadIn, amplitudeForDB(noiseLevel))
        .voiceOverNoise(c.speech, 150, amplitudeForDB(speechLevel), amplitudeForDB(noiseLevel))
        .noise(c.pause, amplitudeForDB(noiseLevel))
        .voiceOverNoise(0.5, 150, amplitudeForDB(speechLevel), amplitudeForDB(noiseLevel));
    auto detector = makeDetector(rate);
    const auto cuts = feed(detector, signal.samples(), windowOf(rate));
    EXPECT_EQ(cuts.size(), c.cut ? 1u : 0u);
}

// A pause needs 15 quiet windows, 0.3 s, so 0.2 and 0.25 s are too short. In tooYoung the pause
// ends at 0.5 + 2.0 + 0.4 = 2.9 s, before the minimum age of 3 s. In ageReachedInsideThePause it
// starts at 2.9 s and runs on to 3.5 s, so the age is reached in time. The last two cases are old
// enough and differ only in having 0.8 or 1.1 s of voice, against a minimum of 1 s.
INSTANTIATE_TEST_SUITE_P(
    Phrases, LivePhrasePauseDetectorPhrases,
    ::testing::Combine(::testing::Values(16000.0, 48000.0),
                       ::testing::Values(PhraseCase{"regular", 1.0, 3.0, 0.4, true},
                                         PhraseCase{"pauseOfTwoTenths", 1.0, 3.0, 0.2, false},
                                         PhraseCase{"pauseOfQuarterSecond", 1.0, 3.0, 0.25, false},
                                         PhraseCase{"tooYoung", 0.5, 2.0, 0.4, false},
                                         PhraseCase{"ageReachedInsideThePause", 0.5, 2.4, 0.6, true},
                                         PhraseCase{"tooLittleVoice", 3.0, 0.8, 0.5, false},
                                         PhraseCase{"justEnoughVoice", 3.0, 1.1, 0.5, true})),
    [](const auto& info) {
        return std::string(std::get<1>(info.param).name) +
               (std::get<0>(info.param) == 16000.0 ? "_16k" : "_48k");
    });

TEST_P(RateTest, SpeechWithoutContrastIsNeverCut) {
    const double rate = GetParam();
    Signal signal(rate);
    // Voice only 5 dB over the noise is never voiced, so no phrase ever ends.
    signal.noise(1.0, amplitudeForDB(noiseLevel));
    // The 3.5 dB belong to the voice alone; with the noise added, the power is 10^0.35 + 1 ≈ 3.2
    // times that of the noise, or 5 dB. The whole signal lasts 26 s, so the one-minute fallback
    // cannot cut it either.
    for (int i = 0; i < 10; ++i)
        signal.voiceOverNoise(2.0, 150, amplitudeForDB(noiseLevel + 3.5), amplitudeForDB(noiseLevel))
            .noise(0.5, amplitudeForDB(noiseLevel));
    auto detector = makeDetector(rate);
    const auto cuts = feed(detector, signal.samples(), windowOf(rate));
    EXPECT_TRUE(cuts.empty());
    EXPECT_EQ(detector.voicedWindows(), 0);
}

TEST_P(RateTest, TwoClicksKeepAPauseGoingAndAThirdEndsIt) {
    const double rate = GetParam();
    const std::size_t w = windowOf(rate);
    Signal signal(rate);
    signal.noise(1.0, amplitudeForDB(noiseLevel))
        .voiceOverNoise(4.0, 150, amplitudeForDB(speechLevel), amplitudeForDB(noiseLevel));
    const std::size_t pauseStart = signal.size();
    signal.noise(1.0, amplitudeForDB(noiseLevel));
    std::vector<float> samples = signal.samples();
    // The speech ends after 5 s, so this is window 250. The clicks and the recorded states below
    // are counted from it.
    const std::size_t pauseWindow = pauseStart / w;
    // Single-sample clicks: loud, but not periodic.
    for (std::size_t k : {3u, 7u, 11u})
        samples[(pauseWindow + k) * w + w / 3] += 0.5f;

    auto detector = makeDetector(rate);
    std::vector<std::tuple<bool, std::int64_t, std::int64_t, std::int64_t>>
        states; // quiet, windows, consecutive, interruptions
    const auto cuts = feed(detector, samples, w, [&](std::size_t k, const LivePhrasePauseDetector& d) {
        if (k >= pauseWindow && k < pauseWindow + 16) {
            // Window 0 may still be voiced from the end of the speech; after it, a click must be
            // loud without counting as voice.
            EXPECT_FALSE(d.lastVoiced() && k > pauseWindow) << k;
            states.emplace_back(d.quiet(), d.quietWindows(), d.consecutiveQuiet(), d.quietInterruptions());
        }
    });
    ASSERT_EQ(states.size(), 16u);
    // Window 0 rings out the speech; the stretch starts at window 1.
    EXPECT_EQ(states[2], std::make_tuple(true, std::int64_t{2}, std::int64_t{2}, std::int64_t{0}));
    // A click leaves the stretch and its total of quiet windows standing; only the consecutive
    // count goes back to zero.
    EXPECT_EQ(states[3], std::make_tuple(true, std::int64_t{2}, std::int64_t{0}, std::int64_t{1}));
    EXPECT_EQ(states[6], std::make_tuple(true, std::int64_t{5}, std::int64_t{3}, std::int64_t{1}));
    EXPECT_EQ(states[7], std::make_tuple(true, std::int64_t{5}, std::int64_t{0}, std::int64_t{2}));
    EXPECT_EQ(states[10], std::make_tuple(true, std::int64_t{8}, std::int64_t{3}, std::int64_t{2}));
    // The third interruption ends the stretch and clears its total. The interruption count stays
    // at 3 until the next quiet window starts a new stretch.
    EXPECT_EQ(std::get<0>(states[11]), false);
    EXPECT_EQ(std::get<1>(states[11]), 0);
    EXPECT_EQ(std::get<3>(states[11]), 3);
    EXPECT_EQ(states[12], std::make_tuple(true, std::int64_t{1}, std::int64_t{1}, std::int64_t{0}));
    // A new stretch after the third click ends the phrase 15 quiet windows later.
    ASSERT_EQ(cuts.size(), 1u);
    // The new stretch starts at window 12, and its 15th quiet window is 14 later: 250 + 12 + 14 =
    // 276.
    EXPECT_EQ(cuts[0].window, pauseWindow + 12 + 14);
}

TEST_P(RateTest, EndlessSpeechFallsBackToTheQuietestMomentAfterAMinute) {
    const double rate = GetParam();
    const std::size_t w = windowOf(rate);
    Signal signal(rate);
    // 100 Hz voice: two whole periods per window, so every window has the same level,
    // except a softer (still voiced) 100 ms at 55 s.
    signal.noise(1.0, amplitudeForDB(noiseLevel))
        .voiceOverNoise(54.0, 100, amplitudeForDB(speechLevel), amplitudeForDB(noiseLevel))
        .voiceOverNoise(0.1, 100, amplitudeForDB(speechLevel - 12), amplitudeForDB(noiseLevel))
        .voiceOverNoise(14.9, 100, amplitudeForDB(speechLevel), amplitudeForDB(noiseLevel));
    auto detector = makeDetector(rate);
    const auto cuts = feed(detector, signal.samples(), w);
    ASSERT_EQ(cuts.size(), 1u);
    // Returned by the first window that reaches an age of 60 s.
    EXPECT_EQ(cuts[0].window, 2999u);
    // The middle of the softest 100 ms: 50 ms before the end of its fifth window.
    EXPECT_EQ(cuts[0].position, test::sampleCount(55.1, rate) - test::sampleCount(0.05, rate));
    EXPECT_TRUE(detector.lastCutWasFallback());
    EXPECT_EQ(detector.lastCut(), cuts[0].position);
    // Counting restarts with the window that returned the cut, not at the cut position: the signal
    // ends at 70 s, which leaves 10 s or 500 windows.
    EXPECT_EQ(detector.voicedWindows(), 500);
}

TEST(LivePhrasePauseDetector, SecondFallbackCountsFromTheFirstCut) {
    const double rate = 16000;
    Signal signal(rate);
    // 130 s fit exactly two cuts. The second is returned 60 s after the first position, at 120 s
    // at the latest; a third would need the signal to run to about 160 s.
    signal.noise(1.0, amplitudeForDB(noiseLevel))
        .voiceOverNoise(129.0, 100, amplitudeForDB(speechLevel), amplitudeForDB(noiseLevel));
    auto detector = makeDetector(rate);
    const auto cuts = feed(detector, signal.samples(), windowOf(rate));
    ASSERT_EQ(cuts.size(), 2u);
    const double firstCutSeconds = static_cast<double>(cuts[0].position) / rate;
    // The level is even throughout, so any moment in the last ten seconds may be the quietest.
    // Only the range is checked; the 0.05 s is half of the averaged 100 ms.
    EXPECT_GE(firstCutSeconds, 50.0 - 0.05);
    EXPECT_LE(firstCutSeconds, 60.0);
    EXPECT_EQ(cuts[0].window, 2999u);
    EXPECT_GE(static_cast<double>(cuts[1].position) / rate - firstCutSeconds, 50.0);
    EXPECT_LE(static_cast<double>(cuts[1].position) / rate - firstCutSeconds, 60.0);
    // Age counts from the position of the first cut, not from the window that returned it. The
    // tolerance is one window plus rounding.
    EXPECT_NEAR(static_cast<double>(cuts[1].window + 1) * 0.02, firstCutSeconds + 60.0, 0.021);
}

TEST_P(RateTest, NoiseEstimateRisesSlowlyAndFallsAtOnce) {
    const double rate = GetParam();
    const std::size_t w = windowOf(rate);
    auto detector = makeDetector(rate);
    feed(detector, Signal(rate).noise(12.0, amplitudeForDB(-60)).samples(), w);
    const double settled = detector.noiseDB();
    EXPECT_NEAR(settled, -60.5, 0.7);

    // 3 dB louder: never more than 0.05 dB per 100 ms update.
    double previous = settled;
    double largestStep = 0;
    std::vector<float> louder = Signal(rate).noise(30.0, amplitudeForDB(-57)).samples();
    feed(detector, louder, w, [&](std::size_t, const LivePhrasePauseDetector& d) {
        // The observer runs after each window, so a step between two updates cannot hide in a
        // longer difference.
        largestStep = std::max(largestStep, d.noiseDB() - previous);
        previous = d.noiseDB();
    });
    EXPECT_LE(largestStep, 0.05 + 1e-9);
    // The limit must actually be reached; otherwise an estimate that hardly moved would pass the
    // check above.
    EXPECT_GT(largestStep, 0.049);
    EXPECT_NEAR(detector.noiseDB(), -57.5, 0.7);

    // 10 dB quieter: the estimate drops as soon as a tenth of the history is quieter.
    const double before = detector.noiseDB();
    // 1.2 s is 60 windows. In that time the estimate must cover at least 8 of the 10 dB, which the
    // limit on rising would never allow upwards.
    feed(detector, Signal(rate).noise(1.2, amplitudeForDB(-67)).samples(), w);
    EXPECT_LT(detector.noiseDB(), before - 8.0);
}

TEST_P(RateTest, VoicedSpeechRaisesTheSpeechLevelAndNotTheNoise) {
    const double rate = GetParam();
    auto detector = makeDetector(rate);
    Signal signal(rate);
    signal.noise(1.0, amplitudeForDB(noiseLevel))
        .voiceOverNoise(3.0, 150, amplitudeForDB(speechLevel), amplitudeForDB(noiseLevel));
    feed(detector, signal.samples(), windowOf(rate));
    EXPECT_TRUE(detector.lastVoiced());
    EXPECT_NEAR(detector.speechDB(), speechLevel - 1.8,
                1.5); // the level filter removes part of the fundamental
    EXPECT_NEAR(detector.noiseDB(), noiseLevel, 1.0);
    // 3 s of voice are 150 windows, so every one of them must be voiced, including the first after
    // the noise.
    EXPECT_EQ(detector.voicedWindows(), 150);
}

TEST(LivePhrasePauseDetector, EmptySliceChangesNothing) {
    auto detector = makeDetector(16000);
    // An empty slice is not a window: it returns no cut and must not advance the frame count, from
    // which ages are measured in whole windows.
    EXPECT_FALSE(detector.consume({}));
    EXPECT_EQ(detector.frame(), 0);
    EXPECT_EQ(detector.processedSamples(), 0);
}

TEST(LivePhrasePauseDetector, TuningRawValues) {
    const char* names[] = {"fixed",          "contrastScaled",      "ageRelaxed",
                           "contrastAndAge", "contrastAgeDeferred", "tonalGuard",
                           "risingStartup"};
    const auto& cases = allCases<LivePauseTuning>();
    // A fatal check, because the loop uses positions in this list to index the names. The names
    // must follow the order of the enum.
    ASSERT_EQ(cases.size(), std::size(names));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(rawValue(cases[i]), QString::fromLatin1(names[i]));
        EXPECT_EQ(fromRawValue<LivePauseTuning>(QString::fromLatin1(names[i])), cases[i]);
    }
    EXPECT_EQ(fromRawValue<LivePauseTuning>(QStringLiteral("Fixed")), std::nullopt);
}

// Test names must be unique and may hold only letters, digits and underscores, hence the short
// forms. A third rate would need its own branch here and in the phrase suite, or it would be named
// 48k as well.
INSTANTIATE_TEST_SUITE_P(Rates, RateTest, ::testing::Values(16000.0, 48000.0), [](const auto& info) {
    return info.param == 16000.0 ? std::string("16k") : std::string("48k");
});
