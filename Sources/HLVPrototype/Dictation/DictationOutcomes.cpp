// The outcome board: the words a finished dictation is told in, every message's hold, and the
// outcomes that wait for a newer dictation to be told first.
#include "HLVPrototype/Dictation/DictationOutcomes.h"

#include "HLVPrototype/Dictation/Insertion/LastTranscriptBuffer.h"
#include "HLVPrototype/Dictation/Insertion/Paste.h"
#include "HLVPrototype/Settings/SettingsRepository.h"

#include <utility>

namespace hlv {

namespace {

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

// The outcome first, as a sentence, then the notes: whether the text went in is never hidden.
QString withNotes(const QString& told, const QString& notes) {
    return (told.endsWith(QLatin1Char('.')) ? told : told + QLatin1Char('.')) + QLatin1Char(' ') + notes;
}

} // namespace

DictationOutcomes::DictationOutcomes(SettingsRepository& settings, LastTranscriptBuffer& lastTranscript,
                                     Scheduler& scheduler, Owner owner)
    : m_settings(settings), m_lastTranscript(lastTranscript), m_scheduler(scheduler),
      m_owner(std::move(owner)) {}

DictationOutcomes::~DictationOutcomes() = default;

void DictationOutcomes::showMessage(DictationState state, Duration hold) {
    m_owner.setState(std::move(state));
    m_heldSet = m_stateSets;
    m_hold = m_scheduler.after(hold, [this] { holdEnded(); });
}

Duration DictationOutcomes::show(const Outcome& outcome) {
    const Words words = wordsOf(outcome);
    m_owner.setState(words.state);
    m_shown = outcome;
    m_heldSet = m_stateSets;
    m_hold = m_scheduler.after(words.hold, [this] { holdEnded(); });
    return words.hold;
}

void DictationOutcomes::stateWasSet() {
    ++m_stateSets;
    m_shown.reset();
    // The moment given to a read keeps only the busy look; anything else set ends it.
    if (m_owner.state.kind() != DictationState::Kind::transcribing)
        m_readGrace.cancel();
    if (m_owner.state.kind() == DictationState::Kind::ready)
        tellUntold();
}

// Only the state the hold set goes; an error about a missing model stays until the model is there.
void DictationOutcomes::holdEnded() {
    if (m_heldSet != m_stateSets)
        return;
    if (m_owner.state.kind() == DictationState::Kind::error && !m_owner.errorMayGo())
        return;
    returnToReady();
}

// A paste the window has not read yet shows nothing (Ready, so that the state tells the app
// waits for nothing of the user's) and the success mark once the window reads it; one never read
// ends as a copy, and must not have shown the success mark meanwhile. Only the current dictation
// shows anything here; a late read counts for any.
void DictationOutcomes::showWhileTheWindowReads(const DictationOperationGuard& guard,
                                                const std::shared_ptr<Paste>& paste,
                                                TextDeliveryResult delivery,
                                                const std::optional<QString>& notes) {
    const bool current = guard.isCurrent();
    const std::weak_ptr<Paste> weak = paste;
    if (current && notes) {
        m_owner.setState(DictationState::warning(*notes));
    } else if (current && !paste && delivery != TextDeliveryResult::copiedFallback) {
        m_owner.setState(DictationState::success());
    } else if (current && paste && !paste->wasRead()) {
        m_readGrace = m_scheduler.after(readGrace, [this, guard, weak] {
            const std::shared_ptr<Paste> waited = weak.lock();
            if (guard.isCurrent() && waited && !waited->wasRead() &&
                m_owner.state.kind() == DictationState::Kind::transcribing)
                m_owner.setState(DictationState::ready());
        });
    }
    if (!paste)
        return;
    std::weak_ptr<int> alive = m_lifetime;
    paste->whenRead([this, alive, guard, weak] {
        const std::shared_ptr<Paste> read = weak.lock();
        if (!alive.expired() && guard.ownerAlive() && read)
            pasteWasRead(guard, read);
    });
}

void DictationOutcomes::pasteWasRead(const DictationOperationGuard& guard,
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
// the copy is still on show, or nothing else shows. One still to be told is worded when it shows.
void DictationOutcomes::pasteWasReadLate(const std::shared_ptr<Paste>& paste) {
    for (const Outcome& untold : m_untold)
        if (untold.paste == paste)
            return;
    if (m_shown && m_shown->paste == paste)
        show(Outcome(*m_shown));
    else if (idle())
        show({.result = *paste->outcome(), .paste = paste});
}

Duration DictationOutcomes::tell(const DictationOperationGuard& guard, Outcome outcome) {
    if (guard.isCurrent() || idle())
        return show(outcome);
    m_untold.push_back(std::move(outcome));
    return Duration::zero();
}

void DictationOutcomes::tellUntold() {
    if (!m_untold.empty() && idle())
        returnToReady();
}

// A recording or its recognition keeps its state; an outcome still untold shows next.
void DictationOutcomes::returnToReady() {
    if (m_owner.state.isBusy())
        return;
    if (!m_untold.empty() && !m_owner.delivering()) {
        const Outcome next = std::move(m_untold.front());
        m_untold.pop_front();
        show(next);
        return;
    }
    if (m_owner.state.kind() != DictationState::Kind::ready)
        m_owner.setState(DictationState::ready());
}

bool DictationOutcomes::idle() const {
    return !m_owner.delivering() && m_owner.state.kind() == DictationState::Kind::ready;
}

// The words of an outcome as things stand now (a copy a newer write has covered since is no
// longer where the user is sent), with its notes after it.
DictationOutcomes::Words DictationOutcomes::wordsOf(const Outcome& outcome) const {
    const DictationState told = outcome.paste && outcome.paste->outcome()
                                    ? stateOfPaste(*outcome.paste, *outcome.paste->outcome())
                                    : stateFor(outcome.result, outcome.keystroke);
    if (outcome.notes)
        return {DictationState::warning(outcome.notesTellTheCopy ? *outcome.notes
                                                                 : withNotes(told.title(), *outcome.notes)),
                warningHold};
    switch (told.kind()) {
    case DictationState::Kind::warning:
        return {told, warningHold};
    case DictationState::Kind::copied:
        return {told, copiedHold};
    default:
        return {told, outcomeHold};
    }
}

// A paste is told as inserted only once its window read it. One left on the clipboard unread sends
// the user to that window's own paste key (the keystroke sent did nothing there); one whose
// clipboard another program took before the read did not go in, nor did one whose copy a newer
// write has covered by the time it is told, and the user is told where the dictation still is.
DictationState DictationOutcomes::stateOfPaste(const Paste& paste, TextDeliveryResult result) const {
    const bool unread = !paste.wasRead();
    const bool taken = result == TextDeliveryResult::insertionSentClipboardChanged && unread;
    const bool covered =
        result == TextDeliveryResult::copiedFallback && unread && !paste.copyWaitsOnClipboard();
    if (!taken && !covered)
        return stateFor(result, std::nullopt);
    const QString what =
        taken ? QStringLiteral("Not inserted: the clipboard changed before the window read the dictation.")
              : QStringLiteral("Not inserted: the window did not read the dictation, and the clipboard "
                               "no longer holds it.");
    return DictationState::warning(what + whereTheDictationIs(paste));
}

// Where a dictation that did not go in can still be had, as a sentence after a space; empty when
// nowhere (a newer recording has taken Copy Last Dictation and the history is off).
QString DictationOutcomes::whereTheDictationIs(const Paste& paste) const {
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

} // namespace hlv
