#pragma once

#include "HLVDirectUpdater/UpdateEngine.h"
#include "HLVPlatform/Scheduling/Scheduler.h"
#include "HLVUpdatePolicy/UpdateAdmissionGate.h"
#include "HLVUpdatePolicy/UpdateChecking.h"
#include "HLVUpdatePolicy/UpdateInstallAdmission.h"

#include <QCoroTask>
#include <QVariantMap>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

namespace hlv {

// The one place that drives the update engine. Exists only when the bundle carries a complete
// and strict updater configuration; drives the engine with every automatic behaviour off,
// offers the policy an information-only check and the interactive update, and postpones the
// final install while the user works. Main thread only.
class SparkleInformationBackend final : public UpdateChecking,
                                        public UpdateInstalling,
                                        public UpdateEngineDelegate {
public:
    using Failure = UpdateBackendFailure;
    using Eligibility = std::function<QCoro::Task<bool>()>;
    using EngineFactory = std::function<std::unique_ptr<UpdateEngine>(UpdateEngineDelegate& delegate)>;

    static inline const QString userAgent = QStringLiteral("HLV-Direct-Updater");
    // An information check that has not ended by then fails as timed out.
    static constexpr Duration checkDeadline = std::chrono::seconds(60);

    // Checks the nine configuration rules; none when they all hold.
    static std::optional<Failure> validateConfiguration(const QVariantMap& info);
    // Null when the configuration is refused (the build then has no updater).
    static std::unique_ptr<SparkleInformationBackend> create(const QVariantMap& hostInfo,
                                                             UpdateAdmissionGate& gate, Scheduler& mainLoop,
                                                             std::optional<QString> compactChannel,
                                                             Eligibility compactEligibility,
                                                             const EngineFactory& engineFactory);
    ~SparkleInformationBackend() override;

    QCoro::Task<UpdateCheckOutcome> check() override;
    QString failureReason() const override { return m_failureReason; }
    QCoro::Task<std::optional<Failure>> startInteractiveUpdate(std::function<void()> onFinish) override;
    void cancel() override;

    std::function<void()> onInstallDeferred;
    // Told when the interactive update has read the feed and starts to download the archive.
    std::function<void()> onDownloadStarted;
    // Told when the interactive update hands its install to the installer.
    std::function<void()> onInstallStarted;
    // Told when an interactive cycle has ended: why it failed in the user's words, or empty
    // when it installed, was declined or was cancelled.
    std::function<void(const QString& failure)> onInteractiveCycleFinished;

    const QString& feed() const { return m_feed; }
    bool isCycleActive() const { return m_cycleActive; }

    // UpdateEngineDelegate
    bool mayPerformUpdateCheck(UpdateCheckKind kind) override;
    QString feedURLString() override { return m_feed; }
    QSet<QString> allowedChannels() override;
    std::optional<std::size_t> bestValidUpdate(const std::vector<AppcastItem>& items) override;
    bool shouldPromptForPermissionToCheckForUpdates() override { return false; }
    QStringList allowedSystemProfileKeys() override { return {}; }
    bool shouldDownloadReleaseNotes(const AppcastItem&) override { return false; }
    void didFindValidUpdate(const AppcastItem& item) override;
    void didNotFindUpdate() override;
    void willDownloadUpdate(const AppcastItem& item) override;
    void willInstallUpdate(const AppcastItem& item) override;
    void didFinishUpdateCycle(UpdateCheckKind kind, const std::optional<UpdateEngineError>& error) override;
    bool shouldPostponeRelaunch(const AppcastItem& item, std::function<void()> install) override;

private:
    struct PendingCheck {
        std::optional<UpdateCheckOutcome> outcome;
        std::coroutine_handle<> waiter;
    };
    struct PendingAwaiter {
        std::shared_ptr<PendingCheck> pending;
        bool await_ready() const { return pending->outcome.has_value(); }
        void await_suspend(std::coroutine_handle<> handle) { pending->waiter = handle; }
        UpdateCheckOutcome await_resume() { return *pending->outcome; }
    };

    SparkleInformationBackend(QString feed, UpdateAdmissionGate& gate, Scheduler& mainLoop,
                              std::optional<QString> compactChannel, Eligibility compactEligibility);
    void finish(UpdateCheckOutcome outcome);
    QCoro::Task<bool> askEligibility();

    std::unique_ptr<UpdateEngine> m_updater;
    const QString m_feed;
    const std::optional<QString> m_compactChannel;
    const Eligibility m_compactEligibility;
    bool m_compactEligibleForCycle = false;
    bool m_started = false;
    bool m_cycleActive = false;
    bool m_interactiveRequested = false;
    // Cancelled while the eligibility was awaited, before the engine was asked.
    bool m_cancelRequested = false;
    std::function<void()> m_interactiveFinished;
    UpdateInstallAdmission m_installAdmission;
    std::shared_ptr<PendingCheck> m_pending;
    std::optional<UpdateCheckResult> m_found;
    QString m_failureReason; // why the latest information check failed
    TimerHandle m_deadline;
    Scheduler& m_mainLoop;
};

} // namespace hlv
