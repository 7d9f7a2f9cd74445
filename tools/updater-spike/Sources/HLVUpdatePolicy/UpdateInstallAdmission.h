#pragma once

#include "HLVPlatform/Scheduling/Scheduler.h"
#include "HLVUpdatePolicy/UpdateAdmissionGate.h"

#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace hlv {

// Decides when a prepared update may be installed: at once while the gate is idle (the
// installation is then reserved), otherwise the install block waits and runs, in a later turn
// of the main loop, once the gate has become idle. Main thread only.
class UpdateInstallAdmission {
public:
    enum class State { free, waiting, installing };

    // `mainLoop` runs the deferred resumption in a later turn.
    UpdateInstallAdmission(UpdateAdmissionGate& gate, Scheduler& mainLoop);
    ~UpdateInstallAdmission();
    UpdateInstallAdmission(const UpdateInstallAdmission&) = delete;
    UpdateInstallAdmission& operator=(const UpdateInstallAdmission&) = delete;

    // True: postpone (the admission runs `install` later); false: go on now.
    bool requestInstall(std::function<void()> install);
    // Drops a waiting block and releases the reservation.
    void finishCycle();

    State state() const;

private:
    void observeIdle();
    void resume();

    UpdateAdmissionGate& m_gate;
    Scheduler& m_mainLoop;
    std::optional<QUuid> m_installationToken;
    std::optional<QUuid> m_idleObserver;
    std::function<void()> m_deferredInstall;
    // Idle callbacks and queued resumptions hold this weakly.
    std::shared_ptr<UpdateInstallAdmission*> m_self;
};

} // namespace hlv
