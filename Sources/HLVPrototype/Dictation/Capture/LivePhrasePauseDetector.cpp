#include "HLVPrototype/Dictation/Capture/LivePhrasePauseDetector.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace hlv {

namespace {

// Filters: level measured above 150 Hz (rumble and hum do not count as speech); the voice band
// for the pitch measure is 100 to 900 Hz, resampled to 4 kHz, where pitch is cheap to measure.
constexpr double levelHighPassHz = 150;
constexpr double voiceHighPassHz = 100;
constexpr double voiceLowPassHz = 900;
constexpr double cutoffLimitOfRate = 0.45;
constexpr double voiceBandRate = 4000;
// Lags at 4 kHz: 10 is a pitch of 400 Hz, 57 about 70 Hz.
constexpr std::size_t minimumLag = 10;
constexpr std::size_t maximumLag = 57;
constexpr double periodicityForVoice = 0.5;
constexpr double correlationEnergyFloor = 1e-30;

// A mean square below this counts as this (-240 dB), so silence has a finite level.
constexpr double levelFloorMeanSquare = 1e-24;
// Windows at or below this level carry no usable noise information.
constexpr double calibratableAboveDB = -100.0;
constexpr double voicedMarginDB = 6.0;

// Noise: the 10th percentile of the unvoiced windows of the last 10 s, every 100 ms; it may
// fall at once but rises slowly so that speech never drags it up.
constexpr std::int64_t noiseHistoryWindows = 500;
constexpr std::int64_t noiseUpdateEveryWindows = 5;
constexpr std::size_t noiseMinimumEntries = 25;
constexpr std::size_t noisePercentileDivisor = 10;
constexpr double noiseRiseLimitDB = 0.05;
// A silent or sparse start re-anchors the noise estimate at most twice.
constexpr std::int64_t maximumCalibrationBatchIndex = 1;

constexpr double speechAttack = 0.3;
constexpr double speechDecayDB = 0.004;

constexpr double enterDeltaDBFixed = 4.0;
// How far above the quiet-entry level an unvoiced window interrupts a pause (a click, a breath).
constexpr double interruptionExtraDB = 4.0;
constexpr std::int64_t interruptionsEndingStretch = 3;

// A pause cut needs 0.3 s of quiet, the last 100 ms of it uninterrupted, and speech at least
// 6 dB above the noise.
constexpr std::int64_t pauseQuietWindows = 15;
constexpr std::int64_t pauseConsecutiveQuiet = 5;
constexpr double pauseContrastDB = 6.0;
// Cut candidates lie 50 ms back from the window's end, in the middle of a 100 ms average.
constexpr double candidateOffsetSeconds = 0.05;
// Without a qualifying pause: search the quietest moment from 50 s, cut there at 60 s.
constexpr double fallbackSearchSeconds = 50.0;
constexpr double fallbackCutSeconds = 60.0;

constexpr double infinity = std::numeric_limits<double>::infinity();

} // namespace

LivePhrasePauseDetector::Biquad::Biquad(double rate, double cutoff, bool highpass) {
    const double f = std::min(cutoffLimitOfRate * rate, cutoff);
    const double omega = 2.0 * std::numbers::pi * f / rate;
    const double alpha = std::sin(omega) / std::numbers::sqrt2;
    const double a0 = 1.0 + alpha;
    const double cosine = std::cos(omega);
    if (highpass) {
        b0 = (1.0 + cosine) / (2.0 * a0);
        b1 = -(1.0 + cosine) / a0;
    } else {
        b0 = (1.0 - cosine) / (2.0 * a0);
        b1 = (1.0 - cosine) / a0;
    }
    b2 = b0;
    a1 = -2.0 * cosine / a0;
    a2 = (1.0 - alpha) / a0;
}

LivePhrasePauseDetector::LivePhrasePauseDetector(double rate, double minimumAge, double minimumVoiced,
                                                 LivePauseTuning tuning)
    : m_rate(rate), m_minimumAge(minimumAge), m_minimumVoiced(minimumVoiced), m_tuning(tuning),
      m_energyHP(rate, levelHighPassHz, true), m_voiceHP(rate, voiceHighPassHz, true),
      m_voiceLP(rate, voiceLowPassHz, false) {}

void LivePhrasePauseDetector::appendVoiceSample(double value) {
    if (m_voiceCount == voiceStorage) {
        std::copy(m_voiceSamples.end() - voiceWindow, m_voiceSamples.end(), m_voiceSamples.begin());
        m_voiceCount = voiceWindow;
    }
    m_voiceSamples[m_voiceCount++] = value;
}

void LivePhrasePauseDetector::measurePeriodicity() {
    m_periodicity = 0;
    m_peakLag = 0;
    if (m_voiceCount != voiceWindow)
        return;
    const double* x = m_voiceSamples.data();
    std::array<double, voiceWindow> squares{};
    for (std::size_t i = 0; i < voiceWindow; ++i)
        squares[i] = x[i] * x[i];
    // Every lag's three sums run over i in ascending order; iterating the lags innermost lets
    // the sums of all lags advance together.
    std::array<double, maximumLag + 1> sxy{}, sxx{}, syy{};
    for (std::size_t i = 0; i + minimumLag < voiceWindow; ++i) {
        const std::size_t lastLag = std::min(maximumLag, voiceWindow - 1 - i);
        const double xi = x[i];
        const double xx = squares[i];
        for (std::size_t lag = minimumLag; lag <= lastLag; ++lag) {
            sxy[lag] += xi * x[i + lag];
            sxx[lag] += xx;
            syy[lag] += squares[i + lag];
        }
    }
    double best = 0;
    for (std::size_t lag = minimumLag; lag <= maximumLag; ++lag) {
        const double energy = sxx[lag] * syy[lag];
        if (!(energy > correlationEnergyFloor))
            continue;
        const double r = sxy[lag] / std::sqrt(energy);
        if (r > best) {
            best = r;
            m_periodicity = r;
            m_peakLag = static_cast<std::int64_t>(lag);
        }
    }
}

void LivePhrasePauseDetector::updateNoiseEstimate() {
    if (m_frame % noiseUpdateEveryWindows != 0 || m_noiseHistory.size() < noiseMinimumEntries)
        return;
    std::array<double, noiseHistoryLength> levels;
    const std::size_t count = m_noiseHistory.size();
    for (std::size_t i = 0; i < count; ++i)
        levels[i] = m_noiseHistory[i].level;
    const std::size_t index = count / noisePercentileDivisor;
    std::nth_element(levels.begin(), levels.begin() + index, levels.begin() + count);
    const double q = levels[index];
    if (m_startupRequiresCalibration && m_calibrationBatches <= maximumCalibrationBatchIndex) {
        m_noiseDB = q;
        m_noiseHistory.clear();
        ++m_calibrationBatches;
    } else {
        m_noiseDB = std::min(m_noiseDB + noiseRiseLimitDB, q);
    }
}

void LivePhrasePauseDetector::resetQuietStretch() {
    m_quiet = false;
    m_quietWindows = 0;
    m_quietEnergy = infinity;
    m_quietCut = 0;
}

void LivePhrasePauseDetector::updateQuietState(bool voiced, double level) {
    if (m_quiet) {
        if (voiced) {
            resetQuietStretch();
            m_consecutiveQuiet = 0;
        } else if (level >= m_noiseDB + m_enterDeltaDB + interruptionExtraDB) {
            ++m_quietInterruptions;
            m_consecutiveQuiet = 0;
            if (m_quietInterruptions >= interruptionsEndingStretch)
                resetQuietStretch();
        } else {
            ++m_quietWindows;
            ++m_consecutiveQuiet;
        }
    } else if (!voiced && level <= m_noiseDB + m_enterDeltaDB) {
        m_quiet = true;
        m_quietWindows = 1;
        m_consecutiveQuiet = 1;
        m_quietInterruptions = 0;
        m_quietEnergy = infinity;
        m_quietCut = 0;
    }
    m_longestQuietSeconds =
        std::max(m_longestQuietSeconds, static_cast<double>(m_quietWindows) * windowSeconds);
}

std::optional<std::int64_t> LivePhrasePauseDetector::consume(std::span<const float> window) {
    // An empty slice carries no level; the buffer never sends one.
    if (window.empty())
        return std::nullopt;
    const std::size_t n = window.size();

    // 1-2. Level filter, voice band and its 4 kHz resampling; 3. periodicity.
    const WindowLevels levels = filterWindow(window);
    measurePeriodicity();

    // 4. Level.
    const double meanSquare = levels.energySum / static_cast<double>(n);
    m_lastRMS = std::sqrt(meanSquare);
    const double level = 10.0 * std::log10(std::max(levelFloorMeanSquare, meanSquare));
    m_minimumWindowDB = std::min(m_minimumWindowDB, level);

    // 5-7. Silence, calibration and the voiced decision.
    const bool calibratable = noteSilence(levels.nonzero, level);
    const bool voiced = classifyWindow(calibratable, levels.nonzero, n, level);

    // 8-9. Noise history of the last 500 windows and the noise estimate.
    while (!m_noiseHistory.empty() && m_frame - m_noiseHistory.oldest().frame > noiseHistoryWindows - 1)
        m_noiseHistory.popOldest();
    if (calibratable && !voiced)
        m_noiseHistory.push({m_frame, level});
    updateNoiseEstimate();

    // 10. Speech level; 11-12. quiet stretch.
    updateSpeechLevel(voiced, level);
    m_enterDeltaDB = enterDeltaDBFixed;
    updateQuietState(voiced, level);

    // 13. Cut candidates; 14. next frame; 15. decision.
    const Candidates candidates = collectCandidates(meanSquare);
    ++m_frame;
    return decideCut(candidates);
}

LivePhrasePauseDetector::WindowLevels LivePhrasePauseDetector::filterWindow(std::span<const float> window) {
    // The per-sample state lives in locals for the loop so that it stays in registers.
    WindowLevels levels;
    const double voiceStep = m_rate / voiceBandRate;
    Biquad energyHP = m_energyHP;
    Biquad voiceHP = m_voiceHP;
    Biquad voiceLP = m_voiceLP;
    double previousVoice = m_previousVoice;
    double nextVoicePosition = m_nextVoicePosition;
    std::int64_t processed = m_processedSamples;
    for (const float sample : window) {
        const double x = sample;
        if (x != 0)
            ++levels.nonzero;
        const double e = energyHP.process(x);
        levels.energySum += e * e;
        const double v = voiceLP.process(voiceHP.process(x));
        const double position = static_cast<double>(processed);
        while (nextVoicePosition <= position) {
            double t = std::min(1.0, nextVoicePosition - (position - 1.0));
            if (t < 0)
                t = 0;
            appendVoiceSample(previousVoice + t * (v - previousVoice));
            nextVoicePosition += voiceStep;
        }
        ++processed;
        previousVoice = v;
    }
    m_energyHP = energyHP;
    m_voiceHP = voiceHP;
    m_voiceLP = voiceLP;
    m_previousVoice = previousVoice;
    m_nextVoicePosition = nextVoicePosition;
    m_processedSamples = processed;
    if (m_voiceCount > voiceWindow) {
        std::copy(m_voiceSamples.begin() + (m_voiceCount - voiceWindow),
                  m_voiceSamples.begin() + m_voiceCount, m_voiceSamples.begin());
        m_voiceCount = voiceWindow;
    }
    return levels;
}

bool LivePhrasePauseDetector::noteSilence(std::size_t nonzero, double level) {
    // Digital silence and windows too low to learn the noise from.
    if (nonzero > 0) {
        m_receivedNonzeroInput = true;
        return level > calibratableAboveDB;
    }
    ++m_digitalSilentWindows;
    if (!m_receivedNonzeroInput)
        ++m_leadingDigitalSilentWindows;
    return false;
}

bool LivePhrasePauseDetector::classifyWindow(bool calibratable, std::size_t nonzero, std::size_t n,
                                             double level) {
    m_tonalNoise = false;
    bool voiced = false;
    bool lowLevel = false;
    if (!m_initialized) {
        if (calibratable) {
            if (4 * nonzero < n)
                m_startupRequiresCalibration = true;
            m_receivedCalibrationInput = true;
            m_noiseDB = level;
            m_speechDB = level;
            m_initialized = true;
        } else {
            m_startupRequiresCalibration = true;
            lowLevel = true;
        }
    } else if (calibratable) {
        m_receivedCalibrationInput = true;
        voiced = m_periodicity >= periodicityForVoice && level > m_noiseDB + voicedMarginDB;
    } else {
        lowLevel = true;
    }
    if (lowLevel) {
        ++m_lowLevelWindows;
        if (!m_receivedCalibrationInput)
            ++m_leadingLowLevelWindows;
    }
    m_lastVoiced = voiced;
    return voiced;
}

void LivePhrasePauseDetector::updateSpeechLevel(bool voiced, double level) {
    if (voiced) {
        ++m_voicedWindows;
        if (level > m_speechDB)
            m_speechDB += speechAttack * (level - m_speechDB);
        else
            m_speechDB -= speechDecayDB;
    } else {
        m_speechDB -= speechDecayDB;
    }
    m_speechDB = std::max(m_speechDB, m_noiseDB);
}

LivePhrasePauseDetector::Candidates LivePhrasePauseDetector::collectCandidates(double meanSquare) {
    m_energies.push(meanSquare);
    const double average = m_energies.sum() / static_cast<double>(m_energies.size());
    const bool averageComplete = m_energies.full();
    const std::int64_t candidate =
        m_processedSamples - static_cast<std::int64_t>(std::llround(candidateOffsetSeconds * m_rate));
    Candidates c;
    c.age = static_cast<double>(m_processedSamples - m_lastCut) / m_rate;
    c.enoughVoice = static_cast<double>(m_voicedWindows) * windowSeconds >= m_minimumVoiced;
    if (m_quiet && averageComplete && m_consecutiveQuiet >= pauseConsecutiveQuiet &&
        static_cast<double>(candidate - m_lastCut) / m_rate >= m_minimumAge && average < m_quietEnergy) {
        m_quietEnergy = average;
        m_quietCut = candidate;
    }
    if (c.age >= fallbackSearchSeconds && averageComplete && c.enoughVoice && average < m_fallbackEnergy) {
        m_fallbackEnergy = average;
        m_fallbackCut = candidate;
    }
    return c;
}

std::optional<std::int64_t> LivePhrasePauseDetector::decideCut(const Candidates& c) {
    std::optional<std::int64_t> cut;
    if (c.age >= m_minimumAge && m_quietWindows >= pauseQuietWindows &&
        m_consecutiveQuiet >= pauseConsecutiveQuiet && m_speechDB - m_noiseDB >= pauseContrastDB &&
        c.enoughVoice && m_quietCut > m_lastCut) {
        cut = m_quietCut;
        m_lastCutWasFallback = false;
    } else if (c.age >= fallbackCutSeconds && c.enoughVoice && m_fallbackCut > m_lastCut) {
        cut = m_fallbackCut;
        m_lastCutWasFallback = true;
    }
    if (!cut)
        return std::nullopt;
    m_lastCut = *cut;
    m_quiet = false;
    m_quietWindows = 0;
    m_quietInterruptions = 0;
    m_consecutiveQuiet = 0;
    m_voicedWindows = 0;
    m_quietEnergy = infinity;
    m_fallbackEnergy = infinity;
    m_quietCut = 0;
    m_fallbackCut = 0;
    m_deferredQuietEligible = false;
    return cut;
}

} // namespace hlv
