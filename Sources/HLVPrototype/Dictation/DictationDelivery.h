#pragma once

#include "HLVPlatform/Scheduling/Scheduler.h"
#include "HLVPrototype/Dictation/Capture/PendingCapturedAudio.h"
#include "HLVPrototype/Dictation/DictationState.h"
#include "HLVPrototype/Dictation/Insertion/LiveInsertionBlock.h"
#include "HLVPrototype/Dictation/Insertion/TextDeliveryResult.h"
#include "HLVPrototype/Refinement/TranscriptPipeline.h"

#include <QCoroTask>
#include <QString>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace hlv {

class CaptureAdmissionGate;
class HistoryRepository;
class IncrementalDictationSession;
class LastTranscriptBuffer;
class LiveDictationDelivery;
class Paste;
class SettingsRepository;
class TextInsertionService;
struct TranscriptionResult;

// Takes a stopped recording to its end: finishes the recognition, puts the text into the window it
// was meant for (or on the clipboard), tells how that went, keeps it in the history and the summary
// log, and returns to Ready. The owner holds the state and the recording's session; every step after
// an await asks the recording's guard first, so a newer recording keeps its own state and a quit ends
// the work. Once recognition is over, waiting for the window to read a paste is not busy: a newer
// recording may start, and the older paste's outcome is told after the newer one's. Main thread only.
class DictationDelivery {
public:
    // How long an outcome or a warning shows before the state returns to Ready.
    static constexpr Duration outcomeHold = seconds(1.5);
    static constexpr Duration warningHold = seconds(6.0);
    // Copied text waits for the user to paste it: the keystroke to press must stay long enough to read.
    static constexpr Duration copiedHold = warningHold;

    // What a stop hands over.
    struct StoppedRecording {
        DictationOperationGuard guard;
        // The update-admission token the capture took, if any.
        std::optional<QString> token;
        std::shared_ptr<IncrementalDictationSession> session;
        // Audio the session has not been given yet.
        PendingCapturedAudio remaining;
        // Present when text was inserted while recording.
        std::shared_ptr<LiveDictationDelivery> liveDelivery;
        bool deviceChanged = false;
        // The change was the sound server stopping or restarting.
        bool serverWent = false;
        // The microphone opened late after the press: the start of the speech may be missing.
        bool startedLate = false;
        // No audio arrived for a while: the capture was cut.
        bool stalled = false;
    };

    // What the delivery asks of its owner.
    struct Owner {
        const DictationState& state;
        std::function<void(DictationState)> setState;
        // A warning that returns to Ready after its hold.
        std::function<void(const QString&)> showWarning;
        // The recognition failed with this error.
        std::function<void(const std::exception_ptr&)> showFailure;
        // The current recording is over: its insertion session and runtime work end.
        std::function<void()> endRecording;
    };

    // The admission gate is none when the build does not update itself.
    DictationDelivery(TextInsertionService& insertion, HistoryRepository& history,
                      SettingsRepository& settings, Scheduler& scheduler,
                      LastTranscriptBuffer& lastTranscript, CaptureAdmissionGate* admission, Owner owner);
    ~DictationDelivery();
    DictationDelivery(const DictationDelivery&) = delete;
    DictationDelivery& operator=(const DictationDelivery&) = delete;

    // Runs on by itself: nothing awaits it and nothing cancels it.
    void deliver(StoppedRecording recording);
    // A delivery has not yet finished its clipboard clean-up.
    bool isDelivering() const { return m_deliveriesRunning > 0; }
    // The state went back to Ready: an outcome of an older dictation still untold shows now.
    void tellUntold();

    // The clean-up of recognised text, from the settings as they are now.
    static TranscriptPipeline::Cleanup transcriptCleanup(const SettingsRepository& settings);

private:
    // A delivered text, until its outcome shows.
    struct Delivered {
        std::optional<QString> warning;
        TextDeliveryResult delivery;
        // The paste that carried the text, whose own outcome tells how it went.
        std::shared_ptr<Paste> paste;
        std::optional<TextDeliveryResult> cleanup;
    };
    // What the user is told at the end, and for how long.
    struct Outcome {
        DictationState state;
        Duration hold;
        // The paste it tells of; a late read of it changes the outcome.
        std::shared_ptr<const Paste> paste;
    };

    QCoro::Task<void> run(StoppedRecording recording);
    QCoro::Task<std::optional<Delivered>> recogniseAndDeliver(StoppedRecording& recording);
    QCoro::Task<TextDeliveryResult> insertOrCopy(const StoppedRecording& recording, QString text,
                                                 std::optional<TextDeliveryResult> lastLiveResult);
    std::optional<LiveInsertionBlock> liveBlockReason(const StoppedRecording& recording) const;
    void tellFailure(const StoppedRecording& recording, const std::exception_ptr& error);
    static QString changeText(const StoppedRecording& recording);
    static QString lateStartText();
    QString liveRemainder(const StoppedRecording& recording) const;
    bool hasLiveRemainder(const StoppedRecording& recording) const;
    bool liveInsertionStoppedPartway(const StoppedRecording& recording) const;
    std::optional<QString> warningFor(const TranscriptionResult& result, const StoppedRecording& recording,
                                      std::optional<LiveInsertionBlock> blocked,
                                      std::optional<PasteKeystroke> keystroke) const;
    void showWhileTheWindowReads(const DictationOperationGuard& guard, const std::shared_ptr<Paste>& paste,
                                 TextDeliveryResult delivery);
    void pasteWasRead(const DictationOperationGuard& guard, const std::shared_ptr<Paste>& paste);
    void pasteWasReadLate(const std::shared_ptr<Paste>& paste);
    void recordHistoryEntry(const QString& text, const TranscriptionResult& result);
    void logSummary(const StoppedRecording& recording, std::optional<LiveInsertionBlock> blocked);
    Outcome outcomeOf(const Delivered& delivered) const;
    Outcome outcomeOfPaste(const std::shared_ptr<const Paste>& paste, TextDeliveryResult result) const;
    QString whereTheDictationIs(const Paste& paste) const;
    Duration tell(const DictationOperationGuard& guard, const Outcome& outcome);
    void show(const Outcome& outcome);
    void returnToReady();
    bool idle() const;
    void endRecording(const StoppedRecording& recording);

    TextInsertionService& m_insertion;
    HistoryRepository& m_history;
    SettingsRepository& m_settings;
    Scheduler& m_scheduler;
    LastTranscriptBuffer& m_lastTranscript;
    CaptureAdmissionGate* m_admission;
    Owner m_owner;
    int m_deliveriesRunning = 0;
    // Outcomes of older dictations that finished while a newer one ran, oldest first.
    std::deque<Outcome> m_untold;
    // The outcome on show, until its hold ends or something else shows.
    std::uint64_t m_showing = 0;
    std::shared_ptr<const Paste> m_showingPaste;
    TimerHandle m_hold;
    // Watchers of pastes that outlive the delivery hold this weakly.
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
};

} // namespace hlv
