#include "HLVPrototype/HLVPrototypeApp.h"

#include "HLVDirectUpdater/DirectUpdateEngine.h"
#include "HLVDirectUpdater/QtUpdateUserDriver.h"
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Defaults/JsonFileUserDefaults.h"
#include "HLVPlatform/Keychain/SecretServiceKeychain.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Paths/XdgPaths.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Dictation/DictationCoordinator.h"
#include "HLVPrototype/Dictation/SpeechModelStatus.h"
#include "HLVPrototype/DictationWiring.h"
#include "HLVPrototype/ManagerSpeechModelStatus.h"
#include "HLVPrototype/Models/DirectCoreModelRuntime.h"
#include "HLVPrototype/Models/DirectCoreModelStore.h"
#include "HLVPrototype/Models/Downloads/IsolatedModelDownloader.h"
#include "HLVPrototype/Models/Downloads/ModelDownloadPriorityCoordinator.h"
#include "HLVPrototype/Models/Downloads/ModelDownloadReleaseProbe.h"
#include "HLVPrototype/Models/Downloads/ModelDownloaderConnection.h"
#include "HLVPrototype/Models/Downloads/QwenModelDownload.h"
#include "HLVPrototype/Models/Downloads/SageModelDownload.h"
#include "HLVPrototype/Models/Files/DerivedSpeechModelFiles.h"
#include "HLVPrototype/Models/ModelManager.h"
#include "HLVPrototype/Models/SmartLocalAssets.h"
#include "HLVPrototype/Models/SmartLocalModelManager.h"
#include "HLVPrototype/Refinement/QwenRuntimeFiles.h"
#include "HLVPrototype/Refinement/QwenServerPool.h"
#include "HLVPrototype/Settings/HistoryEntry.h"
#include "HLVPrototype/Settings/HistoryRepository.h"
#include "HLVPrototype/Settings/KeychainEncryptionKeyStore.h"
#include "HLVPrototype/Settings/SettingsFileWatch.h"
#include "HLVPrototype/Settings/SettingsMigrations.h"
#include "HLVPrototype/Settings/SettingsRepository.h"
#include "HLVPrototype/Settings/StorageWorker.h"
#include "HLVPrototype/Shell/AppDelegate.h"
#include "HLVPrototype/Shell/Kit/QtFilePicker.h"
#include "HLVPrototype/Shell/Services/DirectUpdaterManager.h"
#include "HLVPrototype/ShellWiring.h"
#include "HLVPrototype/Speech/FluidAudioProvider.h"
#include "HLVPrototype/StartReport.h"
#include "HLVPrototype/UpdateWiring.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace hlv {

namespace {
constexpr auto kModelDownloadSmoke = "--hlv-model-download-smoke";
// How long a quit waits for the keyring, which may be showing the user a prompt.
constexpr std::chrono::seconds kKeyringQuitWait{2};

int terminationPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    // Only async-signal-safe work here: the event loop reads the byte.
    [[maybe_unused]] const auto written = ::write(terminationPipe[1], &byte, 1);
}

std::unique_ptr<IsolatedModelDownloader> makeDownloader() {
    return std::make_unique<IsolatedModelDownloader>(
        std::make_shared<BundleModelDownloaderConnector>(Bundle::main()),
        std::make_shared<SteadyDownloadSleeper>(), [] { return Bundle::main().infoDictionary(); });
}

} // namespace

void HLVPrototypeApp::quitOnTerminationSignals() {
    if (terminationPipe[0] >= 0 || ::pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char byte = 0;
        while (::read(terminationPipe[0], &byte, 1) > 0) {
        }
        Log::info("app", QStringLiteral("event=termination_signal"));
        StartReport::quitOnRequest();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Closing the terminal that started the app hangs it up: an ordinary quit as well.
    sigaction(SIGHUP, &action, nullptr);
}

std::optional<int> HLVPrototypeApp::runCommandLineProbe(const QStringList& arguments) {
    if (arguments.contains(QLatin1String(kModelDownloadSmoke))) {
        const std::unique_ptr<IsolatedModelDownloader> downloader = makeDownloader();
        return ModelDownloadReleaseProbe::run(*downloader);
    }
    return std::nullopt;
}

HLVPrototypeApp::HLVPrototypeApp(const QStringList& arguments, QObject* parent)
    : QObject(parent), m_arguments(arguments), m_scheduler(std::make_unique<QtScheduler>()) {
    const QString bundleID = Bundle::main()
                                 .string(QStringLiteral("CFBundleIdentifier"))
                                 .value_or(QStringLiteral("app.halvane.mac"));
    auto defaults = std::make_unique<JsonFileUserDefaults>(XdgPaths::userDefaultsFile(bundleID));
    m_settingsFileWatch = std::make_unique<SettingsFileWatch>(*defaults);
    m_defaults = std::move(defaults);
    // Start-up order: the one-time copy of the earlier identity's preferences, then the
    // repositories, then a history prune with the configured retention.
    LegacyPreferenceMigration::run(*m_defaults);
    const QString applicationSupport = XdgPaths::applicationSupport();
    m_coreModelRuntime = std::make_unique<DirectCoreModelRuntime>(
        DirectCoreModelStore::production(Bundle::main(), applicationSupport),
        [](const DirectCoreModelStore& store, std::stop_token stop) { return store.migrateUsingClone(stop); },
        NotificationCenter::defaultCenter());
    DirectCoreModelRuntime::install(m_coreModelRuntime.get());
    m_downloadPriority = std::make_unique<ModelDownloadPriorityCoordinator>();
    ModelDownloadPriorityCoordinator::install(m_downloadPriority.get());
    m_downloader = makeDownloader();
    IsolatedModelDownloader::install(m_downloader.get());
    // The keyring can wait for the user (an unlock prompt): its calls run on the storage worker.
    m_storageWorker = std::make_shared<SerialStorageWorker>(QStringLiteral("secure storage"));
    m_settings = std::make_unique<SettingsRepository>(
        *m_defaults, std::nullopt,
        std::make_shared<KeychainEncryptionKeyStore>(QStringLiteral("vocabulary"), bundleID),
        SettingsRepository::defaultFullGemmaCatalog(Bundle::main()),
        [assets = SmartLocalAssets(Bundle::main())](SmartLocalModel model) { return assets.isReady(model); },
        NotificationCenter::defaultCenter(), m_storageWorker);
    m_settingsFileWatch->showIn(*m_settings);
    m_history = std::make_unique<HistoryRepository>(
        std::nullopt, std::make_shared<KeychainEncryptionKeyStore>(QStringLiteral("history"), bundleID),
        m_defaults.get(), m_storageWorker);

    // The updater first: its gate, the process's only one, admits model downloads and recordings.
    m_updates = std::make_unique<UpdateWiring>(updaterCollaborators());
    // The speech model's manager.
    m_filePicker = std::make_unique<QtFilePicker>();
    auto fileDownload = [downloader = m_downloader.get()](
                            const std::string& url, const std::string& destination, const std::string& asset,
                            const std::string& sha256, const std::shared_ptr<HTTPDownloadControl>& control,
                            std::stop_token stop) {
        return downloader->download(url, destination, asset, sha256, control, stop);
    };
    m_models = std::make_unique<ModelManager>(
        ModelManager::Dependencies{
            SpeechModelTable::fromManifest(), ModelManager::bundledModelURL(Bundle::main()),
            ModelManager::downloadModelURL(applicationSupport), currentDistributionEdition(),
            *m_coreModelRuntime, *m_defaults, NotificationCenter::defaultCenter(), *m_scheduler,
            *m_downloadPriority, m_updates->gate(), std::move(fileDownload), m_filePicker.get(),
            derivedSpeechModelFolder(applicationSupport)},
        std::nullopt, true);
    ModelManager::install(m_models.get());
    // The optional Smart Local models, resuming the downloads the user asked for.
    auto optionalDownload = [downloader = m_downloader.get()](
                                const std::string& url, const std::string& destination,
                                const std::string& asset, const std::string& sha256,
                                const std::shared_ptr<HTTPDownloadControl>& control, std::stop_token stop) {
        return downloader->download(url, destination, asset, sha256, control, stop);
    };
    const QwenModelDownload qwenInstaller(optionalDownload, applicationSupport);
    const SageModelDownload sageInstaller(optionalDownload, applicationSupport);
    m_smartModels = std::make_unique<SmartLocalModelManager>(
        SmartLocalModelManager::Dependencies{
            *m_defaults, NotificationCenter::defaultCenter(), *m_scheduler, *m_downloadPriority,
            m_updates->gate(), [] { return Bundle::main().infoDictionary(); },
            [models = m_models.get()] { return models->isVerifyingCore(); },
            [qwenInstaller](SmartLocalModel model, const std::shared_ptr<HTTPDownloadControl>& control,
                            std::stop_token stop) { return qwenInstaller.install(model, control, stop); },
            [sageInstaller](const std::shared_ptr<HTTPDownloadControl>& control, std::stop_token stop) {
                return sageInstaller.install(control, stop);
            },
            *m_filePicker, applicationSupport, Bundle::main()},
        true);

    m_history->prune(m_settings->historyRetention(), dateFromWallClock(m_scheduler->wallClock()));
    // A language-model server whose app was killed while it started leaves files behind.
    if (const std::optional<QString> runtime = XdgPaths::privateRuntimeDirectory())
        QwenRuntimeFiles::removeAbandoned(*runtime, QwenRuntimeFiles::kMinimumAge, m_scheduler->wallClock());
    m_serverPool = std::make_unique<QwenServerPool>(
        std::make_shared<SystemQwenServerEnvironment>(*m_scheduler, Bundle::main()));
    // The coordinator: its construction starts the shortcut service and prepares the speech
    // provider. Every recording holds a capture token of the update gate.
    m_speechModelStatus = std::make_unique<ManagerSpeechModelStatus>(*m_models, *m_coreModelRuntime,
                                                                     NotificationCenter::defaultCenter());
    m_dictation =
        std::make_unique<DictationWiring>(*m_scheduler, *m_settings, *m_history, *m_speechModelStatus,
                                          m_updates->captureAdmission(), *m_serverPool, *m_downloadPriority);
    m_shell = std::make_unique<ShellWiring>(
        ShellWiring::Services{*m_scheduler, *m_defaults, *m_models, *m_smartModels, *m_settings, *m_history,
                              *m_coreModelRuntime, *m_serverPool, m_updates->updater(), *m_dictation});
}

DirectUpdaterManager::Collaborators HLVPrototypeApp::updaterCollaborators() {
    const QVariantMap info = Bundle::main().infoDictionary();
    DirectUpdateEngine::Configuration engine;
    engine.publicKeyBase64 = info.value(QStringLiteral("SUPublicEDKey")).toString();
    engine.hostBuild = info.value(QStringLiteral("CFBundleVersion")).toString();
    engine.bundlePath = Bundle::main().rootPath();
    engine.installerPath = Bundle::main().executablesPath() + QStringLiteral("/hlv-update-installer");
    engine.relaunchArguments = QCoreApplication::arguments().mid(1);
    // The user asked for the install: its quit is no failure of a version on trial.
    engine.quit = [] { StartReport::quitOnRequest(); };
    Scheduler& mainLoop = *m_scheduler;
    m_updateDriver = std::make_unique<QtUpdateUserDriver>();
    UpdateUserDriver& driver = *m_updateDriver;
    // The compact channel (complete edition only) names the verified model set and waits for
    // its verification before it may be offered.
    DirectCoreModelRuntime* coreModels = m_coreModelRuntime.get();
    return {info,
            *m_defaults,
            mainLoop,
            [&mainLoop, &driver, engine](UpdateEngineDelegate& delegate) {
                return std::make_unique<DirectUpdateEngine>(delegate, driver, mainLoop, engine);
            },
            [] { return DirectCoreModelStore::modelSetID(); },
            DirectUpdaterManager::coreModelsVerified(coreModels),
            engine.bundlePath};
}

HLVPrototypeApp::~HLVPrototypeApp() {
    // The quit's work on the selections comes before any part goes: no request another program makes
    // of them meanwhile is left without an answer.
    m_dictation->settleSelectionsForQuit();
    // The shell goes first, then the dictation: it ends the speech worker while the repositories, the
    // server pool and the scheduler still exist.
    m_shell.reset();
    m_dictation.reset();
    // A keyring call may wait on a prompt the user never answers: the quit gives it up (the
    // prompt stays with the keyring, whose unlock the next launch uses) and the stores log what
    // was not saved.
    if (!m_storageWorker->finishForQuit(kKeyringQuitWait,
                                        [] { SecretServiceKeychain::cancelWaitingCalls(); }))
        Log::warning("app",
                     QStringLiteral("event=keyring_wait_abandoned seconds=%1").arg(kKeyringQuitWait.count()));
    // The servers stop before the scheduler their readiness polls use goes away.
    m_serverPool.reset();
    // Before the speech model's manager, which it asks about the verification of shipped models.
    m_smartModels.reset();
    m_models.reset();
    IsolatedModelDownloader::install(nullptr);
    ModelDownloadPriorityCoordinator::install(nullptr);
    DirectCoreModelRuntime::install(nullptr);
}

DirectUpdaterManager* HLVPrototypeApp::updater() {
    return m_updates->updater();
}

DictationCoordinator& HLVPrototypeApp::coordinator() {
    return m_dictation->coordinator();
}

void HLVPrototypeApp::toggleDictation() {
    coordinator().toggle();
}

void HLVPrototypeApp::copyLastTranscript() {
    coordinator().copyLastTranscript();
}

int HLVPrototypeApp::launch() {
    Log::info("app", QStringLiteral("event=launch name=%1 edition=%2")
                         .arg(HLVAppIdentity::displayName(), rawValue(currentDistributionEdition())));
    const DictationState& state = coordinator().state();
    if (state.kind() == DictationState::Kind::error || state.kind() == DictationState::Kind::warning)
        Log::warning("app", QStringLiteral("event=dictation_unavailable reason=\"%1\"").arg(state.title()));
    // The delegate decides which window opens; with the smoke flag it only quits.
    m_shell->applicationDidFinishLaunching(m_arguments);
    return -1;
}

void HLVPrototypeApp::reopen() {
    m_shell->delegate().reopen();
}

} // namespace hlv
