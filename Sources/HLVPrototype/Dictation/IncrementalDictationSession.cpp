/*
 * Recognises a dictation piece by piece while it is still being recorded and joins the pieces into
 * one transcript at the end. append() fills the buffer, and scheduleNext() picks the next chunk
 * and dispatches it to runSegment(), which recognises and refines it, stores the text in m_pieces
 * and calls scheduleNext() again. m_processing keeps this to one segment at a time, so the pieces
 * stay in spoken order. finish() adds the last audio, sets m_finishing and waits until complete()
 * hands over a result or an error. Empty recognitions go through m_recovery; other errors end up
 * in m_failure and stop further recognition.
 */
#include "HLVPrototype/Dictation/IncrementalDictationSession.h"

#include "HLVPlatform/Logging/Log.h"
#include "HLVPrototype/Core/HLVError.h"
#include "HLVPrototype/Speech/RecognitionAudioFormat.h"

#include <algorithm>
#include <cmath>

namespace hlv {

namespace {

constexpr const char* kCategory = "incremental-stages";

QString number(double value) {
    return QString::number(value, 'f', 6);
}
QString flag(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
double chunkSeconds(const std::optional<EmptyRecognitionRecovery::Chunk>& chunk) {
    return chunk ? chunk->duration() : 0.0;
}

// An explicit policy wins over the adaptive flag, which only chooses the default.
PauseBoundaryPolicy choosePolicy(bool adaptive, std::optional<PauseBoundaryPolicy> policy) {
    if (policy)
        return *policy;
    return adaptive ? PauseBoundaryPolicy::progressive : PauseBoundaryPolicy::strict;
}

} // namespace

// Rethrowing is the way to look inside an exception_ptr. The pointer must not be null, since
// rethrowing a null one is undefined.
bool IncrementalDictationSession::isNoSpeech(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const HLVError& e) {
        return e.code() == HLVError::Code::noSpeech;
    } catch (...) {
        return false;
    }
}

// m_buffer is built from m_targetDuration and m_policy, so both must be declared before it:
// members are initialised in declaration order, not in the order of this list.
IncrementalDictationSession::IncrementalDictationSession(Options options, Scheduler& scheduler)
    : m_scheduler(scheduler), m_provider(std::move(options.provider)),
      m_pipeline(std::move(options.pipeline)), m_language(std::move(options.language)),
      m_onSegment(std::move(options.onSegment)), m_targetDuration(options.targetDuration),
      m_policy(choosePolicy(options.adaptive, options.boundaryPolicy)), m_buffer(m_targetDuration, m_policy),
      m_onBacklog(std::move(options.onBacklog)) {
    m_recovery.enabled = options.recoverEmptyLiveSegments;
    // With this off, flush() never hands a chunk back for sending alone; it counts the chunk as
    // unresolved.
    m_recovery.allowStandaloneRetry = false;
    Log::info(kCategory, QStringLiteral("session_started target_seconds=%1 live_callback=%2")
                             .arg(number(m_targetDuration), flag(static_cast<bool>(m_onSegment))));
}

// Counts all audio that has no outcome yet, the segment in flight included. runSegment() relies on
// that to report how much a failure gave up.
double IncrementalDictationSession::pendingSeconds() const {
    return m_buffer.bufferedDuration() + chunkSeconds(m_recovery.pending) +
           chunkSeconds(m_recovery.successorFallback) + chunkSeconds(m_deferredChunk) + m_inFlightSeconds;
}

// Unlike pendingSeconds(), this leaves out the segment in flight, whose delay updateBacklog()
// judges by time. Buffered audio counts only beyond the normal fill: if the larger of target and
// allowance is 20 s, 26 s buffered adds 6 s and 15 s adds nothing.
double IncrementalDictationSession::recognitionBacklogSeconds() const {
    double bufferedExcess = 0;
    if (m_policy != PauseBoundaryPolicy::strict && std::isfinite(m_targetDuration))
        bufferedExcess = std::max(0.0, m_buffer.bufferedDuration() -
                                           std::max(m_targetDuration, bufferedLagAllowanceSeconds));
    return bufferedExcess + chunkSeconds(m_recovery.pending) + chunkSeconds(m_recovery.successorFallback) +
           chunkSeconds(m_deferredChunk);
}

void IncrementalDictationSession::append(const PendingCapturedAudio& audio) {
    if (m_finishing || m_completed)
        return;
    // After a failure new audio is no longer buffered, only counted: as abandoned, and as rejected
    // so that the reported duration still covers it.
    if (m_failure) {
        const double seconds = durationSeconds(audio);
        m_rejectedAfterFailureSeconds += seconds;
        m_diagnostics.abandonedSeconds += seconds;
        return;
    }
    try {
        m_buffer.append(audio);
    } catch (...) {
        // The error is kept rather than thrown at the caller; it takes effect in scheduleNext()
        // once the session is finishing.
        m_failure = std::current_exception();
    }
    scheduleNext();
    updateBacklog();
    if (m_buffer.totalDuration() >= m_nextDiagnosticSecond) {
        m_nextDiagnosticSecond = m_buffer.totalDuration() + diagnosticIntervalSeconds;
        writeProgressRecords();
    }
}

void IncrementalDictationSession::writeProgressRecords() {
    const auto& detector = m_buffer.liveDetector();
    const double rate = m_buffer.sampleRate();
    const double window = LivePhrasePauseDetector::windowSeconds;
    Log::info(kCategory,
              QStringLiteral("capture_progress captured_seconds=%1 buffered_seconds=%2 processing=%3 "
                             "longest_quiet_seconds=%4 last_rms=%5 quiet_threshold=%6")
                  .arg(number(m_buffer.totalDuration()), number(m_buffer.bufferedDuration()),
                       flag(m_processing), number(m_buffer.longestQuietSeconds()),
                       number(m_buffer.lastWindowRMS()), number(m_buffer.lastQuietThreshold())));
    Log::info(
        kCategory,
        QStringLiteral("pause_estimates noise_level=%1 speech_level=%2 quiet_candidate_seconds=%3")
            .arg(number(m_buffer.noiseFloor()), number(m_buffer.liveSpeechLevel()),
                 number(durationSeconds(
                     static_cast<std::size_t>(std::max<std::int64_t>(0, m_buffer.quietFrames())), rate))));
    Log::info(
        kCategory,
        QStringLiteral("pause_calibration noise_db=%1 leading_digital_silence_seconds=%2 "
                       "digital_silence_seconds=%3")
            .arg(number(detector ? detector->noiseDB() : 0.0),
                 number(detector ? static_cast<double>(detector->leadingDigitalSilentWindows()) * window : 0),
                 number(detector ? static_cast<double>(detector->digitalSilentWindows()) * window : 0)));
    Log::info(
        kCategory,
        QStringLiteral("pause_low_level leading_seconds=%1 total_seconds=%2 minimum_window_db=%3 "
                       "calibration_batches=%4")
            .arg(number(detector ? static_cast<double>(detector->leadingLowLevelWindows()) * window : 0),
                 number(detector ? static_cast<double>(detector->lowLevelWindows()) * window : 0),
                 number(detector ? detector->minimumWindowDB() : 0.0))
            .arg(detector ? detector->calibrationBatches() : 0));
}

void IncrementalDictationSession::updateBacklog() {
    // A request is slow only when it has run longer than both slowRequestAfter and the audio it
    // carries: a 30 s segment is not slow before 30 s have passed, however small the fixed limit.
    const bool slow = m_recognitionStartedAt && m_scheduler.now() - *m_recognitionStartedAt >
                                                    std::max(slowRequestAfter, seconds(m_inFlightSeconds));
    const bool changed = m_backlog.update(recognitionBacklogSeconds(), slow);
    // The owner's handler only records the report; it never calls back into the session.
    if (changed && !m_finishing && m_onBacklog)
        m_onBacklog(m_backlog.behind, m_backlog.revision);
}

// Chooses the next step, in order: a successor fallback, a deferred chunk, fresh audio from the
// buffer, then, when finishing, the final result. It has to be called again whenever audio
// arrives, a segment ends or the stop comes, because nothing here polls.
void IncrementalDictationSession::scheduleNext() {
    if (m_processing || m_completed)
        return;
    if (m_failure) {
        // A failure during recording stays silent until finish(), when a waiter exists to receive
        // it.
        if (!m_finishing)
            return;
        // The larger value is kept because the failed segment no longer counts as pending. If it
        // held 10 s with 5 s buffered, 15 s were recorded at the failure, while pendingSeconds()
        // now gives 5.
        m_diagnostics.abandonedSeconds = std::max(m_diagnostics.abandonedSeconds, pendingSeconds());
        const QString recognised = m_pieces.join(QLatin1Char(' ')).trimmed();
        if (!recognised.isEmpty()) {
            // The segments recognised before the failure are kept: the failed rest counts as one
            // unrecognised part, so the text is delivered with the warning instead of being lost.
            Log::warning(kCategory, QStringLiteral("recognition_failed_partial_text_kept"));
            complete(
                TranscriptionResult{recognised, m_provider->providerID(), m_recovery.unresolvedCount + 1},
                nullptr);
            return;
        }
        complete(std::nullopt, m_failure);
        return;
    }
    // This audio was spoken before anything still in the buffer, so it goes first to keep the
    // pieces in order.
    if (m_recovery.successorFallback) {
        Chunk chunk = std::move(*m_recovery.successorFallback);
        m_recovery.successorFallback.reset();
        dispatch(std::move(chunk));
        return;
    }
    std::optional<Chunk> candidate;
    if (m_deferredChunk) {
        candidate = std::move(m_deferredChunk);
        // Moving from an optional leaves it engaged. Without the reset, an emptied chunk would be
        // taken for a deferred one on the next call.
        m_deferredChunk.reset();
    } else if (auto audio = m_buffer.next(m_finishing)) {
        candidate = Chunk{std::move(*audio), m_buffer.lastTakenVoicedSeconds()};
    }
    if (candidate) {
        // combine() gets a copy, so that candidate is still whole if the join is refused.
        if (auto combined = m_recovery.combine(*candidate)) {
            dispatch(std::move(*combined));
            return;
        }
        // With 50 s pending and 80 s new, the join would exceed 120 s: the new chunk waits here,
        // flush() counts the old one as unresolved, and the repeated call below sends the 80 s
        // alone.
        m_deferredChunk = std::move(candidate);
        if (auto flushed = m_recovery.flush()) {
            dispatch(std::move(*flushed));
            return;
        }
    } else if (m_finishing) {
        // No later segment will come for the carried chunk to join, so it is given up before the
        // result is built.
        if (auto flushed = m_recovery.flush()) {
            dispatch(std::move(*flushed));
            return;
        }
    }
    if (m_deferredChunk) {
        scheduleNext();
        return;
    }
    if (!m_finishing)
        return;
    const QString text = m_pieces.join(QLatin1Char(' ')).trimmed();
    if (!text.isEmpty()) {
        complete(TranscriptionResult{text, m_provider->providerID(), m_recovery.unresolvedCount}, nullptr);
        return;
    }
    // Without any text, unresolved parts mean that somebody spoke but was not understood;
    // otherwise the recording counts as holding no speech.
    const HLVError error =
        m_recovery.unresolvedCount > 0 ? HLVError::unrecognizedSpeech() : HLVError::noSpeech();
    complete(std::nullopt, std::make_exception_ptr(error));
}

void IncrementalDictationSession::dispatch(Chunk chunk) {
    // This state must be set before runSegment() is called: a QCoro task runs at once up to its
    // first suspension, so a quick segment could already clear it within that call.
    m_processing = true;
    m_inFlightSeconds = chunk.duration();
    m_recognitionStartedAt = m_scheduler.now();
    if (!m_finishing)
        ++m_diagnostics.segmentsBeforeStop;
    updateBacklog();
    Log::info(kCategory, QStringLiteral("segment_ready duration_seconds=%1 after_stop=%2")
                             .arg(number(chunk.duration()), flag(m_finishing)));
    // Detached: the task keeps the session alive until the segment is done.
    runSegment(shared_from_this(), std::move(chunk));
}

QCoro::Task<QString> IncrementalDictationSession::recognise(Chunk chunk) {
    const std::optional<CapturedAudio> request =
        RecognitionAudioFormat::requestAudio(chunk.audio.monoSamples, chunk.audio.sampleRate);
    if (!request)
        throw HLVError::recordingFailed();
    const CapturedAudio& audio = *request;
    // co_await is not allowed inside a catch handler, so the handler only notes the failure and
    // the second attempt follows after it.
    bool workerFailedOnce = false;
    try {
        const TranscriptionResult result = co_await m_provider->transcribe(audio, m_language);
        co_return result.text;
    } catch (const HLVError& e) {
        if (e.code() != HLVError::Code::workerFailed)
            throw;
        workerFailedOnce = true;
    }
    // A worker failure is often a worker that had to be restarted: the same request once more.
    Q_ASSERT(workerFailedOnce);
    // An error from this attempt goes to the caller, so a request is sent twice at most.
    const TranscriptionResult result = co_await m_provider->transcribe(audio, m_language);
    co_return result.text;
}

// Taking the shared pointer by value stores it in the coroutine frame, which keeps the reference s
// valid across each await even if the owner has let the session go.
QCoro::Task<void> IncrementalDictationSession::runSegment(std::shared_ptr<IncrementalDictationSession> self,
                                                          Chunk chunk) {
    IncrementalDictationSession& s = *self;
    std::optional<QString> recognised;
    std::exception_ptr error;
    try {
        recognised = co_await s.recognise(chunk);
    } catch (...) {
        error = std::current_exception();
    }
    if (recognised) {
        Log::info(kCategory, QStringLiteral("recognition_complete"));
        // Blank text is treated like the provider's own no-speech error, so both take the recovery
        // path below.
        if (recognised->trimmed().isEmpty())
            error = std::make_exception_ptr(HLVError::noSpeech());
    }
    if (!error) {
        // A successor fallback is marked as a retry too, so it must be tested first to land in its
        // own counter.
        if (chunk.isSuccessorFallback)
            ++s.m_recovery.successorSalvagedCount;
        else if (chunk.isRetry)
            ++s.m_recovery.recoveredCount;
        // Refinement time never counts as recognition lag.
        s.m_inFlightSeconds = 0;
        s.m_recognitionStartedAt.reset();
        s.updateBacklog();

        QCoro::Task<QString> refining = s.m_pipeline->refine(*recognised);
        const QString text = co_await refining;
        Log::info(kCategory, QStringLiteral("refinement_complete"));
        // Text that refinement empties adds no piece and is not counted as unresolved.
        if (!text.isEmpty()) {
            s.m_pieces.append(text);
            if (s.m_onSegment) {
                try {
                    co_await s.m_onSegment(text);
                } catch (...) {
                    // The text is already in m_pieces, so a failing callback costs only the live
                    // delivery; the final transcript still contains it.
                    Log::warning(kCategory, QStringLiteral("segment_callback_failed"));
                }
            }
            // The stop may have arrived during the awaits above, so the flag is read only now.
            if (!s.m_finishing)
                ++s.m_diagnostics.completedBeforeStop;
            Log::info(kCategory, QStringLiteral("segment_callback_complete"));
        }
    } else if (isNoSpeech(error)) {
        // This may leave a pending chunk or a successor fallback behind, which scheduleNext()
        // below takes up.
        s.m_recovery.empty(chunk);
        Log::info(kCategory,
                  QStringLiteral("empty_recognition voiced_seconds=%1 retry=%2 pending=%3 unresolved=%4")
                      .arg(number(chunk.voicedSeconds), flag(chunk.isRetry),
                           flag(s.m_recovery.pending.has_value()), flag(s.m_recovery.unresolvedCount > 0)));
    } else {
        // Must be read before m_inFlightSeconds is cleared below, or the failed segment itself
        // would be missing from the sum.
        s.m_diagnostics.abandonedSeconds = s.pendingSeconds();
        s.m_failure = error;
    }
    s.m_inFlightSeconds = 0;
    s.m_recognitionStartedAt.reset();
    // scheduleNext() returns at once while this is set, so it has to be cleared first.
    s.m_processing = false;
    s.scheduleNext();
    s.updateBacklog();
}

QCoro::Task<TranscriptionResult> IncrementalDictationSession::finish(PendingCapturedAudio remaining) {
    if (m_finishing || m_completed)
        throw HLVError::recordingFailed();
    if (m_failure)
        m_diagnostics.abandonedSeconds += durationSeconds(remaining);
    // Nothing left to add is not an error, whatever rate the empty piece names.
    if (!remaining.monoSamples.empty()) {
        try {
            m_buffer.append(remaining);
        } catch (...) {
            m_failure = std::current_exception();
        }
    }
    // Set after the last audio is in the buffer and before scheduleNext(), which from now on may
    // flush the carried chunk and complete the session.
    m_finishing = true;
    Log::info(kCategory,
              QStringLiteral("stop_received captured_seconds=%1").arg(number(m_buffer.totalDuration())));
    // Too short a recording ends here without scheduling its audio. After a failure the check is
    // skipped, so that the stored error or the text recognised so far is reported.
    if (!m_failure && m_buffer.totalDuration() < minimumRecordingSeconds) {
        captureDiagnostics();
        m_completed = true;
        m_buffer.reset();
        throw HLVError::noSpeech();
    }
    // scheduleNext() may complete the session before the wait below begins. The result then rests
    // in this shared waiter, which outlives m_waiter.
    auto waiter = std::make_shared<Waiter>();
    m_waiter = waiter;
    // The caller may drop the session while waiting; the segment task still holds it.
    auto keepAlive = shared_from_this();
    scheduleNext();
    // Named, not a temporary of the co_await expression: g++ 12 destroys such a temporary twice.
    WaiterAwaitable awaitable{std::move(waiter)};
    TranscriptionResult result = co_await awaitable;
    co_return result;
}

// Copies figures out of the buffer, the recovery and the backlog, so it must run before the first
// two are reset.
void IncrementalDictationSession::captureDiagnostics() {
    const auto& detector = m_buffer.liveDetector();
    // Audio refused after a failure never reached the buffer: 40 s buffered and 5 s refused give
    // 45 s.
    m_diagnostics.duration = m_buffer.totalDuration() + m_rejectedAfterFailureSeconds;
    m_diagnostics.calibrationBatches = detector ? detector->calibrationBatches() : 0;
    m_diagnostics.minimumWindowDB = detector ? detector->minimumWindowDB() : 0;
    m_diagnostics.leadingLowLevelSeconds =
        detector
            ? static_cast<double>(detector->leadingLowLevelWindows()) * LivePhrasePauseDetector::windowSeconds
            : 0;
    m_diagnostics.empty = m_recovery.emptyCount;
    m_diagnostics.carried = m_recovery.carriedCount;
    m_diagnostics.recovered = m_recovery.recoveredCount;
    m_diagnostics.unresolved = m_recovery.unresolvedCount;
    m_diagnostics.successorSalvaged = m_recovery.successorSalvagedCount;
    m_diagnostics.maximumBacklog = m_backlog.maximum;
    m_diagnostics.everBehind = m_backlog.everBehind;
    m_diagnostics.slowRequestObserved = m_backlog.slowRequestObserved;
}

void IncrementalDictationSession::complete(std::optional<TranscriptionResult> result,
                                           std::exception_ptr error) {
    captureDiagnostics();
    m_completed = true;
    // Held locally from here on, because the resumed caller may release the session or look at its
    // state.
    std::shared_ptr<Waiter> waiter = std::move(m_waiter);
    m_waiter.reset();
    m_pieces.clear();
    m_recovery = EmptyRecognitionRecovery{};
    m_deferredChunk.reset();
    m_buffer.reset();
    if (!waiter)
        return;
    waiter->result = std::move(result);
    waiter->error = error;
    // Resumed last, after the session's own state is settled: the caller may run on at once.
    if (auto handle = std::exchange(waiter->handle, {}))
        handle.resume();
}

} // namespace hlv
