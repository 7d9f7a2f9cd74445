#pragma once

#include "HLVPrototype/Speech/TranscriptionProvider.h"

#include <QByteArray>

#include <optional>
#include <vector>

namespace hlv {

// The audio every speech request carries: 16 kHz mono signed 16-bit little-endian samples,
// at least 0.3 s of them.
class RecognitionAudioFormat {
public:
    RecognitionAudioFormat() = delete;

    static constexpr int sampleRate = 16'000;
    static constexpr int bytesPerSample = 2;
    // Shorter audio is padded with silence up to this.
    static constexpr qsizetype minimumRequestBytes = 9'600;

    // Mono float samples at `rate` as one request's audio; nothing when no sample is left at
    // the request's rate.
    static std::optional<CapturedAudio> requestAudio(const std::vector<float>& monoSamples, double rate);

    // Linear interpolation; a rate that is not a positive number gives nothing.
    static std::vector<float> resample(const std::vector<float>& samples, double from, double to);
    // Clamped to [-1, 1] and scaled by 32767; NaN becomes silence.
    static QByteArray encodePCM16LE(const std::vector<float>& samples);
};

} // namespace hlv
