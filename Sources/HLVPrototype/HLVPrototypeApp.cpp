#include "HLVPrototype/HLVPrototypeApp.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Defaults/JsonFileUserDefaults.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Paths/XdgPaths.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPrototype/Models/SmartLocalAssets.h"
#include "HLVPrototype/Settings/HistoryRepository.h"
#include "HLVPrototype/Settings/KeychainEncryptionKeyStore.h"
#include "HLVPrototype/Settings/SettingsMigrations.h"
#include "HLVPrototype/Settings/SettingsRepository.h"
#include "HLVPrototype/Models/DirectCoreModelRuntime.h"
#include "HLVPrototype/Models/IsolatedModelDownloader.h"
#include "HLVPrototype/Models/ModelDownloadPriorityCoordinator.h"
#include "HLVPrototype/Models/ModelDownloadReleaseProbe.h"
#include "HLVPrototype/Models/ModelDownloaderConnection.h"
#include "HLVPrototype/Refinement/QwenServerPool.h"

#include <QCoreApplication>
#include <QDateTime>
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
    m_coreModelRuntime = std::make_unique<DirectCoreModelRuntime>();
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
    m_history->prune(m_settings->historyRetention(), QDateTime::currentDateTimeUtc());
    m_serverPool = std::make_unique<QwenServerPool>(std::make_shared<SystemQwenServerEnvironment>(*m_scheduler));
}

HLVPrototypeApp::~HLVPrototypeApp() {
    // The servers stop before the scheduler their readiness polls use goes away.
    m_serverPool.reset();
    IsolatedModelDownloader::install(nullptr);
    ModelDownloadPriorityCoordinator::install(nullptr);
    DirectCoreModelRuntime::install(nullptr);
}

int HLVPrototypeApp::launch() {
    Log::info("app", QStringLiteral("event=launch name=%1 edition=%2")
                         .arg(HLVAppIdentity::displayName(), rawValue(currentDistributionEdition())));
    if (m_arguments.contains(QLatin1String(kReleaseLaunchSmoke))) {
        // Only proves the app can start: quit as soon as the event loop runs.
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    }
    return -1;
}

} // namespace hlv
