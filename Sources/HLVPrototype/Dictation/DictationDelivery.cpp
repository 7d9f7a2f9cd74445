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

DictationState stateFor(TextDeliveryResult result, std::optional<PasteKeystroke> keystroke) {
    switch (result) {
    case TextDeliveryResult::insertionSent:
        return DictationState::success();
    case TextDeliveryResult::insertedAndClipboardRestored:
        return DictationState::insertedAndClipboardRestored();
    case TextDeliveryResult::insertedAndTranscriptKept:
        return DictationState::insertedAndTranscriptKept();
    case TextDeliveryResult::insertionSentClipboardChanged:
        return DictationState::insertionSentClipboardChanged();
    case TextDeliveryResult::copiedFallback:
        break;
    }
    return DictationState::copied(keystroke);
}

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
                                     Owner owner)
    : m_insertion(insertion), m_history(history), m_settings(settings), m_scheduler(scheduler),
      m_lastTranscript(lastTranscript), m_admission(admission), m_owner(std::move(owner)) {}

DictationDelivery::~DictationDelivery() = default;

TranscriptPipeline::Cleanup DictationDelivery::transcriptCleanup(const SettingsRepository& settings) {
    return {settings.removeFillerWords(), settings.personalVocabulary()};
}

void DictationDelivery::deliver(StoppedRecording recording) {
    auto task = run(std::move(recording));
    (void)task;
}

// The text is delivered and its clipboard clean-up over, then its outcome shows for a while; the
// recording ends on every path.
QCoro::Task<void> DictationDelivery::run(StoppedRecording recording) {
    const DictationOperationGuard guard = recording.guard;
    ++m_deliveriesRunning;
    const std::optional<Delivered> delivered = co_await recogniseAndDeliver(recording);
    if (!guard.ownerAlive())
        co_return;
    --m_deliveriesRunning;
    if (delivered)
        co_await m_scheduler.sleep(tell(guard, outcomeOf(*delivered)));
    else
        tellUntold();
    if (guard.ownerAlive())
        endRecording(recording);
}

// Gives back what was delivered, or none when the recognition failed, found nothing, or the work
// is no longer this recording's.
QCoro::Task<std::optional<DictationDelivery::Delivered>>
DictationDelivery::recogniseAndDeliver(StoppedRecording& recording) {
    const DictationOperationGuard& guard = recording.guard;
    std::optional<TranscriptionResult> result;
    std::exception_ptr error;
    try {
        result = co_await recording.session->finish(std::move(recording.remaining));
    } catch (...) {
        error = std::current_exception();
    }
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
        m_owner.setState(DictationState::ready());
        co_return std::nullopt;
    }

    // Taken before this delivery changes what insertion knows.
    const std::optional<LiveInsertionBlock> blocked = liveBlockReason(recording);
    const std::optional<TextDeliveryResult> lastLiveResult = m_insertion.lastLiveDeliveryResult();
    m_lastTranscript.replace(finalText);
    const TextDeliveryResult delivery = co_await insertOrCopy(recording, finalText, lastLiveResult);
    if (!guard.ownerAlive())
        co_return std::nullopt;
    // The paste whose outcome is the delivery's: the one just sent, or live insertion's last one.
    std::shared_ptr<Paste> paste;
    if (delivery == TextDeliveryResult::insertionSent ||
        delivery == TextDeliveryResult::insertionSentClipboardChanged)
        paste = m_insertion.latestPaste();

    // While the window reads the paste the state already tells of a warning, or of an insertion
    // the window has read.
    const std::optional<QString> warning =
        warningFor(*result, recording, blocked, m_insertion.copiedTextKeystroke());
    if (warning && guard.isCurrent())
        m_owner.setState(DictationState::warning(*warning));
    else if (!warning && guard.isCurrent())
        showWhileTheWindowReads(guard, paste, delivery);

    // The text was delivered, so it is kept even when a newer recording has started.
    recordHistoryEntry(finalText, *result);
    if (!guard.isCurrent())
        co_return std::nullopt;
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
    co_return Delivered{warning, delivery, paste, cleanup};
}

// Recognition is over: a paste the window has not read yet shows nothing (Ready, so a press
// records at once) and the success mark once the window reads it; one never read ends as a copy,
// and must not have shown the success mark meanwhile.
void DictationDelivery::showWhileTheWindowReads(const DictationOperationGuard& guard,
                                                const std::shared_ptr<Paste>& paste,
                                                TextDeliveryResult delivery) {
    if (delivery == TextDeliveryResult::copiedFallback)
        return;
    if (!paste) {
        m_owner.setState(DictationState::success());
        return;
    }
    if (!paste->wasRead())
        m_owner.setState(DictationState::ready());
    std::weak_ptr<int> alive = m_lifetime;
    paste->whenRead([this, alive, guard, weak = std::weak_ptr<Paste>(paste)] {
        const std::shared_ptr<Paste> read = weak.lock();
        if (!alive.expired() && guard.ownerAlive() && read)
            pasteWasRead(guard, read);
    });
}

void DictationDelivery::pasteWasRead(const DictationOperationGuard& guard,
                                     const std::shared_ptr<Paste>& paste) {
    if (paste->readLate()) {
        pasteWasReadLate(paste);
        return;
    }
    const DictationState& state = m_owner.state;
    if (guard.isCurrent() &&
        (state.kind() == DictationState::Kind::ready || state.kind() == DictationState::Kind::transcribing))
        m_owner.setState(DictationState::success());
}

// The window read the paste after it was told as a copy: the outcome becomes the paste's, where
// the copy is still on show or still to be told, or nothing else shows.
void DictationDelivery::pasteWasReadLate(const std::shared_ptr<Paste>& paste) {
    const Outcome outcome = outcomeOfPaste(paste, *paste->outcome());
    for (Outcome& untold : m_untold) {
        if (untold.paste == paste) {
            untold = outcome;
            return;
        }
    }
    const bool copyOnShow = m_showingPaste == paste && m_owner.state.kind() == DictationState::Kind::copied;
    if (copyOnShow || idle())
        show(outcome);
}

// Live delivery inserted what it could while recording: the rest goes on the clipboard.
QCoro::Task<TextDeliveryResult>
DictationDelivery::insertOrCopy(const StoppedRecording& recording, QString text,
                                std::optional<TextDeliveryResult> lastLiveResult) {
    if (!recording.liveDelivery)
        co_return co_await m_insertion.insertOrCopy(std::move(text), false);
    if (!hasLiveRemainder(recording))
        co_return lastLiveResult.value_or(TextDeliveryResult::insertedAndClipboardRestored);
    // Where the named keystroke pastes it: the PRIMARY selection too for Shift+Insert.
    m_insertion.writeCopiedText(liveRemainder(recording));
    co_return TextDeliveryResult::copiedFallback;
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
    if (recording.stalled)
        m_owner.showWarning(QStringLiteral(
            "The microphone stopped sending audio. Recording stopped; no speech was recognized."));
    else if (recording.deviceChanged)
        m_owner.showWarning(changeText(recording) +
                            QStringLiteral(" Recording stopped; no speech was recognized."));
    else if (recording.startedLate)
        m_owner.showWarning(lateStartText());
    else
        m_owner.setState(DictationState::ready());
}

// Why live insertion stopped; unknown when it left text behind without saying why.
std::optional<LiveInsertionBlock>
DictationDelivery::liveBlockReason(const StoppedRecording& recording) const {
    if (const std::optional<LiveInsertionBlock> reason = m_insertion.liveBlockReason())
        return reason;
    return hasLiveRemainder(recording) ? std::optional(LiveInsertionBlock::unknown) : std::nullopt;
}

// What the user is told beside the text: unrecognised parts, a changed device, text left on the
// clipboard because live insertion was blocked.
std::optional<QString> DictationDelivery::warningFor(const TranscriptionResult& result,
                                                     const StoppedRecording& recording,
                                                     std::optional<LiveInsertionBlock> blocked,
                                                     std::optional<PasteKeystroke> keystroke) const {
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
    if (liveInsertionStoppedPartway(recording))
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

// How the dictation ended, from its paste where it had one.
DictationDelivery::Outcome DictationDelivery::outcomeOf(const Delivered& delivered) const {
    if (delivered.warning)
        return {DictationState::warning(*delivered.warning), warningHold};
    if (delivered.paste && delivered.paste->outcome())
        return outcomeOfPaste(delivered.paste, *delivered.paste->outcome());
    TextDeliveryResult result = delivered.delivery;
    if (result == TextDeliveryResult::insertionSent && delivered.cleanup)
        result = *delivered.cleanup;
    const DictationState state = stateFor(result, m_insertion.copiedTextKeystroke());
    return {state, state.kind() == DictationState::Kind::copied ? copiedHold : outcomeHold};
}

// A paste is told as inserted only once its window read it. One left on the clipboard unread sends
// the user to that window's own paste key (the keystroke sent did nothing there); one whose
// clipboard another program took before the read did not go in, nor did one whose copy a newer
// write has covered by the time it is told, and the user is told where the dictation still is.
DictationDelivery::Outcome DictationDelivery::outcomeOfPaste(const std::shared_ptr<const Paste>& paste,
                                                             TextDeliveryResult result) const {
    const bool unread = !paste->wasRead();
    const bool taken = result == TextDeliveryResult::insertionSentClipboardChanged && unread;
    const bool covered =
        result == TextDeliveryResult::copiedFallback && unread && !m_insertion.clipboardHoldsCopyOf(*paste);
    if (taken || covered) {
        const QString what =
            taken
                ? QStringLiteral("Not inserted: the clipboard changed before the window read the dictation.")
                : QStringLiteral("Not inserted: the window did not read the dictation, and the clipboard "
                                 "no longer holds it.");
        return {DictationState::warning(what + whereTheDictationIs(*paste)), warningHold, paste};
    }
    const DictationState state = stateFor(result, std::nullopt);
    return {state, state.kind() == DictationState::Kind::copied ? copiedHold : outcomeHold, paste};
}

// Where a dictation that did not go in can still be had, as a sentence after a space; empty when
// nowhere (a newer recording has taken Copy Last Dictation and the history is off).
QString DictationDelivery::whereTheDictationIs(const Paste& paste) const {
    const std::optional<QString>& last = m_lastTranscript.text();
    const bool inLast = last && last->contains(paste.text);
    const bool inHistory = m_settings.historyEnabled();
    if (inLast && inHistory)
        return QStringLiteral(" It is in Copy Last Dictation and History.");
    if (inLast)
        return QStringLiteral(" It is in Copy Last Dictation.");
    if (inHistory)
        return QStringLiteral(" It is in History.");
    return {};
}

// The current dictation's outcome shows at once, over what its delivery showed meanwhile; an older
// one's, whose window read late or never, waits until nothing newer runs or shows. Gives back how
// long it shows.
Duration DictationDelivery::tell(const DictationOperationGuard& guard, const Outcome& outcome) {
    if (guard.isCurrent() || idle())
        show(outcome);
    else
        m_untold.push_back(outcome);
    return outcome.hold;
}

void DictationDelivery::show(const Outcome& outcome) {
    m_owner.setState(outcome.state);
    const std::uint64_t showing = ++m_showing;
    m_showingPaste = outcome.paste;
    m_hold = m_scheduler.after(outcome.hold, [this, showing] {
        if (showing == m_showing)
            returnToReady();
    });
}

bool DictationDelivery::idle() const {
    return m_deliveriesRunning == 0 && m_owner.state.kind() == DictationState::Kind::ready;
}

void DictationDelivery::tellUntold() {
    if (!m_untold.empty() && idle())
        returnToReady();
}

// A recording, its recognition or an error shown meanwhile keeps its state; an outcome still
// untold shows next.
void DictationDelivery::returnToReady() {
    const DictationState& state = m_owner.state;
    if (state.isBusy() || state.kind() == DictationState::Kind::error)
        return;
    m_showingPaste.reset();
    if (!m_untold.empty() && m_deliveriesRunning == 0) {
        Outcome next = m_untold.front();
        m_untold.pop_front();
        // Told late: what became of its copy meanwhile counts.
        if (next.paste && next.paste->outcome())
            next = outcomeOfPaste(next.paste, *next.paste->outcome());
        show(next);
        return;
    }
    if (state.kind() != DictationState::Kind::ready)
        m_owner.setState(DictationState::ready());
}

// The admission token goes back whatever happened; a newer recording keeps its session.
void DictationDelivery::endRecording(const StoppedRecording& recording) {
    if (recording.token && m_admission)
        m_admission->finish(*recording.token);
    if (recording.guard.isCurrent())
        m_owner.endRecording();
}

} // namespace hlv
