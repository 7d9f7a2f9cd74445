#pragma once

#include <cstddef>
#include <vector>

namespace hlv {

// A piece of captured microphone audio: mono 32-bit float samples at the input device's rate.
struct PendingCapturedAudio {
    std::vector<float> monoSamples;
    double sampleRate = 0;

    bool operator==(const PendingCapturedAudio&) const = default;
};

// Sample count over rate; 0 when the rate is not above 0 (a rate never set counts as no time).
inline double durationSeconds(std::size_t sampleCount, double sampleRate) {
    return sampleRate > 0 ? static_cast<double>(sampleCount) / sampleRate : 0.0;
}

inline double durationSeconds(const PendingCapturedAudio& audio) {
    return durationSeconds(audio.monoSamples.size(), audio.sampleRate);
}

} // namespace hlv
