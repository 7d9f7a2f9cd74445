#pragma once

#include "HLVPrototype/Core/RawValues.h"
#include "HLVPrototype/Dictation/Capture/BoundedHistory.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace hlv {

// Variants of the phrase-end rules. Only `fixed` is used; the others behave as `fixed`.
enum class LivePauseTuning {
    fixed,
    contrastScaled,
    ageRelaxed,
    contrastAndAge,
    contrastAgeDeferred,
    tonalGuard,
    risingStartup,
};
template <> struct RawValues<LivePauseTuning> {
    static constexpr std::pair<LivePauseTuning, const char*> table[] = {
        {LivePauseTuning::fixed, "fixed"},
        {LivePauseTuning::contrastScaled, "contrastScaled"},
        {LivePauseTuning::ageRelaxed, "ageRelaxed"},
        {LivePauseTuning::contrastAndAge, "contrastAndAge"},
        {LivePauseTuning::contrastAgeDeferred, "contrastAgeDeferred"},
        {LivePauseTuning::tonalGuard, "tonalGuard"},
        {LivePauseTuning::risingStartup, "risingStartup"},
    };
};

// Finds phrase ends in a live microphone stream fed in consecutive 20 ms windows. It follows the
// background noise and the speech level in dB, calls a window voiced when it is loud enough
// above the noise and periodic like a voice, and names the absolute sample position where a
// phrase should end: in the quietest part of a pause once enough voice was heard and enough
// time passed since the last cut, or at the quietest moment seen when no pause came for a minute.
class LivePhrasePauseDetector {
public:
    // One second-order section (low- or high-pass, Q = 1/sqrt 2), transposed direct form II.
    struct Biquad {
        double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        double z1 = 0, z2 = 0;

        Biquad() = default;
        Biquad(double rate, double cutoff, bool highpass);

        double process(double x) {
            const double y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            return y;
        }
    };

    // Window length the buffer feeds, in seconds.
    static constexpr double windowSeconds = 0.02;

    LivePhrasePauseDetector(double rate, double minimumAge, double minimumVoiced, LivePauseTuning tuning);

    // Consumes one window; returns the absolute sample position where the phrase ends, if it does.
    std::optional<std::int64_t> consume(std::span<const float> window);

    double rate() const { return m_rate; }
    double minimumAge() const { return m_minimumAge; }
    double minimumVoiced() const { return m_minimumVoiced; }
    LivePauseTuning tuning() const { return m_tuning; }

    bool lastVoiced() const { return m_lastVoiced; }
    double lastRMS() const { return m_lastRMS; }
    double noiseDB() const { return m_noiseDB; }
    double speechDB() const { return m_speechDB; }
    double enterDeltaDB() const { return m_enterDeltaDB; }
    std::int64_t quietWindows() const { return m_quietWindows; }
    double longestQuietSeconds() const { return m_longestQuietSeconds; }
    std::int64_t calibrationBatches() const { return m_calibrationBatches; }
    double minimumWindowDB() const { return m_minimumWindowDB; }
    std::int64_t leadingLowLevelWindows() const { return m_leadingLowLevelWindows; }
    std::int64_t lowLevelWindows() const { return m_lowLevelWindows; }
    std::int64_t leadingDigitalSilentWindows() const { return m_leadingDigitalSilentWindows; }
    std::int64_t digitalSilentWindows() const { return m_digitalSilentWindows; }

    std::int64_t frame() const { return m_frame; }
    std::int64_t processedSamples() const { return m_processedSamples; }
    bool initialized() const { return m_initialized; }
    bool startupRequiresCalibration() const { return m_startupRequiresCalibration; }
    bool receivedNonzeroInput() const { return m_receivedNonzeroInput; }
    bool receivedCalibrationInput() const { return m_receivedCalibrationInput; }
    std::int64_t lastCut() const { return m_lastCut; }
    bool lastCutWasFallback() const { return m_lastCutWasFallback; }
    bool quiet() const { return m_quiet; }
    std::int64_t quietInterruptions() const { return m_quietInterruptions; }
    std::int64_t consecutiveQuiet() const { return m_consecutiveQuiet; }
    std::int64_t voicedWindows() const { return m_voicedWindows; }
    double periodicity() const { return m_periodicity; }
    std::int64_t peakLag() const { return m_peakLag; }

private:
    static constexpr std::size_t voiceWindow = 128;
    static constexpr std::size_t voiceStorage = 256;
    static constexpr std::size_t noiseHistoryLength = 500;
    static constexpr std::size_t energyAveraging = 5;

    struct NoiseEntry {
        std::int64_t frame = 0;
        double level = 0;
    };

    struct WindowLevels {
        std::size_t nonzero = 0; // samples that are not digital silence
        double energySum = 0;    // of the level filter's output
    };
    struct Candidates {
        double age = 0; // seconds since the last cut
        bool enoughVoice = false;
    };

    WindowLevels filterWindow(std::span<const float> window);
    bool noteSilence(std::size_t nonzero, double level);
    bool classifyWindow(bool calibratable, std::size_t nonzero, std::size_t n, double level);
    void updateSpeechLevel(bool voiced, double level);
    Candidates collectCandidates(double meanSquare);
    std::optional<std::int64_t> decideCut(const Candidates& c);
    void appendVoiceSample(double value);
    void measurePeriodicity();
    void updateNoiseEstimate();
    void updateQuietState(bool voiced, double level);
    void resetQuietStretch();

    double m_rate;
    double m_minimumAge;
    double m_minimumVoiced;
    LivePauseTuning m_tuning;
    Biquad m_energyHP;
    Biquad m_voiceHP;
    Biquad m_voiceLP;
    double m_previousVoice = 0;
    double m_nextVoicePosition = 0;
    // The 4 kHz voice band; only the newest `voiceWindow` values are measured.
    std::array<double, voiceStorage> m_voiceSamples{};
    std::size_t m_voiceCount = 0;
    BoundedHistory<NoiseEntry, noiseHistoryLength> m_noiseHistory;
    std::int64_t m_frame = 0;
    bool m_initialized = false;
    std::int64_t m_calibrationBatches = 0;
    bool m_startupRequiresCalibration = false;
    std::int64_t m_lastCut = 0;
    bool m_quiet = false;
    std::int64_t m_quietWindows = 0;
    std::int64_t m_quietInterruptions = 0;
    std::int64_t m_consecutiveQuiet = 0;
    std::int64_t m_voicedWindows = 0;
    BoundedHistory<double, energyAveraging> m_energies;
    double m_quietEnergy = std::numeric_limits<double>::infinity();
    std::int64_t m_quietCut = 0;
    double m_fallbackEnergy = std::numeric_limits<double>::infinity();
    std::int64_t m_fallbackCut = 0;
    bool m_deferredQuietEligible = false;
    std::int64_t m_processedSamples = 0;
    double m_noiseDB = -160;
    double m_speechDB = -160;
    double m_lastRMS = 0;
    double m_periodicity = 0;
    std::int64_t m_peakLag = 0;
    bool m_lastVoiced = false;
    double m_longestQuietSeconds = 0;
    bool m_lastCutWasFallback = false;
    std::int64_t m_digitalSilentWindows = 0;
    std::int64_t m_leadingDigitalSilentWindows = 0;
    bool m_receivedNonzeroInput = false;
    std::int64_t m_lowLevelWindows = 0;
    std::int64_t m_leadingLowLevelWindows = 0;
    double m_minimumWindowDB = 0;
    bool m_receivedCalibrationInput = false;
    bool m_tonalNoise = false;
    double m_enterDeltaDB = 4.0;
};

} // namespace hlv
