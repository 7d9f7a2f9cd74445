// The outcome board: the one writer of the dictation state, the words a finished dictation is told
// in, every message's hold, and the outcomes that wait for their turn.
#include "HLVPrototype/Dictation/DictationOutcomes.h"

#include "HLVPlatform/Logging/Log.h"
#include "HLVPrototype/Dictation/Insertion/LastTranscriptBuffer.h"
#include "HLVPrototype/Dictation/Insertion/LiveInsertionBlock.h"
#include "HLVPrototype/Dictation/Insertion/Paste.h"
#include "HLVPrototype/Settings/SettingsRepository.h"

#include <algorithm>
#include <utility>

namespace hlv {

namespace {

constexpr const char* kSummaryCategory = "dictation-summary";

// `window` names the window a copy is meant for when another is in front.
DictationState stateFor(TextDeliveryResult result, std::optional<PasteKeystroke> keystroke,
                        const QString& window) {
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
    return DictationState::copied(keystroke, window);
}

bool isCheckMark(DictationState::Kind kind) {
    return kind == DictationState::Kind::success ||
           kind == DictationState::Kind::insertedAndClipboardRestored ||
           kind == DictationState::Kind::insertedAndTranscriptKept;
}

// What the log calls the words an outcome was told in.
const char* logName(DictationState::Kind kind) {
    switch (kind) {
    case DictationState::Kind::success:
        return "inserted";
    case DictationState::Kind::insertedAndClipboardRestored:
        return "inserted_and_clipboard_restored";
    case DictationState::Kind::insertedAndTranscriptKept:
        return "inserted_and_transcript_kept";
    case DictationState::Kind::insertionSentClipboardChanged:
        return "insertion_sent_clipboard_changed";
    case DictationState::Kind::copied:
        return "copied";
    case DictationState::Kind::warning:
        return "warning";
    default:
        return "other";
    }
}

// The outcome first, as a sentence, then the notes: whether the text went in is never hidden.
QString withNotes(const QString& told, const QString& notes) {
    return (told.endsWith(QLatin1Char('.')) ? told : told + QLatin1Char('.')) + QLatin1Char(' ') + notes;
}

// The copy left for the user waits for a busy window's held keystroke, which pastes it once the
// window responds: no key is to be pressed.
bool heldByABusyWindow(const Paste& paste) {
    return paste.windowBusy() && !paste.wasRead() && paste.copyWaitsOnClipboard();
}

// The rest of a live dictation, left for a busy window's held keystroke.
QString restHeldByABusyWindow(const QString& window) {
    return window.isEmpty()
               ? QStringLiteral("Insertion stopped: the window is busy. The rest goes in once it responds.")
               : QStringLiteral(
                     "Insertion stopped: the window is busy. The rest goes into %1 once it responds.")
                     .arg(window);
}

// A window's name cut to the limit, at a word where there is one: a title may be a whole path.
QString shortened(QString name) {
    if (name.size() <= DictationOutcomes::windowNameLimit)
        return name;
    name.truncate(DictationOutcomes::windowNameLimit - 1);
    if (const qsizetype space = name.lastIndexOf(QLatin1Char(' ')); space > 0)
        name.truncate(space);
    return name.trimmed() + QChar(0x2026);
}

// A title that names its window apart from `other`, another window of its program. Titles of one
// program share their start (a prompt's user and host, a folder's path): where both would be cut to
// the same name, the part after what they share is kept instead, from the start of its word.
QString titleApartFrom(const QString& title, const QString& other) {
    const QString name = shortened(title);
    if (other.isEmpty() || title == other || name != shortened(other))
        return name;
    qsizetype shared = 0;
    while (shared < title.size() && shared < other.size() && title[shared] == other[shared])
        ++shared;
    while (shared > 0 && title[shared - 1].isLetterOrNumber())
        --shared;
    return shortened(QChar(0x2026) + title.mid(shared));
}

} // namespace

DictationOutcomes::DictationOutcomes(SettingsRepository& settings, LastTranscriptBuffer& lastTranscript,
                                     Scheduler& scheduler, Workspace& workspace, Owner owner)
    : m_settings(settings), m_lastTranscript(lastTranscript), m_scheduler(scheduler), m_workspace(workspace),
      m_owner(std::move(owner)) {}

DictationOutcomes::~DictationOutcomes() = default;

void DictationOutcomes::set(DictationState state) {
    m_owner.write(std::move(state));
    ++m_stateSets;
    keepIfUnseen();
    m_shown.reset();
    const DictationState::Kind kind = m_owner.state.kind();
    // The moment given to a read keeps only the busy look; anything else set ends it.
    if (kind != DictationState::Kind::transcribing)
        m_readGrace.cancel();
    if (kind == DictationState::Kind::ready)
        tellNext();
}

void DictationOutcomes::showMessage(DictationState state, Duration hold) {
    set(std::move(state));
    holdFor(hold);
}

Duration DictationOutcomes::show(const DictationOperationGuard& guard, const Outcome& outcome) {
    const Words words = wordsOf(outcome);
    set(words.state);
    Log::info(kSummaryCategory,
              QStringLiteral("event=outcome_told kind=%1").arg(QLatin1String(logName(words.state.kind()))));
    m_shown = Shown{.dictation = {.guard = guard, .delivered = true, .outcome = outcome},
                    .since = m_scheduler.now(),
                    .hold = words.hold,
                    .checkMark = isCheckMark(words.state.kind())};
    holdFor(words.hold);
    return words.hold;
}

// What the user could not have read yet goes back in line, to be told after what cut it: the news
// that a dictation did not go in is never lost. A check mark is not told again: the text shows in
// its window.
void DictationOutcomes::keepIfUnseen() {
    if (!m_shown || m_shown->checkMark || find(m_shown->dictation.guard))
        return;
    if (m_scheduler.now() - m_shown->since >= std::min(seenAfter, m_shown->hold))
        return;
    insert(std::move(m_shown->dictation));
}

void DictationOutcomes::holdFor(Duration hold) {
    m_heldSet = m_stateSets;
    m_holding = true;
    m_hold = m_scheduler.after(hold, [this] { holdEnded(); });
}

// Only the state the hold set goes; an error about a missing model stays until the model is there.
void DictationOutcomes::holdEnded() {
    m_holding = false;
    if (m_heldSet != m_stateSets)
        return;
    if (m_owner.state.kind() == DictationState::Kind::error && !m_owner.errorMayGo())
        return;
    returnToReady();
}

void DictationOutcomes::deliveryBegins(const DictationOperationGuard& guard) {
    insert({.guard = guard});
}

// A paste the window has not read yet shows nothing (Ready, so that the state tells the app
// waits for nothing of the user's) and the success mark once the window reads it; one never read
// ends as a copy, and must not have shown the success mark meanwhile. Only the current dictation
// shows anything here, and only over its own busy look (a message keeps its time). With older
// outcomes still to tell it shows nothing but Ready: they come first, once its paste is over. A
// late read counts for any.
void DictationOutcomes::showWhileTheWindowReads(const DictationOperationGuard& guard,
                                                const std::shared_ptr<Paste>& paste,
                                                TextDeliveryResult delivery,
                                                const std::optional<QString>& notes) {
    if (Dictation* dictation = find(guard))
        dictation->delivered = true;
    const bool ownLook = guard.isCurrent() && m_owner.state.kind() == DictationState::Kind::transcribing;
    const std::weak_ptr<Paste> weak = paste;
    if (ownLook && !isFirst(guard)) {
        set(DictationState::ready());
    } else if (ownLook && notes) {
        set(DictationState::warning(*notes));
    } else if (ownLook && !paste && delivery != TextDeliveryResult::copiedFallback) {
        set(DictationState::success());
    } else if (ownLook && paste && !paste->wasRead()) {
        m_readGrace = m_scheduler.after(readGrace, [this, guard, weak] {
            const std::shared_ptr<Paste> waited = weak.lock();
            if (guard.isCurrent() && waited && !waited->wasRead() &&
                m_owner.state.kind() == DictationState::Kind::transcribing)
                set(DictationState::ready());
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
        pasteWasReadLate(guard, paste);
        return;
    }
    const DictationState::Kind kind = m_owner.state.kind();
    if (guard.isCurrent() && isFirst(guard) &&
        (kind == DictationState::Kind::ready || kind == DictationState::Kind::transcribing))
        set(DictationState::success());
}

// The window read the paste after its outcome was known: the outcome becomes the paste's. One
// still to be told is worded when it shows; one on show is shown again in its new words; one told
// already is told anew, in its turn.
void DictationOutcomes::pasteWasReadLate(const DictationOperationGuard& guard,
                                         const std::shared_ptr<Paste>& paste) {
    if (find(guard))
        return;
    if (m_shown && m_shown->dictation.outcome->paste == paste) {
        const Dictation again = std::exchange(m_shown, std::nullopt)->dictation;
        show(again.guard, *again.outcome);
        return;
    }
    insert(
        {.guard = guard, .delivered = true, .outcome = Outcome{.result = *paste->outcome(), .paste = paste}});
    tellNext();
}

Duration DictationOutcomes::tell(const DictationOperationGuard& guard, Outcome outcome) {
    Dictation* dictation = find(guard);
    if (!dictation)
        dictation = &insert({.guard = guard});
    dictation->delivered = true;
    dictation->outcome = std::move(outcome);
    const bool first = isFirst(guard);
    const std::optional<Duration> shown = tellNext();
    return first && shown ? *shown : Duration::zero();
}

void DictationOutcomes::nothingToTell(const DictationOperationGuard& guard) {
    const bool busyLook = recognitionShows() && guard.isCurrent();
    std::erase_if(m_dictations, [&](const Dictation& dictation) {
        return dictation.guard.operation() == guard.operation();
    });
    if (!tellNext() && busyLook)
        set(DictationState::ready());
}

void DictationOutcomes::tellUntold() {
    tellNext();
}

// A recording or its recognition keeps its state; an outcome whose turn it is shows next, and
// while the current recording's text has not gone out yet its busy look comes back.
void DictationOutcomes::returnToReady() {
    if (m_owner.state.isBusy())
        return;
    if (tellNext())
        return;
    if (currentAwaitsItsText())
        set(DictationState::transcribing());
    else if (m_owner.state.kind() != DictationState::Kind::ready)
        set(DictationState::ready());
}

// The oldest dictation's outcome, once it is known and nothing shows that it must not cut short;
// gives back its hold when it showed.
std::optional<Duration> DictationOutcomes::tellNext() {
    if (m_dictations.empty() || !m_dictations.front().outcome || !mayTell())
        return std::nullopt;
    const Dictation next = std::move(m_dictations.front());
    m_dictations.pop_front();
    return show(next.guard, *next.outcome);
}

// Not over a recording, its start, its recognition, a message or outcome within its hold, or an
// error that must stay; nor while a paste is still watched, as its end may give an older copy back
// to the clipboard, which changes where that dictation is.
bool DictationOutcomes::mayTell() const {
    const DictationState& state = m_owner.state;
    if (m_owner.starting() || state.isRecording() || recognitionShows())
        return false;
    if (m_holding && m_heldSet == m_stateSets)
        return false;
    for (const Dictation& dictation : m_dictations)
        if (dictation.delivered && !dictation.outcome)
            return false;
    return state.kind() != DictationState::Kind::error || m_owner.errorMayGo();
}

// The busy look of the current recording whose text has not gone out yet.
bool DictationOutcomes::recognitionShows() const {
    return m_owner.state.kind() == DictationState::Kind::transcribing && currentAwaitsItsText();
}

bool DictationOutcomes::currentAwaitsItsText() const {
    for (const Dictation& dictation : m_dictations)
        if (!dictation.delivered && dictation.guard.isCurrent())
            return true;
    return false;
}

bool DictationOutcomes::isFirst(const DictationOperationGuard& guard) const {
    return !m_dictations.empty() && m_dictations.front().guard.operation() == guard.operation();
}

DictationOutcomes::Dictation* DictationOutcomes::find(const DictationOperationGuard& guard) {
    for (Dictation& dictation : m_dictations)
        if (dictation.guard.operation() == guard.operation())
            return &dictation;
    return nullptr;
}

// In the order the dictations were recorded.
DictationOutcomes::Dictation& DictationOutcomes::insert(Dictation dictation) {
    auto at = m_dictations.begin();
    while (at != m_dictations.end() && at->guard.operation() < dictation.guard.operation())
        ++at;
    return *m_dictations.insert(at, std::move(dictation));
}

// The words of an outcome as things stand now (a copy a newer write has covered since is no
// longer where the user is sent), with its notes after it.
DictationOutcomes::Words DictationOutcomes::wordsOf(const Outcome& outcome) {
    const MessageWindow window = windowNotInFront(outcome);
    const DictationState told = outcome.paste && outcome.paste->outcome()
                                    ? stateOfPaste(*outcome.paste, *outcome.paste->outcome(), window.name)
                                    : stateFor(outcome.result, outcome.keystroke, window.name);
    if (outcome.copyTold && !(outcome.paste && outcome.paste->wasRead())) {
        const QString copy = outcome.paste && heldByABusyWindow(*outcome.paste)
                                 ? restHeldByABusyWindow(window.name)
                                 : message(*outcome.copyTold, outcome.keystroke, window);
        return {DictationState::warning(outcome.notes ? *outcome.notes + QLatin1Char(' ') + copy : copy),
                warningHold};
    }
    if (outcome.notes)
        return {DictationState::warning(withNotes(told.title(), *outcome.notes)), warningHold};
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
DictationState DictationOutcomes::stateOfPaste(const Paste& paste, TextDeliveryResult result,
                                               const QString& window) const {
    const bool unread = !paste.wasRead();
    const bool taken = result == TextDeliveryResult::insertionSentClipboardChanged && unread;
    const bool covered =
        result == TextDeliveryResult::copiedFallback && unread && !paste.copyWaitsOnClipboard();
    // The window still holds the keystroke it was sent: a key pressed now would paste a second time.
    if (result == TextDeliveryResult::copiedFallback && heldByABusyWindow(paste)) {
        const QString notInserted = window.isEmpty()
                                        ? QStringLiteral("Not inserted yet: ")
                                        : QStringLiteral("Not inserted into %1 yet: ").arg(window);
        return DictationState::warning(
            notInserted + QStringLiteral("the window is busy. It pastes the dictation once it responds."));
    }
    if (!taken && !covered)
        return stateFor(result, std::nullopt, window);
    const QString notInserted = window.isEmpty() ? QStringLiteral("Not inserted: ")
                                                 : QStringLiteral("Not inserted into %1: ").arg(window);
    const QString what =
        taken
            ? QStringLiteral("the clipboard changed before the window read the dictation.")
            : QStringLiteral("the window did not read the dictation, and the clipboard no longer holds it.");
    return DictationState::warning(notInserted + what + whereTheDictationIs(paste));
}

// A window is known by its program's class name; beside another window of the same class (or
// without one) by its title, told apart from the one in front. A window gone is not named.
MessageWindow DictationOutcomes::windowNotInFront(const Outcome& outcome) {
    const std::optional<RunningApplication> window =
        outcome.paste ? std::optional(outcome.paste->target) : outcome.window;
    if (!window)
        return {};
    const std::optional<RunningApplication> front = m_workspace.frontmostApplication();
    if ((front && sameWindow(*front, *window)) || m_workspace.isTerminated(*window))
        return {};
    const bool sameClass =
        front && !window->bundleIdentifier.isEmpty() &&
        front->bundleIdentifier.compare(window->bundleIdentifier, Qt::CaseInsensitive) == 0;
    MessageWindow named{.name = shortened(window->bundleIdentifier),
                        .sameProgramInFront =
                            front && (front->processIdentifier == window->processIdentifier || sameClass)};
    if (window->bundleIdentifier.isEmpty() || sameClass) {
        const QString title = m_workspace.windowTitle(*window).simplified();
        if (!title.isEmpty())
            named.name =
                titleApartFrom(title, front ? m_workspace.windowTitle(*front).simplified() : QString());
    }
    return named;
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
