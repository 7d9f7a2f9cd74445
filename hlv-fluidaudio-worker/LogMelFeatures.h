#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hlv::speech {

// The model's input features: 128 log-mel channels every 10 ms, normalised per channel.
struct Features {
    static constexpr int kChannels = 128;
    std::vector<float> values; // [kChannels][frames], row-major
    int64_t frames = 0;        // T = samples / 160 + 1
    int64_t validFrames = 0;   // L = samples / 160; frames from L on are zero
    float at(int channel, int64_t frame) const {
        return values[size_t(channel) * size_t(frames) + size_t(frame)];
    }
};

// Log-mel extraction of 16 kHz mono audio: pre-emphasis 0.97, zero centre padding, 512-point
// frames every 160 samples under a 400-point symmetric Hann window, power spectrum, 128
// Slaney mel filters up to 8 kHz, natural log with a 2^-24 guard, per-channel mean and
// unbiased deviation over the valid frames. Reusable: the tables are built once.
class LogMelFeatures {
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kHop = 160;
    static constexpr int kFftSize = 512;
    static constexpr int kWindowSize = 400;
    static constexpr int kBins = kFftSize / 2 + 1;
    // Fewer samples leave fewer than two valid frames, and no deviation to normalise by.
    static constexpr size_t kMinimumSamples = 2 * kHop;

    LogMelFeatures();

    // Empty (frames == 0) when there are fewer than kMinimumSamples samples.
    Features compute(const float* samples, size_t count) const;

    // Weight of FFT bin `bin` in mel filter `channel`.
    float filterWeight(int channel, int bin) const;

private:
    struct Filter {
        int firstBin = 0;
        std::vector<float> weights;
    };
    void powerSpectrum(const double* frame, double* power) const;

    std::vector<double> m_window;     // kFftSize, zero outside the Hann part
    std::vector<Filter> m_filters;    // kChannels
    std::vector<double> m_cos, m_sin; // twiddles of the half-size complex FFT
    std::vector<double> m_splitCos, m_splitSin;
    std::vector<int> m_bitReverse;
};

} // namespace hlv::speech
