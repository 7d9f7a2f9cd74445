#pragma once

#include "HLVPrototype/Dictation/Capture/BoundedHistory.h"
#include "HLVPrototype/Dictation/Capture/LivePhrasePauseDetector.h"
#include "HLVPrototype/Dictation/Capture/PauseBoundaryPolicy.h"
#include "HLVPrototype/Dictation/Capture/PendingCapturedAudio.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace hlv {

// The samples of a recording not yet sent to recognition. It hands out the next segment once
// at least the target duration is buffered, cutting inside a pause so that no word is split
// between two recognition requests. Every sample is judged once per segment: the window scan
// resumes where the previous call stopped.
class PauseAlignedAudioBuffer {
public:
    // A half-open range of absolute sample positions.
    using SampleRange = std::pair<std::int64_t, std::int64_t>;

    PauseAlignedAudioBuffer(double targetDuration, PauseBoundaryPolicy policy);

    // Adds captured audio. Throws HLVError::recordingFailed, changing nothing, when the rate is
    // not finite and positive or differs from the rate of the audio appended before.
    void append(const PendingCapturedAudio& audio);

    // The next segment, or nothing yet. When finishing, everything buffered is handed out, the
    // last piece including the audio after the last pause.
    std::optional<PendingCapturedAudio> next(bool finishing);

    // Replaces this buffer by a fresh one with the same target and the default policy, freeing
    // the audio.
    void reset();

    double targetDuration() const { return m_targetDuration; }
    double sampleRate() const { return m_sampleRate; }
    double totalDuration() const { return m_totalDuration; }
    std::size_t sampleCount() const { return m_samples.size(); }
    double bufferedDuration() const { return durationSeconds(m_samples.size(), m_sampleRate); }
    double lastTakenVoicedSeconds() const { return m_lastTakenVoicedSeconds; }
    std::int64_t quietFrames() const { return m_quietFrames; }
    float noiseFloor() const { return m_noiseFloor; }
    float liveSpeechLevel() const { return m_liveSpeechLevel; }
    double longestQuietSeconds() const { return m_longestQuietSeconds; }
    float lastWindowRMS() const { return m_lastWindowRMS; }
    float lastQuietThreshold() const { return m_lastQuietThreshold; }
    PauseBoundaryPolicy policy() const { return m_policy; }
    const std::optional<LivePhrasePauseDetector>& liveDetector() const { return m_liveDetector; }

    std::int64_t scanned() const { return m_scanned; }
    float recentPeak() const { return m_recentPeak; }
    std::int64_t removedSamples() const { return m_removedSamples; }
    const std::vector<SampleRange>& voicedIntervals() const { return m_voicedIntervals; }
    // Samples in one 20 ms window at the current rate.
    std::int64_t windowLength() const;

private:
    struct ScanThresholds {
        float threshold;
        double requiredQuietSeconds;
        bool forcedCut;
    };

    std::optional<std::int64_t> scanLevelWindows();
    std::optional<std::int64_t> scanLiveWindows();
    ScanThresholds thresholds(double position, float peak) const;
    void updateNoiseFloor(float rms);
    PendingCapturedAudio take(std::int64_t count);

    double m_targetDuration;
    double m_sampleRate = 0;
    double m_totalDuration = 0;
    std::vector<float> m_samples;
    std::int64_t m_scanned = 0;
    std::int64_t m_quietFrames = 0;
    float m_recentPeak = 0;
    BoundedHistory<float, 5> m_recentEnergy;
    float m_bestEnergy = std::numeric_limits<float>::infinity();
    std::int64_t m_bestCut = 0;
    BoundedHistory<float, 250> m_noiseWindows;
    float m_noiseFloor = 0;
    std::int64_t m_noiseTick = 0;
    float m_liveSpeechLevel = 0;
    std::optional<LivePhrasePauseDetector> m_liveDetector;
    std::int64_t m_removedSamples = 0;
    std::vector<SampleRange> m_voicedIntervals;
    double m_lastTakenVoicedSeconds = 0;
    double m_liveMinimumVoiced = 1.0;
    LivePauseTuning m_liveTuning = LivePauseTuning::fixed;
    double m_longestQuietSeconds = 0;
    float m_lastWindowRMS = 0;
    float m_lastQuietThreshold = 0;
    PauseBoundaryPolicy m_policy;
};

} // namespace hlv
