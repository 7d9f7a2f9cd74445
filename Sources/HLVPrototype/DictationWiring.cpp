/*
 * Builds the objects dictation runs on, connects them, and takes them down in a fixed order. The
 * constructor works upwards from the desktop and audio services to the coordinator, which is
 * handed references to most of what was built before it; small adapters fit the settings, the
 * overlay and the audio helper to the interfaces their users expect. Work from other threads is
 * queued to the application object, and model reports are checked against a shared token when they
 * arrive. Quitting first settles the clipboard while all the parts still exist, and only then
 * releases the speech and refinement objects.
 */
#include "HLVPrototype/DictationWiring.h"

#include "HLVPlatform/Audio/AudioHelperClient.h"
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Desktop/DesktopIntegration.h"
#include "HLVPlatform/Keyboard/QtLocalKeyMonitor.h"
#include "HLVPlatform/Language/DominantLanguageRecognizer.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Pasteboard/ClipboardManagerHandover.h"
#include "HLVPlatform/Paths/XdgPaths.h"
#include "HLVPlatform/Scheduling/Scheduler.h"
#include "HLVPrototype/Dictation/Capture/AudioCaptureService.h"
#include "HLVPrototype/Dictation/DictationCoordinator.h"
#include "HLVPrototype/Dictation/DictationShell.h"
#include "HLVPrototype/Dictation/FeedbackSoundPlayer.h"
#include "HLVPrototype/Dictation/Hotkey/HotkeyService.h"
#include "HLVPrototype/Dictation/Insertion/TextInsertionService.h"
#include "HLVPrototype/Dictation/SpeechModelStatus.h"
#include "HLVPrototype/Models/Downloads/ModelDownloadPriorityCoordinator.h"
#include "HLVPrototype/Models/SageNativeAssets.h"
#include "HLVPrototype/Models/SmartLocalAssets.h"
#include "HLVPrototype/Refinement/QwenLocalRefinementProvider.h"
#include "HLVPrototype/Refinement/QwenServerPool.h"
#include "HLVPrototype/Refinement/RefinementProviderAssembly.h"
#include "HLVPrototype/Refinement/SageNativeRefinementProvider.h"
#include "HLVPrototype/Settings/SettingsRepository.h"
#include "HLVPrototype/Shell/Indicator/OverlayController.h"
#include "HLVPrototype/Shell/Services/LinuxPermissionBackend.h"
#include "HLVPrototype/Speech/FluidAudioProvider.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>

#include <utility>

namespace hlv {

namespace {

// The indicator's view of the settings.
class RepositoryOverlaySettings final : public OverlaySettings {
public:
    explicit RepositoryOverlaySettings(SettingsRepository& settings) : m_settings(settings) {}
    OverlayPosition overlayPosition() const override { return m_settings.overlayPosition(); }
    void setOverlayPosition(OverlayPosition value) override { m_settings.setOverlayPosition(value); }
    bool smartFormatting() const override { return m_settings.smartFormatting(); }
    void setSmartFormatting(bool value) override { m_settings.setSmartFormatting(value); }
    // Asked afresh on each call for the model selected at that moment, so a changed selection
    // needs no notification here.
    bool isSelectedSmartLocalModelReady() const override {
        return SmartLocalAssets(Bundle::main()).isReady(m_settings.smartLocalModel());
    }
    QString languageProfileSummary() const override { return m_settings.languageProfileSummary(); }
    void observeOverlayPosition(std::function<void(OverlayPosition)> observer) override {
        // Bound to this adapter, so the observation ends with it.
        QObject::connect(&m_settings, &SettingsRepository::overlayPositionChanged, &m_context,
                         [observer](OverlayPosition value) { observer(value); });
    }

private:
    SettingsRepository& m_settings;
    QObject m_context;
};

// Passes the coordinator's state and audio level on to the overlay, and the overlay's toggle back
// to the coordinator. The overlay is borrowed and has to outlive this.
class OverlayIndicator final : public RecordingIndicator {
public:
    explicit OverlayIndicator(OverlayController& overlay) : m_overlay(overlay) {}
    void update(const DictationState& state) override { m_overlay.update(state); }
    void updateAudioLevel(double level) override { m_overlay.updateAudioLevel(level); }
    void setToggleHandler(std::function<void()> handler) override {
        // Replaces whatever handler was set before; there is one slot.
        m_overlay.onToggleDictation = std::move(handler);
    }

private:
    OverlayController& m_overlay;
};

// The feedback sounds, played by the audio helper: nothing in this process touches the sound server.
class HelperSoundPlayer final : public FeedbackSoundPlayer {
public:
    explicit HelperSoundPlayer(AudioHelperClient& helper) : m_helper(helper) {}
    void play(const QString& name) override { m_helper.play(name); }

private:
    AudioHelperClient& m_helper;
};

} // namespace

// Members are destroyed in reverse order, so each is declared after the ones it borrows from: the
// overlay after its settings, the coordinator after the services it refers to. Keep that order
// when adding a member.
struct DictationWiring::Parts {
    DesktopIntegration desktop;
    // Stays valid as long as `audio` does. The sounds, the hotkey callback and the permission
    // callback use it too, and they are declared later so that they go first.
    AudioHelperClient* audioHelper = nullptr; // owned by `audio`
    std::unique_ptr<AudioCaptureService> audio;
    std::unique_ptr<TextInsertionService> insertion;
    std::unique_ptr<HotkeyService> hotkey;
    std::unique_ptr<RepositoryOverlaySettings> overlaySettings;
    std::unique_ptr<OverlayController> overlay;
    std::unique_ptr<OverlayIndicator> indicator;
    std::shared_ptr<SageNativeRefinementProvider> sage;
    std::unique_ptr<RefinementProviderAssembly> refinements;
    std::unique_ptr<HelperSoundPlayer> sounds;
    std::unique_ptr<DictationCoordinator> coordinator;
    std::unique_ptr<LinuxPermissionBackend> permissions;
    // Reports from the speech worker's queue reach the model store only while this lives.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    // Set by the first settleSelectionsForQuit, which makes later calls do nothing.
    bool selectionsSettled = false;
};

// The bundled model wins when its key files are there. Otherwise the folder under application
// support is returned without a check, so the caller may get a path where no model exists yet.
QString DictationWiring::defaultActiveModelPath() {
    const QString bundled = Bundle::main().modelsPath() + QStringLiteral("/parakeet-tdt-0.6b-v3");
    if (FluidAudioProvider::hasModelKeyFiles(bundled))
        return bundled;
    return XdgPaths::applicationSupport() + QStringLiteral("/FluidAudio/Models/parakeet-tdt-0.6b-v3");
}

// The arguments are kept by reference or pointer in callbacks and services, so they must outlive
// this object.
DictationWiring::DictationWiring(Scheduler& scheduler, SettingsRepository& settings,
                                 HistoryRepository& history, SpeechModelStatus& models,
                                 CaptureAdmissionGate* admission, QwenServerPool& serverPool,
                                 ModelDownloadPriorityCoordinator& downloadPriority)
    : m_parts(std::make_unique<Parts>()) {
    Parts& p = *m_parts;
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // Needs a running QGuiApplication, since the clipboard belongs to it.
    p.desktop = DesktopIntegration::create(QGuiApplication::clipboard());
    // The audio helper starts now, so it is connected to the sound server before the first press.
    auto audioHelper = std::make_unique<AudioHelperClient>(Bundle::main(), scheduler, center);
    // Taken before the move below, which leaves the local pointer empty.
    p.audioHelper = audioHelper.get();
    p.audio = std::make_unique<AudioCaptureService>(std::move(audioHelper), scheduler, center, QString());
    // The restore setting is passed as a callback, so a change made by the user applies without
    // rebuilding the service. The primary selection and the window ping may be null.
    p.insertion = std::make_unique<TextInsertionService>(
        *p.desktop.pasteboard, *p.desktop.workspace, *p.desktop.pasteEventPoster, scheduler,
        [&settings] { return settings.restorePreviousClipboard(); }, p.desktop.primarySelection.get(),
        p.desktop.windowPing.get());
    // The key event tap is borrowed here while the desktop still holds it. Its ownership moves to
    // the hotkey service below, so building this afterwards would dereference an empty pointer.
    p.permissions = std::make_unique<LinuxPermissionBackend>(
        *p.desktop.keyEventTap, *p.desktop.pasteEventPoster,
        [helper = p.audioHelper] { return helper->currentMicrophoneStatus(); });
    // What the helper sees change reaches the rows, the tray menu and the launch without a click.
    QObject::connect(p.audioHelper, &AudioHelperClient::microphoneMayHaveChanged, p.audioHelper,
                     [backend = p.permissions.get()] { backend->microphoneMayHaveChanged(); });
    // The desktop's tap shares the paste poster's record, so a live paste never reads as the shortcut.
    p.hotkey = std::make_unique<HotkeyService>(std::move(p.desktop.keyEventTap),
                                               std::make_unique<QtLocalKeyMonitor>(), scheduler, center,
                                               std::move(p.desktop.loneModifierMask));
    // A user at the keyboard may be about to press: a helper that hung while idle is found now.
    p.hotkey->onKeyActivity = [helper = p.audioHelper] { helper->checkIdleHelper(); };
    // Each of these three is built on the one before it.
    p.overlaySettings = std::make_unique<RepositoryOverlaySettings>(settings);
    p.overlay = std::make_unique<OverlayController>(*p.overlaySettings, scheduler);
    p.indicator = std::make_unique<OverlayIndicator>(*p.overlay);
    // One SAGE provider, started ahead of use and shared by every recording.
    p.sage = std::make_shared<SageNativeRefinementProvider>(
        SageNativeRefinementProvider::Environment::standard(Bundle::main()));
    // Each request for a local model gets a new provider over the same server pool, while the SAGE
    // provider handed in is the one instance kept in Parts.
    p.refinements = std::make_unique<RefinementProviderAssembly>(
        [&serverPool](SmartLocalModel model) {
            return std::make_shared<QwenLocalRefinementProvider>(serverPool, model, false);
        },
        p.sage, [assets = SageNativeAssets(Bundle::main())] { return assets.isReady(); },
        std::make_shared<Cld2LanguageRecognizer>());
    p.sounds = std::make_unique<HelperSoundPlayer>(*p.audioHelper);

    SpeechModelStatus* modelStatus = &models;
    // Held weakly by the callbacks: a strong copy in one of them would keep the token alive after
    // the destructor has dropped it.
    const std::weak_ptr<bool> alive = p.alive;
    // Runs once for each provider the coordinator asks for. The model folder is passed as a
    // callback, so the provider reads the store's current answer and not the one from launch.
    DictationCoordinator::ProviderFactory makeProvider =
        [modelStatus, alive](std::function<void(bool)> completion) -> std::shared_ptr<TranscriptionProvider> {
        auto dependencies =
            FluidAudioProvider::defaultDependencies([modelStatus] { return modelStatus->activeModelURL(); });
        dependencies.modelUnusable = [modelStatus, alive](const QString& folder, const QString& reason) {
            // The report comes from the worker's queue, so it is posted to the application's
            // thread, with the folder and reason copied into the event.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [modelStatus, alive, folder, reason] {
                    // Checked on delivery and not when posting, because this object may be
                    // destroyed while the event is still queued.
                    if (alive.lock())
                        modelStatus->reportModelUnusable(folder, reason);
                },
                Qt::QueuedConnection);
        };
        return std::make_shared<FluidAudioProvider>(Bundle::main(), std::move(completion),
                                                    std::move(dependencies));
    };
    // Designated initialisers must follow the order in which Services declares its fields. Most
    // entries are references into Parts, so the coordinator has to be released before them.
    p.coordinator = std::make_unique<DictationCoordinator>(DictationCoordinator::Services{
        .scheduler = scheduler,
        .settings = settings,
        .history = history,
        .audio = *p.audio,
        .insertion = *p.insertion,
        .workspace = *p.desktop.workspace,
        .hotkey = *p.hotkey,
        .indicator = *p.indicator,
        .models = models,
        .downloadPriority = downloadPriority,
        .admission = admission,
        .makeProvider = std::move(makeProvider),
        .refinements = *p.refinements,
        .activateLocalModelServer = [&serverPool](SmartLocalModel model) { serverPool.activate(model); },
        .sounds = *p.sounds,
        .postToMainThread =
            [](std::function<void()> work) {
                // Queued even when the caller is already on the main thread, so the work runs
                // after the current handler has returned and never inside it.
                QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work),
                                          Qt::QueuedConnection);
            },
    });
    // Only logged: the wiring is complete either way, and desktopSupported() lets callers find
    // out.
    if (!p.desktop.isSupported())
        Log::warning(
            "app",
            QStringLiteral("event=desktop_unsupported platform=%1").arg(QGuiApplication::platformName()));
}

DictationWiring::~DictationWiring() {
    Parts& p = *m_parts;
    // Comes first because it still needs the coordinator, the audio helper and the insertion
    // service. It does nothing if the quit has already called it.
    settleSelectionsForQuit();
    // Dropped before the speech worker ends, so a report still queued, or posted while the worker
    // stops, no longer reaches the model store.
    p.alive.reset();
    // The coordinator holds the speech provider: releasing it ends the speech worker.
    p.coordinator.reset();
    // The assembly shares the SAGE provider, so it goes before Parts gives up its own reference.
    // The remaining members follow in reverse order of declaration.
    p.refinements.reset();
    p.sage.reset();
}

// Input stops first, then the pending pastes finish, then the clipboard is handed over. Swapping
// the last two would hand over contents that the restore is about to replace.
void DictationWiring::settleSelectionsForQuit() {
    Parts& p = *m_parts;
    // The flag is set before any work, so a call made from an event served during the steps below
    // returns at once.
    if (std::exchange(p.selectionsSettled, true))
        return;
    // Serving runs socket notifiers and posted events: a press or a helper's answer then would start
    // a recording under the pastes being finished.
    p.coordinator->stopInputForQuit();
    // With no receiver named, this cuts all connections to the signal, not just the one made in
    // the constructor.
    QObject::disconnect(p.audioHelper, &AudioHelperClient::microphoneMayHaveChanged, nullptr, nullptr);
    p.insertion->restorePendingClipboardNow();
    // Handed over within our own limit rather than Qt's five seconds, and a request that came after
    // the serving answered or refused.
    ClipboardManagerHandover::run();
}

// This reference and those returned below are valid only while the wiring lives.
DictationCoordinator& DictationWiring::coordinator() {
    return *m_parts->coordinator;
}

OverlayController& DictationWiring::overlay() {
    return *m_parts->overlay;
}

PermissionBackend& DictationWiring::permissionBackend() {
    return *m_parts->permissions;
}

// The same clipboard object the insertion service writes to, so a write through it can meet a
// paste that is still being watched.
Pasteboard& DictationWiring::pasteboard() {
    return *m_parts->desktop.pasteboard;
}

bool DictationWiring::desktopSupported() const {
    return m_parts->desktop.isSupported();
}

} // namespace hlv
