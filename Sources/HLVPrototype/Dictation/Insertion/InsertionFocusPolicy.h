#pragma once

#include <QSet>
#include <QString>

namespace hlv {

// Applications that are never taken as the place to insert text.
struct InsertionFocusPolicy {
    static const QSet<QString>& transientMenuBarApplications() {
        static const QSet<QString> identifiers{
            QStringLiteral("com.apple.controlcenter"),
            QStringLiteral("com.apple.systemuiserver"),
            QStringLiteral("com.apple.notificationcenterui"),
        };
        return identifiers;
    }
};

} // namespace hlv
