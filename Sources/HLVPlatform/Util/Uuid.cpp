/*
 * Makes random UUID text and checks its shape with a pattern built once, on first use.
 */
#include "HLVPlatform/Util/Uuid.h"

#include "HLVPlatform/Text/RegularExpression.h"

#include <QUuid>

namespace hlv {

QString makeUuidString() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

bool isUuidString(const QString& text) {
    // Version and variant digits are not checked.
    static const RegularExpression pattern(
        QStringLiteral("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}"));
    return pattern.matchesWhole(text);
}

} // namespace hlv
