#pragma once

#include "HLVUpdatePolicy/UpdateCheckCoordinator.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <cstdint>

namespace hlv {

// The updater's view model: the consent switch, manual and scheduled checks and the install,
// each outcome mapped to one status with a fixed message. Main thread only; the signals fire
// only when a value really changes.
class UpdatePresentation : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool automaticChecksEnabled READ automaticChecksEnabled NOTIFY automaticChecksEnabledChanged)
    Q_PROPERTY(bool isChecking READ isChecking NOTIFY isCheckingChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusChanged)
    Q_PROPERTY(bool canCancel READ canCancel NOTIFY canCancelChanged)

public:
    class Status {
    public:
        enum class Kind {
            available,
            notChecked,
            checking,
            verifyingModels,
            checkingBeforeDownload, // the interactive update reads the feed before it downloads
            upToDate,
            downloading,
            waitingForCurrentActivity,
            installing, // the installer is started; recordings wait until the app quits for it
            updateCycleEnded,
            failed, // may carry why the check failed
            busy,
            unsupported,
            cycleFailed, // the interactive update failed; its message says why
        };
        static Status available(std::uint64_t build) { return Status(Kind::available, build); }
        static Status cycleFailed(QString reason) { return Status(Kind::cycleFailed, 0, std::move(reason)); }
        static Status failed(QString reason) { return Status(Kind::failed, 0, std::move(reason)); }
        Status(Kind kind) : m_kind(kind) {} // NOLINT: most cases carry nothing

        Kind kind() const { return m_kind; }
        std::uint64_t build() const { return m_build; }
        QString message() const;
        bool operator==(const Status&) const = default;

    private:
        Status(Kind kind, std::uint64_t build, QString reason = {})
            : m_kind(kind), m_build(build), m_reason(std::move(reason)) {}
        Kind m_kind;
        std::uint64_t m_build = 0;
        QString m_reason;
    };

    explicit UpdatePresentation(UpdateCheckCoordinator& coordinator, QObject* parent = nullptr);

    bool automaticChecksEnabled() const { return m_automaticChecksEnabled; }
    bool isChecking() const { return m_isChecking; }
    const Status& status() const { return m_status; }
    QString statusMessage() const { return m_status.message(); }
    bool isSupported() const { return m_isSupported; }
    // True while the interactive update reads the feed, downloads, waits for the current activity
    // or installs.
    bool updateCycleActive() const;
    // True from the start of a check or an install until it ends, unless cancelled already.
    bool canCancel() const { return m_canCancel; }

    void setAutomaticChecksEnabled(bool enabled);
    QCoro::Task<void> manualCheck();
    QCoro::Task<void> scheduledCheck();
    QCoro::Task<void> installAvailable();
    void installDeferred();
    // The interactive update has read the feed and downloads the archive now.
    void downloadStarted();
    // The interactive update hands its install to the installer; Cancel withdraws it.
    void installStarted();
    // `failure`: why the interactive update failed, in the user's words; empty when it ended
    // otherwise (installed, declined, cancelled).
    void interactiveCycleFinished(const QString& failure = {});
    // Ends the running check or update early: the transfer stops, its partial files go, and a
    // check may start again.
    void cancel();

Q_SIGNALS:
    void automaticChecksEnabledChanged(bool enabled);
    void isCheckingChanged(bool checking);
    void statusChanged();
    void canCancelChanged(bool canCancel);

private:
    QCoro::Task<void> perform(UpdateCheckCoordinator::Trigger trigger);
    void setChecking(bool checking);
    void setStatus(const Status& status);
    void updateCanCancel();

    bool m_automaticChecksEnabled;
    bool m_isChecking = false;
    Status m_status = Status::Kind::notChecked;
    bool m_cancelRequested = false;
    bool m_canCancel = false;
    const bool m_isSupported;
    UpdatePreferences& m_preferences;
    UpdateCheckCoordinator& m_coordinator;
};

} // namespace hlv
