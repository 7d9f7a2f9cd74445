/*
 * Records from an audio input into a locked buffer that the input's thread fills and other threads
 * drain. Starting resets the buffer, installs the tap, starts the engine, then arms the
 * configuration monitor and, for live inputs, a repeating stall check. The running frame count
 * feeds both the stall check and the verdict on stopping, while handovers empty only the samples.
 * Stopping and discarding first silence the monitor and the stall check, then the engine, and only
 * then touch the buffer.
 */
#include "HLVPrototype/Dictation/Capture/AudioCaptureService.h"

#include "HLVPrototype/Core/HLVError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace hlv {

AudioConfigurationMonitor::AudioConfigurationMonitor(NotificationCenter& center, Scheduler& scheduler)
    : m_center(center), m_scheduler(scheduler) {}

void AudioConfigurationMonitor::disarm() {
    // Raising the count invalidates callbacks already queued in the scheduler, which dropping the
    // observer alone would not stop.
    ++*m_generation;
    m_observer.reset();
}

void AudioConfigurationMonitor::arm(const AudioInput* engine, std::function<void(bool)> onChange) {
    disarm();
    const quint64 armed = *m_generation;
    std::weak_ptr<quint64> generation = m_generation;
    m_observer = m_center.addObserver(
        QString::fromLatin1(audioInputConfigurationDidChange),
        [this, generation, armed, onChange = std::move(onChange)](const Notification& notification) {
            const bool serverWent =
                notification.userInfo.value(QString::fromLatin1(audioInputServerWentKey)).toBool();
            // Hop to a later turn of the main loop; the monitor may be gone or re-armed by then.
            m_scheduler
                .after(Duration::zero(),
                       [this, generation, armed, onChange, serverWent] {
                           // The weak pointer is checked first because it expires with the
                           // monitor; only after that may m_observer be read through this.
                           const auto current = generation.lock();
                           if (!current || *current != armed || !m_observer)
                               return;
                           // Disarming before the call keeps it to one report per arming: if two
                           // notifications queued under count 5, the first raises it to 6 and the
                           // second returns early.
                           disarm();
                           if (onChange)
                               onChange(serverWent);
                       })
                .detach();
        },
        engine);
}

AudioCaptureService::AudioCaptureService(std::unique_ptr<AudioInput> engine, Scheduler& scheduler,
                                         NotificationCenter& center, const QString& temporaryFolder)
    : m_engine(std::move(engine)), m_scheduler(scheduler), m_center(center) {
    cleanupTemporaryAudio(temporaryFolder.isEmpty() ? QDir::tempPath() : temporaryFolder);
}

AudioCaptureService::~AudioCaptureService() {
    *m_alive = false;
    m_configurationMonitor.reset();
    stopWatchingForStall();
    if (m_recording) {
        m_engine->removeTap();
        m_engine->stop();
    }
}

void AudioCaptureService::start() {
    if (m_recording)
        return;
    m_receivedNothing = false;
    // The negated comparison also rejects a NaN rate. Later divisions by the rate rely on this
    // check.
    const AudioInputFormat format = m_engine->inputFormat();
    if (!(format.sampleRate > 0) || format.channelCount <= 0)
        throw HLVError::recordingFailed();

    {
        std::lock_guard lock(m_lock);
        m_captureState.capturedSamples.clear();
        // At 48000 Hz this reserves 2,880,000 floats, about 11.5 MB.
        m_captureState.capturedSamples.reserve(
            static_cast<std::size_t>(format.sampleRate * initialReserveSeconds));
        m_captureState.sampleRate = format.sampleRate;
        m_captureState.currentLevel = 0;
        m_captureState.framesArrived = 0;
    }
    std::weak_ptr<bool> alive = m_alive;
    m_engine->installTap(scratchFrames,
                         [this, alive](const float* samples, std::size_t frames, int channels) {
                             if (auto a = alive.lock(); a && *a)
                                 append(samples, frames, channels);
                         });

    // The tap is already in place, so the first buffers are not lost. On failure it is taken out
    // again and m_recording stays false, which lets a later start() try anew.
    if (!m_engine->start()) {
        m_engine->removeTap();
        m_engine->stop();
        throw HLVError::recordingFailed();
    }
    m_recording = true;
    m_configurationMonitor = std::make_unique<AudioConfigurationMonitor>(m_center, m_scheduler);
    m_serverWent = false;
    m_configurationMonitor->arm(m_engine.get(), [this, alive](bool serverWent) {
        if (auto a = alive.lock(); a && *a) {
            m_serverWent = serverWent;
            if (onConfigurationChange)
                onConfigurationChange();
        }
    });
    if (m_engine->deliversLive())
        watchForStall();
}

// From the first audio on, the audio received is compared with the time passed, so buffers of
// any size that keep pace pass, and a source that stops or delivers only part of the time is
// caught.
void AudioCaptureService::watchForStall() {
    m_recordingStart = m_scheduler.now();
    m_firstAudio.reset();
    m_stallWatch = m_scheduler.every(stallCheckInterval, [this] {
        double received = 0;
        {
            std::lock_guard lock(m_lock);
            received = static_cast<double>(m_captureState.framesArrived) / m_captureState.sampleRate;
        }
        const auto now = m_scheduler.now();
        // This is the time of the check that first saw audio, not of the buffer's arrival, so the
        // audio received may be ahead of the clock; the difference is then negative and passes.
        if (!m_firstAudio && received > 0)
            m_firstAudio = now;
        // An input whose audio can no longer come has stalled now, not once the clock shows it.
        if (m_engine->delivering() &&
            (m_firstAudio ? seconds(toSeconds(now - *m_firstAudio) - received) <= stallLimit
                          : now - m_recordingStart <= firstAudioLimit))
            return;
        // Cancelled before the callback so that one recording reports one stall, and so that
        // onStall may itself call stop().
        stopWatchingForStall();
        if (onStall)
            onStall();
    });
}

void AudioCaptureService::stopWatchingForStall() {
    m_stallWatch.cancel();
}

void AudioCaptureService::append(const float* samples, std::size_t frames, int channels) {
    if (!samples || channels <= 0 || frames == 0)
        return;
    float sumOfSquares = 0;
    std::size_t done = 0;
    while (done < frames) {
        // A buffer larger than the scratch array is mixed in pieces: 5000 frames go as 2048, 2048
        // and 904. Mixing happens outside the lock, which is held only while a piece is copied.
        const std::size_t chunk = std::min(scratchFrames, frames - done);
        for (std::size_t i = 0; i < chunk; ++i) {
            const float* frame = samples + (done + i) * static_cast<std::size_t>(channels);
            float sum = 0;
            for (int c = 0; c < channels; ++c)
                sum += frame[c];
            const float mono = sum / static_cast<float>(channels);
            m_monoScratch[i] = mono;
            sumOfSquares += mono * mono;
        }
        {
            std::lock_guard lock(m_lock);
            m_captureState.capturedSamples.insert(m_captureState.capturedSamples.end(), m_monoScratch.begin(),
                                                  m_monoScratch.begin() + static_cast<std::ptrdiff_t>(chunk));
        }
        done += chunk;
    }
    // The fourth root of the mean square is the square root of the RMS, which lifts quiet sound:
    // an RMS of 0.01 gives 2.2 * 0.1 = 0.22, and about 0.21 already reaches the cap of 1.
    double level = 2.2 * std::pow(static_cast<double>(sumOfSquares) / static_cast<double>(frames), 0.25);
    level = std::min(level, 1.0);
    // A NaN level passes through std::min and fails this comparison, so it ends up as 0.
    if (!(level > 0))
        level = 0;
    std::lock_guard lock(m_lock);
    m_captureState.currentLevel = level;
    // Counts whole frames, whatever the number of channels, and is not lowered by handovers;
    // otherwise the stall check would mistake drained audio for missing audio.
    m_captureState.framesArrived += frames;
}

std::optional<PendingCapturedAudio> AudioCaptureService::takePendingAudio() {
    double rate = 0;
    {
        // The rate is read under a lock of its own so that the allocation below happens unlocked
        // and does not hold up the input's thread.
        std::lock_guard lock(m_lock);
        rate = m_captureState.sampleRate;
    }
    if (!(rate > 0))
        return std::nullopt;
    std::vector<float> fresh;
    fresh.reserve(static_cast<std::size_t>(rate * handoverReserveSeconds));
    std::lock_guard lock(m_lock);
    if (m_captureState.capturedSamples.empty())
        return std::nullopt;
    // The swap hands over the samples without copying and leaves the recording with the freshly
    // reserved storage.
    std::swap(fresh, m_captureState.capturedSamples);
    return PendingCapturedAudio{std::move(fresh), m_captureState.sampleRate};
}

std::optional<PendingCapturedAudio> AudioCaptureService::stop() {
    if (!m_recording)
        return std::nullopt;
    if (m_configurationMonitor)
        m_configurationMonitor->disarm();
    stopWatchingForStall();
    m_engine->removeTap();
    m_engine->stop();
    m_recording = false;

    std::lock_guard lock(m_lock);
    m_captureState.currentLevel = 0;
    const double received =
        m_captureState.sampleRate > 0
            ? static_cast<double>(m_captureState.framesArrived) / m_captureState.sampleRate
            : 0;
    // Stopping after 0.6 s with 1000 frames at 48000 Hz, about 0.02 s of audio, sets this;
    // stopping after 0.3 s does not, as the device may still be starting. deliversLive() comes
    // first because m_recordingStart is set only for live inputs.
    m_receivedNothing = m_engine->deliversLive() && seconds(received) < nextToNoAudio &&
                        m_scheduler.now() - m_recordingStart >= stallLimit;
    if (!(m_captureState.sampleRate > 0))
        return std::nullopt;
    // Unlike takePendingAudio(), this returns a value even when no samples are left, for instance
    // right after a handover.
    PendingCapturedAudio audio{std::move(m_captureState.capturedSamples), m_captureState.sampleRate};
    m_captureState.capturedSamples = {};
    return audio;
}

void AudioCaptureService::discardCapturedAudio() {
    if (m_configurationMonitor)
        m_configurationMonitor->disarm();
    stopWatchingForStall();
    if (m_recording) {
        m_engine->removeTap();
        m_engine->stop();
        m_recording = false;
    }
    std::lock_guard lock(m_lock);
    // Swapping with a temporary frees the storage, where clear() would keep its capacity.
    std::vector<float>().swap(m_captureState.capturedSamples);
    m_captureState.currentLevel = 0;
}

double AudioCaptureService::normalizedLevel() const {
    std::lock_guard lock(m_lock);
    return m_recording ? m_captureState.currentLevel : 0;
}

QCoro::Task<AudioInputStatus>
AudioCaptureService::requestPermission(std::shared_ptr<const MicrophoneWanted> wanted) {
    // On this platform access means that an input device can be opened.
    co_return co_await m_engine->open(std::move(wanted));
}

void AudioCaptureService::cleanupTemporaryAudio(const QString& folder) {
    QDir dir(folder);
    if (!dir.exists())
        return;
    const QStringList names =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        // Only direct entries of the folder are considered and the suffix is case-sensitive:
        // "hlv-a.wav" is removed, "hlv-a.WAV" stays. A removal that fails is ignored.
        if (name.startsWith(QLatin1String("hlv-")) && QFileInfo(name).suffix() == QLatin1String("wav"))
            QFile::remove(dir.filePath(name));
    }
}

} // namespace hlv
