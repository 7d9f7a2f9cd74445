/*
 * Gives a drag destination its page name; a value outside the two enumerators passes the switch
 * and yields an empty string.
 */
#include "HLVPrototype/Shell/Services/PermissionDragDestination.h"

namespace hlv {

QString pageName(PermissionDragDestination destination) {
    switch (destination) {
    case PermissionDragDestination::accessibility:
        return QStringLiteral("Accessibility");
    case PermissionDragDestination::inputMonitoring:
        return QStringLiteral("Input Monitoring");
    }
    return {};
}

} // namespace hlv
