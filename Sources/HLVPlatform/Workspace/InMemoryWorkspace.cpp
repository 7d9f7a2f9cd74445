/*
 * Simulates application switching for tests; a recorded activation request can take the same path
 * as a switch by the user.
 */
#include "HLVPlatform/Workspace/InMemoryWorkspace.h"

namespace hlv {

void InMemoryWorkspace::activate(const RunningApplication& application) {
    m_activations.push_back(application);
    // An application already in front posts no second notification.
    if (m_activationBringsToFront && !(m_frontmost && *m_frontmost == application))
        simulateActivation(application);
}

void InMemoryWorkspace::simulateActivation(const RunningApplication& application) {
    m_frontmost = application;
    QVariantMap info;
    // An unknown process (0) leaves the key out.
    if (application.processIdentifier > 0)
        info.insert(applicationUserInfoKey, application.processIdentifier);
    notificationCenter().post(didActivateApplicationNotification, this, info);
}

} // namespace hlv
