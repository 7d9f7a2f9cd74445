/*
 * Checks the log-mel extractor in three ways: against stored numbers for a pure tone, against a
 * slow transform written out from the definition, and against rules for frame counts and filter
 * shape. Every test builds its own extractor and feeds it samples from a tone generator, with
 * noise added in one case, except the filter test, which reads the weights directly. The slow
 * transform borrows the extractor's filter weights, so a mismatch there points at framing,
 * windowing, the transform or normalisation.
 */
#include "LogMelFeatures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace hlv::speech {
namespace {

std::vector<float> tone(size_t count, double amplitude = 0.3, double hz = 440.0) {
    std::vector<float> samples(count);
    for (size_t n = 0; n < count; ++n)
        samples[n] = float(amplitude * std::sin(2.0 * std::numbers::pi * hz * double(n) / 16000.0));
    return samples;
}

struct Golden {
    int channel;
    int frame;
    double value;
};

TEST(LogMelFeatures, matchesTheGoldenValuesOfA440HzTone) {
    const LogMelFeatures extractor;
    const auto samples = tone(16000);
    const Features features = extractor.compute(samples.data(), samples.size());
    // Fatal checks come first because the reads below index by channel and frame and rely on this
    // shape: 16000 / 160 = 100 valid frames, plus one trailing frame.
    ASSERT_EQ(features.frames, 101);
    ASSERT_EQ(features.validFrames, 100);
    ASSERT_EQ(features.values.size(), size_t(128 * 101));
    for (const Golden& g : {Golden{0, 0, 7.63269}, Golden{10, 0, 8.72834}, Golden{10, 50, -0.192252},
                            Golden{14, 50, -0.131673}, Golden{127, 99, 2.03089}})
        EXPECT_NEAR(features.at(g.channel, g.frame), g.value, 1e-3)
            << "mel " << g.channel << " frame " << g.frame;
    // The sum over all cells catches drift that the five sampled cells would miss.
    double total = 0.0;
    for (int c = 0; c < 128; ++c) {
        EXPECT_EQ(features.at(c, 100), 0.0f) << "frame 100 is past the valid length";
        for (int t = 0; t < 101; ++t)
            total += std::abs(features.at(c, t));
    }
    EXPECT_NEAR(total, 3812.29, 0.5);
}

// Straight from the definition: direct DFT, dense filters, no shortcuts.
std::vector<double> reference(const LogMelFeatures& extractor, const std::vector<float>& x) {
    const size_t n = x.size();
    const size_t frames = n / 160 + 1, valid = n / 160;
    std::vector<double> padded(n + 512, 0.0);
    // Pre-emphasis; the first sample has no predecessor and is kept as it is. The 256 zeros on
    // each side centre frame t on sample t * 160.
    for (size_t i = 0; i < n; ++i)
        padded[256 + i] = i == 0 ? x[0] : double(x[i]) - 0.97 * double(x[i - 1]);
    std::vector<double> logMel(128 * valid);
    for (size_t t = 0; t < valid; ++t) {
        std::vector<double> power(257);
        for (int k = 0; k <= 256; ++k) {
            double re = 0, im = 0;
            for (int m = 0; m < 400; ++m) {
                // Symmetric Hann window: dividing by 399 makes both m = 0 and m = 399 exactly
                // zero.
                const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * m / 399.0);
                // The 400-point window sits in the middle of a 512-point frame, (512 - 400) / 2 =
                // 56. Frame 0 therefore covers 200 padding zeros and the first 200 samples.
                const double v = padded[t * 160 + 56 + size_t(m)] * w;
                re += v * std::cos(2 * std::numbers::pi * k * (m + 56) / 512.0);
                im -= v * std::sin(2 * std::numbers::pi * k * (m + 56) / 512.0);
            }
            power[size_t(k)] = re * re + im * im;
        }
        for (int c = 0; c < 128; ++c) {
            double sum = 0;
            for (int k = 0; k <= 256; ++k)
                sum += double(extractor.filterWeight(c, k)) * power[size_t(k)];
            // The small constant keeps the logarithm finite when a filter collects no energy.
            logMel[size_t(c) * valid + t] = std::log(sum + std::pow(2.0, -24));
        }
    }
    // Frames past the valid length stay zero and take no part in the mean or deviation.
    std::vector<double> out(128 * frames, 0.0);
    for (int c = 0; c < 128; ++c) {
        double mean = 0, var = 0;
        for (size_t t = 0; t < valid; ++t)
            mean += logMel[size_t(c) * valid + t];
        mean /= double(valid);
        for (size_t t = 0; t < valid; ++t)
            var += std::pow(logMel[size_t(c) * valid + t] - mean, 2);
        // Sample deviation, dividing by valid - 1, so at least two valid frames (320 samples) are
        // needed.
        const double sd = std::sqrt(var / double(valid - 1));
        // The 1e-5 avoids dividing by zero when a channel is constant over time.
        for (size_t t = 0; t < valid; ++t)
            out[size_t(c) * frames + t] = (logMel[size_t(c) * valid + t] - mean) / (sd + 1e-5);
    }
    return out;
}

TEST(LogMelFeatures, agreesWithADirectTransformOnNoisySpeechLikeInput) {
    const LogMelFeatures extractor;
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 0.05);
    // An exact multiple of the hop (25 * 160), one sample past a multiple (26 * 160 + 1), and a
    // length with only two valid frames.
    for (const size_t count : {size_t(4000), size_t(4161), size_t(321)}) {
        std::vector<float> x = tone(count, 0.2, 180.0);
        for (float& v : x)
            v = float(v + noise(random));
        const Features features = extractor.compute(x.data(), x.size());
        const auto expected = reference(extractor, x);
        ASSERT_EQ(features.values.size(), expected.size());
        double worst = 0;
        for (size_t i = 0; i < expected.size(); ++i)
            worst = std::max(worst, std::abs(double(features.values[i]) - expected[i]));
        EXPECT_LT(worst, 1e-4) << count << " samples";
    }
}

TEST(LogMelFeatures, framesAndValidLengthFollowTheSampleCount) {
    const LogMelFeatures extractor;
    struct Case {
        size_t samples;
        int64_t frames, valid;
    };
    // Valid frames are samples / 160 rounded down: 479 still gives 2, and 16159 to 16160 steps
    // from 100 to 101.
    for (const Case c : {Case{320, 3, 2}, Case{479, 3, 2}, Case{6400, 41, 40}, Case{16159, 101, 100},
                         Case{16160, 102, 101}, Case{48077, 301, 300}}) {
        const auto x = tone(c.samples);
        const Features f = extractor.compute(x.data(), x.size());
        EXPECT_EQ(f.frames, c.frames) << c.samples;
        EXPECT_EQ(f.validFrames, c.valid) << c.samples;
        for (int ch = 0; ch < 128; ++ch)
            for (int64_t t = f.validFrames; t < f.frames; ++t)
                ASSERT_EQ(f.at(ch, t), 0.0f);
    }
}

TEST(LogMelFeatures, tooShortAudioGivesNoFeatures) {
    const LogMelFeatures extractor;
    // 319 samples hold just one whole hop, one short of the two that the deviation needs.
    for (const size_t count : {size_t(0), size_t(1), size_t(160), size_t(319)}) {
        const auto x = tone(count);
        EXPECT_EQ(extractor.compute(x.data(), x.size()).frames, 0) << count;
    }
}

TEST(LogMelFeatures, filtersAreSlaneyTrianglesOfUnitArea) {
    const LogMelFeatures extractor;
    // Below 1 kHz the Slaney scale is linear: every filter there spans the same bandwidth,
    // and with area normalisation the peak is 2 / (upper - lower edge).
    double lowSum = 0;
    for (int k = 0; k <= 256; ++k)
        lowSum += extractor.filterWeight(5, k);
    double highSum = 0;
    for (int k = 0; k <= 256; ++k)
        highSum += extractor.filterWeight(120, k);
    // Each filter integrates to about 1 over frequency: sum of weights × 31.25 Hz per bin.
    EXPECT_NEAR(lowSum * 31.25, 1.0, 0.35);
    // The tolerance is tighter here because high filters span many bins, while low ones are narrow
    // against the 31.25 Hz spacing and sum coarsely.
    EXPECT_NEAR(highSum * 31.25, 1.0, 0.05);
    EXPECT_EQ(extractor.filterWeight(0, 0), 0.0f);
    // Bin 255 is 7968.75 Hz, just inside the last triangle.
    EXPECT_GT(extractor.filterWeight(127, 255), 0.0f);
    EXPECT_EQ(extractor.filterWeight(127, 256), 0.0f); // 8 kHz is the top edge
}

} // namespace
} // namespace hlv::speech
