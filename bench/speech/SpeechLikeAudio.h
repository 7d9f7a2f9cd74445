#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

namespace hlv::bench {

// 16 kHz audio with a voice's pitch glide and syllable rhythm (3 per second) over light noise;
// the same every time.
inline std::vector<float> speechLikeAudio(size_t seconds) {
    std::mt19937 random(1);
    std::normal_distribution<double> noise(0.0, 0.02);
    std::vector<float> x(seconds * 16000);
    for (size_t n = 0; n < x.size(); ++n) {
        const double t = double(n) / 16000.0;
        const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3.0 * t);
        x[n] = float(envelope * 0.2 * std::sin(2 * std::numbers::pi * (150.0 + 50.0 * std::sin(t)) * t) +
                     noise(random));
    }
    return x;
}

} // namespace hlv::bench
