// A stopped recording's way to Ready: the rest of its recognition, the text delivered, the outcome
// shown, the history entry and the summary line, then the end of the recording.
#include "HLVPrototype/Dictation/DictationDelivery.h"

#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Util/Uuid.h"
#include "HLVPrototype/Dictation/Capture/CaptureAdmissionGate.h"
#include "HLVPrototype/Dictation/IncrementalDictationSession.h"
#include "HLVPrototype/Dictation/Insertion/LastTranscriptBuffer.h"
#include "HLVPrototype/Dictation/Insertion/Paste.h"
#include "HLVPrototype/Dictation/Insertion/TextInsertionService.h"
#include "HLVPrototype/Dictation/LiveDictationDelivery.h"
#include "HLVPrototype/Settings/HistoryRepository.h"
#include "HLVPrototype/Settings/SettingsRepository.h"

#include <QDateTime>
#include <QStringList>

#include <utility>

namespace hlv {

namespace {

constexpr const char* kSummaryCategory = "dictation-summary";

} // namespace

// What live insertion did not put in: pieces the window never read, then what was kept back
// after them.
QString DictationDelivery::liveRemainder(const StoppedRecording& recording) const {
    if (!recording.liveDelivery)
        return {};
    return m_insertion.unpastedLiveText() + recording.liveDelivery->remaining();
}

// Live insertion stopped before all of the text was in.
bool DictationDelivery::hasLiveRemainder(const StoppedRecording& recording) const {
    return !liveRemainder(recording).isEmpty();
}

// Live insertion stopped after part of the text was in; one that put nothing in ends as a
// copy made at the stop does.
bool DictationDelivery::liveInsertionStoppedPartway(const StoppedRecording& recording) const {
    return hasLiveRemainder(recording) && liveRemainder(recording) != recording.liveDelivery->text();
}

DictationDelivery::DictationDelivery(TextInsertionService& insertion, HistoryRepository& history,
                                     SettingsRepository& settings, Scheduler& scheduler,
                                     LastTranscriptBuffer& lastTranscript, CaptureAdmissionGate* admission,
                                     DictationOutcomes& outcomes, Owner owner)
    : m_insertion(insertion), m_history(history), m_settings(settings), m_scheduler(scheduler),
      m_lastTranscript(lastTranscript), m_admission(admission), m_outcomes(outcomes),
      m_owner(std::move(owner)) {}

DictationDelivery::~DictationDelivery() = default;

bool DictationDelivery::waitsOnlyOnPastes() const {
    return m_insertion.finalTextWaitsForPastes();
}

TranscriptPipeline::Cleanup DictationDelivery::transcriptCleanup(const SettingsRepository& settings) {
    return {settings.removeFillerWords(), settings.personalVocabulary()};
}

void DictationDelivery::deliver(StoppedRecording recording) {
    recording.target = windowAtTheStop(recording);
    auto task = run(std::move(recording));
    (void)task;
}

// The text is delivered and its clipboard clean-up over, then its outcome shows for a while; the
// recording ends on every path.
QCoro::Task<void> DictationDelivery::run(StoppedRecording recording) {
    const DictationOperationGuard guard = recording.guard;
    m_outcomes.deliveryBegins(guard);
    const std::optional<Outcome> outcome = co_await recogniseAndDeliver(recording);
    if (!guard.ownerAlive())
        co_return;
    if (outcome)
        co_await m_scheduler.sleep(m_outcomes.tell(guard, *outcome));
    else
        m_outcomes.nothingToTell(guard);
    if (guard.ownerAlive())
        endRecording(recording);
}

// Gives back how the delivery ended, or none when the recognition failed, found nothing, or the
// work was no longer this recording's before its text went anywhere.
QCoro::Task<std::optional<DictationDelivery::Outcome>>
DictationDelivery::recogniseAndDeliver(StoppedRecording& recording) {
    const DictationOperationGuard& guard = recording.guard;
    std::optional<TranscriptionResult> result;
    std::exception_ptr error;
    ++m_recognising;
    try {
        result = co_await recording.session->finish(std::move(recording.remaining));
    } catch (...) {
        error = std::current_exception();
    }
    if (!guard.ownerAlive())
        co_return std::nullopt;
    --m_recognising;
    if (error && guard.isCurrent())
        tellFailure(recording, error);
    if (error || !guard.ownerAlive())
        co_return std::nullopt;

    // Cleaned with the settings as they are now; live delivery cleaned each piece as it went.
    const auto& live = recording.liveDelivery;
    const QString finalText = live ? live->text() : transcriptCleanup(m_settings).apply(result->text);
    if (!guard.isCurrent())
        co_return std::nullopt;
    if (finalText.trimmed().isEmpty()) {
        logSummary(recording, m_insertion.liveBlockReason());
        co_return std::nullopt;
    }

    // Taken before this delivery changes what insertion knows.
    const std::optional<LiveInsertionBlock> blocked = liveBlockReason(recording);
    const std::optional<TextDeliveryResult> lastLiveResult = m_insertion.lastLiveDeliveryResult();
    m_lastTranscript.replace(finalText);
    // Waiting here for an earlier paste's watch is not busy: a newer recording may start, and this
    // dictation still goes in and is told.
    const TextDelivery delivery = co_await insertOrCopy(recording, finalText, lastLiveResult);
    if (!guard.ownerAlive())
        co_return std::nullopt;
    const std::shared_ptr<Paste>& paste = delivery.paste;
    const std::optional<PasteKeystroke> keystroke = m_insertion.copiedTextKeystroke();
    const bool notesTellTheCopy = liveInsertionStoppedPartway(recording);
    const std::optional<QString> notes = warningFor(*result, recording, blocked, keystroke, notesTellTheCopy);
    m_outcomes.showWhileTheWindowReads(guard, paste, delivery.result, notes);

    // The text was delivered, so it is kept even when a newer recording has started.
    recordHistoryEntry(finalText, *result);
    logSummary(recording, blocked);
    // The recognition is over. What follows may wait past the owner's end (an app quitting never
    // resumes the timed return), so the session, and with it the speech provider whose destruction
    // ends the worker, is not kept for it.
    recording.session.reset();

    // The paste's own outcome; without one, the clipboard restores of live insertion.
    std::optional<TextDeliveryResult> cleanup;
    if (paste)
        cleanup = co_await paste->concluded();
    else
        cleanup = co_await m_insertion.pasteCleanup().finish();
    if (!guard.ownerAlive())
        co_return std::nullopt;
    TextDeliveryResult told = delivery.result;
    if (!paste && told == TextDeliveryResult::insertionSent && cleanup)
        told = *cleanup;
    co_return Outcome{
        .result = told,
        .paste = paste,
        .keystroke = keystroke,
        .notes = notesTellTheCopy ? warningFor(*result, recording, blocked, keystroke, false) : notes,
        .copyTold =
            notesTellTheCopy ? std::optional(blocked.value_or(LiveInsertionBlock::unknown)) : std::nullopt,
        .window = recording.target};
}

// Where a delivery goes, taken at the stop: the window in front then, never one the user turns to
// while the text is recognised or waits; live pieces went to the recording's own window.
std::optional<RunningApplication> DictationDelivery::windowAtTheStop(const StoppedRecording& recording) {
    return recording.liveDelivery ? m_insertion.applicationAtRecordingStart()
                                  : m_insertion.editingApplication();
}

// The text goes to the window taken at the stop, once an earlier paste's watch is over. When it
// can go, the key is sent only if that window is still in front (or nothing of the user's came
// over it, as when the stop came from this app's own pill); otherwise the text is copied and the
// user told which window it was for. Live delivery inserted what it could while recording: the rest
// goes on the clipboard.
QCoro::Task<TextDelivery> DictationDelivery::insertOrCopy(const StoppedRecording& recording, QString text,
                                                          std::optional<TextDeliveryResult> lastLiveResult) {
    if (!recording.liveDelivery) {
        // A quit during the wait ends the work.
        auto stillWanted = [guard = recording.guard] { return guard.ownerAlive(); };
        co_return co_await m_insertion.insertFinalText(std::move(text), recording.target,
                                                       std::move(stillWanted));
    }
    // All of it went out while recording: the last piece's paste is this dictation's, watched for
    // its read as any paste is.
    const LiveDictationDelivery& live = *recording.liveDelivery;
    const std::shared_ptr<Paste>& last = live.lastPaste();
    if (!hasLiveRemainder(recording))
        co_return TextDelivery{lastLiveResult.value_or(TextDeliveryResult::insertedAndClipboardRestored),
                               last};
    // Only the last piece is left, unread, and its copy still waits where its key reads it: written
    // again, a late read could no longer be seen, so that paste stays the dictation's.
    if (live.remaining().isEmpty() && last && last->copyWaitsOnClipboard() &&
        m_insertion.unpastedLiveText() == last->text)
        co_return TextDelivery{TextDeliveryResult::copiedFallback, last};
    // Where the named keystroke pastes it: the PRIMARY selection too for Shift+Insert. The rest of
    // a dictation partly in is watched as a paste's copy: the window's read of it is the dictation's.
    if (liveInsertionStoppedPartway(recording))
        co_return TextDelivery{TextDeliveryResult::copiedFallback,
                               m_insertion.leaveLiveRemainder(liveRemainder(recording))};
    m_insertion.writeCopiedText(liveRemainder(recording));
    co_return TextDelivery{TextDeliveryResult::copiedFallback, nullptr};
}

QString DictationDelivery::lateStartText() {
    return QStringLiteral("The microphone opened late; the start of what you said may be missing.");
}

// What changed under a recording, in the words the user is told.
QString DictationDelivery::changeText(const StoppedRecording& recording) {
    return recording.serverWent ? QStringLiteral("The sound server stopped or restarted.")
                                : QStringLiteral("Audio configuration changed.");
}

// What live delivery collected stays available; a recording without speech says why only when
// the capture was cut.
void DictationDelivery::tellFailure(const StoppedRecording& recording, const std::exception_ptr& error) {
    const auto& live = recording.liveDelivery;
    logSummary(recording, liveBlockReason(recording));
    if (live) {
        if (!live->text().isEmpty())
            m_lastTranscript.replace(live->text());
        if (hasLiveRemainder(recording))
            m_insertion.writeCopiedText(liveRemainder(recording));
    }
    if (!IncrementalDictationSession::isNoSpeech(error)) {
        m_owner.showFailure(error);
        return;
    }
    std::optional<QString> told;
    if (recording.stalled)
        told = QStringLiteral(
            "The microphone stopped sending audio. Recording stopped; no speech was recognized.");
    else if (recording.deviceChanged)
        told = changeText(recording) + QStringLiteral(" Recording stopped; no speech was recognized.");
    else if (recording.startedLate)
        told = lateStartText();
    if (told)
        m_outcomes.showMessage(DictationState::warning(*told), DictationOutcomes::warningHold);
}

// Why live insertion stopped; unknown when it left text behind without saying why.
std::optional<LiveInsertionBlock>
DictationDelivery::liveBlockReason(const StoppedRecording& recording) const {
    if (const std::optional<LiveInsertionBlock> reason = m_insertion.liveBlockReason())
        return reason;
    return hasLiveRemainder(recording) ? std::optional(LiveInsertionBlock::unknown) : std::nullopt;
}

// What the user is told beside the text: unrecognised parts, a changed device, and with
// `tellTheCopy` the text left on the clipboard because live insertion was blocked.
std::optional<QString> DictationDelivery::warningFor(const TranscriptionResult& result,
                                                     const StoppedRecording& recording,
                                                     std::optional<LiveInsertionBlock> blocked,
                                                     std::optional<PasteKeystroke> keystroke,
                                                     bool tellTheCopy) const {
    QStringList notes;
    if (recording.startedLate)
        notes.append(lateStartText());
    if (result.unrecognizedParts > 0)
        notes.append(QStringLiteral("Part of the recording was not recognized."));
    if (recording.stalled)
        notes.append(QStringLiteral(
            "The microphone stopped sending audio. Recording stopped; captured audio processed."));
    else if (recording.deviceChanged)
        notes.append(changeText(recording) + QStringLiteral(" Recording stopped; captured audio processed."));
    if (tellTheCopy)
        notes.append(message(blocked.value_or(LiveInsertionBlock::unknown), keystroke));
    return notes.isEmpty() ? std::nullopt : std::optional(notes.join(QLatin1Char(' ')));
}

void DictationDelivery::recordHistoryEntry(const QString& text, const TranscriptionResult& result) {
    if (!m_settings.historyEnabled())
        return;
    const QDateTime now = dateFromWallClock(m_scheduler.wallClock());
    HistoryEntry entry;
    entry.id = makeUuidString();
    entry.createdAt = secondsSinceReferenceDate(now);
    entry.text = text;
    entry.providerID = result.providerID;
    entry.language = m_settings.historyLanguageLabel();
    if (result.unrecognizedParts > 0)
        entry.unrecognizedParts = result.unrecognizedParts;
    m_history.add(entry);
    m_history.prune(m_settings.historyRetention(), now);
}

void DictationDelivery::logSummary(const StoppedRecording& recording,
                                   std::optional<LiveInsertionBlock> blocked) {
    Log::info(kSummaryCategory, recording.session->diagnostics().notice(blocked, recording.deviceChanged));
}

// The admission token goes back whatever happened; a newer recording keeps its session.
void DictationDelivery::endRecording(const StoppedRecording& recording) {
    if (recording.token && m_admission)
        m_admission->finish(*recording.token);
    if (recording.guard.isCurrent())
        m_owner.endRecording();
}

} // namespace hlv
