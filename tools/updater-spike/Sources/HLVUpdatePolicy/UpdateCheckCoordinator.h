#pragma once

#include "HLVUpdatePolicy/UpdateAdmissionGate.h"
#include "HLVUpdatePolicy/UpdateCheckResult.h"
#include "HLVUpdatePolicy/UpdateChecking.h"
#include "HLVUpdatePolicy/UpdatePreferences.h"

#include <QCoroTask>

#include <QString>

#include <memory>
#include <optional>
#include <utility>

namespace hlv {

class Scheduler;

// Decides for every requested check whether it runs (consent, at most one scheduled check a
// day, nothing while the user works or an update installs), records the attempt, asks the
// backend, keeps the outcome, and starts the interactive install of a found update.
// Main thread only.
class UpdateCheckCoordinator {
public:
    enum class Channel { direct, appStore };
    enum class Trigger { manual, scheduled };
    enum class Disposition { completed, disabled, notDue, busy, alreadyChecking, unsupported };

    class State {
    public:
        enum class Kind { finished, idle, checking, failed };
        static State finished(UpdateCheckResult result) { return State(Kind::finished, result); }
        static State idle() { return State(Kind::idle, std::nullopt); }
        static State checking() { return State(Kind::checking, std::nullopt); }
        // `reason`: why, in the user's words; empty when unknown.
        static State failed(QString reason = {}) {
            return State(Kind::failed, std::nullopt, std::move(reason));
        }

        Kind kind() const { return m_kind; }
        // The carried result of `finished`.
        const std::optional<UpdateCheckResult>& result() const { return m_result; }
        // The carried reason of `failed`.
        const QString& reason() const { return m_reason; }
        bool operator==(const State&) const = default;

    private:
        State(Kind kind, std::optional<UpdateCheckResult> result, QString reason = {})
            : m_kind(kind), m_result(result), m_reason(std::move(reason)) {}
        Kind m_kind;
        std::optional<UpdateCheckResult> m_result;
        QString m_reason;
    };

    // A scheduled check runs at most once in this many seconds.
    static constexpr double checkInterval = 86'400.0;

    // `backend` may also offer UpdateInstalling; only then can an update be installed. The dates
    // of attempts come from `scheduler`'s wall clock.
    UpdateCheckCoordinator(Channel channel, UpdatePreferences& preferences, UpdateAdmissionGate& gate,
                           UpdateChecking& backend, const Scheduler& scheduler);
    UpdateCheckCoordinator(const UpdateCheckCoordinator&) = delete;
    UpdateCheckCoordinator& operator=(const UpdateCheckCoordinator&) = delete;

    const State& state() const { return m_state; }
    Channel channel() const { return m_channel; }
    UpdatePreferences& preferences() const { return m_preferences; }

    QCoro::Task<Disposition> check(Trigger trigger);
    QCoro::Task<Disposition> installAvailable();
    // Asks the backend to end the running check or interactive update early; nothing when
    // neither runs. The awaited call returns as usual.
    void cancel();

private:
    State m_state = State::idle();
    const Channel m_channel;
    UpdatePreferences& m_preferences;
    UpdateAdmissionGate& m_gate;
    UpdateChecking& m_backend;
    const Scheduler& m_scheduler;
    bool m_interactiveUpdateActive = false;
    // The backend's onFinish holds this weakly.
    std::shared_ptr<UpdateCheckCoordinator*> m_self;
};

} // namespace hlv
