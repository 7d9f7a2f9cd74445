/*
 * Connects the Permissions tab to the application's PermissionService by forwarding each reading
 * and each request to it. No permission value is stored here, so a reading is as fresh as the
 * service's own. News travels the other way: the service's changed signal is passed on as this
 * object's changed signal, upon which listeners read the values again.
 */
#include "HLVPrototype/Shell/Tabs/Permissions/PermissionControl.h"

#include "HLVPrototype/Shell/Services/PermissionService.h"

#include <QCoroTask>

namespace hlv {

PermissionControl::~PermissionControl() = default;

ServicePermissionControl::ServicePermissionControl(PermissionService& service, QObject* parent)
    : PermissionControl(parent), m_service(service) {
    // Signal to signal, with no slot between: whoever listens to this object hears the service's
    // change directly. Qt drops the connection when either object is destroyed.
    connect(&m_service, &PermissionService::changed, this, &PermissionControl::changed);
}

bool ServicePermissionControl::microphoneGranted() const {
    return m_service.microphoneGranted();
}

MicrophonePermissionPhase ServicePermissionControl::microphonePermissionPhase() const {
    return m_service.microphonePermissionPhase();
}

bool ServicePermissionControl::soundServerMissing() const {
    return m_service.soundServerMissing();
}

bool ServicePermissionControl::microphoneUnread() const {
    return m_service.microphoneUnread();
}

bool ServicePermissionControl::inputMonitoringGranted() const {
    return m_service.inputMonitoringGranted();
}

bool ServicePermissionControl::inputMonitoringRequestInProgress() const {
    return m_service.inputMonitoringRequestInProgress();
}

bool ServicePermissionControl::accessibilityGranted() const {
    return m_service.accessibilityGranted();
}

bool ServicePermissionControl::automaticPasteRequestInProgress() const {
    return m_service.automaticPasteRequestInProgress();
}

bool ServicePermissionControl::hasPrivacyPages() const {
    return m_service.hasPrivacyPages();
}

void ServicePermissionControl::refresh() {
    m_service.refresh();
}

// Unlike the other requests, this one returns an object for work that may still be running. It is
// kept in a variable and marked unused because nothing here waits for it; the outcome is read
// later through the getters.
void ServicePermissionControl::requestMicrophone() {
    // Each press runs its own request; it goes on by itself after this returns.
    auto request = m_service.requestMicrophone();
    Q_UNUSED(request);
}

void ServicePermissionControl::openMicrophoneSettings() {
    m_service.openMicrophoneSettings();
}

void ServicePermissionControl::requestInputMonitoring() {
    m_service.requestInputMonitoring();
}

void ServicePermissionControl::openInputMonitoringSettings() {
    m_service.openInputMonitoringSettings();
}

void ServicePermissionControl::requestAutomaticPaste() {
    m_service.requestAutomaticPaste();
}

void ServicePermissionControl::openAccessibilitySettings() {
    m_service.openAccessibilitySettings();
}

} // namespace hlv
