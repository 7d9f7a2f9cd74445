/*
 * Collects captured mono audio and hands it out in segments that end in a pause where one is
 * found. append fixes the sample rate and adds samples; next scans the whole 20 ms windows not yet
 * seen, and take removes the samples before the cut. Two scanners share m_scanned: one compares
 * each window's loudness with limits set by policy and segment age, the other feeds the live
 * detector and converts its absolute positions. After a cut the level scan starts again from zero,
 * while the live scan goes on where it was.
 */
#include "HLVPrototype/Dictation/Capture/PauseAlignedAudioBuffer.h"

#include "HLVPrototype/Core/HLVError.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

namespace hlv {

namespace {

// The live detector multiplies its window counts by its own 0.02 s constant, so the two values
// must stay equal or its quiet and voiced durations no longer match the audio.
constexpr double windowSeconds = 0.02;

// Below this level (RMS, full scale 1.0) a window is quiet under every level policy.
constexpr float quietFloor = 0.004f;
// Each window lowers the running peak by half a percent (about 22 dB per second), so the
// peak-relative threshold follows the speaker's current loudness.
constexpr float peakDecayPerWindow = 0.995f;
// A window a quarter of the recent peak (12 dB down) may count as quiet in long segments.
constexpr float peakFraction = 0.25f;
// Ceilings of the peak-relative threshold: long segments accept louder pauses as they grow.
constexpr float capBefore30s = 0.004f;
constexpr float capFrom30s = 0.008f;
constexpr float capFrom45s = 0.012f;
constexpr float noiseCapBefore45s = 0.02f;
constexpr float noiseCapFrom45s = 0.03f;
// How far above the noise floor a pause may lie under the noise-relative policy.
constexpr float noiseFloorFactor = 1.8f;
constexpr double relaxFromSeconds = 30.0;
constexpr double relaxMoreFromSeconds = 45.0;
// Quiet needed for a pause cut: 0.3 s, shortened in segments that have gone on long.
constexpr double requiredQuietSeconds = 0.3;
// Quiet grows in whole windows, so at 16 kHz 0.3 s takes 15 of them, 0.22 s takes 11 and 0.16 s
// takes 8.
constexpr double requiredQuietFrom30s = 0.22;
constexpr double requiredQuietFrom45s = 0.16;
// Without a pause the quietest 100 ms from 50 s on is remembered and cut at 60 s, so one
// request never grows without bound.
constexpr double forcedSearchFromSeconds = 50.0;
constexpr double forcedCutFromSeconds = 60.0;
constexpr float forcedAveragingWindows = 5.0f;
// Noise floor: the 20th percentile of the last 5 s of windows, refreshed every half second.
constexpr std::int64_t noiseUpdateEveryWindows = 25;
constexpr std::size_t noisePercentileDivisor = 5;
// Voiced stretches of one live segment; more only grows the list once.
constexpr std::size_t voicedIntervalsReserve = 64;

} // namespace

PauseAlignedAudioBuffer::PauseAlignedAudioBuffer(double targetDuration, PauseBoundaryPolicy policy)
    : m_targetDuration(targetDuration), m_policy(policy) {}

// Only the target duration survives; the policy becomes progressive whatever it was before.
void PauseAlignedAudioBuffer::reset() {
    *this = PauseAlignedAudioBuffer(m_targetDuration, PauseBoundaryPolicy::progressive);
}

// The fraction is dropped: 11025 Hz gives 220 samples, not 220.5. The minimum of 1 keeps the scan
// loops moving forward at very low rates and avoids a division by zero.
std::int64_t PauseAlignedAudioBuffer::windowLength() const {
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(windowSeconds * m_sampleRate));
}

void PauseAlignedAudioBuffer::append(const PendingCapturedAudio& audio) {
    const double rate = audio.sampleRate;
    // The first chunk sets the rate and later chunks must match it exactly, since sample counts
    // are turned into seconds with this one value. The check comes before any change, so a
    // rejected chunk leaves the buffer as it was.
    if (!std::isfinite(rate) || !(rate > 0) || (m_sampleRate != 0 && rate != m_sampleRate))
        throw HLVError::recordingFailed();
    m_sampleRate = rate;
    // The detector's filters depend on the rate, so it can't be built before the first chunk
    // arrives.
    if (m_policy == PauseBoundaryPolicy::livePhrases && !m_liveDetector) {
        m_liveDetector.emplace(rate, m_targetDuration, m_liveMinimumVoiced, m_liveTuning);
        m_voicedIntervals.reserve(voicedIntervalsReserve);
    }
    m_totalDuration += durationSeconds(audio);
    m_samples.insert(m_samples.end(), audio.monoSamples.begin(), audio.monoSamples.end());
}

std::optional<PendingCapturedAudio> PauseAlignedAudioBuffer::next(bool finishing) {
    if (!(m_sampleRate > 0) || m_samples.empty())
        return std::nullopt;
    // With an infinite target this holds back everything until finishing.
    if (!finishing && bufferedDuration() < m_targetDuration)
        return std::nullopt;
    // Finishing still looks for a cut first, so the remaining audio may come out as several
    // segments, one per call.
    const auto cut = m_policy == PauseBoundaryPolicy::livePhrases ? scanLiveWindows() : scanLevelWindows();
    if (cut)
        return take(*cut);
    if (finishing)
        return take(static_cast<std::int64_t>(m_samples.size()));
    return std::nullopt;
}

PauseAlignedAudioBuffer::ScanThresholds PauseAlignedAudioBuffer::thresholds(double position,
                                                                            float peak) const {
    const bool finite = std::isfinite(m_targetDuration);
    const bool from30 = position >= relaxFromSeconds;
    const bool from45 = position >= relaxMoreFromSeconds;
    const float cap = from45 ? capFrom45s : from30 ? capFrom30s : capBefore30s;
    const float noiseCap = from45 ? noiseCapFrom45s : noiseCapBefore45s;
    const double relaxedQuiet = from45   ? requiredQuietFrom45s
                                : from30 ? requiredQuietFrom30s
                                         : requiredQuietSeconds;
    // Example at 35 s: a peak of 0.1 gives 0.025, which the cap lowers to 0.008; a peak of 0.02
    // gives 0.005, which stands. Before 30 s the cap equals the quiet floor, so the progressive
    // threshold is exactly 0.004.
    const float peakRelative = peak * peakFraction;
    const float progressiveThreshold = std::max(quietFloor, std::min(peakRelative, cap));
    // The lowest of three limits applies, but never less than the base. With a peak of 0.1, a
    // noise floor of 0.008 and a position of 35 s, it picks 0.0144 from 0.025, 0.0144 and 0.02.
    const auto noiseThreshold = [&](float base) {
        return std::max(base, std::min({peakRelative, m_noiseFloor * noiseFloorFactor, noiseCap}));
    };

    switch (m_policy) {
    case PauseBoundaryPolicy::progressive:
        if (finite)
            return {progressiveThreshold, relaxedQuiet, true};
        return {quietFloor, requiredQuietSeconds, false};
    case PauseBoundaryPolicy::noiseRelative:
        if (finite)
            return {from30 ? noiseThreshold(progressiveThreshold) : progressiveThreshold, relaxedQuiet, true};
        return {from30 ? noiseThreshold(quietFloor) : quietFloor, requiredQuietSeconds, false};
    case PauseBoundaryPolicy::boundedQuiet:
        return {quietFloor, requiredQuietSeconds, finite};
    case PauseBoundaryPolicy::strict:
    case PauseBoundaryPolicy::livePhrases:
        break;
    }
    return {quietFloor, requiredQuietSeconds, false};
}

void PauseAlignedAudioBuffer::updateNoiseFloor(float rms) {
    m_noiseWindows.push(rms);
    ++m_noiseTick;
    if (m_noiseTick % noiseUpdateEveryWindows != 0)
        return;
    std::array<float, decltype(m_noiseWindows)::capacity> sorted;
    const std::size_t count = m_noiseWindows.size();
    for (std::size_t i = 0; i < count; ++i)
        sorted[i] = m_noiseWindows[i];
    // With 25 windows the index is 5, the sixth lowest level. nth_element puts just that value in
    // place, which is cheaper than a full sort.
    const std::size_t index = count / noisePercentileDivisor;
    std::nth_element(sorted.begin(), sorted.begin() + index, sorted.begin() + count);
    m_noiseFloor = sorted[index];
}

std::optional<std::int64_t> PauseAlignedAudioBuffer::scanLevelWindows() {
    const std::int64_t w = windowLength();
    const auto count = static_cast<std::int64_t>(m_samples.size());
    float peak = m_recentPeak;
    std::optional<std::int64_t> cut;
    // A partial window at the end waits for more samples; m_scanned and the quiet run carry over
    // to the next call.
    while (m_scanned + w <= count) {
        const std::int64_t end = m_scanned + w;
        double sum = 0;
        for (std::int64_t i = m_scanned; i < end; ++i)
            sum += static_cast<double>(m_samples[i]) * m_samples[i];
        const auto meanSquare = static_cast<float>(sum / static_cast<double>(w));
        const float rms = std::sqrt(meanSquare);
        peak = std::max(peak * peakDecayPerWindow, rms);
        const double position = static_cast<double>(end) / m_sampleRate;
        if (m_policy == PauseBoundaryPolicy::noiseRelative)
            updateNoiseFloor(rms);
        const ScanThresholds rule = thresholds(position, peak);

        if (rms <= rule.threshold)
            m_quietFrames += w;
        else
            m_quietFrames = 0;
        m_lastWindowRMS = rms;
        m_lastQuietThreshold = rule.threshold;
        m_longestQuietSeconds =
            std::max(m_longestQuietSeconds, static_cast<double>(m_quietFrames) / m_sampleRate);
        m_scanned = end;

        // The quiet run may begin before the target: with a 20 s target and quiet since 18 s, the
        // cut falls at about 19 s, leaving half of the silence on each side.
        if (position >= m_targetDuration &&
            m_quietFrames >= static_cast<std::int64_t>(rule.requiredQuietSeconds * m_sampleRate)) {
            cut = end - m_quietFrames / 2;
            break;
        }
        if (rule.forcedCut) {
            m_recentEnergy.push(meanSquare);
            if (position >= forcedSearchFromSeconds && m_recentEnergy.full()) {
                const float average = m_recentEnergy.sum() / forcedAveragingWindows;
                if (average < m_bestEnergy) {
                    m_bestEnergy = average;
                    // The average covers the last five windows, so this position lies in its
                    // interior, half a window after the middle.
                    m_bestCut = end - 2 * w;
                }
            }
            if (position >= forcedCutFromSeconds && m_bestCut > 0) {
                cut = m_bestCut;
                break;
            }
        }
    }
    m_recentPeak = peak;
    return cut;
}

std::optional<std::int64_t> PauseAlignedAudioBuffer::scanLiveWindows() {
    if (!m_liveDetector)
        return std::nullopt;
    LivePhrasePauseDetector& detector = *m_liveDetector;
    const std::int64_t w = windowLength();
    const auto count = static_cast<std::int64_t>(m_samples.size());
    while (m_scanned + w <= count) {
        // The detector keeps filter and noise state, so each window must reach it once and in
        // order.
        const auto cut = detector.consume(std::span<const float>(m_samples.data() + m_scanned, w));
        if (detector.lastVoiced()) {
            const std::int64_t start = m_scanned + m_removedSamples;
            // Adjoining voiced windows merge: 320 to 640 followed by 640 to 960 becomes 320 to
            // 960.
            if (!m_voicedIntervals.empty() && m_voicedIntervals.back().second == start)
                m_voicedIntervals.back().second = start + w;
            else
                m_voicedIntervals.emplace_back(start, start + w);
        }
        m_scanned += w;
        m_lastWindowRMS = static_cast<float>(detector.lastRMS());
        // Converts dB to linear amplitude, so -56 dB becomes about 0.0016.
        m_lastQuietThreshold =
            static_cast<float>(std::pow(10.0, (detector.noiseDB() + detector.enterDeltaDB()) / 20.0));
        m_noiseFloor = static_cast<float>(std::pow(10.0, detector.noiseDB() / 20.0));
        m_liveSpeechLevel = static_cast<float>(std::pow(10.0, detector.speechDB() / 20.0));
        m_quietFrames = static_cast<std::int64_t>(static_cast<double>(detector.quietWindows()) *
                                                  windowSeconds * m_sampleRate);
        m_longestQuietSeconds = detector.longestQuietSeconds();
        if (cut) {
            // The detector's positions are absolute; a cut always lies inside the buffered audio.
            const std::int64_t local = *cut - m_removedSamples;
            if (local > 0 && local <= count)
                return local;
        }
    }
    return std::nullopt;
}

PendingCapturedAudio PauseAlignedAudioBuffer::take(std::int64_t count) {
    const std::int64_t end = m_removedSamples + count;
    std::int64_t voiced = 0;
    // Counts only the overlap with the segment. If it spans 1000 to 1500, an interval from 1400 to
    // 1700 adds 100 samples, and its rest is kept below as 1500 to 1700.
    for (const auto& [start, stop] : m_voicedIntervals)
        voiced += std::max<std::int64_t>(0, std::min(stop, end) - std::max(start, m_removedSamples));
    m_lastTakenVoicedSeconds = durationSeconds(static_cast<std::size_t>(voiced), m_sampleRate);
    // Relies on the intervals being in ascending order, as the live scan appends them.
    const auto firstKept = std::find_if(m_voicedIntervals.begin(), m_voicedIntervals.end(),
                                        [end](const SampleRange& range) { return range.second > end; });
    m_voicedIntervals.erase(m_voicedIntervals.begin(), firstKept);
    if (!m_voicedIntervals.empty())
        m_voicedIntervals.front().first = std::max(m_voicedIntervals.front().first, end);

    PendingCapturedAudio segment;
    segment.sampleRate = m_sampleRate;
    segment.monoSamples.assign(m_samples.begin(), m_samples.begin() + count);
    m_samples.erase(m_samples.begin(), m_samples.begin() + count);

    if (m_policy == PauseBoundaryPolicy::livePhrases) {
        // Windows after the cut were already consumed and must not be fed again: with 48000
        // samples scanned and a cut at 45600, scanning resumes at 2400. The clamp covers a final
        // take that includes an unscanned tail.
        m_scanned = std::max<std::int64_t>(0, m_scanned - count);
        m_removedSamples = end;
    } else {
        // Samples kept after the cut are scanned again as the start of a new segment, so positions
        // and age limits count from its beginning.
        m_scanned = 0;
        m_quietFrames = 0;
        m_recentPeak = 0;
        m_bestCut = 0;
        m_noiseFloor = 0;
        m_noiseTick = 0;
        m_liveSpeechLevel = 0;
        m_longestQuietSeconds = 0;
        m_lastWindowRMS = 0;
        m_lastQuietThreshold = 0;
        m_recentEnergy.clear();
        m_noiseWindows.clear();
        m_bestEnergy = std::numeric_limits<float>::infinity();
    }
    return segment;
}

} // namespace hlv
