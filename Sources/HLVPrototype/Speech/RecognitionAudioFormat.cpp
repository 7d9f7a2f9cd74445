/*
 * Turns captured float samples into the bytes of one speech request: they are resampled to the
 * request's rate, encoded as 16-bit integers and padded at the end if too short. An empty
 * resampling result stops the chain before the padding, so a request never consists of padding
 * alone.
 */
#include "HLVPrototype/Speech/RecognitionAudioFormat.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace hlv {

std::optional<CapturedAudio> RecognitionAudioFormat::requestAudio(const std::vector<float>& monoSamples,
                                                                  double rate) {
    const std::vector<float> samples = resample(monoSamples, rate, sampleRate);
    if (samples.empty())
        return std::nullopt;
    QByteArray pcm = encodePCM16LE(samples);
    // Zero bytes are silence in signed PCM. 1000 samples encode to 2000 bytes and get 7600 more.
    if (pcm.size() < minimumRequestBytes)
        pcm.append(minimumRequestBytes - pcm.size(), '\0');
    return CapturedAudio{pcm};
}

std::vector<float> RecognitionAudioFormat::resample(const std::vector<float>& samples, double from,
                                                    double to) {
    if (from == to)
        return samples;
    // A rate that is not a positive number gives no usable output.
    if (!(from > 0) || !(to > 0) || samples.empty())
        return {};
    // Rounds down to whole output samples: 480 samples from 48000 to 16000 give 160, while 2
    // samples give 0 and so an empty result.
    const double length = std::floor(static_cast<double>(samples.size()) * to / from);
    if (!(length >= 1))
        return {};
    const auto count = static_cast<std::size_t>(length);
    const double step = from / to;
    const std::size_t last = samples.size() - 1;
    std::vector<float> output(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double position = static_cast<double>(i) * step;
        // When the rate goes up, the last positions lie past the final sample, so both indexes are
        // held at `last`. Two samples from 8000 to 16000 are read at 0, 0.5, 1 and 1.5, and the
        // last of these repeats sample 1.
        const std::size_t i0 = std::min(static_cast<std::size_t>(position), last);
        const std::size_t i1 = std::min(i0 + 1, last);
        const auto fraction = static_cast<float>(position - static_cast<double>(i0));
        output[i] = samples[i0] + (samples[i1] - samples[i0]) * fraction;
    }
    return output;
}

QByteArray RecognitionAudioFormat::encodePCM16LE(const std::vector<float>& samples) {
    QByteArray bytes;
    if (samples.empty())
        return bytes;
    bytes.reserve(static_cast<qsizetype>(samples.size() * bytesPerSample));
    for (const float s : samples) {
        std::int32_t value = 0;
        // NaN has to be caught first: it fails the comparison below and would reach lround, which
        // has no defined result for it.
        if (std::isnan(s))
            value = 0; // silence rather than a full-scale click
        else if (s <= -1.0f)
            value = -32767;
        else
            value = static_cast<std::int32_t>(std::lround(static_cast<double>(std::min(s, 1.0f)) * 32767.0));
        // The unsigned type makes the shift yield the plain high byte: -32767 is 0x8001 and is
        // written as 01, 80.
        const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
        bytes.append(static_cast<char>(v & 0xFF));
        bytes.append(static_cast<char>(v >> 8));
    }
    return bytes;
}

} // namespace hlv
