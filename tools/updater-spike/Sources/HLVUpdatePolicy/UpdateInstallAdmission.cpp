/*
 * Postpones an install while the gate is busy and carries it out afterwards. A postponed request
 * leaves its block in m_deferredInstall and an observer on the gate; the observer queues resume(),
 * which checks the gate again, reserves the installation and runs the block. finishCycle() ends
 * either phase.
 */
#include "HLVUpdatePolicy/UpdateInstallAdmission.h"

#include <utility>

namespace hlv {

UpdateInstallAdmission::UpdateInstallAdmission(UpdateAdmissionGate& gate, Scheduler& mainLoop)
    : m_gate(gate), m_mainLoop(mainLoop), m_self(std::make_shared<UpdateInstallAdmission*>(this)) {}

UpdateInstallAdmission::~UpdateInstallAdmission() {
    if (m_idleObserver)
        m_gate.cancelWhenIdle(*m_idleObserver);
}

UpdateInstallAdmission::State UpdateInstallAdmission::state() const {
    if (m_installationToken)
        return State::installing;
    return m_deferredInstall ? State::waiting : State::free;
}

bool UpdateInstallAdmission::requestInstall(std::function<void()> install) {
    if (m_installationToken)
        return false;
    if (m_deferredInstall)
        return true; // only the earlier block will run
    if (m_gate.isBusy()) {
        // An empty block still counts as waiting; it just does nothing when it runs.
        m_deferredInstall = install ? std::move(install) : [] {};
        observeIdle();
        return true;
    }
    m_installationToken = m_gate.reserveInstallation();
    return false;
}

void UpdateInstallAdmission::observeIdle() {
    std::weak_ptr<UpdateInstallAdmission*> weak = m_self;
    Scheduler* mainLoop = &m_mainLoop;
    m_idleObserver = m_gate.whenIdle([mainLoop, weak] {
        // The gate calls this inside the finish that made it idle; resume in a later turn.
        mainLoop
            ->after(Duration::zero(),
                    [weak] {
                        // The queued turn is detached and may outlive the admission; the lock then
                        // yields null and nothing runs.
                        if (auto self = weak.lock())
                            (*self)->resume();
                    })
            .detach();
    });
}

void UpdateInstallAdmission::resume() {
    m_idleObserver.reset();
    if (!m_deferredInstall)
        return;
    // Work may have begun between the idle callback and this turn, so the block keeps waiting
    // under a new observer.
    if (m_gate.isBusy()) {
        observeIdle();
        return;
    }
    // Reserved before the block runs, so a requestInstall() made from inside it returns false
    // instead of waiting again.
    m_installationToken = m_gate.reserveInstallation();
    auto install = std::exchange(m_deferredInstall, nullptr);
    install();
}

void UpdateInstallAdmission::finishCycle() {
    if (m_idleObserver)
        m_gate.cancelWhenIdle(*m_idleObserver);
    m_idleObserver.reset();
    m_deferredInstall = nullptr;
    // A second call finds no token and releases nothing.
    if (auto token = std::exchange(m_installationToken, std::nullopt))
        m_gate.releaseInstallation(*token);
}

} // namespace hlv
