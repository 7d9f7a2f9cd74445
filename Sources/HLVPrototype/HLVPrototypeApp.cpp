#include "HLVPrototype/HLVPrototypeApp.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Defaults/JsonFileUserDefaults.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Paths/XdgPaths.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Dictation/CaptureAdmissionGate.h"
#include "HLVPrototype/Dictation/DictationCoordinator.h"
#include "HLVPrototype/Dictation/SpeechModelStatus.h"
#include "HLVPrototype/DictationWiring.h"
#include "HLVPrototype/Models/DirectCoreModelRuntime.h"
#include "HLVPrototype/Models/IsolatedModelDownloader.h"
#include "HLVPrototype/Models/ModelDownloadPriorityCoordinator.h"
#include "HLVPrototype/Models/ModelDownloadReleaseProbe.h"
#include "HLVPrototype/Models/ModelDownloaderConnection.h"
#include "HLVPrototype/Models/SmartLocalAssets.h"
#include "HLVPrototype/Refinement/QwenServerPool.h"
#include "HLVPrototype/Settings/HistoryRepository.h"
#include "HLVPrototype/Settings/KeychainEncryptionKeyStore.h"
#include "HLVPrototype/Settings/SettingsMigrations.h"
#include "HLVPrototype/Settings/SettingsRepository.h"
#include "HLVPrototype/Speech/FluidAudioProvider.h"
#include "HLVUpdatePolicy/UpdateAdmissionGate.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace hlv {

namespace {
constexpr auto kReleaseLaunchSmoke = "--hlv-release-launch-smoke";
constexpr auto kModelDownloadSmoke = "--hlv-model-download-smoke";
constexpr auto kModelInventoryDidChange = "HLV.ModelInventoryDidChange";

// The speech model as the dictation sees it until the model store takes over: the bundle's
// copy or the downloaded folder, checked by its key files.
class FolderSpeechModelStatus final : public SpeechModelStatus {
public:
    QString activeModelURL() const override { return DictationWiring::defaultActiveModelPath(); }
    bool validate(const QString& folder) const override {
        return FluidAudioProvider::hasModelKeyFiles(folder);
    }
    bool isVerifyingCore() const override { return false; }
    ObserverToken observeInventoryChanges(std::function<void()> handler) override {
        return NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(kModelInventoryDidChange),
                                                               [handler](const Notification&) { handler(); });
    }
    void startCoreModelsOnLaunch() override {}
};

// A recording's admission through the update gate.
class UpdateGateCaptureAdmission final : public CaptureAdmissionGate {
public:
    explicit UpdateGateCaptureAdmission(UpdateAdmissionGate& gate) : m_gate(gate) {}
    std::optional<QString> beginCapture() override {
        const auto token = m_gate.begin(UpdateAdmissionGate::Activity::capture);
        if (!token)
            return std::nullopt;
        return token->toString(QUuid::WithoutBraces);
    }
    void finish(const QString& token) override { m_gate.finish(QUuid::fromString(token)); }

private:
    UpdateAdmissionGate& m_gate;
};

int terminationPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    // Only async-signal-safe work here: the event loop reads the byte.
    [[maybe_unused]] const auto written = ::write(terminationPipe[1], &byte, 1);
}

std::unique_ptr<IsolatedModelDownloader> makeDownloader() {
    return std::make_unique<IsolatedModelDownloader>(std::make_shared<BundleModelDownloaderConnector>(),
                                                     std::make_shared<SteadyDownloadSleeper>(),
                                                     [] { return Bundle::main().infoDictionary(); });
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
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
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
    m_serverPool =
        std::make_unique<QwenServerPool>(std::make_shared<SystemQwenServerEnvironment>(*m_scheduler));
    // The coordinator: its construction starts the shortcut service and prepares the speech
    // provider. Every recording holds a capture token of the update gate.
    m_models = std::make_unique<FolderSpeechModelStatus>();
    m_updateGate = std::make_unique<UpdateAdmissionGate>();
    m_captureAdmission = std::make_unique<UpdateGateCaptureAdmission>(*m_updateGate);
    m_dictation =
        std::make_unique<DictationWiring>(*m_scheduler, *m_settings, *m_history, *m_models,
                                          m_captureAdmission.get(), *m_serverPool, *m_downloadPriority);
    coordinator().onRequiredModelMissing = [] {
        Log::warning("app", QStringLiteral("event=required_model_missing"));
    };
}

HLVPrototypeApp::~HLVPrototypeApp() {
    // The dictation goes first: it restores the clipboard and ends the speech worker while the
    // repositories, the server pool and the scheduler still exist.
    m_dictation.reset();
    // The servers stop before the scheduler their readiness polls use goes away.
    m_serverPool.reset();
    IsolatedModelDownloader::install(nullptr);
    ModelDownloadPriorityCoordinator::install(nullptr);
    DirectCoreModelRuntime::install(nullptr);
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
    if (m_arguments.contains(QLatin1String(kReleaseLaunchSmoke))) {
        // Only proves the app can start: quit as soon as the event loop runs.
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    }
    return -1;
}

} // namespace hlv
