#include "HLVPrototype/HLVPrototypeApp.h"

#include "HLVDirectUpdater/DirectUpdateEngine.h"
#include "HLVDirectUpdater/QtUpdateUserDriver.h"
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Defaults/JsonFileUserDefaults.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Paths/XdgPaths.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Refinement/QwenRuntimeFiles.h"
#include "HLVPrototype/Models/DirectCoreModelRuntime.h"
#include "HLVPrototype/Models/IsolatedModelDownloader.h"
#include "HLVPrototype/Models/ModelDownloadPriorityCoordinator.h"
#include "HLVPrototype/Models/ModelDownloadReleaseProbe.h"
#include "HLVPrototype/Shell/DirectUpdaterManager.h"
#include "HLVPrototype/Models/ModelDownloaderConnection.h"
#include "HLVPrototype/Models/ModelManager.h"
#include "HLVPrototype/Models/SmartLocalAssets.h"
#include "HLVPrototype/Refinement/QwenServerPool.h"
#include "HLVPrototype/Settings/HistoryRepository.h"
#include "HLVPrototype/Settings/KeychainEncryptionKeyStore.h"
#include "HLVPrototype/Settings/SettingsMigrations.h"
#include "HLVPrototype/Settings/SettingsRepository.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QPointer>
#include <QTimer>

namespace hlv {

namespace {
constexpr auto kReleaseLaunchSmoke = "--hlv-release-launch-smoke";
constexpr auto kModelDownloadSmoke = "--hlv-model-download-smoke";

std::unique_ptr<IsolatedModelDownloader> makeDownloader() {
    return std::make_unique<IsolatedModelDownloader>(std::make_shared<BundleModelDownloaderConnector>(),
                                                     std::make_shared<SteadyDownloadSleeper>(),
                                                     [] { return Bundle::main().infoDictionary(); });
}

} // namespace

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
    m_defaults = std::make_unique<JsonFileUserDefaults>(XdgPaths::userDefaultsFile(bundleID));
    // Start-up order: the one-time copy of the earlier identity's preferences, then the
    // repositories, then a history prune with the configured retention.
    LegacyPreferenceMigration::run(*m_defaults);
    const QString applicationSupport = XdgPaths::applicationSupport();
    m_coreModelRuntime = std::make_unique<DirectCoreModelRuntime>(
        DirectCoreModelStore::production(Bundle::main(), applicationSupport),
        [](const DirectCoreModelStore& store) { return store.migrateUsingClone(); },
        NotificationCenter::defaultCenter());
    DirectCoreModelRuntime::install(m_coreModelRuntime.get());
    m_downloadPriority = std::make_unique<ModelDownloadPriorityCoordinator>();
    ModelDownloadPriorityCoordinator::install(m_downloadPriority.get());
    m_downloader = makeDownloader();
    IsolatedModelDownloader::install(m_downloader.get());
    m_settings = std::make_unique<SettingsRepository>(
        *m_defaults, std::nullopt, std::make_shared<KeychainEncryptionKeyStore>(QStringLiteral("vocabulary")),
        SettingsRepository::defaultFullGemmaCatalog(Bundle::main()), &SmartLocalAssets::isReady,
        NotificationCenter::defaultCenter());
    m_history = std::make_unique<HistoryRepository>(
        std::nullopt, std::make_shared<KeychainEncryptionKeyStore>(QStringLiteral("history")));

    // The speech model's manager. This build has no updater, so downloads need no admission.
    auto chooseFolder = [](const QString& title, const QString& message) -> std::optional<QString> {
        QFileDialog panel(nullptr, title);
        panel.setFileMode(QFileDialog::Directory);
        panel.setOption(QFileDialog::ShowDirsOnly);
        panel.setOption(QFileDialog::DontUseNativeDialog);
        panel.setLabelText(QFileDialog::LookIn, message);
        if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
            return std::nullopt;
        return panel.selectedFiles().constFirst();
    };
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
            *m_downloadPriority, nullptr, std::move(fileDownload), std::move(chooseFolder)},
        std::nullopt, true);
    ModelManager::install(m_models.get());

    m_history->prune(m_settings->historyRetention(), QDateTime::currentDateTimeUtc());
    // A language-model server whose app was killed while it started leaves files behind.
    if (const std::optional<QString> runtime = XdgPaths::privateRuntimeDirectory())
        QwenRuntimeFiles::removeAbandoned(*runtime, QwenRuntimeFiles::kMinimumAge);
    m_serverPool = std::make_unique<QwenServerPool>(std::make_shared<SystemQwenServerEnvironment>(*m_scheduler));
    m_updater = makeUpdater();
}

std::unique_ptr<DirectUpdaterManager> HLVPrototypeApp::makeUpdater() {
    const QVariantMap info = Bundle::main().infoDictionary();
    DirectUpdateEngine::Configuration engine;
    engine.publicKeyBase64 = info.value(QStringLiteral("SUPublicEDKey")).toString();
    engine.hostBuild = info.value(QStringLiteral("CFBundleVersion")).toString();
    engine.bundlePath = Bundle::main().rootPath();
    engine.installerPath = Bundle::main().executablesPath() + QStringLiteral("/hlv-update-installer");
    engine.quit = [] { QCoreApplication::quit(); };
    Scheduler& mainLoop = *m_scheduler;
    m_updateDriver = std::make_unique<QtUpdateUserDriver>();
    UpdateUserDriver& driver = *m_updateDriver;
    // The compact channel needs the verified model set's identifier and readiness; until the
    // model store offers them here, this build takes full updates only.
    return DirectUpdaterManager::make({info, *m_defaults, mainLoop,
                                       [&mainLoop, &driver, engine](UpdateEngineDelegate& delegate) {
                                           return std::make_unique<DirectUpdateEngine>(delegate, driver,
                                                                                       mainLoop, engine);
                                       },
                                       nullptr, nullptr, UpdateCheckCoordinator::systemClock()});
}

HLVPrototypeApp::~HLVPrototypeApp() {
    // The servers stop before the scheduler their readiness polls use goes away.
    m_serverPool.reset();
    m_models.reset();
    IsolatedModelDownloader::install(nullptr);
    ModelDownloadPriorityCoordinator::install(nullptr);
    DirectCoreModelRuntime::install(nullptr);
}

QCoro::Task<void> HLVPrototypeApp::awaitCoreModels() {
    // The launch-time wait for the verified copy, then the manager may report.
    QPointer<HLVPrototypeApp> self(this);
    if (m_coreModelRuntime->store())
        co_await m_coreModelRuntime->ensureReady(false);
    if (self)
        m_models->finishPersistentCoreVerification();
}

int HLVPrototypeApp::launch() {
    Log::info("app", QStringLiteral("event=launch name=%1 edition=%2")
                         .arg(HLVAppIdentity::displayName(), rawValue(currentDistributionEdition())));
    if (m_arguments.contains(QLatin1String(kReleaseLaunchSmoke))) {
        // Only proves the app can start: quit as soon as the event loop runs.
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        return -1;
    }
    // The one scheduled update check, once the app has finished launching.
    if (m_updater)
        m_updater->scheduledCheck();
    auto coreModels = awaitCoreModels();
    Q_UNUSED(coreModels); // runs on by itself
    return -1;
}

} // namespace hlv
