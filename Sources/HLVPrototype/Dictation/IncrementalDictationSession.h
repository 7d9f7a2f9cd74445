#pragma once

#include "HLVPlatform/Scheduling/Scheduler.h"
#include "HLVPrototype/Dictation/Capture/PauseAlignedAudioBuffer.h"
#include "HLVPrototype/Dictation/Capture/PauseBoundaryPolicy.h"
#include "HLVPrototype/Dictation/Capture/PendingCapturedAudio.h"
#include "HLVPrototype/Dictation/DictationBacklog.h"
#include "HLVPrototype/Dictation/DictationDiagnostics.h"
#include "HLVPrototype/Dictation/EmptyRecognitionRecovery.h"
#include "HLVPrototype/Refinement/TranscriptPipeline.h"
#include "HLVPrototype/Speech/TranscriptionProvider.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace hlv {

// Turns the audio of one recording into text while the user still speaks: captured audio is
// collected in a pause-aligned buffer, each segment it offers is recognised and refined in
// recording order, one at a time, and finish() returns the joined text.
//
// Lives on the main thread; the event loop stands for its serial executor. Every await (the
// provider, the refinement, the segment callback) lets append() run in between, while
// `processing` keeps a second segment from starting. Hold it in a shared_ptr: a segment
// already started keeps the session alive until it ends.
class IncrementalDictationSession : public std::enable_shared_from_this<IncrementalDictationSession> {
public:
    // Called with each finished segment text, awaited before the next segment starts.
    using SegmentCallback = std::function<QCoro::Task<void>(QString)>;
    // Told when the session falls behind or catches up; not awaited.
    using BacklogCallback = std::function<void(bool behind, std::int64_t revision)>;

    // Shorter recordings are not worth a request.
    static constexpr double minimumRecordingSeconds = 0.75;
    // Progress records are written every this many seconds of captured audio.
    static constexpr double diagnosticIntervalSeconds = 5.0;
    // A request outstanding longer than this, or than the audio it carries when that is longer,
    // counts as slow (behind): recognition slower than speech cannot keep up, while a long
    // segment recognised in a fraction of its length can.
    static constexpr Duration slowRequestAfter = seconds(5.0);
    // Buffered audio counts as lag only beyond this, or beyond the target when that is larger.
    static constexpr double bufferedLagAllowanceSeconds = 60.0;

    struct Options {
        std::shared_ptr<TranscriptionProvider> provider;
        // Refines each recognised segment; its clean-up is the owner's to apply.
        std::shared_ptr<const TranscriptPipeline> pipeline;
        std::optional<QString> language;
        double targetDuration = 15.0;
        bool adaptive = true;
        std::optional<PauseBoundaryPolicy> boundaryPolicy;
        bool recoverEmptyLiveSegments = false;
        BacklogCallback onBacklog;
        SegmentCallback onSegment;
    };

    IncrementalDictationSession(Options options, Scheduler& scheduler);
    IncrementalDictationSession(const IncrementalDictationSession&) = delete;
    IncrementalDictationSession& operator=(const IncrementalDictationSession&) = delete;

    static std::shared_ptr<IncrementalDictationSession> make(Options options, Scheduler& scheduler) {
        return std::make_shared<IncrementalDictationSession>(std::move(options), scheduler);
    }

    void append(const PendingCapturedAudio& audio);
    // Feeds the last audio, waits until every segment is done and returns the joined text.
    // Throws HLVError (noSpeech, unrecognizedSpeech, recordingFailed, or the recognition's).
    QCoro::Task<TranscriptionResult> finish(PendingCapturedAudio remaining);
    // Whether an error that a recognition threw says it heard no speech.
    static bool isNoSpeech(const std::exception_ptr& error);

    const DictationDiagnostics& diagnostics() const { return m_diagnostics; }
    double targetDuration() const { return m_targetDuration; }
    PauseBoundaryPolicy boundaryPolicy() const { return m_policy; }
    bool hasSegmentCallback() const { return static_cast<bool>(m_onSegment); }
    bool isProcessing() const { return m_processing; }
    bool isCompleted() const { return m_completed; }

    double pendingSeconds() const;
    double recognitionBacklogSeconds() const;

private:
    using Chunk = EmptyRecognitionRecovery::Chunk;

    // The suspended finish() call and what resumes it.
    struct Waiter {
        std::optional<TranscriptionResult> result;
        std::exception_ptr error;
        std::coroutine_handle<> handle;
        bool done() const { return result.has_value() || error != nullptr; }
    };
    struct WaiterAwaitable {
        std::shared_ptr<Waiter> waiter;
        bool await_ready() const noexcept { return waiter->done(); }
        void await_suspend(std::coroutine_handle<> h) { waiter->handle = h; }
        TranscriptionResult await_resume() const {
            if (waiter->error)
                std::rethrow_exception(waiter->error);
            return *waiter->result;
        }
    };

    void scheduleNext();
    void dispatch(Chunk chunk);
    void updateBacklog();
    void writeProgressRecords();
    void captureDiagnostics();
    void complete(std::optional<TranscriptionResult> result, std::exception_ptr error);
    static QCoro::Task<void> runSegment(std::shared_ptr<IncrementalDictationSession> self, Chunk chunk);
    QCoro::Task<QString> recognise(Chunk chunk);

    Scheduler& m_scheduler;
    std::shared_ptr<TranscriptionProvider> m_provider;
    std::shared_ptr<const TranscriptPipeline> m_pipeline;
    std::optional<QString> m_language;
    SegmentCallback m_onSegment;
    double m_targetDuration;
    PauseBoundaryPolicy m_policy;
    PauseAlignedAudioBuffer m_buffer;
    QStringList m_pieces;
    bool m_processing = false;
    bool m_finishing = false;
    bool m_completed = false;
    std::exception_ptr m_failure;
    std::shared_ptr<Waiter> m_waiter;
    double m_nextDiagnosticSecond = diagnosticIntervalSeconds;
    EmptyRecognitionRecovery m_recovery;
    std::optional<Chunk> m_deferredChunk;
    BacklogCallback m_onBacklog;
    DictationBacklog m_backlog;
    double m_inFlightSeconds = 0;
    std::optional<Scheduler::TimePoint> m_recognitionStartedAt;
    DictationDiagnostics m_diagnostics;
    double m_rejectedAfterFailureSeconds = 0;
};

} // namespace hlv
