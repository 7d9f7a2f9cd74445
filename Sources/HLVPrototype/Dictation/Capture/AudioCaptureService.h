#pragma once

#include "HLVPlatform/Audio/AudioInput.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Scheduling/Scheduler.h"
#include "HLVPrototype/Dictation/Capture/PendingCapturedAudio.h"

#include <QCoroTask>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace hlv {

// Reports, at most once per arming, that an input's configuration changed. Disarming (a new
// arming, or dropping the monitor) makes late notifications do nothing.
class AudioConfigurationMonitor {
public:
    AudioConfigurationMonitor(NotificationCenter& center, Scheduler& scheduler);

    // `onChange` learns whether the sound server went, rather than the device.
    void arm(const AudioInput* engine, std::function<void(bool serverWent)> onChange);
    void disarm();

private:
    NotificationCenter& m_center;
    Scheduler& m_scheduler;
    std::optional<ObserverToken> m_observer;
    std::shared_ptr<quint64> m_generation = std::make_shared<quint64>(0);
};

// Records the default microphone into memory as mono float samples at the device's rate,
// keeps a level for the indicator and hands the samples out in pieces while recording and in
// full at the end. Nothing is written to disk. Main thread, except takePendingAudio (any
// thread) and the buffers (the input's thread).
class AudioCaptureService {
public:
    static constexpr std::size_t scratchFrames = 2048;
    // Room reserved at the start (seconds of audio) so appends rarely grow storage.
    static constexpr double initialReserveSeconds = 60;
    // Room given to the buffer after each handover.
    static constexpr double handoverReserveSeconds = 2;
    // A recording whose audio falls this far behind the clock has stalled (a sound server or
    // helper that stopped answering): the user must hear of it, not get a recording cut short.
    static constexpr Duration stallLimit = seconds(0.5);
    // The first audio may take longer: a device starts up, on a busy machine in over a second.
    static constexpr Duration firstAudioLimit = seconds(2);
    static constexpr Duration stallCheckInterval = seconds(0.1);
    // Less audio than any word takes: a buffer or two that came before the input stalled, which
    // the stall rule cannot judge in a recording of about its limit.
    static constexpr Duration nextToNoAudio = seconds(0.05);

    // An empty temporary folder means the system's.
    AudioCaptureService(std::unique_ptr<AudioInput> engine, Scheduler& scheduler, NotificationCenter& center,
                        const QString& temporaryFolder);
    ~AudioCaptureService();
    AudioCaptureService(const AudioCaptureService&) = delete;
    AudioCaptureService& operator=(const AudioCaptureService&) = delete;

    // Throws HLVError::recordingFailed. Does nothing while recording.
    void start();
    std::optional<PendingCapturedAudio> stop();
    std::optional<PendingCapturedAudio> takePendingAudio();
    void discardCapturedAudio();
    double normalizedLevel() const;
    bool isRecording() const { return m_recording; }
    // Whether the last recording stopped was from a live input that sent next to no audio
    // (`nextToNoAudio`) in a time that a prompt microphone fills (`stallLimit`): its microphone
    // gave nothing to hear, which is not a recording without speech.
    bool receivedNothing() const { return m_receivedNothing; }

    std::function<void()> onConfigurationChange;
    // Whether the last configuration change was the sound server stopping or restarting.
    bool serverWentWithTheChange() const { return m_serverWent; }
    // Called once per recording of a live input when it stalls; the recording goes on until
    // stopped.
    std::function<void()> onStall;

    // Opens the microphone for the next start, within the input's time limit: whether it is
    // there, and if not, why. `wanted` tells the input whether the press still needs it.
    QCoro::Task<AudioInputStatus> requestPermission(std::shared_ptr<const MicrophoneWanted> wanted = {});

    static void cleanupTemporaryAudio(const QString& folder);

    // The input's thread: one buffer of interleaved frames.
    void append(const float* samples, std::size_t frames, int channels);

private:
    struct CaptureState {
        std::vector<float> capturedSamples;
        double sampleRate = 0;
        double currentLevel = 0;
        std::uint64_t framesArrived = 0;
    };

    void watchForStall();
    void stopWatchingForStall();

    std::unique_ptr<AudioInput> m_engine;
    Scheduler& m_scheduler;
    NotificationCenter& m_center;
    mutable std::mutex m_lock;
    CaptureState m_captureState;
    std::array<float, scratchFrames> m_monoScratch{};
    bool m_recording = false;
    std::unique_ptr<AudioConfigurationMonitor> m_configurationMonitor;
    bool m_serverWent = false;
    TimerHandle m_stallWatch;
    Scheduler::TimePoint m_recordingStart;
    std::optional<Scheduler::TimePoint> m_firstAudio;
    bool m_receivedNothing = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace hlv
