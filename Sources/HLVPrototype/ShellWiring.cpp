/*
 * Builds the objects of the shell once, hands them to one another and connects them to the app's
 * services. The constructor fills Parts in order of dependence, ending with the delegate, which
 * takes most of what came before. Signals and callbacks then carry shortcut changes, update
 * installs and dictation events between the services and the shell. The services are held by
 * reference and must outlive this object, so the destructor takes its hooks out of them before it
 * ends the delegate. applicationDidFinishLaunching() comes after construction, once the
 * application object exists.
 */
#include "HLVPrototype/ShellWiring.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Keyboard/QtLocalKeyMonitor.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Process/ProcessLauncher.h"
#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Dictation/DictationCoordinator.h"
#include "HLVPrototype/DictationWiring.h"
#include "HLVPrototype/Models/DirectCoreModelRuntime.h"
#include "HLVPrototype/Models/ModelManager.h"
#include "HLVPrototype/Models/SmartLocalModelManager.h"
#include "HLVPrototype/Settings/SettingsRepository.h"
#include "HLVPrototype/Shell/AppDelegate.h"
#include "HLVPrototype/Shell/ApplicationRelauncher.h"
#include "HLVPrototype/Shell/Indicator/OverlayController.h"
#include "HLVPrototype/Shell/Kit/IntelCommandTarget.h"
#include "HLVPrototype/Shell/Services/DesktopPermissionPlatform.h"
#include "HLVPrototype/Shell/Services/DirectUpdaterManager.h"
#include "HLVPrototype/Shell/Services/LocalModelServers.h"
#include "HLVPrototype/Shell/Services/PermissionService.h"
#include "HLVPrototype/Shell/Services/RefinementAssets.h"
#include "HLVPrototype/Shell/Services/RequiredSpeechModel.h"
#include "HLVPrototype/Shell/Services/SmartLocalServerShutdown.h"
#include "HLVPrototype/Shell/Services/SmartModelInventory.h"
#include "HLVPrototype/Shell/Services/SpeechModelControl.h"
#include "HLVPrototype/Shell/Services/SupportPurchaseManager.h"
#include "HLVPrototype/Shell/Services/TipStore.h"
#include "HLVPrototype/Shell/Tabs/General/UpdateSettingsSection.h"
#include "HLVPrototype/Shell/Tabs/Permissions/PermissionControl.h"
#include "HLVPrototype/Shell/Tabs/Permissions/PermissionDragAssistant.h"
#include "HLVPrototype/Shell/Tabs/SettingsViewModel.h"
#include "HLVPrototype/Shell/Tray/StatusMenu.h"
#include "HLVPrototype/Shell/Windows/SettingsView.h"
#include "HLVPrototype/Shell/Windows/SettingsWindowHost.h"
#include "HLVPrototype/Shell/Windows/SetupWindowPresenter.h"
#include "HLVPrototype/Shell/Windows/WindowKeys.h"
#include "HLVPrototype/StartReport.h"

#include <QApplication>
#include <QCoroTask>
#include <QSystemTrayIcon>
#include <QWidget>

#include <unistd.h>

namespace hlv {

namespace {

// The speech-model manager as the delegate drives it. Smart Local downloads are not shown in the
// status menu; their manager reports through the settings window and the inventory notification.
class ManagedRequiredSpeechModel final : public RequiredSpeechModel {
public:
    // Forwards to the manager and keeps no state of its own, so the delegate reads the manager's
    // present state at every call. The manager is held by reference and must outlive the adapter.
    explicit ManagedRequiredSpeechModel(ModelManager& models) : m_models(models) {}
    bool isReady() const override { return m_models.isReady(); }
    bool isDownloading() const override { return m_models.isDownloading(); }
    bool isVerifyingCore() const override { return m_models.isVerifyingCore(); }
    double downloadProgress() const override { return m_models.downloadProgress(); }
    QString status() const override { return m_models.status(); }
    QString downloadFailure() const override { return m_models.downloadFailure(); }
    QString loadFailure() const override { return m_models.loadFailure(); }
    void refresh() override { m_models.refresh(); }
    void downloadRecommendedModel() override { m_models.downloadRecommendedModel(); }
    void cancelDownload() override { m_models.cancelDownload(); }
    void finishPersistentCoreVerification() override { m_models.finishPersistentCoreVerification(); }

private:
    ModelManager& m_models;
};

// Starts this executable again, detached, told to wait until this process has gone.
class DetachedRelauncher final : public ApplicationRelauncher {
public:
    std::optional<QString> startNewInstance() override {
        // getpid() is read here, in the old process, before the new one starts. If this process is
        // 4711, the new one is started with "--hlv-relaunched-from" and "4711".
        return ProcessLauncher::startDetached(
            QCoreApplication::applicationFilePath(),
            {QString::fromLatin1(ShellWiring::relaunchedFromArgument), QString::number(::getpid())});
    }
};

// The launch-time check of the verified copy; the result does not matter, only its end.
QCoro::Task<void> waitForCoreModels(DirectCoreModelRuntime* runtime) {
    // Without a store there is nothing to check and the task ends at once. The pointer is a
    // by-value parameter, so the coroutine keeps its own copy and does not depend on the lambda
    // that started it.
    if (runtime->store())
        co_await runtime->ensureReady(false);
}

} // namespace

// Members are built in the order they are declared and destroyed in reverse, and that order
// matters: serverShutdown uses servers, windowKeys and statusMenu use commands, and the settings
// host uses the controls above it. The delegate stands last, so it goes before anything it was
// given.
struct ShellWiring::Parts {
    explicit Parts(Services s)
        : services(s), models(s.models), servers(s.serverPool), installLocation(Bundle::main().rootPath()),
          dragAssistant(Bundle::main().rootPath()), commands(NotificationCenter::defaultCenter()),
          statusMenu(commands, HLVAppIdentity::displayName()) {}

    Services services;
    ManagedRequiredSpeechModel models;
    PooledLocalModelServers servers;
    SmartLocalServerShutdown serverShutdown{services.settings, servers};
    DetachedRelauncher relauncher;
    UnavailablePrivacyPageOpener pageOpener;
    FileManagerRevealer fileRevealer;
    MessageBoxAlertPresenter alerts;
    BundleInstallLocation installLocation;
    PermissionDragAssistant dragAssistant;
    IntelCommandTarget commands;
    // The menu's keys, in every window of the app.
    WindowKeys windowKeys{commands};
    // Held by pointer because the ShellWiring constructor builds it, after the plain members it is
    // given exist; until then it is null. The same goes for the other unique_ptr members.
    std::unique_ptr<PermissionService> permissions;
    std::unique_ptr<SetupWindowPresenter> setup;
    // What the settings window shows and acts on.
    std::unique_ptr<ServicePermissionControl> permissionControl;
    std::unique_ptr<ManagerSpeechModelControl> speechModelControl;
    std::unique_ptr<ManagerSmartModelInventory> smartModelInventory;
    InstalledRefinementAssets refinementAssets{Bundle::main()};
    UnavailableTipStore tipStore;
    std::unique_ptr<SupportPurchaseManager> purchases;
    std::unique_ptr<SettingsWindowHost> settingsHost;
    StatusMenu statusMenu;
    std::unique_ptr<AppDelegate> delegate;
};

ShellWiring::ShellWiring(Services services) : m_parts(std::make_unique<Parts>(services)) {
    Parts& p = *m_parts;
    NotificationCenter& center = NotificationCenter::defaultCenter();
    p.permissions = std::make_unique<PermissionService>(PermissionService::Collaborators{
        services.dictation.permissionBackend(), services.scheduler, center, p.dragAssistant, p.pageOpener,
        p.fileRevealer, p.alerts, p.installLocation});
    p.setup = std::make_unique<SetupWindowPresenter>(*p.permissions, p.models, p.commands, services.defaults);
    p.setup->trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    // The address of the repository itself, not of the parameter's member: services ends with this
    // constructor, but the lambda and the connection that use the pointer live on.
    SettingsRepository* settings = &services.settings;
    p.setup->currentShortcut = [settings] { return settings->shortcut(); };

    p.permissionControl = std::make_unique<ServicePermissionControl>(*p.permissions);
    p.speechModelControl = std::make_unique<ManagerSpeechModelControl>(services.models);
    p.smartModelInventory = std::make_unique<ManagerSmartModelInventory>(services.smartModels);
    p.purchases = std::make_unique<SupportPurchaseManager>(
        p.tipStore, SupportProductCatalog::bundleIdentifier(Bundle::main()), services.scheduler);
    Parts* parts = &p;
    // The factory keeps a pointer to Parts, which stays at one heap address for as long as the
    // host lives. When it runs it dereferences the controls and purchases, so they have to be set
    // before the host is first asked for a window.
    p.settingsHost = std::make_unique<SettingsWindowHost>([parts]() -> std::unique_ptr<QWidget> {
        Parts& p = *parts;
        auto model = std::make_unique<SettingsViewModel>(SettingsViewModel::Services{
            p.services.settings, p.services.history, *p.permissionControl, *p.speechModelControl,
            *p.smartModelInventory, p.servers, p.refinementAssets, NotificationCenter::defaultCenter(),
            p.services.scheduler});
        SettingsView::Parts view;
        view.edition = currentDistributionEdition();
        view.makeKeyMonitor = [] { return std::make_unique<QtLocalKeyMonitor>(); };
        if (DirectUpdaterManager* updater = p.services.updater) {
            view.makeUpdateSection = [updater] {
                const auto info = [] { return Bundle::main().infoDictionary(); };
                auto* section = new UpdateSettingsSection(
                    updater->presentation(), UpdateSettingsSection::installedVersion(info()), info);
                // A notice wins over a stored failure: at most one of the two is set. The refusal
                // below is tested on its own and can be set next to either.
                if (const auto& notice = updater->journalNotice())
                    section->setInstallNotice(*notice);
                else if (const auto& failure = updater->lastInstallFailure())
                    section->setLastInstallFailure(*failure, updater->lastInstallKeptPreviousVersion());
                if (const auto& refusal = updater->installRefusal())
                    section->setInstallRefusal(*refusal);
                return section;
            };
        }
        view.pasteboard = &p.services.dictation.pasteboard();
        // This pointer and the revealer point into Parts and the view does not own them, so a
        // settings view must be gone before Parts is.
        view.permissions = p.permissionControl.get();
        view.revealer = &p.fileRevealer;
        view.infoDictionary = [] { return Bundle::main().infoDictionary(); };
        view.addSupportAndCredits(*p.purchases, Bundle::main());
        return std::make_unique<SettingsView>(std::move(model), std::move(view));
    });

    DirectCoreModelRuntime* coreModels = &services.coreModels;
    // The updater may be null. The delegate then gets an empty function for the scheduled check,
    // and calling an empty std::function throws, so it has to be tested first.
    DirectUpdaterManager* updater = services.updater;
    p.delegate = std::make_unique<AppDelegate>(AppDelegate::Collaborators{
        services.scheduler, center, services.defaults, *p.permissions, p.models, *p.setup, *p.settingsHost,
        p.statusMenu, p.servers, p.alerts, p.relauncher,
        [coreModels] { return waitForCoreModels(coreModels); },
        updater ? std::function<void()>([updater] { updater->scheduledCheck(); }) : std::function<void()>(),
        [] { return QSystemTrayIcon::isSystemTrayAvailable(); }, StartReport::quitOnRequest,
        StartReport::endUnannounced, HLVAppIdentity::displayName()});

    // The setup window's ready line names the shortcut; the delegate goes before the presenter.
    SetupWindowPresenter* setup = p.setup.get();
    QObject::connect(settings, &SettingsRepository::shortcutChanged, p.delegate.get(),
                     [setup] { setup->updateIntelModelVisibility(); });

    // The tray's Start Dictation and model download wait while an update's installer takes over.
    if (updater) {
        UpdatePresentation* presentation = &updater->presentation();
        StatusMenu* menu = &p.statusMenu;
        const auto follow = [presentation, menu] {
            menu->setUpdateInstalling(presentation->status().kind() ==
                                      UpdatePresentation::Status::Kind::installing);
        };
        QObject::connect(presentation, &UpdatePresentation::statusChanged, menu, follow);
        // statusChanged reports later changes only; this call picks up the status as it stands
        // now.
        follow();
    }

    DictationCoordinator& coordinator = services.dictation.coordinator();
    // coordinator is itself a reference, so the captures refer to the coordinator and not to a
    // local variable that ends here. It must outlive the delegate, which holds these functions.
    p.delegate->toggleDictation = [&coordinator] { coordinator.toggle(); };
    p.delegate->copyLastTranscript = [&coordinator] { coordinator.copyLastTranscript(); };
    // Looks the delegate up at call time and does nothing when there is none, instead of holding a
    // pointer that could go stale.
    coordinator.onRequiredModelMissing = [] {
        if (AppDelegate* delegate = AppDelegate::current())
            delegate->showRequiredModelSetup();
    };
    coordinator.setShell(p.delegate.get());
    // The indicator's Quit is the user's, as the menu's is.
    services.dictation.overlay().onQuit = StartReport::quitOnRequest;
    services.dictation.overlay().onOpenSettings = [] {
        if (AppDelegate* delegate = AppDelegate::current())
            delegate->presentSettings();
    };
}

// The coordinator and the overlay come from the dictation service and outlive this object. Their
// ways back into the shell are cut first, so that nothing they do while the delegate is being
// destroyed can reach it. onQuit is left in place, as it refers to nothing owned here.
ShellWiring::~ShellWiring() {
    Parts& p = *m_parts;
    DictationCoordinator& coordinator = p.services.dictation.coordinator();
    coordinator.setShell(nullptr);
    coordinator.onRequiredModelMissing = nullptr;
    p.services.dictation.overlay().onOpenSettings = nullptr;
    // Reset by hand so that the delegate's destructor runs while the objects it was given still
    // exist.
    p.delegate.reset();
}

AppDelegate& ShellWiring::delegate() {
    return *m_parts->delegate;
}

// Both connections are made before the delegate's own launch step, so a quit or an activation
// during that step is not lost. Call it once: a second call would connect again, and the delegate
// would hear of every quit and activation twice.
void ShellWiring::applicationDidFinishLaunching(const QStringList& arguments) {
    AppDelegate* delegate = m_parts->delegate.get();
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, delegate, &AppDelegate::applicationWillTerminate);
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, delegate,
                     [delegate](Qt::ApplicationState state) {
                         // Losing the focus, hiding and suspending raise the same signal and are
                         // passed over.
                         if (state == Qt::ApplicationActive)
                             delegate->applicationDidBecomeActive();
                     });
    delegate->applicationDidFinishLaunching(arguments);
}

} // namespace hlv
