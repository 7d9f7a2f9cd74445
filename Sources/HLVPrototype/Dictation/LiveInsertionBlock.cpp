/*
 * Turns the reason live insertion stopped into the one sentence shown to the user, ending with how
 * to paste the rest.
 */
#include "HLVPrototype/Dictation/LiveInsertionBlock.h"

namespace hlv {

QString message(LiveInsertionBlock block) {
    // The phrases start in lower case and carry no full stop, because they are set into the middle
    // of a sentence.
    const auto reason = [&]() -> QString {
        switch (block) {
        case LiveInsertionBlock::appChanged:
            return QStringLiteral("you switched applications");
        case LiveInsertionBlock::noTarget:
            return QStringLiteral("the original application is unavailable");
        case LiveInsertionBlock::targetNotActive:
            return QStringLiteral("the original application is not active");
        case LiveInsertionBlock::secureInput:
            return QStringLiteral("secure input is enabled");
        case LiveInsertionBlock::noPermission:
            return QStringLiteral("paste permission is unavailable");
        case LiveInsertionBlock::eventsUnavailable:
            return QStringLiteral("the paste event could not be created");
        case LiveInsertionBlock::unknown:
            break;
        }
        // The unknown case lands here, and the empty reason selects the general sentence below.
        return {};
    }();
    if (reason.isEmpty())
        return QStringLiteral("Insertion stopped. Remaining text copied — press ⌘V.");
    return QStringLiteral("Insertion stopped: ") + reason +
           QStringLiteral(". Remaining text copied — press ⌘V.");
}

} // namespace hlv
