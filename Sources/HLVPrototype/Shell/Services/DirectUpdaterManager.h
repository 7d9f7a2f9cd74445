#pragma once

#include "HLVDirectUpdater/SparkleInformationBackend.h"
#include "HLVInstall/VersionTrial.h"
#include "HLVPlatform/Scheduling/Scheduler.h"
#include "HLVUpdatePolicy/UpdateAdmissionGate.h"
#include "HLVUpdatePolicy/UpdateCheckCoordinator.h"
#include "HLVUpdatePolicy/UpdatePreferences.h"
#include "HLVUpdatePolicy/UpdatePresentation.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace hlv {

class DirectCoreModelRuntime;
class Scheduler;
class UserDefaults;

// Assembles the updater of a direct-download build: the process's admission gate, the backend,
// the check coordinator and the presentation. Exists only when the bundle carries a valid
// updater configuration; the application object makes it once and keeps it for the process.
class DirectUpdaterManager {
public:
    // Compact updates: only the complete edition, from build 115 on.
    struct CompactConfiguration {
        std::optional<QString> channel;
        SparkleInformationBackend::Eligibility eligibility;
    };
    static constexpr std::uint64_t firstCompactBuild = 115;
    // How long a freshly installed version runs before the copy it replaced is removed, when
    // this process finishes an install whose installer went away.
    static constexpr Duration settleTime = version_trial::settleTime;

    struct Collaborators {
        QVariantMap hostInfo; // the bundle information
        UserDefaults& defaults;
        Scheduler& mainLoop;
        SparkleInformationBackend::EngineFactory engineFactory;
        std::function<QString()> modelSetID;                // the verified model set's identifier
        SparkleInformationBackend::Eligibility modelsReady; // awaits the local models' verification
        QString bundlePath;                                 // the running bundle's folder; empty: not checked
    };

    // None when the backend refuses the configuration: the build then runs without updates.
    static std::unique_ptr<DirectUpdaterManager> make(Collaborators collaborators);

    static CompactConfiguration compactConfiguration(const QVariantMap& hostInfo,
                                                     const std::function<QString()>& modelSetID,
                                                     SparkleInformationBackend::Eligibility modelsReady);

    // The compact updates' eligibility: whether the verified core-model set is in place, verified
    // afresh for each update cycle.
    static SparkleInformationBackend::Eligibility coreModelsVerified(DirectCoreModelRuntime* runtime);

    UpdateAdmissionGate& gate() { return *m_gate; }
    UpdatePresentation& presentation() { return *m_presentation; }
    // Why this copy of the app cannot replace itself, shown in the update section; none when it can.
    const std::optional<QString>& installRefusal() const { return m_installRefusal; }

    // Starts the check of the application's launch; returns at once.
    void scheduledCheck();

    // Why the install before this launch failed (the installer left it beside the bundle).
    const std::optional<QString>& lastInstallFailure() const { return m_lastInstallFailure; }
    // Whether that failure left the version that asked for the install in use (false when another
    // install had replaced it meanwhile: its version runs now).
    bool lastInstallKeptPreviousVersion() const { return m_lastInstallKeptPreviousVersion; }
    // What an earlier install's journal that cannot be read means for the user, and the way out.
    const std::optional<QString>& journalNotice() const { return m_journalNotice; }

private:
    DirectUpdaterManager() = default;
    // Settles the version that runs after `delay`, and again while a watcher holds the journal.
    void settleOnceRun(Scheduler& mainLoop, const std::string& bundle, Duration delay);

    std::unique_ptr<UpdateAdmissionGate> m_gate;
    std::unique_ptr<SparkleInformationBackend> m_backend;
    std::unique_ptr<UpdatePreferences> m_preferences;
    std::unique_ptr<UpdateCheckCoordinator> m_coordinator;
    std::unique_ptr<UpdatePresentation> m_presentation;
    std::optional<QString> m_lastInstallFailure;
    bool m_lastInstallKeptPreviousVersion = true;
    std::optional<QString> m_journalNotice;
    std::optional<QString> m_installRefusal;
    TimerHandle m_settle;
    bool m_settleBusyLogged = false;
};

} // namespace hlv
