#pragma once

#include "HLVPlatform/Events/PasteKeystroke.h"
#include "HLVPlatform/Scheduling/Scheduler.h"
#include "HLVPlatform/Workspace/Workspace.h"
#include "HLVPrototype/Dictation/DictationState.h"
#include "HLVPrototype/Dictation/Insertion/LiveInsertionBlock.h"
#include "HLVPrototype/Dictation/Insertion/TextDeliveryResult.h"

#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace hlv {

class LastTranscriptBuffer;
class Paste;
class SettingsRepository;

// What the user is told of dictation, and for how long. Every state is written through the board,
// so it knows what shows. Every message and every outcome shows for its own hold; a hold ends only
// the state it set, so a newer state of any kind (a recording, a warning, "Copied") is never cut
// short by an older one's. Each dictation's outcome is told once, in the order the dictations were
// recorded: one that ends while a newer recording runs, or while a message holds, waits here for
// its turn. A paste read late changes its outcome on show or still to be told, or is told anew.
// An outcome cut before the user could read it (by a press, a newer message) is told again after
// what cut it. Words about a dictation whose window is not the one in front name that window.
// Main thread only.
class DictationOutcomes {
public:
    // How long each kind of showing stays before the state returns to Ready.
    static constexpr Duration outcomeHold = seconds(1.5);
    static constexpr Duration warningHold = seconds(6.0);
    static constexpr Duration errorHold = seconds(4.0);
    // Copied text waits for the user to paste it: the keystroke to press must stay long enough to read.
    static constexpr Duration copiedHold = warningHold;
    // A window that reads a paste at once does so within this long of the keystroke. Until then the
    // busy look stays, so such a read goes from it straight to the check mark; a window slower than
    // that is waited for in Ready.
    static constexpr Duration readGrace = seconds(0.25);
    // An outcome on show this long has been read: a glance at the pill and one short sentence take
    // about that; what is cut sooner (1 s was seen to be missed) is told again.
    static constexpr Duration seenAfter = seconds(2.0);
    // A window's name in a message is cut to this many characters: a title may be a whole path.
    static constexpr qsizetype windowNameLimit = 32;

    // What the board asks of its owner, who holds the state.
    struct Owner {
        const DictationState& state;
        // Writes the state and shows it. Only the board calls it: every write goes through `set`.
        std::function<void(DictationState)> write;
        // An error whose hold ended still stays while this says no (the model it is about is missing).
        std::function<bool()> errorMayGo;
        // A recording is starting (its microphone opens): nothing is told that it would cut at once.
        std::function<bool()> starting;
    };

    // How one dictation ended, as facts; its words are worked out when it shows.
    struct Outcome {
        // The delivery's result; the paste's own outcome takes its place where there is a paste.
        TextDeliveryResult result = TextDeliveryResult::insertionSent;
        std::shared_ptr<const Paste> paste;
        // The keystroke that pastes a copy made without a paste.
        std::optional<PasteKeystroke> keystroke = PasteKeystroke::controlV;
        // What the user is told beside the outcome (a late microphone, a changed device, …).
        std::optional<QString> notes;
        // Live insertion stopped, for this reason, and copied the rest: the words say where the text
        // is, after the notes, until the paste whose copy they tell of was read.
        std::optional<LiveInsertionBlock> copyTold;
        // The window the text was meant for (a paste's own target takes its place).
        std::optional<RunningApplication> window;
    };

    DictationOutcomes(SettingsRepository& settings, LastTranscriptBuffer& lastTranscript,
                      Scheduler& scheduler, Workspace& workspace, Owner owner);
    ~DictationOutcomes();
    DictationOutcomes(const DictationOutcomes&) = delete;
    DictationOutcomes& operator=(const DictationOutcomes&) = delete;

    // Every write of the state: holds started before it no longer end anything, and Ready lets an
    // outcome whose turn it is show.
    void set(DictationState state);
    // A message (a warning, an error, "Copied") shows for its hold, whatever showed before it.
    void showMessage(DictationState state, Duration hold);

    // A stopped recording goes on to its delivery: its outcome is told in its turn, and until its
    // text goes out (or it ends) its busy look stays.
    void deliveryBegins(const DictationOperationGuard& guard);
    // Recognition is over and the text went to the window (or the clipboard); until its outcome
    // is told the state says so: the notes, or the check mark once the window read the paste.
    // Older outcomes still to tell come first.
    void showWhileTheWindowReads(const DictationOperationGuard& guard, const std::shared_ptr<Paste>& paste,
                                 TextDeliveryResult delivery, const std::optional<QString>& notes);
    // The dictation's outcome, told in its turn. Gives back how long it holds this recording when it
    // shows at once (none when it waits).
    Duration tell(const DictationOperationGuard& guard, Outcome outcome);
    // The dictation ended with nothing to tell (no speech, a failure already said, a newer
    // recording took over): its busy look goes, and the next outcome may show.
    void nothingToTell(const DictationOperationGuard& guard);
    // Nothing newer starts after all: an outcome whose turn it is shows now.
    void tellUntold();
    // The current paste is given its moment to be read: the app waits for nothing of the user's.
    bool waitsForARead() const { return m_readGrace.isActive(); }

private:
    struct Words {
        DictationState state;
        Duration hold;
    };
    // One dictation from its stop until its outcome is told.
    struct Dictation {
        DictationOperationGuard guard;
        // Its text went out, or was copied: its busy look is over.
        bool delivered = false;
        std::optional<Outcome> outcome;
    };

    // The outcome on show, until something else is set.
    struct Shown {
        Dictation dictation;
        Scheduler::TimePoint since;
        Duration hold;
        // The words say the text went in, which the window itself shows.
        bool checkMark = false;
    };

    Words wordsOf(const Outcome& outcome);
    DictationState stateOfPaste(const Paste& paste, TextDeliveryResult result, const QString& window) const;
    QString whereTheDictationIs(const Paste& paste) const;
    // The outcome's window when another is in front and it is still there; no name otherwise.
    MessageWindow windowNotInFront(const Outcome& outcome);
    Duration show(const DictationOperationGuard& guard, const Outcome& outcome);
    void keepIfUnseen();
    void holdFor(Duration hold);
    void holdEnded();
    void pasteWasRead(const DictationOperationGuard& guard, const std::shared_ptr<Paste>& paste);
    void pasteWasReadLate(const DictationOperationGuard& guard, const std::shared_ptr<Paste>& paste);
    void returnToReady();
    std::optional<Duration> tellNext();
    bool mayTell() const;
    bool recognitionShows() const;
    // The current recording stopped and its text has not gone out yet.
    bool currentAwaitsItsText() const;
    bool isFirst(const DictationOperationGuard& guard) const;
    Dictation* find(const DictationOperationGuard& guard);
    Dictation& insert(Dictation dictation);

    SettingsRepository& m_settings;
    LastTranscriptBuffer& m_lastTranscript;
    Scheduler& m_scheduler;
    Workspace& m_workspace;
    Owner m_owner;
    // Dictations whose outcome is still to be told, in the order they were recorded.
    std::deque<Dictation> m_dictations;
    // Counts every state set; a hold ends its showing only while nothing was set after it.
    std::uint64_t m_stateSets = 0;
    std::uint64_t m_heldSet = 0;
    bool m_holding = false;
    std::optional<Shown> m_shown;
    TimerHandle m_hold;
    TimerHandle m_readGrace;
    // Watchers of pastes that outlive the board hold this weakly.
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
};

} // namespace hlv
