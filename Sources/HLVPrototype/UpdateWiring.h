#pragma once

#include "HLVPrototype/Shell/Services/DirectUpdaterManager.h"

#include <memory>

namespace hlv {

class CaptureAdmissionGate;
class UpdateAdmissionGate;

// Wiring of the composition root: the updater of a direct-download build, made before everything
// that asks its gate, and the recordings' admission through that gate. Without an updater there
// is no gate and recordings and model downloads start without asking.
class UpdateWiring {
public:
    explicit UpdateWiring(DirectUpdaterManager::Collaborators collaborators);
    ~UpdateWiring();
    UpdateWiring(const UpdateWiring&) = delete;
    UpdateWiring& operator=(const UpdateWiring&) = delete;

    DirectUpdaterManager* updater() { return m_updater.get(); }
    // The updater's gate, the process's only one; null without an updater.
    UpdateAdmissionGate* gate() { return m_updater ? &m_updater->gate() : nullptr; }
    // A recording's admission through that gate; null without an updater.
    CaptureAdmissionGate* captureAdmission() { return m_captureAdmission.get(); }

private:
    std::unique_ptr<DirectUpdaterManager> m_updater;
    std::unique_ptr<CaptureAdmissionGate> m_captureAdmission;
};

} // namespace hlv
