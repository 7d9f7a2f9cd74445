#pragma once

#include "HLVPrototype/Speech/RecognitionAudioFormat.h"
#include "HLVPrototype/Speech/TranscriptionProvider.h"
#include "HLVPrototype/Speech/WorkerClock.h"

#include "HLVPlatform/Concurrency/SerialQueue.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace hlv {

class Bundle;
class VettedExecutable;

// The speech provider: vets and starts the speech worker, keeps it between requests, sends
// one request per segment (per piece of a long one) and waits for the answer with a time-out
// that grows with the audio, and stops the worker whenever the conversation can no longer be
// trusted, so the next request starts a fresh one. All worker I/O runs on its own serial queue.
class FluidAudioProvider final : public TranscriptionProvider {
public:
    static constexpr const char* kProviderID = "parakeet-tdt-0.6b-v3-fluid-audio";
    static constexpr const char* kWorkerName = "hlv-fluidaudio-worker";
    // Loading a 650 MB encoder from a cold disk on a slow machine takes tens of seconds: the
    // handshake gets at least this long, and more for bigger model files (handshakeTimeout).
    static constexpr std::chrono::seconds kHandshakeTimeout{90};
    // A worker that does not take a request of at most ~26 MB within this long is stuck.
    static constexpr std::chrono::seconds kWriteTimeout{30};
    // A worker line longer than this is not an answer of ours (texts are a few KB).
    static constexpr qsizetype kMaxResponseBytes = 16 * 1024 * 1024;
    // Longer audio goes to the worker in pieces, one request each: the worker refuses more than
    // ten minutes, and a request's time-out (2 × length + 30 s, at most 600 s) covers 285 s.
    static constexpr qint64 kMaxRequestSamples = 240 * RecognitionAudioFormat::sampleRate;
    // Each cut lies at the quietest moment of this last stretch before the limit.
    static constexpr qint64 kPauseSearchSamples = 30 * RecognitionAudioFormat::sampleRate;

    struct Dependencies {
        // The speech-model folder in use (the model manager's active folder).
        std::function<QString()> activeModelPath;
        // Quick check that the model's key files exist and are not empty.
        std::function<bool(const QString&)> validateModel;
        // Full verification of the model folder, run before every worker start.
        std::function<bool(const QString&)> modelIntegrityCheck;
        // Whether a freshly started process runs the vetted file.
        std::function<bool(pid_t, const VettedExecutable&)> runningProcessIntegrityCheck;
        std::shared_ptr<WorkerClock> clock;
        // Told, on the provider's queue, when the model in the folder cannot be loaded: it
        // failed its verification or the worker said it could not load it.
        std::function<void(const QString& folder, const QString& reason)> modelUnusable;
        // Where the worker keeps its converted copy of the encoder (--derived-dir); empty: the
        // worker loads the model file itself, at the cost of a second copy of its weights.
        QString derivedModelFolder;
    };
    // Production checks: the manifest's speech-model files, vetting of the running process,
    // the system clock. activeModelPath has no default until the model store exists.
    static Dependencies defaultDependencies(std::function<QString()> activeModelPath);

    // Throws HLVError::workerMissing or HLVError::modelMissing(path). Starts the warm-up;
    // `warmupCompletion` is called once, on the provider's queue: true when the worker became
    // ready, false when it did not or the provider was released first.
    FluidAudioProvider(const Bundle& bundle, std::function<void(bool)> warmupCompletion,
                       Dependencies dependencies);
    // Terminates a running worker.
    ~FluidAudioProvider() override;

    QString providerID() const override;
    QCoro::Task<TranscriptionResult> transcribe(CapturedAudio audio,
                                                std::optional<QString> language) override;

    // max(90 s, 30 s + 0.3 s per MiB) for the model files the worker loads: loading copies
    // every weight, which took from 20 to 63 s for the 672 MB pair on two cores of a busy machine.
    static std::chrono::milliseconds handshakeTimeout(qint64 modelBytes);

    // min(600, max(45, 2 × seconds + 30)) for the audio's length.
    static double requestTimeoutSeconds(qint64 pcmByteCount);

    // Quick check of the files our worker loads (the speech-model table's key files).
    static bool hasModelKeyFiles(const QString& folder);

private:
    class Worker;
    std::shared_ptr<Worker> m_worker;
    SerialQueue m_queue;
};

} // namespace hlv
