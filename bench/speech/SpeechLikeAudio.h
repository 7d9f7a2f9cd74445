#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

namespace hlv::bench {

// 16 kHz audio with a voice's pitch glide and syllable rhythm (3 per second) over light noise;
// the same every time. Samples lie on the 16-bit grid the worker's requests carry, so a bare run
// decodes the very samples the worker does: with a random model a rounding step can flip a token.
inline std::vector<float> speechLikeAudio(size_t seconds) {
    std::mt19937 random(1);
    std::normal_distribution<double> noise(0.0, 0.02);
    std::vector<float> x(seconds * 16000);
    for (size_t n = 0; n < x.size(); ++n) {
        const double t = double(n) / 16000.0;
        const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3.0 * t);
        const double value =
            envelope * 0.2 * std::sin(2 * std::numbers::pi * (150.0 + 50.0 * std::sin(t)) * t) +
            noise(random);
        x[n] = float(std::lround(std::clamp(value, -1.0, 32767.0 / 32768.0) * 32768.0) / 32768.0);
    }
    return x;
}

} // namespace hlv::bench
