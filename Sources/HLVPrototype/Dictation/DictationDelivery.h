#pragma once

#include "HLVPlatform/Scheduling/Scheduler.h"
#include "HLVPlatform/Workspace/Workspace.h"
#include "HLVPrototype/Dictation/Capture/PendingCapturedAudio.h"
#include "HLVPrototype/Dictation/DictationOutcomes.h"
#include "HLVPrototype/Dictation/DictationState.h"
#include "HLVPrototype/Dictation/Insertion/LiveInsertionBlock.h"
#include "HLVPrototype/Dictation/Insertion/TextDeliveryResult.h"
#include "HLVPrototype/Refinement/TranscriptPipeline.h"

#include <QCoroTask>
#include <QString>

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
class SettingsRepository;
struct TextDelivery;
class TextInsertionService;
struct TranscriptionResult;

// Takes a stopped recording to its end: finishes the recognition, puts the text into the window it
// was meant for (or on the clipboard), tells how that went, keeps it in the history and the summary
// log, and has the outcome told (DictationOutcomes). The owner holds the state and the recording's
// session; every step after an await asks the recording's guard first, so a newer recording keeps
// its own state and a quit ends the work. Once recognition is over, waiting for a paste (an earlier
// one's watch, or the window's read of this one) is not busy: a newer recording may start, and the
// outcomes are told in the order the dictations were recorded. Main thread only.
class DictationDelivery {
public:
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
        // The window the text goes to (windowAtTheStop).
        std::optional<RunningApplication> target;
    };

    // What the delivery asks of its owner.
    struct Owner {
        // The recognition failed with this error.
        std::function<void(const std::exception_ptr&)> showFailure;
        // The current recording is over: its insertion session and runtime work end.
        std::function<void()> endRecording;
    };

    // The admission gate is none when the build does not update itself.
    DictationDelivery(TextInsertionService& insertion, HistoryRepository& history,
                      SettingsRepository& settings, Scheduler& scheduler,
                      LastTranscriptBuffer& lastTranscript, CaptureAdmissionGate* admission,
                      DictationOutcomes& outcomes, Owner owner);
    ~DictationDelivery();
    DictationDelivery(const DictationDelivery&) = delete;
    DictationDelivery& operator=(const DictationDelivery&) = delete;

    // Called at the stop, which is when the text's window is taken. Runs on by itself: nothing
    // awaits it and nothing cancels it.
    void deliver(StoppedRecording recording);
    // A delivery waits for nothing but an earlier paste's watch (which may take seconds).
    bool waitsOnlyOnPastes() const;
    // A stopped recording is still recognised: a newer recording now would drop its text.
    bool isRecognising() const { return m_recognising > 0; }

    // The clean-up of recognised text, from the settings as they are now.
    static TranscriptPipeline::Cleanup transcriptCleanup(const SettingsRepository& settings);

private:
    using Outcome = DictationOutcomes::Outcome;

    QCoro::Task<void> run(StoppedRecording recording);
    QCoro::Task<std::optional<Outcome>> recogniseAndDeliver(StoppedRecording& recording);
    std::optional<RunningApplication> windowAtTheStop(const StoppedRecording& recording);
    QCoro::Task<TextDelivery> insertOrCopy(const StoppedRecording& recording, QString text,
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
                                      std::optional<PasteKeystroke> keystroke, bool tellTheCopy) const;
    void recordHistoryEntry(const QString& text, const TranscriptionResult& result);
    void logSummary(const StoppedRecording& recording, std::optional<LiveInsertionBlock> blocked);
    void endRecording(const StoppedRecording& recording);

    TextInsertionService& m_insertion;
    HistoryRepository& m_history;
    SettingsRepository& m_settings;
    Scheduler& m_scheduler;
    LastTranscriptBuffer& m_lastTranscript;
    CaptureAdmissionGate* m_admission;
    DictationOutcomes& m_outcomes;
    Owner m_owner;
    int m_recognising = 0;
};

} // namespace hlv
