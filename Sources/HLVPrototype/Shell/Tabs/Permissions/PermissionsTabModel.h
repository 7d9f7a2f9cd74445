#pragma once

#include <QString>

namespace hlv {

class PermissionControl;

// The Permissions tab: one row per permission, the hint while a keyboard permission is missing,
// and the buttons, each calling the permission service. It keeps nothing. Main thread only.
class PermissionsTabModel {
public:
    enum class Permission { microphone, keyboardShortcut, automaticPaste };

    // `displayName` names the app in the hint.
    PermissionsTabModel(PermissionControl& permissions, QString displayName);

    struct Row {
        QString title;
        QString status;
        bool granted = false;
        QString symbol;
        enum class Trailing { none, allowedText, button };
        Trailing trailing = Trailing::none;
        QString buttonTitle; // with a button
        bool showsSystemSettings = false;
    };
    Row row(Permission permission) const;
    // The row's request button ("Check Again" or "Allow").
    void pressButton(Permission permission);
    // The row's "Privacy Settings…" button, shown only where the desktop has privacy pages.
    void openSystemSettings(Permission permission);

    bool showsHint() const;
    QString hint() const;
    void refresh();

    static constexpr const char* introduction =
        "Halvane checks permissions locally. The microphone stays off until you start dictation and closes "
        "when you stop.";
    static constexpr const char* footer = "Audio and text stay on this computer";

private:
    PermissionControl& m_permissions;
    QString m_displayName;
};

} // namespace hlv
