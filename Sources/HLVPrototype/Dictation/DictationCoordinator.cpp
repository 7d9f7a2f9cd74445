// The coordinator: the user's commands, the dictation state they change, and the start of a
// recording up to listening. At the stop the recording goes on to DictationDelivery.
#include "HLVPrototype/Dictation/DictationCoordinator.h"

#include "HLVPlatform/Audio/AudioHelperProtocol.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPrototype/Core/HLVError.h"
#include "HLVPrototype/Dictation/Capture/AudioCaptureService.h"
#include "HLVPrototype/Dictation/Capture/CaptureAdmissionGate.h"
#include "HLVPrototype/Dictation/DictationShell.h"
#include "HLVPrototype/Dictation/FeedbackSoundPlayer.h"
#include "HLVPrototype/Dictation/Hotkey/HotkeyService.h"
#include "HLVPrototype/Dictation/IncrementalDictationSession.h"
#include "HLVPrototype/Dictation/Insertion/TextInsertionService.h"
#include "HLVPrototype/Dictation/LiveDictationDelivery.h"
#include "HLVPrototype/Dictation/SpeechModelStatus.h"
#include "HLVPrototype/Models/Downloads/ModelDownloadPriorityCoordinator.h"
#include "HLVPrototype/Refinement/RefinementProviderAssembly.h"
#include "HLVPrototype/Refinement/TranscriptPipeline.h"
#include "HLVPrototype/Settings/SettingsRepository.h"

#include <limits>

namespace hlv {

namespace {

constexpr const char* kSummaryCategory = "dictation-summary";

// What the indicator says when the microphone could not be opened (no sound server, no input
// device, or a device or server that failed or did not answer in time), and what to do about it.
QString microphoneProblem(AudioInputStatus status) {
    switch (status) {
    case AudioInputStatus::noSoundServer:
        return HLVError::noSoundServer().errorDescription() +
               QStringLiteral(". Start PulseAudio or PipeWire, then try again.");
    case AudioInputStatus::noMicrophone:
        return HLVError::noMicrophone().errorDescription() + QStringLiteral(". Connect one, then try again.");
    case AudioInputStatus::timedOut:
        return QStringLiteral("The microphone did not open in time. Try again in a moment.");
    case AudioInputStatus::ready:
    case AudioInputStatus::failed:
        break;
    }
    return HLVError::recordingFailed().errorDescription() + QStringLiteral(". Try again in a moment.");
}

QString describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const HLVError& e) {
        return e.errorDescription();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// A phrase inserted while recording, unless its recording has been overtaken.
QCoro::Task<TextDelivery> insertLive(DictationOperationGuard guard, TextInsertionService* insertion,
                                     QString text) {
    if (!guard.isCurrent())
        co_return TextDelivery{TextDeliveryResult::copiedFallback, nullptr};
    co_return co_await insertion->insertLiveSegment(std::move(text));
}

} // namespace

DictationCoordinator::DictationCoordinator(Services services)
    : m_services(std::move(services)), m_lastTranscript(lastTranscriptRetention, m_services.scheduler),
      m_outcomes(m_services.settings, m_lastTranscript, m_services.scheduler, m_services.workspace,
                 {.state = m_state,
                  .write = [this](DictationState state) { writeState(std::move(state)); },
                  .errorMayGo = [this] { return modelValidates(); },
                  .starting = [this] { return m_startRequestInFlight; }}),
      m_delivery(m_services.insertion, m_services.history, m_services.settings, m_services.scheduler,
                 m_lastTranscript, m_services.admission, m_outcomes,
                 {.showFailure = [this](const std::exception_ptr& error) { showRecognitionFailure(error); },
                  .endRecording = [this] { endRecording(); }}) {
    m_services.indicator.setToggleHandler([this] { toggle(); });
    m_services.indicator.update(m_state);
    m_services.audio.onConfigurationChange = [this] { handleConfigurationChange(); };
    m_services.audio.onStall = [this] { handleCaptureStall(); };
    m_services.hotkey.onPress = [this] { handlePress(); };
    m_services.hotkey.onRelease = [this] { handleRelease(); };
    m_services.hotkey.onToggle = [this] { toggle(); };
    SettingsRepository* settings = &m_services.settings;
    m_services.hotkey.start([settings] { return settings->shortcut(); });
    m_lastTranscript.onAvailabilityChange = [this](bool available) {
        m_hasLastTranscript = available;
        if (m_shell)
            m_shell->updateCopyLastTranscriptAvailability(available);
    };
    m_modelInventoryObserver = m_services.models.observeInventoryChanges([this] {
        const Preparation preparation = prepareProviderIfPossible();
        if (preparation == Preparation::ready) {
            // A model repaired under a provider that already exists: the error that told of it
            // goes now, not at the next press.
            if (showsModelError() && modelValidates() && !m_services.models.modelUnusable())
                setState(DictationState::ready());
            return;
        }
        // While the shipped models are still being verified a later notification follows.
        if (preparation == Preparation::modelMissing && m_services.models.isVerifyingCore())
            return;
        // A recording or its recognition keeps its own state; its end tells what happened.
        if (m_state.isBusy())
            return;
        showPreparationOutcome(preparation);
    });
    const Preparation preparation = prepareProviderIfPossible();
    if (preparation == Preparation::modelMissing && m_services.models.isVerifyingCore())
        setState(DictationState::warning(verifyingModelsMessage));
    else if (preparation != Preparation::ready)
        showPreparationOutcome(preparation);
}

void DictationCoordinator::dropInputHooks() {
    m_services.indicator.setToggleHandler({});
    m_services.audio.onConfigurationChange = nullptr;
    m_services.audio.onStall = nullptr;
    m_services.hotkey.onPress = nullptr;
    m_services.hotkey.onRelease = nullptr;
    m_services.hotkey.onToggle = nullptr;
}

void DictationCoordinator::stopInputForQuit() {
    dropInputHooks();
    if (m_microphoneRequest)
        m_microphoneRequest->wanted->withdraw();
    // Work resumed by an answer that comes meanwhile finds its recording overtaken.
    m_operationTracker->begin();
}

DictationCoordinator::~DictationCoordinator() {
    m_operationTracker.reset();
    // Nobody records what an open still under way brings.
    if (m_microphoneRequest)
        m_microphoneRequest->wanted->withdraw();
    // A quit does not wait for a dictation: the log says what the user loses.
    if (m_state.isRecording())
        Log::warning(kSummaryCategory, QStringLiteral("event=dictation_dropped reason=quit stage=recording"));
    else if (m_state.kind() == DictationState::Kind::transcribing)
        Log::warning(kSummaryCategory,
                     QStringLiteral("event=dictation_dropped reason=quit stage=transcribing"));
    dropInputHooks();
    m_lastTranscript.onAvailabilityChange = nullptr;
    if (m_updateActivityToken && m_services.admission)
        m_services.admission->finish(*m_updateActivityToken);
    giveBackRuntimePriority();
}

void DictationCoordinator::setShell(DictationShell* shell) {
    m_shell = shell;
    if (m_shell) {
        m_shell->updateDictationState(m_state);
        m_shell->updateCopyLastTranscriptAvailability(m_hasLastTranscript);
    }
}

// MARK: state and messages

// Through the outcome board, which learns of every state shown.
void DictationCoordinator::setState(DictationState state, bool aboutModel) {
    m_outcomes.set(std::move(state));
    // After the board's write, which clears it: an error is never followed at once by another state.
    m_stateIsAboutModel = aboutModel && m_state.kind() == DictationState::Kind::error;
}

void DictationCoordinator::writeState(DictationState state) {
    m_state = std::move(state);
    m_stateIsAboutModel = false;
    m_services.indicator.update(m_state);
    if (m_shell)
        m_shell->updateDictationState(m_state);
}

void DictationCoordinator::showPersistentError(const QString& message, bool aboutModel) {
    setState(DictationState::error(message), aboutModel);
}

// The required model is missing or could not be loaded; `otherwise` tells the first.
void DictationCoordinator::showModelMissing(const QString& otherwise) {
    showPersistentError(m_services.models.modelUnusable() ? modelUnusableMessage : otherwise, true);
}

// Shown for its full hold, whatever showed before; an error about a missing model stays until
// the model is there.
void DictationCoordinator::showTransient(const QString& message, bool warning) {
    if (warning)
        m_outcomes.showMessage(DictationState::warning(message), warningHold);
    else
        m_outcomes.showMessage(DictationState::error(message), transientErrorHold);
}

void DictationCoordinator::showPreparationOutcome(Preparation preparation) {
    // A provider that could not be made for another reason than the model (a missing worker)
    // keeps its own message instead of claiming the model is not installed.
    if (preparation == Preparation::constructionFailed && m_state.kind() == DictationState::Kind::error) {
        showPersistentError(m_state.text(), m_stateIsAboutModel);
        return;
    }
    showModelMissing(modelNotInstalledMessage);
}

// Recognition failed because the model could not be loaded: that, and its repair, is the news.
void DictationCoordinator::showRecognitionFailure(const std::exception_ptr& error) {
    if (!modelValidates() && m_services.models.modelUnusable())
        showModelMissing(modelUnusableMessage);
    else
        showTransientError(describe(error));
}

bool DictationCoordinator::modelValidates() const {
    return m_services.models.validate(m_services.models.activeModelURL());
}

// MARK: commands

bool DictationCoordinator::takesStart() const {
    if (m_state.kind() == DictationState::Kind::transcribing)
        return !m_delivery.isRecognising() && (m_delivery.waitsOnlyOnPastes() || m_outcomes.waitsForARead());
    return !m_state.isRecording();
}

void DictationCoordinator::toggle() {
    if (m_state.isRecording()) {
        stopAndTranscribe();
        return;
    }
    if (!takesStart())
        return;
    launchStart(false);
}

void DictationCoordinator::handlePress() {
    if (!takesStart())
        return;
    m_hotkeyHeld = true;
    beginPushToTalk();
}

void DictationCoordinator::handleRelease() {
    m_hotkeyHeld = false;
    if (m_state.isRecording())
        stopAndTranscribe();
    else if (m_microphoneRequest && m_microphoneRequest->byKey)
        // A microphone still opening for this press must not stay open behind the key.
        m_microphoneRequest->wanted->withdraw();
}

void DictationCoordinator::beginPushToTalk() {
    launchStart(true);
}

void DictationCoordinator::launchStart(bool requireHeld) {
    // Detached: the start runs on by itself and every step after its await asks its guard.
    auto task = startRecording(requireHeld);
    (void)task;
}

void DictationCoordinator::handleConfigurationChange() {
    if (!m_activeRecordingOperation || !m_state.isRecording())
        return;
    m_recordingDeviceChanged = true;
    m_recordingServerWent = m_services.audio.serverWentWithTheChange();
    stopAndTranscribe();
}

// The microphone stopped delivering: what arrived is transcribed and the user is told the rest
// was not heard.
void DictationCoordinator::handleCaptureStall() {
    if (!m_activeRecordingOperation || !m_state.isRecording())
        return;
    Log::warning(kSummaryCategory, QStringLiteral("event=capture_stalled"));
    m_recordingStalled = true;
    stopAndTranscribe();
}

void DictationCoordinator::copyLastTranscript() {
    const auto& text = m_lastTranscript.text();
    if (!text)
        return;
    m_services.insertion.writeCopiedText(*text);
    m_outcomes.showMessage(DictationState::copied(m_services.insertion.copiedTextKeystroke()), copiedHold);
}

// MARK: runtime work

void DictationCoordinator::takeRuntimePriority() {
    if (m_runtimePriorityHeld)
        return;
    m_runtimePriorityHeld = true;
    m_services.downloadPriority.beginRuntimeWork();
}

void DictationCoordinator::giveBackRuntimePriority() {
    if (!m_runtimePriorityHeld)
        return;
    m_runtimePriorityHeld = false;
    m_services.downloadPriority.endRuntimeWork();
}

// MARK: provider preparation and refinement choice

DictationCoordinator::Preparation DictationCoordinator::prepareProviderIfPossible() {
    if (m_provider)
        return Preparation::ready;
    if (!modelValidates())
        return Preparation::modelMissing;
    // The warm-up counts as runtime work until its completion.
    m_services.downloadPriority.beginRuntimeWork();
    ModelDownloadPriorityCoordinator* priority = &m_services.downloadPriority;
    const MainThreadPoster post = m_services.postToMainThread;
    // Only the coordinator's life matters here, not which operation runs.
    auto completion = [priority, post, lifetime = guardFor(currentOperation()), this](bool ready) {
        priority->endRuntimeWork();
        if (!ready)
            return;
        post([lifetime, this] {
            if (lifetime.ownerAlive())
                warmupFinished(true);
        });
    };
    try {
        m_provider = m_services.makeProvider(std::move(completion));
    } catch (...) {
        m_services.downloadPriority.endRuntimeWork();
        showTransientError(describe(std::current_exception()));
        return Preparation::constructionFailed;
    }
    setState(DictationState::ready());
    return Preparation::ready;
}

void DictationCoordinator::warmupFinished(bool ready) {
    if (!ready)
        return;
    if (m_services.settings.smartFormatting() && !m_refinementWarmupStarted) {
        m_refinementWarmupStarted = true;
        if (m_services.activateLocalModelServer)
            m_services.activateLocalModelServer(m_services.settings.smartLocalModel());
    }
    m_services.models.startCoreModelsOnLaunch();
}

RefinementProviderPtr DictationCoordinator::makeRefinementProvider() {
    RefinementProviderAssembly::Settings choice;
    choice.smartFormatting = m_services.settings.smartFormatting();
    choice.routing = m_services.settings.smartRefinementRouting();
    choice.smartLocalModel = m_services.settings.smartLocalModel();
    return m_services.refinements.make(choice);
}

// MARK: recording start

QCoro::Task<void> DictationCoordinator::startRecording(bool requireHeld) {
    if (m_startRequestInFlight) {
        // A press again while the microphone still opens for the one released before it wants
        // that open again: it records for this press once the microphone is there.
        if (requireHeld && m_microphoneRequest && m_microphoneRequest->byKey &&
            !m_microphoneRequest->wanted->wanted()) {
            m_microphoneRequest->wanted->renew();
            m_microphoneRequest->asked = m_services.scheduler.now();
        }
        co_return;
    }
    std::optional<QString> token;
    if (m_services.admission) {
        token = m_services.admission->beginCapture();
        if (!token) {
            showTransientError(updateInProgressMessage);
            co_return;
        }
    }
    m_startRequestInFlight = true;
    const std::uint64_t operation = m_operationTracker->begin();
    const DictationOperationGuard guard = guardFor(operation);
    const auto cleanup = [&] {
        if (token && m_services.admission && m_activeRecordingOperation != operation)
            m_services.admission->finish(*token);
        m_startRequestInFlight = false;
        // No recording after all: what waited for the start is told.
        m_outcomes.tellUntold();
    };

    if (!prepareToRecord()) {
        cleanup();
        co_return;
    }

    m_microphoneRequest = MicrophoneRequest{.wanted = std::make_shared<MicrophoneWanted>(),
                                            .byKey = requireHeld,
                                            .asked = m_services.scheduler.now()};
    const AudioInputStatus microphone =
        co_await m_services.audio.requestPermission(m_microphoneRequest->wanted);
    if (!guard.ownerAlive())
        co_return;
    const MicrophoneRequest request = *std::exchange(m_microphoneRequest, std::nullopt);
    const bool startedLate = m_services.scheduler.now() - request.asked > lateMicrophoneOpen;
    if (microphone != AudioInputStatus::ready) {
        giveBackRuntimePriority();
        // Shown as words, as long as a warning: an orange dot tells nothing of what to do.
        showTransientWarning(microphoneProblem(microphone));
        cleanup();
        co_return;
    }
    if (!guard.isCurrent() || !request.wanted->wanted()) {
        giveBackRuntimePriority();
        // The key went up before the microphone opened: a quick tap of a prompt microphone is
        // nothing to tell, but an open that slow cost the user what they said.
        if (guard.isCurrent() && startedLate)
            showTransientWarning(microphoneProblem(AudioInputStatus::timedOut));
        cleanup();
        co_return;
    }

    if (!startCapture()) {
        cleanup();
        co_return;
    }
    m_recordingStartedLate = startedLate;

    m_incrementalSession = makeSession(operation);
    beginListening(operation, token);
}

// The recording's session, and its live delivery when text is inserted while recording; both
// take the text through the same pipeline.
std::shared_ptr<IncrementalDictationSession> DictationCoordinator::makeSession(std::uint64_t operation) {
    SettingsRepository& settings = m_services.settings;
    auto pipeline = std::make_shared<const TranscriptPipeline>(
        makeRefinementProvider(), DictationDelivery::transcriptCleanup(settings));
    m_liveDelivery.reset();
    const bool processWhileRecording = settings.processWhileRecording();
    if (processWhileRecording && settings.insertWhileRecording()) {
        auto clean = [pipeline](const QString& text) { return pipeline->clean(text); };
        auto insert = [guard = guardFor(operation), insertion = &m_services.insertion](QString text) {
            return insertLive(guard, insertion, std::move(text));
        };
        m_liveDelivery = std::make_shared<LiveDictationDelivery>(std::move(clean), std::move(insert));
    }

    IncrementalDictationSession::Options options;
    if (m_liveDelivery) {
        options.onSegment = [delivery = m_liveDelivery](QString text) {
            return delivery->append(std::move(text));
        };
    }
    if (processWhileRecording) {
        options.onBacklog = [guard = guardFor(operation), this](bool behind, std::int64_t revision) {
            if (guard.isCurrent())
                updateBacklog(behind, revision);
        };
    }
    options.provider = m_provider;
    options.pipeline = std::move(pipeline);
    options.language = settings.workerLanguageCode();
    if (m_liveDelivery) {
        options.targetDuration = liveSegmentSeconds;
        options.boundaryPolicy = PauseBoundaryPolicy::livePhrases;
    } else {
        options.targetDuration =
            processWhileRecording ? processingSegmentSeconds : std::numeric_limits<double>::infinity();
        options.boundaryPolicy = PauseBoundaryPolicy::progressive;
    }
    options.adaptive = true;
    options.recoverEmptyLiveSegments = static_cast<bool>(m_liveDelivery);
    return IncrementalDictationSession::make(std::move(options), m_services.scheduler);
}

// Before asking for the microphone: the model is in place and the speech provider prepared, holding the
// runtime's priority.
bool DictationCoordinator::prepareToRecord() {
    if (!modelValidates()) {
        showModelMissing(downloadModelMessage);
        if (onRequiredModelMissing)
            onRequiredModelMissing();
        return false;
    }
    takeRuntimePriority();
    if (!m_provider && prepareProviderIfPossible() != Preparation::ready) {
        giveBackRuntimePriority();
        return false;
    }
    return true;
}

// Capture runs and the insertion session is open; on failure both are undone and said.
bool DictationCoordinator::startCapture() {
    m_backlogRevision = 0;
    m_recordingDeviceChanged = false;
    m_recordingServerWent = false;
    m_recordingStartedLate = false;
    m_recordingStalled = false;
    m_services.insertion.beginDictationSession();
    bool microphoneWent = false;
    try {
        m_services.audio.start();
    } catch (...) {
        microphoneWent = true;
    }
    if (!microphoneWent && m_provider)
        return true;
    endRecording();
    m_services.audio.discardCapturedAudio();
    // The microphone that opened went before the recording started (its helper or its device
    // was lost): said in words, as an open that lost its helper is.
    if (microphoneWent)
        showTransientWarning(microphoneProblem(AudioInputStatus::failed));
    else
        showTransientError(HLVError::workerMissing().errorDescription());
    return false;
}

// Audio flows into the session, the level is shown, and the recording is this operation's.
void DictationCoordinator::beginListening(std::uint64_t operation, const std::optional<QString>& token) {
    // The pump holds the capture service and the session, not the coordinator.
    AudioCaptureService* audio = &m_services.audio;
    m_capturePump = m_services.scheduler.every(capturePumpInterval, [audio, session = m_incrementalSession] {
        if (auto pending = audio->takePendingAudio())
            session->append(*pending);
    });
    startMetering();
    if (m_services.settings.playFeedbackSound())
        m_services.sounds.play(QString::fromLatin1(AudioHelperProtocol::kStartSound));
    m_activeRecordingOperation = operation;
    m_updateActivityToken = token;
    m_lastTranscript.clear();
    setState(DictationState::listening());
    m_startRequestInFlight = false;
}

void DictationCoordinator::startMetering() {
    m_meterTimer.cancel();
    m_meterTimer = m_services.scheduler.every(
        meterInterval, [this] { m_services.indicator.updateAudioLevel(m_services.audio.normalizedLevel()); });
}

void DictationCoordinator::stopMetering() {
    m_meterTimer.cancel();
    m_services.indicator.updateAudioLevel(0);
}

void DictationCoordinator::updateBacklog(bool behind, std::int64_t revision) {
    if (!m_state.isRecording() || revision <= m_backlogRevision)
        return;
    m_backlogRevision = revision;
    setState(behind ? DictationState::listeningBehind() : DictationState::listening());
}

// MARK: recording stop

// The capture stops here; the delivery takes the recording on to its end.
void DictationCoordinator::stopAndTranscribe() {
    std::optional<QString> token = std::exchange(m_updateActivityToken, std::nullopt);
    stopMetering();
    m_capturePump.cancel();
    std::shared_ptr<IncrementalDictationSession> session = std::exchange(m_incrementalSession, nullptr);
    std::shared_ptr<LiveDictationDelivery> liveDelivery = std::exchange(m_liveDelivery, nullptr);
    const bool deviceChanged = m_recordingDeviceChanged;
    const bool serverWent = m_recordingServerWent;
    const bool startedLate = m_recordingStartedLate;
    const bool stalled = m_recordingStalled;
    const std::optional<std::uint64_t> operation = m_activeRecordingOperation;

    // The capture is stopped only when its recording is the current one.
    std::optional<PendingCapturedAudio> remaining;
    const bool proceeds = operation && m_operationTracker->isCurrent(*operation) &&
                          (remaining = m_services.audio.stop()).has_value() && session;
    m_activeRecordingOperation.reset();
    if (!proceeds) {
        endRecording();
        if (token && m_services.admission)
            m_services.admission->finish(*token);
        showTransientError(HLVError::recordingFailed().errorDescription());
        return;
    }
    // A microphone that sent nothing, or next to nothing, stalled before the stall watch could
    // see it: not a recording without speech.
    const bool sentNothing = !stalled && m_services.audio.receivedNothing();
    if (sentNothing)
        Log::warning(kSummaryCategory, QStringLiteral("event=capture_received_nothing"));
    if (m_services.settings.playFeedbackSound())
        m_services.sounds.play(QString::fromLatin1(AudioHelperProtocol::kStopSound));
    setState(DictationState::transcribing());
    m_delivery.deliver({.guard = guardFor(*operation),
                        .token = std::move(token),
                        .session = std::move(session),
                        .remaining = std::move(*remaining),
                        .liveDelivery = std::move(liveDelivery),
                        .deviceChanged = deviceChanged,
                        .serverWent = serverWent,
                        .startedLate = startedLate,
                        .stalled = stalled || sentNothing});
}

// The recording's insertion session and its runtime work end.
void DictationCoordinator::endRecording() {
    m_services.insertion.endDictationSession();
    giveBackRuntimePriority();
}

} // namespace hlv
