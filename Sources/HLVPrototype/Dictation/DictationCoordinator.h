#pragma once

#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Scheduling/Scheduler.h"
#include "HLVPrototype/Core/SmartLocalModel.h"
#include "HLVPrototype/Dictation/DictationDelivery.h"
#include "HLVPrototype/Dictation/DictationOutcomes.h"
#include "HLVPrototype/Dictation/DictationState.h"
#include "HLVPrototype/Dictation/Insertion/LastTranscriptBuffer.h"
#include "HLVPrototype/Refinement/RefinementProvider.h"
#include "HLVPrototype/Refinement/TranscriptPipeline.h"
#include "HLVPrototype/Speech/TranscriptionProvider.h"

#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace hlv {

class AudioCaptureService;
class CaptureAdmissionGate;
class DictationShell;
class FeedbackSoundPlayer;
class HistoryRepository;
class HotkeyService;
class IncrementalDictationSession;
class LiveDictationDelivery;
class MicrophoneWanted;
class ModelDownloadPriorityCoordinator;
class RecordingIndicator;
class RefinementProviderAssembly;
class SettingsRepository;
class SpeechModelStatus;
class TextInsertionService;

// The single owner of a dictation's life: turns the user's commands into recording starts and
// stops and holds the dictation state that the menu and the indicator show. A stopped recording
// goes on to its delivery (DictationDelivery); what the user is told, and for how long, is the
// outcome board's (DictationOutcomes). Main thread only.
class DictationCoordinator {
public:
    // How long a message or outcome shows before the state returns to Ready.
    static constexpr Duration transientErrorHold = DictationOutcomes::errorHold;
    static constexpr Duration warningHold = DictationOutcomes::warningHold;
    static constexpr Duration outcomeHold = DictationOutcomes::outcomeHold;
    static constexpr Duration copiedHold = DictationOutcomes::copiedHold;
    // The last transcript stays available for copying this long.
    static constexpr Duration lastTranscriptRetention = seconds(120);
    // A microphone that took longer than this to open after the press missed the start of what
    // was said (the audio helper had to be replaced, or the server was slow): the user is told.
    static constexpr Duration lateMicrophoneOpen = seconds(0.3);
    // The capture pump hands audio to the session once a second; the meter runs at 30 Hz.
    static constexpr Duration capturePumpInterval = seconds(1.0);
    static constexpr Duration meterInterval = seconds(1.0 / 30.0);
    // Segment targets: inserting while recording, processing while recording.
    static constexpr double liveSegmentSeconds = 3.0;
    static constexpr double processingSegmentSeconds = 15.0;

    static inline const QString modelNotInstalledMessage =
        QStringLiteral("Required Parakeet speech model is not installed");
    static inline const QString verifyingModelsMessage =
        QStringLiteral("Verifying existing local models\u2026");
    static inline const QString modelUnusableMessage =
        QStringLiteral("Parakeet speech model could not be loaded. Verify or download it again in Settings "
                       "\u2192 Speech Models.");
    static inline const QString downloadModelMessage =
        QStringLiteral("Download the required Parakeet speech model to use dictation");
    static inline const QString updateInProgressMessage =
        QStringLiteral("Finish the app update before recording.");

    // Makes the speech provider; throws HLVError (workerMissing, modelMissing). The completion is
    // called once, on any thread, when the worker's warm-up ended (true when it became ready).
    using ProviderFactory = std::function<std::shared_ptr<TranscriptionProvider>(
        std::function<void(bool ready)> warmupCompletion)>;
    // Runs work on the main thread later (the warm-up completion arrives on another thread).
    using MainThreadPoster = std::function<void(std::function<void()>)>;

    struct Services {
        Scheduler& scheduler;
        SettingsRepository& settings;
        HistoryRepository& history;
        AudioCaptureService& audio;
        TextInsertionService& insertion;
        // Which window is in front, for messages about a dictation meant for another.
        Workspace& workspace;
        HotkeyService& hotkey;
        RecordingIndicator& indicator;
        SpeechModelStatus& models;
        ModelDownloadPriorityCoordinator& downloadPriority;
        // None when the build does not update itself: recordings then take no token.
        CaptureAdmissionGate* admission;
        ProviderFactory makeProvider;
        RefinementProviderAssembly& refinements;
        // Starts the selected local language model's server and ends every other.
        std::function<void(SmartLocalModel)> activateLocalModelServer;
        FeedbackSoundPlayer& sounds;
        MainThreadPoster postToMainThread;
    };

    // Starts the shortcut service and prepares the speech provider when the model allows.
    explicit DictationCoordinator(Services services);
    // Gives back the runtime-work unit it holds.
    ~DictationCoordinator();
    DictationCoordinator(const DictationCoordinator&) = delete;
    DictationCoordinator& operator=(const DictationCoordinator&) = delete;

    const DictationState& state() const { return m_state; }
    bool hasLastTranscript() const { return m_hasLastTranscript; }
    const LastTranscriptBuffer& lastTranscript() const { return m_lastTranscript; }
    bool hasProvider() const { return static_cast<bool>(m_provider); }
    std::uint64_t currentOperation() const { return m_operationTracker->current; }
    bool isRecording() const { return m_activeRecordingOperation.has_value(); }
    bool isStartRequestInFlight() const { return m_startRequestInFlight; }
    bool isHotkeyHeld() const { return m_hotkeyHeld; }
    bool recordingDeviceChanged() const { return m_recordingDeviceChanged; }
    bool recordingStalled() const { return m_recordingStalled; }
    // The running recording's session; none between recordings.
    const IncrementalDictationSession* incrementalSession() const { return m_incrementalSession.get(); }
    bool hasLiveDelivery() const { return static_cast<bool>(m_liveDelivery); }

    // A quit begins: from now on no key, click or answer of the audio helper starts or stops a
    // recording, and a start still under way stops at its next step, so the quit's work on the
    // clipboard runs undisturbed while events are still handled. What is under way is dropped as at
    // the coordinator's end.
    void stopInputForQuit();

    // The shell (absent before launch); told every state change and the copy availability.
    void setShell(DictationShell* shell);
    // Opens the required-model setup; set by the application object.
    std::function<void()> onRequiredModelMissing;

    // The menu, the indicator and the toggle shortcuts.
    void toggle();
    // Push-to-talk.
    void handlePress();
    void handleRelease();
    void beginPushToTalk();
    void stopAndTranscribe();
    // The audio input changed during a recording: stop and process what was captured.
    void handleConfigurationChange();
    void handleCaptureStall();
    // "Copy Last Dictation": copies the stored transcript, and "Copied" shows for its full hold,
    // whatever showed; an outcome still to tell follows it.
    void copyLastTranscript();

    // The refinement provider a recording gets from the current settings.
    RefinementProviderPtr makeRefinementProvider();

    // The task of the current start, for tests that wait for it; empty when none ran.
    QCoro::Task<void> startRecording(bool requireHeld);

private:
    // No press, click or audio helper report reaches this coordinator any more.
    void dropInputHooks();

    enum class Preparation { ready, modelMissing, constructionFailed };

    // An error about the speech model goes when the model is repaired.
    void setState(DictationState state, bool aboutModel = false);
    // The outcome board's write: the state, and everyone who shows it.
    void writeState(DictationState state);
    void showPersistentError(const QString& message, bool aboutModel = false);
    void showTransient(const QString& message, bool warning);
    void showTransientError(const QString& message) { showTransient(message, false); }
    void showTransientWarning(const QString& message) { showTransient(message, true); }
    // A press or toggle may start a recording: none runs, and a stopped one waits at most for a
    // paste (for an earlier paste's watch, or for the window to read its own).
    bool takesStart() const;
    void showPreparationOutcome(Preparation preparation);
    Preparation prepareProviderIfPossible();
    void warmupFinished(bool ready);
    bool showsModelError() const { return m_stateIsAboutModel; }
    void showModelMissing(const QString& otherwise);
    void showRecognitionFailure(const std::exception_ptr& error);
    bool modelValidates() const;
    void takeRuntimePriority();
    void giveBackRuntimePriority();
    bool prepareToRecord();
    bool startCapture();
    void beginListening(std::uint64_t operation, const std::optional<QString>& token);
    void startMetering();
    void stopMetering();
    void updateBacklog(bool behind, std::int64_t revision);
    void launchStart(bool requireHeld);
    std::shared_ptr<IncrementalDictationSession> makeSession(std::uint64_t operation);
    DictationOperationGuard guardFor(std::uint64_t operation) const {
        return {m_operationTracker, operation};
    }
    void endRecording();

    Services m_services;
    DictationState m_state = DictationState::ready();
    bool m_stateIsAboutModel = false;
    LastTranscriptBuffer m_lastTranscript;
    bool m_hasLastTranscript = false;
    std::shared_ptr<LiveDictationDelivery> m_liveDelivery;
    std::shared_ptr<TranscriptionProvider> m_provider;
    bool m_hotkeyHeld = false;
    TimerHandle m_meterTimer;
    ObserverToken m_modelInventoryObserver;
    bool m_runtimePriorityHeld = false;
    bool m_refinementWarmupStarted = false;
    bool m_startRequestInFlight = false;
    // The microphone open of the start in flight: whether its press still wants it (its key
    // going up withdraws that, a press again renews it), whether a key holds it, and when the
    // press that wants it now came.
    struct MicrophoneRequest {
        std::shared_ptr<MicrophoneWanted> wanted;
        bool byKey = false;
        Scheduler::TimePoint asked;
    };
    std::optional<MicrophoneRequest> m_microphoneRequest;
    std::optional<std::uint64_t> m_activeRecordingOperation;
    std::optional<QString> m_updateActivityToken;
    // Ends first with the coordinator, so that work resumed after an await sees it gone.
    std::shared_ptr<DictationOperationTracker> m_operationTracker =
        std::make_shared<DictationOperationTracker>();
    std::shared_ptr<IncrementalDictationSession> m_incrementalSession;
    TimerHandle m_capturePump;
    std::int64_t m_backlogRevision = 0;
    bool m_recordingDeviceChanged = false;
    bool m_recordingServerWent = false;  // the change was the sound server stopping or restarting
    bool m_recordingStartedLate = false; // the microphone opened late: the start may be missing
    bool m_recordingStalled = false;     // no audio arrived for a while: the capture was cut
    DictationShell* m_shell = nullptr;
    DictationOutcomes m_outcomes;
    DictationDelivery m_delivery;
};

} // namespace hlv
