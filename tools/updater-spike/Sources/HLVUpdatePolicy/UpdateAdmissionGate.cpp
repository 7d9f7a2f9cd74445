/*
 * Arbitrates between running activities and an installation through random tokens. Activities may
 * overlap, each under its own token, but an installation needs the gate to itself. Finishing an
 * activity or releasing the installation tries to wake the waiting observers, which happens only
 * once nothing holds the gate.
 */
#include "HLVUpdatePolicy/UpdateAdmissionGate.h"

#include <algorithm>

namespace hlv {

std::optional<QUuid> UpdateAdmissionGate::begin(Activity activity) {
    if (m_installation)
        return std::nullopt;
    const QUuid token = QUuid::createUuid();
    m_activities.emplace(token, activity);
    return token;
}

void UpdateAdmissionGate::finish(const QUuid& token) {
    if (m_activities.erase(token) == 0)
        return;
    notifyIdleObservers();
}

std::optional<QUuid> UpdateAdmissionGate::reserveInstallation() {
    if (isBusy())
        return std::nullopt;
    m_installation = QUuid::createUuid();
    return m_installation;
}

void UpdateAdmissionGate::releaseInstallation(const QUuid& token) {
    // A token from an earlier reservation cannot release the current one.
    if (!m_installation || *m_installation != token)
        return;
    m_installation.reset();
    notifyIdleObservers();
}

QUuid UpdateAdmissionGate::whenIdle(IdleCallback callback) {
    const QUuid id = QUuid::createUuid();
    if (!isBusy()) {
        // Runs before the id is returned, and nothing is stored, so cancelling that id later has
        // no effect.
        if (callback)
            callback();
        return id;
    }
    m_idleObservers.emplace_back(id, std::move(callback));
    return id;
}

void UpdateAdmissionGate::cancelWhenIdle(const QUuid& id) {
    std::erase_if(m_idleObservers, [&](const auto& entry) { return entry.first == id; });
}

void UpdateAdmissionGate::notifyIdleObservers() {
    // With two activities running, the first finish stops here and the second goes on.
    if (isBusy())
        return;
    // Taken before the first runs: a callback that registers again waits for the next idle moment.
    auto observers = std::exchange(m_idleObservers, {});
    for (auto& [id, callback] : observers) {
        if (callback)
            callback();
    }
}

} // namespace hlv
