#pragma once

#include "HLVPrototype/Dictation/Capture/PendingCapturedAudio.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

// Test signals made on the spot: silence, steady tones, voice-like harmonic tones and white
// noise at known levels. Levels are RMS in dB relative to full scale 1.0.
namespace hlv::test {

// A steady tone that stands for speech where only levels count: at 200 Hz every 20 ms window holds
// a whole number of periods, so each window has exactly the RMS.
inline constexpr double toneHz = 200;
inline constexpr double speechRMS = 0.1;

inline double amplitudeForDB(double db) {
    return std::pow(10.0, db / 20.0);
}

inline std::size_t sampleCount(double seconds, double rate) {
    return static_cast<std::size_t>(std::llround(seconds * rate));
}

class Signal {
public:
    explicit Signal(double rate) : m_rate(rate) {}

    double rate() const { return m_rate; }
    const std::vector<float>& samples() const { return m_samples; }
    std::size_t size() const { return m_samples.size(); }
    double seconds() const { return static_cast<double>(m_samples.size()) / m_rate; }

    Signal& silence(double seconds) {
        m_samples.insert(m_samples.end(), sampleCount(seconds, m_rate), 0.0f);
        return *this;
    }

    // A constant value: every window has exactly this RMS.
    Signal& constant(double seconds, float value) {
        m_samples.insert(m_samples.end(), sampleCount(seconds, m_rate), value);
        return *this;
    }

    // A sine of the given RMS; with a whole number of periods per window every window has it.
    Signal& tone(double seconds, double frequency, double rms) {
        const double amplitude = rms * std::numbers::sqrt2;
        const std::size_t n = sampleCount(seconds, m_rate);
        for (std::size_t i = 0; i < n; ++i, ++m_phaseIndex)
            m_samples.push_back(
                static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency *
                                                        static_cast<double>(m_phaseIndex) / m_rate)));
        return *this;
    }

    // A voice-like sound: pitch f0 with its second to fourth harmonics, scaled to the RMS.
    Signal& voice(double seconds, double f0, double rms) {
        const std::size_t n = sampleCount(seconds, m_rate);
        const double weights[] = {1.0, 0.6, 0.4, 0.25};
        double power = 0;
        for (double w : weights)
            power += w * w / 2.0;
        const double scale = rms / std::sqrt(power);
        for (std::size_t i = 0; i < n; ++i, ++m_phaseIndex) {
            const double t = static_cast<double>(m_phaseIndex) / m_rate;
            double value = 0;
            for (int h = 0; h < 4; ++h)
                value += weights[h] * std::sin(2.0 * std::numbers::pi * f0 * (h + 1) * t);
            m_samples.push_back(static_cast<float>(scale * value));
        }
        return *this;
    }

    // Uniform white noise of the given RMS from a fixed-seed generator.
    Signal& noise(double seconds, double rms) {
        const double amplitude = rms * std::sqrt(3.0);
        const std::size_t n = sampleCount(seconds, m_rate);
        for (std::size_t i = 0; i < n; ++i) {
            m_state = m_state * 6364136223846793005ULL + 1442695040888963407ULL;
            const double unit = static_cast<double>(m_state >> 11) / static_cast<double>(1ULL << 53);
            m_samples.push_back(static_cast<float>(amplitude * (2.0 * unit - 1.0)));
        }
        return *this;
    }

    // Voice over a noise bed: both signals summed sample by sample.
    Signal& voiceOverNoise(double seconds, double f0, double voiceRms, double noiseRms) {
        const std::size_t start = m_samples.size();
        noise(seconds, noiseRms);
        Signal v(m_rate);
        v.m_phaseIndex = m_phaseIndex;
        v.voice(seconds, f0, voiceRms);
        m_phaseIndex = v.m_phaseIndex;
        for (std::size_t i = 0; i < v.size(); ++i)
            m_samples[start + i] += v.m_samples[i];
        return *this;
    }

    PendingCapturedAudio audio() const { return {m_samples, m_rate}; }

    // Pieces of at most `chunkSamples` samples, as the capture pump hands them over.
    std::vector<PendingCapturedAudio> chunks(std::size_t chunkSamples) const {
        std::vector<PendingCapturedAudio> out;
        for (std::size_t start = 0; start < m_samples.size(); start += chunkSamples) {
            const std::size_t end = std::min(m_samples.size(), start + chunkSamples);
            out.push_back({std::vector<float>(m_samples.begin() + start, m_samples.begin() + end), m_rate});
        }
        return out;
    }

private:
    double m_rate;
    std::vector<float> m_samples;
    std::uint64_t m_phaseIndex = 0;
    std::uint64_t m_state = 0x2545F4914F6CDD1DULL;
};

// Three spoken phrases over a noise bed with short pauses: the live phrase policy cuts the first
// two while recording (3.5 s of voice each) and hands out the third (2 s of voice) at the stop.
inline Signal threePhrases(double rate) {
    Signal signal(rate);
    signal.noise(1.0, amplitudeForDB(-60))
        .voiceOverNoise(3.5, 150, amplitudeForDB(-30), amplitudeForDB(-60))
        .noise(0.5, amplitudeForDB(-60))
        .voiceOverNoise(3.5, 150, amplitudeForDB(-30), amplitudeForDB(-60))
        .noise(0.5, amplitudeForDB(-60))
        .voiceOverNoise(2.0, 150, amplitudeForDB(-30), amplitudeForDB(-60))
        .noise(0.5, amplitudeForDB(-60));
    return signal;
}

} // namespace hlv::test
