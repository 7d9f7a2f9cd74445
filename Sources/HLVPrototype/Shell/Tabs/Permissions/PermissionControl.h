#pragma once

#include "HLVPrototype/Shell/Services/MicrophonePermissionPhase.h"
#include "HLVPrototype/Shell/Services/PermissionRefresher.h"

#include <QObject>

namespace hlv {

class PermissionService;

// What the Permissions tab reads of the permission service and asks of it; the window's model
// refreshes it through the same object.
class PermissionControl : public QObject, public PermissionRefresher {
    Q_OBJECT
public:
    using QObject::QObject;
    ~PermissionControl() override;

    virtual bool microphoneGranted() const = 0;
    virtual MicrophonePermissionPhase microphonePermissionPhase() const = 0;
    // The microphone is not there because no sound server runs.
    virtual bool soundServerMissing() const = 0;
    // The microphone has not been read yet: the sound server has not answered.
    virtual bool microphoneUnread() const { return false; }
    virtual bool inputMonitoringGranted() const = 0;
    virtual bool inputMonitoringRequestInProgress() const = 0;
    virtual bool accessibilityGranted() const = 0;
    virtual bool automaticPasteRequestInProgress() const = 0;
    // Whether the desktop has privacy pages for the "open settings" operations to open.
    virtual bool hasPrivacyPages() const = 0;

    // Starts the request and returns; the answer arrives through changed().
    virtual void requestMicrophone() = 0;
    virtual void openMicrophoneSettings() = 0;
    virtual void requestInputMonitoring() = 0;
    virtual void openInputMonitoringSettings() = 0;
    virtual void requestAutomaticPaste() = 0;
    virtual void openAccessibilitySettings() = 0;

Q_SIGNALS:
    // After any of the values above changed.
    void changed();
};

// The application's permission service, which must outlive this object.
class ServicePermissionControl final : public PermissionControl {
    Q_OBJECT
public:
    explicit ServicePermissionControl(PermissionService& service, QObject* parent = nullptr);

    bool microphoneGranted() const override;
    MicrophonePermissionPhase microphonePermissionPhase() const override;
    bool soundServerMissing() const override;
    bool microphoneUnread() const override;
    bool inputMonitoringGranted() const override;
    bool inputMonitoringRequestInProgress() const override;
    bool accessibilityGranted() const override;
    bool automaticPasteRequestInProgress() const override;
    bool hasPrivacyPages() const override;

    void refresh() override;
    void requestMicrophone() override;
    void openMicrophoneSettings() override;
    void requestInputMonitoring() override;
    void openInputMonitoringSettings() override;
    void requestAutomaticPaste() override;
    void openAccessibilitySettings() override;

private:
    PermissionService& m_service;
};

} // namespace hlv
