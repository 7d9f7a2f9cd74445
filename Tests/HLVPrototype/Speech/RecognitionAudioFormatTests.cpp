/*
 * Checks the path from float samples to request audio: resampling to the recognition rate,
 * encoding as 16-bit little-endian PCM, and padding to a minimum length. The first two steps are
 * tested against worked values, and the last test then uses them to predict what the combined call
 * returns.
 */
#include "HLVPrototype/Speech/RecognitionAudioFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <utility>

using namespace hlv;

TEST(RecognitionAudioFormat, Resample) {
    struct Case {
        std::vector<float> in;
        double from, to;
        std::vector<float> out;
    };
    // The output length is the input length times to/from, rounded down, and values are
    // interpolated linearly. From 16000 to 24000 two samples become three, read at positions 0,
    // 0.67 and 1.33: 0, 2, and the last sample 3 held past the end. One sample at 48000 yields a
    // third of a sample, so nothing; a zero rate yields nothing too.
    const Case cases[] = {
        {{0, 1, 2, 3, 4, 5}, 48000, 16000, {0, 3}},
        {{0, 1}, 8000, 16000, {0, 0.5f, 1, 1}},
        {{0.7f}, 48000, 16000, {}},
        {{0.1f, 0.2f}, 16000, 16000, {0.1f, 0.2f}},
        {{}, 48000, 16000, {}},
        {{0, 1, 2}, 0, 16000, {}},
        {{0, 1, 2}, 48000, 0, {}},
        {{0, 3}, 16000, 24000, {0, 2, 3}},
    };
    for (const auto& c : cases) {
        const auto out = RecognitionAudioFormat::resample(c.in, c.from, c.to);
        // Must stop the test on a mismatch, since the loop below indexes the expected values by
        // the actual size.
        ASSERT_EQ(out.size(), c.out.size()) << c.from << "->" << c.to;
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_FLOAT_EQ(out[i], c.out[i]) << i;
    }
}

TEST(RecognitionAudioFormat, EncodePCM16LE) {
    // Samples are clamped to -1..1, scaled by 32767 and rounded with halves away from zero: 0.5
    // gives 16383.5, hence 16384. Full negative scale is therefore -32767, not -32768. The last
    // two rows sit on either side of half a step, and NaN becomes silence.
    const std::pair<float, std::int16_t> cases[] = {
        {1.0f, 32767},       {2.0f, 32767},   {-1.0f, -32767},   {-2.0f, -32767},     {0.5f, 16384},
        {-0.5f, -16384},     {0.0f, 0},       {INFINITY, 32767}, {-INFINITY, -32767}, {NAN, 0},
        {-0.99999f, -32767}, {1.5259e-5f, 0}, {1.5260e-5f, 1},
    };
    for (const auto& [sample, expected] : cases) {
        const QByteArray bytes = RecognitionAudioFormat::encodePCM16LE({sample});
        ASSERT_EQ(bytes.size(), 2);
        // Both bytes pass through an unsigned type because a negative char would be sign-extended
        // and overwrite the high byte in the OR.
        const auto value = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[0]) |
                                                     (static_cast<std::uint8_t>(bytes[1]) << 8));
        EXPECT_EQ(value, expected) << sample;
    }
    EXPECT_TRUE(RecognitionAudioFormat::encodePCM16LE({}).isEmpty());
    // The explicit length is needed because the first expected byte is zero and would otherwise
    // end the string.
    EXPECT_EQ(RecognitionAudioFormat::encodePCM16LE({0.5f, -0.5f}), QByteArray("\x00\x40\x00\xC0", 4));
}

TEST(RecognitionAudioFormat, RequestAudioIsSixteenKilohertzPCMOfAtLeastPointThreeSeconds) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        double rate;
        std::optional<qsizetype> bytes;
    };
    // The minimum is 0.3 s, 4800 samples or 9600 bytes. The padded row shrinks from 300 to 100
    // samples, 200 bytes, and gets 9400 bytes of zeros. Input that resamples to nothing gives no
    // audio at all instead of pure padding.
    const Case cases[] = {
        {"oneSecondAtSixteenKilohertz", std::vector<float>(16000, 0.25f), 16000, 32000},
        {"oneSecondAtFortyEightKilohertz", std::vector<float>(48000, 0.25f), 48000, 32000},
        {"exactlyTheMinimum", std::vector<float>(4800, 0.25f), 16000, 9600},
        {"shortIsPadded", std::vector<float>(300, 0.25f), 48000, 9600},
        {"nothingLeftAtSixteenKilohertz", {0.7f}, 48000, std::nullopt},
        {"empty", {}, 16000, std::nullopt},
        {"noRate", {0.1f, 0.2f}, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto audio = RecognitionAudioFormat::requestAudio(c.samples, c.rate);
        ASSERT_EQ(audio.has_value(), c.bytes.has_value());
        if (!audio)
            continue;
        ASSERT_EQ(audio->pcm16LE.size(), *c.bytes);
        // Splits the result into the encoded speech and the zeros after it, which shows that
        // padding goes at the end and leaves the speech unchanged.
        const QByteArray encoded = RecognitionAudioFormat::encodePCM16LE(
            RecognitionAudioFormat::resample(c.samples, c.rate, RecognitionAudioFormat::sampleRate));
        EXPECT_EQ(audio->pcm16LE.left(encoded.size()), encoded);
        EXPECT_EQ(audio->pcm16LE.mid(encoded.size()), QByteArray(*c.bytes - encoded.size(), '\0'));
    }
}
