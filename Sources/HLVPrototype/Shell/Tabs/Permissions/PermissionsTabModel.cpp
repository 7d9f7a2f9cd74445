/*
 * Turns the state of the permission control into what the tab displays, and button presses into
 * requests to it. row() is the centre: it works out title, status, trailing element and buttons
 * afresh from the control on each call, with nothing cached. pressButton() and
 * openSystemSettings() ask row() first and act only when it offers that button, so display and
 * action follow the same rules.
 */
#include "HLVPrototype/Shell/Tabs/Permissions/PermissionsTabModel.h"

#include "HLVPrototype/Shell/Tabs/Permissions/PermissionControl.h"

namespace hlv {

namespace {

// The two flags matter in the notDetermined phase alone. An unread microphone is tested first:
// until the server has answered, neither a missing server nor a missing microphone can be
// reported.
QString phaseText(MicrophonePermissionPhase phase, bool soundServerMissing, bool unread) {
    switch (phase) {
    // Here the microphone is there to use as soon as a sound server with an input device is.
    case MicrophonePermissionPhase::notDetermined:
        if (unread)
            return QStringLiteral("Not read yet: the sound server has not answered");
        return soundServerMissing ? QStringLiteral("No sound server is running")
                                  : QStringLiteral("No microphone found");
    case MicrophonePermissionPhase::authorized:
        return QStringLiteral("Allowed");
    case MicrophonePermissionPhase::denied:
        return QStringLiteral("Denied on this computer");
    case MicrophonePermissionPhase::restricted:
        return QStringLiteral("Restricted on this computer");
    case MicrophonePermissionPhase::unknown:
        return QStringLiteral("Unknown");
    }
    // Reached by a value outside the enumeration. The switch has no default, so compilers can warn
    // when a new phase is not handled.
    return QStringLiteral("Unknown");
}

} // namespace

PermissionsTabModel::PermissionsTabModel(PermissionControl& permissions, QString displayName)
    : m_permissions(permissions), m_displayName(std::move(displayName)) {}

PermissionsTabModel::Row PermissionsTabModel::row(Permission permission) const {
    const PermissionControl& p = m_permissions;
    Row row;
    switch (permission) {
    case Permission::microphone: {
        row.title = QStringLiteral("Microphone");
        row.granted = p.microphoneGranted();
        const MicrophonePermissionPhase phase = p.microphonePermissionPhase();
        // The grant outranks the phase: phaseText() is used just for a microphone that is not
        // granted.
        row.status = row.granted
                         ? QStringLiteral("Allowed \u00b7 Off between dictations; opens only when you "
                                          "start recording.")
                         : phaseText(phase, p.soundServerMissing(), p.microphoneUnread());
        // In the remaining phases, such as denied, trailing keeps the value a new Row starts with,
        // and there is no button title.
        if (row.granted) {
            row.trailing = Row::Trailing::allowedText;
        } else if (phase == MicrophonePermissionPhase::notDetermined) {
            row.trailing = Row::Trailing::button;
            // Asking reads the server and its devices again; nothing else is there to allow.
            row.buttonTitle = QStringLiteral("Check Again");
        }
        // Offered where the system's settings may be the cause, and only if there are pages to
        // open. A denied microphone shows the button with privacy pages and not without them;
        // notDetermined shows "Check Again" instead.
        row.showsSystemSettings = p.hasPrivacyPages() && (phase == MicrophonePermissionPhase::denied ||
                                                          phase == MicrophonePermissionPhase::restricted ||
                                                          phase == MicrophonePermissionPhase::unknown);
        break;
    }
    case Permission::keyboardShortcut:
        row.title = QStringLiteral("Keyboard shortcut");
        row.granted = p.inputMonitoringGranted();
        // The order matters: a grant hides a request still marked as running, and "Missing" is
        // left for when neither holds.
        if (row.granted)
            row.status = QStringLiteral("Allowed for the configured push-to-talk shortcut.");
        else if (p.inputMonitoringRequestInProgress())
            row.status =
                QStringLiteral("Waiting for XInput2 on this X server. The status updates automatically.");
        else
            row.status = QStringLiteral("Missing: this X server offers no XInput2 extension, which the "
                                        "shortcut needs outside the app.");
        // Does not depend on the grant, unlike the trailing button: with privacy pages the
        // settings stay reachable after the permission is given.
        row.showsSystemSettings = p.hasPrivacyPages();
        break;
    case Permission::automaticPaste:
        row.title = QStringLiteral("Automatic paste");
        row.granted = p.accessibilityGranted();
        if (row.granted)
            row.status = QStringLiteral("Allowed for ordinary editable fields.");
        else if (p.automaticPasteRequestInProgress())
            row.status =
                QStringLiteral("Waiting for XTEST on this X server. The status updates automatically.");
        else
            row.status =
                QStringLiteral("Missing: this X server offers no XTEST extension, which automatic "
                               "paste needs to press the paste keys. Text is copied for you to paste "
                               "instead.");
        row.showsSystemSettings = p.hasPrivacyPages();
        break;
    }
    // The microphone has set its trailing element above by its phase; this rule would overwrite
    // it.
    if (permission != Permission::microphone) {
        // Without privacy pages a request only reads the X server again, which cannot add an
        // extension: no button then, the status says what is missing.
        const bool requestCanHelp = p.hasPrivacyPages();
        // Granted gives the "Allowed" text. Not granted gives the "Allow" button with privacy
        // pages and nothing without them. A request in progress changes the status text but not
        // the button.
        row.trailing = row.granted      ? Row::Trailing::allowedText
                       : requestCanHelp ? Row::Trailing::button
                                        : Row::Trailing::none;
        if (row.trailing == Row::Trailing::button)
            row.buttonTitle = QStringLiteral("Allow");
    }
    row.symbol = row.granted ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle");
    return row;
}

// Reads the row again instead of relying on what was on screen: if the permission was granted just
// before the click arrived, there is no button in the new row and no request is sent.
void PermissionsTabModel::pressButton(Permission permission) {
    if (row(permission).trailing != Row::Trailing::button)
        return;
    switch (permission) {
    case Permission::microphone:
        m_permissions.requestMicrophone();
        break;
    case Permission::keyboardShortcut:
        m_permissions.requestInputMonitoring();
        break;
    case Permission::automaticPaste:
        m_permissions.requestAutomaticPaste();
        break;
    }
}

// The same check as for the request button, here against showsSystemSettings, so no page is opened
// on a desktop that has none.
void PermissionsTabModel::openSystemSettings(Permission permission) {
    if (!row(permission).showsSystemSettings)
        return;
    switch (permission) {
    case Permission::microphone:
        m_permissions.openMicrophoneSettings();
        break;
    case Permission::keyboardShortcut:
        m_permissions.openInputMonitoringSettings();
        break;
    case Permission::automaticPaste:
        m_permissions.openAccessibilitySettings();
        break;
    }
}

// The hint leads to the privacy pages; without them the rows say what is missing.
bool PermissionsTabModel::showsHint() const {
    // The microphone does not count here. With privacy pages, one missing grant of the two is
    // enough to show the hint; with both given it goes away.
    return m_permissions.hasPrivacyPages() &&
           (!m_permissions.inputMonitoringGranted() || !m_permissions.accessibilityGranted());
}

QString PermissionsTabModel::hint() const {
    return QStringLiteral("Don\u2019t see ") + m_displayName +
           QStringLiteral(" in the privacy settings? Click +, choose ") + m_displayName +
           QStringLiteral(", then turn it on.");
}

// Returns no result: a page listening to the control's changed signal redraws when the values
// change.
void PermissionsTabModel::refresh() {
    m_permissions.refresh();
}

} // namespace hlv
