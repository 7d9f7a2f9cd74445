#pragma once

#include <QUuid>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace hlv {

// Keeps an application update from cutting the user's work short. Work that an install and
// relaunch must not interrupt holds an activity token; the installation can be reserved only
// while no activity runs, and while it is reserved no activity is admitted.
// Main thread only; idle callbacks run synchronously inside the call that found the gate idle.
class UpdateAdmissionGate {
public:
    enum class Activity {
        capture,
        recognition,
        delivery,
        clipboardCleanup,
        modelTransfer,
        modelStartup,
        permissionRelaunch,
    };
    using IdleCallback = std::function<void()>;

    UpdateAdmissionGate() = default;
    UpdateAdmissionGate(const UpdateAdmissionGate&) = delete;
    UpdateAdmissionGate& operator=(const UpdateAdmissionGate&) = delete;

    bool isBusy() const { return !m_activities.empty() || m_installation.has_value(); }

    // The activity's token, or none while an installation is reserved.
    [[nodiscard]] std::optional<QUuid> begin(Activity activity);
    // Ends the activity of `token`; unknown or already finished tokens change nothing.
    void finish(const QUuid& token);

    // The installation token, or none while the gate is busy.
    [[nodiscard]] std::optional<QUuid> reserveInstallation();
    void releaseInstallation(const QUuid& token);

    // Runs `callback` at once when the gate is idle, otherwise once when it next becomes idle.
    QUuid whenIdle(IdleCallback callback);
    void cancelWhenIdle(const QUuid& id);

    // Read-only views of the state.
    const std::map<QUuid, Activity>& activities() const { return m_activities; }
    std::optional<QUuid> installation() const { return m_installation; }
    std::size_t waitingObserverCount() const { return m_idleObservers.size(); }

private:
    void notifyIdleObservers();

    std::map<QUuid, Activity> m_activities;
    std::optional<QUuid> m_installation;
    // In registration order, so one idle moment runs them in the order they asked.
    std::vector<std::pair<QUuid, IdleCallback>> m_idleObservers;
};

} // namespace hlv
