#include "HLVPrototype/Shell/Services/DirectUpdaterManager.h"

#include "HLVDirectUpdater/BundleInPlace.h"
#include "HLVInstall/BundleSwap.h"
#include "HLVInstall/StartHandshake.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Models/DirectCoreModelRuntime.h"
#include "HLVUpdatePolicy/CompactUpdateSelection.h"

#include <QFile>
#include <QPointer>

namespace hlv {

DirectUpdaterManager::CompactConfiguration
DirectUpdaterManager::compactConfiguration(const QVariantMap& hostInfo,
                                           const std::function<QString()>& modelSetID,
                                           SparkleInformationBackend::Eligibility modelsReady) {
    if (distributionEdition(hostInfo) != DistributionEdition::complete)
        return {};
    const QVariant version = hostInfo.value(QStringLiteral("CFBundleVersion"));
    const QString text = version.typeId() == QMetaType::QString ? version.toString() : QString();
    const auto build = CompactUpdateSelection::buildNumber(text);
    if (!build || *build < firstCompactBuild || !modelSetID)
        return {};
    return {modelSetID(), std::move(modelsReady)};
}

namespace {

QCoro::Task<bool> verifiedAfresh(DirectCoreModelRuntime* runtime) {
    if (!runtime->store())
        co_return false;
    const bool ready = co_await runtime->ensureReady(true);
    co_return ready;
}

} // namespace

SparkleInformationBackend::Eligibility
DirectUpdaterManager::coreModelsVerified(DirectCoreModelRuntime* runtime) {
    return [runtime] { return verifiedAfresh(runtime); };
}

std::unique_ptr<DirectUpdaterManager> DirectUpdaterManager::make(Collaborators c) {
    std::unique_ptr<DirectUpdaterManager> manager(new DirectUpdaterManager);
    if (!c.bundlePath.isEmpty()) {
        // Before the engine sweeps staging folders: finish or undo an install that was cut
        // short, and take the reason of one that failed.
        const std::string bundle = QFile::encodeName(c.bundlePath).toStdString();
        // This process runs from the bundle in place: when that is the new version and its
        // installer went before it settled, this start takes the installer's place, and the old
        // copy goes once this one has run for the settling time. A crash before then leaves it.
        // Started by an installer or launcher that watches it, it takes that one's place in the
        // same way should it go first (until then its journal stays locked and nothing moves).
        // A journal nothing can read is set aside in the same way, once this version has run
        // for the settling time; until then the user learns what happened and the way out.
        const auto recovery = bundle_swap::recover(bundle, bundle_swap::Recoverer::runningApp);
        if (recovery == bundle_swap::Recovery::settling || recovery == bundle_swap::Recovery::unreadable ||
            (recovery == bundle_swap::Recovery::busy && start_handshake::startedUnderWatch()))
            manager->settleOnceRun(c.mainLoop, bundle, settleTime);
        if (recovery == bundle_swap::Recovery::unreadable)
            manager->m_journalNotice = QString::fromStdString(bundle_swap::unreadableJournalNotice(bundle));
        else if (recovery == bundle_swap::Recovery::cannotFinish)
            manager->m_journalNotice = QString::fromStdString(bundle_swap::cannotFinishNotice(bundle));
        if (const auto failure = bundle_swap::takeFailure(bundle)) {
            manager->m_lastInstallFailure = QString::fromStdString(*failure);
            manager->m_lastInstallKeptPreviousVersion = bundle_swap::keepsPreviousVersion(*failure);
        }
    }
    manager->m_gate = std::make_unique<UpdateAdmissionGate>();
    CompactConfiguration compact = compactConfiguration(c.hostInfo, c.modelSetID, std::move(c.modelsReady));
    manager->m_backend = SparkleInformationBackend::create(c.hostInfo, *manager->m_gate, c.mainLoop,
                                                           std::move(compact.channel),
                                                           std::move(compact.eligibility), c.engineFactory);
    if (!manager->m_backend)
        return nullptr;
    manager->m_preferences = std::make_unique<UpdatePreferences>(c.defaults);
    manager->m_coordinator = std::make_unique<UpdateCheckCoordinator>(
        UpdateCheckCoordinator::Channel::direct, *manager->m_preferences, *manager->m_gate,
        *manager->m_backend, c.mainLoop);
    manager->m_presentation = std::make_unique<UpdatePresentation>(*manager->m_coordinator);
    if (!c.bundlePath.isEmpty())
        manager->m_installRefusal = BundleInPlace::refusal(c.bundlePath);

    QPointer<UpdatePresentation> presentation = manager->m_presentation.get();
    manager->m_backend->onInstallDeferred = [presentation] {
        if (presentation)
            presentation->installDeferred();
    };
    manager->m_backend->onDownloadStarted = [presentation] {
        if (presentation)
            presentation->downloadStarted();
    };
    manager->m_backend->onInstallStarted = [presentation] {
        if (presentation)
            presentation->installStarted();
    };
    manager->m_backend->onInteractiveCycleFinished = [presentation](const QString& failure) {
        if (presentation)
            presentation->interactiveCycleFinished(failure);
    };
    return manager;
}

void DirectUpdaterManager::settleOnceRun(Scheduler& mainLoop, const std::string& bundle, Duration delay) {
    m_settle = mainLoop.after(delay, [this, &mainLoop, bundle] {
        // A watcher holds the journal: it settles this version itself once it has asked, unless
        // it goes first, leaving the journal open. Looked at again until one of the two happened.
        if (bundle_swap::settle(bundle) != bundle_swap::Recovery::busy)
            return;
        if (!m_settleBusyLogged)
            Log::info("update", QStringLiteral("event=settle_waits_for_watcher"));
        m_settleBusyLogged = true;
        settleOnceRun(mainLoop, bundle, bundle_swap::lockPoll);
    });
}

void DirectUpdaterManager::scheduledCheck() {
    // Not awaited: the task runs on in the main loop; the manager lives for the process.
    (void)m_presentation->scheduledCheck();
}

} // namespace hlv
