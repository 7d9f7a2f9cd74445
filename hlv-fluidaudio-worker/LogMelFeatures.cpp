/*
 * Turns audio samples into a matrix of normalised log-mel values, one row per channel. The
 * constructor fills the window, the mel filters and the transform's tables; the other methods only
 * read them, and compute keeps its working buffers local. compute filters and pads the whole
 * signal, then windows each frame, has powerSpectrum transform it and sums the bins under each
 * filter. Normalising is a second pass, since a channel's mean and deviation need all its valid
 * frames.
 */
#include "LogMelFeatures.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace hlv::speech {

namespace {

constexpr double kPreemphasis = 0.97;
constexpr double kLogGuard = 5.9604644775390625e-08; // 2^-24
constexpr double kDeviationGuard = 1e-5;
constexpr double kMaxFrequency = 8000.0;
constexpr int kHalf = LogMelFeatures::kFftSize / 2; // complex FFT size of the real transform

// Linear up to 1000 Hz, which is mel 15, then logarithmic: 27 mels multiply the frequency by 6.4,
// so 6400 Hz is mel 42. Both branches give 15 at the break.
double hzToMel(double hz) {
    constexpr double linearStep = 200.0 / 3.0;
    constexpr double breakHz = 1000.0;
    constexpr double breakMel = breakHz / linearStep;
    const double logStep = std::log(6.4) / 27.0;
    return hz < breakHz ? hz / linearStep : breakMel + std::log(hz / breakHz) / logStep;
}

// Inverse of hzToMel: its constants must stay equal to the ones there, or the filter edges move.
double melToHz(double mel) {
    constexpr double linearStep = 200.0 / 3.0;
    constexpr double breakHz = 1000.0;
    constexpr double breakMel = breakHz / linearStep;
    const double logStep = std::log(6.4) / 27.0;
    return mel < breakMel ? mel * linearStep : breakHz * std::exp(logStep * (mel - breakMel));
}

} // namespace

LogMelFeatures::LogMelFeatures() {
    m_window.assign(kFftSize, 0.0);
    // The 400 window points sit at 56 to 455 of the 512, so the window is centred in the frame and
    // the samples outside it count as zero.
    const int offset = (kFftSize - kWindowSize) / 2;
    for (int n = 0; n < kWindowSize; ++n)
        m_window[size_t(offset + n)] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / (kWindowSize - 1));

    // Slaney-style mel filters with area normalisation, computed in double, kept as float.
    const int points = Features::kChannels + 2;
    // Edges evenly spaced in mel. Filter i spans points i to i + 2, so its centre is the lower
    // edge of filter i + 1.
    std::vector<double> hz(static_cast<size_t>(points));
    const double top = hzToMel(kMaxFrequency);
    for (int i = 0; i < points; ++i)
        hz[size_t(i)] = melToHz(top * i / (points - 1));
    m_filters.resize(Features::kChannels);
    for (int i = 0; i < Features::kChannels; ++i) {
        const double lower = hz[size_t(i)], centre = hz[size_t(i) + 1], upper = hz[size_t(i) + 2];
        // A triangle of this height over its base has area 1, so the wide filters at high
        // frequencies do not gain from their width.
        const double norm = 2.0 / (upper - lower);
        Filter& filter = m_filters[size_t(i)];
        filter.firstBin = -1;
        std::vector<float> weights;
        for (int k = 0; k < kBins; ++k) {
            const double f = double(k) * kSampleRate / kFftSize;
            const double w =
                std::max(0.0, std::min((f - lower) / (centre - lower), (upper - f) / (upper - centre)));
            if (w > 0.0) {
                if (filter.firstBin < 0)
                    filter.firstBin = k;
                // Only the bins from the first to the last non-zero weight are stored, which keeps
                // the sums in compute short.
                filter.weights.resize(size_t(k - filter.firstBin + 1), 0.0f);
                filter.weights[size_t(k - filter.firstBin)] = float(w * norm);
            }
        }
        // A filter without bins keeps empty weights, and its sum is then 0.
        if (filter.firstBin < 0)
            filter.firstBin = 0;
    }

    // The largest butterfly stage has kHalf / 2 pairs; smaller stages step through the same table.
    m_cos.resize(kHalf / 2);
    m_sin.resize(kHalf / 2);
    for (int k = 0; k < kHalf / 2; ++k) {
        m_cos[size_t(k)] = std::cos(2.0 * std::numbers::pi * k / kHalf);
        m_sin[size_t(k)] = -std::sin(2.0 * std::numbers::pi * k / kHalf);
    }
    // One entry more than kHalf, because powerSpectrum also splits out the last bin, k = kHalf.
    m_splitCos.resize(kHalf + 1);
    m_splitSin.resize(kHalf + 1);
    for (int k = 0; k <= kHalf; ++k) {
        m_splitCos[size_t(k)] = std::cos(2.0 * std::numbers::pi * k / kFftSize);
        m_splitSin[size_t(k)] = -std::sin(2.0 * std::numbers::pi * k / kFftSize);
    }
    m_bitReverse.resize(kHalf);
    int bits = 0;
    while ((1 << bits) < kHalf)
        ++bits;
    // Reverses the 8 bits of each index: 1 becomes 128, 3 becomes 192.
    for (int i = 0; i < kHalf; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b)
            r |= ((i >> b) & 1) << (bits - 1 - b);
        m_bitReverse[size_t(i)] = r;
    }
}

// Bins outside the stored span weigh 0; the channel is not checked and must be below kChannels.
float LogMelFeatures::filterWeight(int channel, int bin) const {
    const Filter& filter = m_filters[size_t(channel)];
    const int index = bin - filter.firstBin;
    return index >= 0 && index < int(filter.weights.size()) ? filter.weights[size_t(index)] : 0.0f;
}

// Power spectrum of one real 512-point frame through a 256-point complex FFT of its even and
// odd samples, split into the 257 real-spectrum bins afterwards.
void LogMelFeatures::powerSpectrum(const double* frame, double* power) const {
    double re[kHalf], im[kHalf];
    for (int n = 0; n < kHalf; ++n) {
        // Storing the input in bit-reversed order lets the butterflies work in place and leaves
        // the result in natural order.
        const int r = m_bitReverse[size_t(n)];
        re[r] = frame[2 * n];
        im[r] = frame[2 * n + 1];
    }
    for (int size = 2; size <= kHalf; size <<= 1) {
        const int half = size / 2;
        // At size 2 the stride is 128 and only factor 0 is used; at size 256 it is 1 and the whole
        // table is.
        const int stride = kHalf / size;
        for (int start = 0; start < kHalf; start += size) {
            for (int j = 0; j < half; ++j) {
                const double wr = m_cos[size_t(j * stride)], wi = m_sin[size_t(j * stride)];
                const int a = start + j, b = a + half;
                const double tr = re[b] * wr - im[b] * wi;
                const double ti = re[b] * wi + im[b] * wr;
                // The b half is written first, since it needs the old value of a.
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
            }
        }
    }
    for (int k = 0; k <= kHalf; ++k) {
        // The half-size spectrum repeats after kHalf, so k = 0 and k = 256 both read element 0 and
        // give the sum and the difference of its two parts.
        const int k1 = k % kHalf, k2 = (kHalf - k) % kHalf;
        // Even part E = (Z[k] + conj Z[N/2-k]) / 2, odd part O = (Z[k] - conj Z[N/2-k]) / 2i.
        const double er = 0.5 * (re[k1] + re[k2]), ei = 0.5 * (im[k1] - im[k2]);
        const double orr = 0.5 * (im[k1] + im[k2]), oi = -0.5 * (re[k1] - re[k2]);
        const double wr = m_splitCos[size_t(k)], wi = m_splitSin[size_t(k)];
        const double xr = er + orr * wr - oi * wi;
        const double xi = ei + orr * wi + oi * wr;
        power[k] = xr * xr + xi * xi;
    }
}

Features LogMelFeatures::compute(const float* samples, size_t count) const {
    Features out;
    if (count < kMinimumSamples)
        return out;
    // 16000 samples give 101 frames, of which 100 are valid.
    const int64_t frames = int64_t(count / kHop) + 1;
    const int64_t valid = int64_t(count / kHop);
    out.frames = frames;
    out.validFrames = valid;
    out.values.assign(size_t(Features::kChannels) * size_t(frames), 0.0f);

    // Pre-emphasised signal with kFftSize/2 zeros on each side.
    const size_t pad = kFftSize / 2;
    // With this padding frame t is centred on sample t * kHop, and the last valid frame still ends
    // inside the buffer.
    std::vector<double> padded(count + 2 * pad, 0.0);
    // The first sample has no predecessor and is taken as it is.
    padded[pad] = samples[0];
    for (size_t n = 1; n < count; ++n)
        padded[pad + n] = double(samples[n]) - kPreemphasis * double(samples[n - 1]);

    std::vector<double> logMel(size_t(Features::kChannels) * size_t(valid));
    double frame[kFftSize];
    double power[kBins];
    for (int64_t t = 0; t < valid; ++t) {
        const double* start = padded.data() + size_t(t) * kHop;
        for (int n = 0; n < kFftSize; ++n)
            frame[n] = start[n] * m_window[size_t(n)];
        powerSpectrum(frame, power);
        for (int i = 0; i < Features::kChannels; ++i) {
            const Filter& filter = m_filters[size_t(i)];
            double sum = 0.0;
            for (size_t j = 0; j < filter.weights.size(); ++j)
                sum += double(filter.weights[j]) * power[size_t(filter.firstBin) + j];
            // The guard keeps silence finite: a sum of 0 gives about -16.64.
            logMel[size_t(i) * size_t(valid) + size_t(t)] = std::log(sum + kLogGuard);
        }
    }

    for (int i = 0; i < Features::kChannels; ++i) {
        const double* row = logMel.data() + size_t(i) * size_t(valid);
        double mean = 0.0;
        for (int64_t t = 0; t < valid; ++t)
            mean += row[t];
        mean /= double(valid);
        double variance = 0.0;
        for (int64_t t = 0; t < valid; ++t)
            variance += (row[t] - mean) * (row[t] - mean);
        // kMinimumSamples ensures at least two valid frames, so the divisor is at least 1.
        variance /= double(valid - 1);
        const double scale = 1.0 / (std::sqrt(variance) + kDeviationGuard);
        // Rows are frames long here but valid long in logMel; the extra last column keeps the zero
        // it was given above.
        float* target = out.values.data() + size_t(i) * size_t(frames);
        for (int64_t t = 0; t < valid; ++t)
            target[t] = float((row[t] - mean) * scale);
    }
    return out;
}

} // namespace hlv::speech
