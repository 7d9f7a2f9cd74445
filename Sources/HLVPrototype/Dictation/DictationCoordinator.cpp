#include "HLVPrototype/Dictation/DictationCoordinator.h"

#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Util/Uuid.h"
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
#include "HLVPrototype/Settings/HistoryRepository.h"
#include "HLVPrototype/Settings/SettingsRepository.h"

#include <QDateTime>
#include <QStringList>

#include <limits>

namespace hlv {

namespace {

constexpr const char* kSummaryCategory = "dictation-summary";

bool isRecordingState(const DictationState& state) {
    const auto kind = state.kind();
    return kind == DictationState::Kind::listening || kind == DictationState::Kind::listeningBehind;
}

// What the indicator says when the microphone could not be opened (no sound server, no input
// device, or a device or server that failed or did not answer in time), and what to do about it.
QString microphoneProblem(AudioInputStatus status) {
    switch (status) {
    case AudioInputStatus::noSoundServer:
        return HLVError::noSoundServer().errorDescription() +
               QStringLiteral(". Start PulseAudio or PipeWire, then try again.");
    case AudioInputStatus::noMicrophone:
        return HLVError::noMicrophone().errorDescription() + QStringLiteral(". Connect one, then try again.");
    case AudioInputStatus::ready:
    case AudioInputStatus::failed:
        break;
    }
    return HLVError::recordingFailed().errorDescription() + QStringLiteral(". Try again in a moment.");
}

bool isBusyState(const DictationState& state) {
    return isRecordingState(state) || state.kind() == DictationState::Kind::transcribing;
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

std::optional<HLVError::Code> codeOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const HLVError& e) {
        return e.code();
    } catch (...) {
        return std::nullopt;
    }
}

DictationState stateFor(TextDeliveryResult result, PasteKeystroke keystroke) {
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

// Runs its action when the stop task ends, on every path.
struct Deferred {
    std::function<void()> action;
    ~Deferred() {
        if (action)
            action();
    }
};

} // namespace

struct DictationCoordinator::StopContext {
    std::optional<QString> token;
    std::uint64_t operation = 0;
    std::shared_ptr<IncrementalDictationSession> session;
    PendingCapturedAudio remaining;
    std::shared_ptr<LiveDictationDelivery> liveDelivery;
    bool deviceChanged = false;
    bool stalled = false;
};

DictationCoordinator::DictationCoordinator(Services services)
    : m_services(std::move(services)), m_lastTranscript(lastTranscriptRetention, m_services.scheduler) {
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
        if (isBusyState(m_state))
            return;
        showPreparationOutcome(preparation);
    });
    const Preparation preparation = prepareProviderIfPossible();
    if (preparation == Preparation::modelMissing && m_services.models.isVerifyingCore())
        setState(DictationState::warning(verifyingModelsMessage));
    else if (preparation != Preparation::ready)
        showPreparationOutcome(preparation);
}

DictationCoordinator::~DictationCoordinator() {
    *m_alive = false;
    // A quit does not wait for a dictation: the log says what the user loses.
    const DictationState::Kind kind = m_state.kind();
    if (kind == DictationState::Kind::listening || kind == DictationState::Kind::listeningBehind)
        Log::warning(kSummaryCategory, QStringLiteral("event=dictation_dropped reason=quit stage=recording"));
    else if (kind == DictationState::Kind::transcribing)
        Log::warning(kSummaryCategory,
                     QStringLiteral("event=dictation_dropped reason=quit stage=transcribing"));
    m_services.indicator.setToggleHandler({});
    m_services.audio.onConfigurationChange = nullptr;
    m_services.audio.onStall = nullptr;
    m_services.hotkey.onPress = nullptr;
    m_services.hotkey.onRelease = nullptr;
    m_services.hotkey.onToggle = nullptr;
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

void DictationCoordinator::setState(DictationState state) {
    m_state = std::move(state);
    m_services.indicator.update(m_state);
    if (m_shell)
        m_shell->updateDictationState(m_state);
}

void DictationCoordinator::showPersistentError(const QString& message) {
    m_errorRecovery.cancel();
    setState(DictationState::error(message));
}

void DictationCoordinator::showTransient(const QString& message, bool warning) {
    m_errorRecovery.cancel();
    const std::uint64_t operation = m_operationTracker.current;
    const DictationState shown = warning ? DictationState::warning(message) : DictationState::error(message);
    setState(shown);
    m_errorRecovery = m_services.scheduler.after(
        warning ? warningHold : transientErrorHold, [this, operation, shown, warning] {
            if (!m_operationTracker.isCurrent(operation) || m_state != shown)
                return;
            // An error about a missing model stays until the model is there.
            if (!warning && !modelValidates())
                return;
            setState(DictationState::ready());
        });
}

void DictationCoordinator::showPreparationOutcome(Preparation preparation) {
    // A provider that could not be made for another reason than the model (a missing worker)
    // keeps its own message instead of claiming the model is not installed.
    if (preparation == Preparation::constructionFailed && m_state.kind() == DictationState::Kind::error) {
        showPersistentError(m_state.text());
        return;
    }
    showPersistentError(m_services.models.modelUnusable() ? modelUnusableMessage : modelNotInstalledMessage);
}

bool DictationCoordinator::showsModelError() const {
    return m_state.kind() == DictationState::Kind::error &&
           (m_state.text() == modelUnusableMessage || m_state.text() == modelNotInstalledMessage ||
            m_state.text() == downloadModelMessage);
}

bool DictationCoordinator::modelValidates() const {
    return m_services.models.validate(m_services.models.activeModelURL());
}

// MARK: commands

void DictationCoordinator::toggle() {
    if (isRecordingState(m_state)) {
        stopAndTranscribe();
        return;
    }
    if (m_state.kind() == DictationState::Kind::transcribing)
        return;
    launchStart(false);
}

void DictationCoordinator::handlePress() {
    if (isBusyState(m_state))
        return;
    m_hotkeyHeld = true;
    beginPushToTalk();
}

void DictationCoordinator::handleRelease() {
    m_hotkeyHeld = false;
    if (isRecordingState(m_state))
        stopAndTranscribe();
}

void DictationCoordinator::beginPushToTalk() {
    launchStart(true);
}

void DictationCoordinator::launchStart(bool requireHeld) {
    // Detached: the start runs on by itself and every step after its await checks m_alive.
    auto task = startRecording(requireHeld);
    (void)task;
}

void DictationCoordinator::handleConfigurationChange() {
    if (!m_activeRecordingOperation || !isRecordingState(m_state))
        return;
    m_recordingDeviceChanged = true;
    stopAndTranscribe();
}

// The microphone stopped delivering: what arrived is transcribed and the user is told the rest
// was not heard.
void DictationCoordinator::handleCaptureStall() {
    if (!m_activeRecordingOperation || !isRecordingState(m_state))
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
    if (isBusyState(m_state) || m_startRequestInFlight || *m_deliveriesRunning > 0)
        return;
    m_errorRecovery.cancel();
    const std::uint64_t operation = m_operationTracker.current;
    setState(DictationState::copied(m_services.insertion.copiedTextKeystroke()));
    m_errorRecovery = m_services.scheduler.after(copiedHold, [this, operation] {
        if (m_operationTracker.isCurrent(operation) && m_state.kind() == DictationState::Kind::copied)
            setState(DictationState::ready());
    });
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
    const std::weak_ptr<bool> alive = m_alive;
    auto completion = [priority, post, alive, this](bool ready) {
        priority->endRuntimeWork();
        if (!ready)
            return;
        post([alive, this] {
            const auto living = alive.lock();
            if (living && *living)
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

QCoro::Task<bool> DictationCoordinator::insertLive(std::weak_ptr<bool> alive, DictationCoordinator* self,
                                                   std::uint64_t operation, QString text) {
    const auto living = alive.lock();
    if (!living || !*living || !self->m_operationTracker.isCurrent(operation))
        co_return false;
    co_return co_await self->m_services.insertion.insertLiveSegment(std::move(text));
}

QCoro::Task<void> DictationCoordinator::startRecording(bool requireHeld) {
    if (m_startRequestInFlight)
        co_return;
    std::optional<QString> token;
    if (m_services.admission) {
        token = m_services.admission->beginCapture();
        if (!token) {
            showTransientError(updateInProgressMessage);
            co_return;
        }
    }
    m_startRequestInFlight = true;
    const std::uint64_t operation = m_operationTracker.begin();
    m_errorRecovery.cancel();
    const auto cleanup = [&] {
        if (token && m_services.admission && m_activeRecordingOperation != operation)
            m_services.admission->finish(*token);
        m_startRequestInFlight = false;
    };

    if (!prepareToRecord()) {
        cleanup();
        co_return;
    }

    const std::shared_ptr<bool> alive = m_alive;
    const AudioInputStatus microphone = co_await m_services.audio.requestPermission();
    if (!*alive)
        co_return;
    if (microphone != AudioInputStatus::ready) {
        giveBackRuntimePriority();
        // Shown as words, as long as a warning: an orange dot tells nothing of what to do.
        showTransientWarning(microphoneProblem(microphone));
        cleanup();
        co_return;
    }
    if (!m_operationTracker.isCurrent(operation) || (requireHeld && !m_hotkeyHeld)) {
        giveBackRuntimePriority();
        cleanup();
        co_return;
    }

    if (!startCapture()) {
        cleanup();
        co_return;
    }

    m_incrementalSession = makeSession(operation);
    beginListening(operation, token);
}

TranscriptPipeline::Cleanup DictationCoordinator::transcriptCleanup() const {
    return {m_services.settings.removeFillerWords(), m_services.settings.personalVocabulary()};
}

// The recording's session, and its live delivery when text is inserted while recording; both
// take the text through the same pipeline.
std::shared_ptr<IncrementalDictationSession> DictationCoordinator::makeSession(std::uint64_t operation) {
    SettingsRepository& settings = m_services.settings;
    auto pipeline = std::make_shared<const TranscriptPipeline>(makeRefinementProvider(), transcriptCleanup());
    m_liveDelivery.reset();
    const bool processWhileRecording = settings.processWhileRecording();
    if (processWhileRecording && settings.insertWhileRecording()) {
        auto clean = [pipeline](const QString& text) { return pipeline->clean(text); };
        auto insert = [weak = std::weak_ptr<bool>(m_alive), this, operation](QString text) {
            return insertLive(weak, this, operation, std::move(text));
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
        options.onBacklog = [weak = std::weak_ptr<bool>(m_alive), this, operation](bool behind,
                                                                                   std::int64_t revision) {
            const auto living = weak.lock();
            if (living && *living)
                updateBacklog(behind, revision, operation);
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
        showPersistentError(m_services.models.modelUnusable() ? modelUnusableMessage : downloadModelMessage);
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
    m_recordingStalled = false;
    m_services.insertion.beginDictationSession();
    try {
        m_services.audio.start();
        if (!m_provider)
            throw HLVError::workerMissing();
    } catch (...) {
        const QString message = describe(std::current_exception());
        m_services.insertion.endDictationSession();
        m_services.audio.discardCapturedAudio();
        giveBackRuntimePriority();
        showTransientError(message);
        return false;
    }
    return true;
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
        m_services.sounds.play(QStringLiteral("Tink"));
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

void DictationCoordinator::updateBacklog(bool behind, std::int64_t revision, std::uint64_t operation) {
    if (!m_operationTracker.isCurrent(operation) || !isRecordingState(m_state) ||
        revision <= m_backlogRevision)
        return;
    m_backlogRevision = revision;
    setState(behind ? DictationState::listeningBehind() : DictationState::listening());
}

// MARK: recording stop and delivery

void DictationCoordinator::stopAndTranscribe() {
    std::optional<QString> token = std::exchange(m_updateActivityToken, std::nullopt);
    stopMetering();
    m_capturePump.cancel();
    std::shared_ptr<IncrementalDictationSession> session = std::exchange(m_incrementalSession, nullptr);
    std::shared_ptr<LiveDictationDelivery> liveDelivery = std::exchange(m_liveDelivery, nullptr);
    const bool deviceChanged = m_recordingDeviceChanged;
    const bool stalled = m_recordingStalled;

    std::optional<PendingCapturedAudio> remaining;
    const bool proceeds = m_activeRecordingOperation &&
                          m_operationTracker.isCurrent(*m_activeRecordingOperation) &&
                          (remaining = m_services.audio.stop()).has_value() && session;
    if (proceeds) {
        auto context = std::make_shared<StopContext>();
        context->token = std::move(token);
        context->operation = *m_activeRecordingOperation;
        context->session = std::move(session);
        context->remaining = std::move(*remaining);
        context->liveDelivery = std::move(liveDelivery);
        context->deviceChanged = deviceChanged;
        context->stalled = stalled;
        m_activeRecordingOperation.reset();
        if (m_services.settings.playFeedbackSound())
            m_services.sounds.play(QStringLiteral("Pop"));
        setState(DictationState::transcribing());
        auto task = runStopTask(std::move(context));
        (void)task;
        return;
    }
    m_activeRecordingOperation.reset();
    m_services.insertion.endDictationSession();
    giveBackRuntimePriority();
    if (token && m_services.admission)
        m_services.admission->finish(*token);
    showTransientError(HLVError::recordingFailed().errorDescription());
}

void DictationCoordinator::logSummary(const StopContext& context, std::optional<LiveInsertionBlock> blocked) {
    Log::info(kSummaryCategory, context.session->diagnostics().notice(blocked, context.deviceChanged));
}

void DictationCoordinator::finishStopTask(const StopContext& context) {
    if (context.token && m_services.admission)
        m_services.admission->finish(*context.token);
    if (m_operationTracker.isCurrent(context.operation)) {
        m_services.insertion.endDictationSession();
        giveBackRuntimePriority();
    }
}

void DictationCoordinator::finishFailed(const StopContext& context, const std::exception_ptr& error) {
    if (!m_operationTracker.isCurrent(context.operation))
        return;
    const auto& live = context.liveDelivery;
    const bool liveRemaining = live && !live->remaining().isEmpty();
    std::optional<LiveInsertionBlock> blocked = m_services.insertion.liveBlockReason();
    if (!blocked && liveRemaining)
        blocked = LiveInsertionBlock::unknown;
    logSummary(context, blocked);
    if (live) {
        if (!live->text().isEmpty())
            m_lastTranscript.replace(live->text());
        if (liveRemaining)
            m_services.insertion.writeCopiedText(live->remaining());
    }
    if (codeOf(error) == HLVError::Code::noSpeech) {
        if (context.stalled)
            showTransientWarning(QStringLiteral(
                "The microphone stopped sending audio. Recording stopped; no speech was recognized."));
        else if (context.deviceChanged)
            showTransientWarning(
                QStringLiteral("Audio configuration changed. Recording stopped; no speech was recognized."));
        else
            setState(DictationState::ready());
        return;
    }
    // Recognition failed because the model could not be loaded: that, and its repair, is the news.
    if (!modelValidates() && m_services.models.modelUnusable()) {
        showPersistentError(modelUnusableMessage);
        return;
    }
    showTransientError(describe(error));
}

QCoro::Task<void> DictationCoordinator::runStopTask(std::shared_ptr<StopContext> context) {
    const std::shared_ptr<bool> alive = m_alive;
    const Deferred deferred{[alive, this, context] {
        if (*alive)
            finishStopTask(*context);
    }};
    const auto isCurrent = [this, &context] { return m_operationTracker.isCurrent(context->operation); };
    // Counts this delivery as running until its clipboard clean-up is over.
    struct DeliveryMark {
        std::shared_ptr<int> count;
        void end() {
            if (count)
                --*std::exchange(count, nullptr);
        }
        ~DeliveryMark() { end(); }
    } deliveryMark{m_deliveriesRunning};
    ++*m_deliveriesRunning;

    // 1. The rest of the recognition.
    std::optional<TranscriptionResult> result;
    std::exception_ptr error;
    try {
        result = co_await context->session->finish(std::move(context->remaining));
    } catch (...) {
        error = std::current_exception();
    }
    if (!*alive)
        co_return;
    if (error) {
        finishFailed(*context, error);
        co_return;
    }

    // 2. Clean the text, with the clean-up settings as they are at the stop. Live delivery
    // cleaned each piece as it went, so its text is taken as it is.
    const auto& live = context->liveDelivery;
    const QString finalText = live ? live->text() : transcriptCleanup().apply(result->text);
    if (!isCurrent())
        co_return;
    if (finalText.trimmed().isEmpty()) {
        logSummary(*context, m_services.insertion.liveBlockReason());
        setState(DictationState::ready());
        co_return;
    }

    // 5. Snapshots, then keep and deliver the text.
    const bool liveRemaining = live && !live->remaining().isEmpty();
    const std::optional<LiveInsertionBlock> liveBlockReason = m_services.insertion.liveBlockReason();
    const std::optional<LiveInsertionBlock> fallbackBlock =
        liveRemaining ? std::optional(LiveInsertionBlock::unknown) : std::nullopt;
    const std::optional<TextDeliveryResult> lastLiveResult = m_services.insertion.lastLiveDeliveryResult();
    m_lastTranscript.replace(finalText);

    TextDeliveryResult delivery = TextDeliveryResult::copiedFallback;
    if (live) {
        if (liveRemaining) {
            // Where the named keystroke pastes it: the PRIMARY selection too for Shift+Insert.
            m_services.insertion.writeCopiedText(live->remaining());
            delivery = TextDeliveryResult::copiedFallback;
        } else {
            delivery = lastLiveResult.value_or(TextDeliveryResult::insertedAndClipboardRestored);
        }
    } else {
        delivery = co_await m_services.insertion.insertOrCopy(finalText, false);
        if (!*alive)
            co_return;
    }

    // 8. Notes.
    const std::optional<QString> warning = stopWarning(*result, *context, liveRemaining, liveBlockReason,
                                                       m_services.insertion.copiedTextKeystroke());
    if (warning && isCurrent())
        setState(DictationState::warning(*warning));
    else if (!warning && delivery != TextDeliveryResult::copiedFallback && isCurrent())
        setState(DictationState::success());

    recordHistoryEntry(finalText, result->unrecognizedParts, result->providerID);
    if (!isCurrent())
        co_return;
    logSummary(*context, liveBlockReason ? liveBlockReason : fallbackBlock);
    // The recognition is over. What follows may wait past the coordinator's end (an app
    // quitting never resumes the timed return), so the session, and with it the speech
    // provider whose destruction ends the worker, is not kept for it.
    context->session.reset();

    // 12. The clipboard restore of this delivery (and any before it).
    const std::optional<TextDeliveryResult> cleanup = co_await m_services.insertion.pasteCleanup().finish();
    deliveryMark.end();
    if (!*alive || !isCurrent())
        co_return;
    co_await m_services.scheduler.sleep(showOutcome(warning, delivery, cleanup));
    if (!*alive || !isCurrent())
        co_return;
    if (isBusyState(m_state) || m_state.kind() == DictationState::Kind::error)
        co_return;
    if (m_state.kind() != DictationState::Kind::ready)
        setState(DictationState::ready());
}

// What the user is told beside the text: unrecognised parts, a changed device, text left on the
// clipboard because live insertion was blocked.
std::optional<QString> DictationCoordinator::stopWarning(const TranscriptionResult& result,
                                                         const StopContext& context, bool liveRemaining,
                                                         std::optional<LiveInsertionBlock> liveBlockReason,
                                                         PasteKeystroke keystroke) {
    QStringList notes;
    if (result.unrecognizedParts > 0)
        notes.append(QStringLiteral("Part of the recording was not recognized."));
    if (context.stalled)
        notes.append(QStringLiteral(
            "The microphone stopped sending audio. Recording stopped; captured audio processed."));
    else if (context.deviceChanged)
        notes.append(
            QStringLiteral("Audio configuration changed. Recording stopped; captured audio processed."));
    if (liveRemaining)
        notes.append(message(liveBlockReason.value_or(LiveInsertionBlock::unknown), keystroke));
    return notes.isEmpty() ? std::nullopt : std::optional(notes.join(QLatin1Char(' ')));
}

// Shows how the dictation ended and returns how long that stays before the ready state.
Duration DictationCoordinator::showOutcome(const std::optional<QString>& warning, TextDeliveryResult delivery,
                                           std::optional<TextDeliveryResult> cleanup) {
    if (warning) {
        setState(DictationState::warning(*warning));
        return warningHold;
    }
    TextDeliveryResult outcome = delivery;
    if (delivery == TextDeliveryResult::insertionSent && cleanup)
        outcome = *cleanup;
    setState(stateFor(outcome, m_services.insertion.copiedTextKeystroke()));
    return m_state.kind() == DictationState::Kind::copied ? copiedHold : outcomeHold;
}

void DictationCoordinator::recordHistoryEntry(const QString& text, std::int64_t unrecognizedParts,
                                              const QString& providerID) {
    SettingsRepository& settings = m_services.settings;
    if (!settings.historyEnabled())
        return;
    const QDateTime now = dateFromWallClock(m_services.scheduler.wallClock());
    HistoryEntry entry;
    entry.id = makeUuidString();
    entry.createdAt = secondsSinceReferenceDate(now);
    entry.text = text;
    entry.providerID = providerID;
    entry.language = settings.historyLanguageLabel();
    if (unrecognizedParts > 0)
        entry.unrecognizedParts = unrecognizedParts;
    m_services.history.add(entry);
    m_services.history.prune(settings.historyRetention(), now);
}

} // namespace hlv
