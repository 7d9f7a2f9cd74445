/*
 * Builds the status sentence for stopped live insertion from a reason, the window name and the
 * keystroke to press. message() picks the wording, and reasonText() supplies the middle part for
 * the blocks that have a reason of their own.
 */
#include "HLVPrototype/Dictation/Insertion/LiveInsertionBlock.h"

namespace hlv {

namespace {

QString reasonText(LiveInsertionBlock block) {
    switch (block) {
    case LiveInsertionBlock::appChanged:
        return QStringLiteral("you switched applications");
    case LiveInsertionBlock::noTarget:
        return QStringLiteral("the original application is unavailable");
    case LiveInsertionBlock::targetNotActive:
        return QStringLiteral("the original application is not active");
    case LiveInsertionBlock::secureInput:
        return QStringLiteral("another program holds the keyboard");
    case LiveInsertionBlock::noPermission:
        return QStringLiteral("paste permission is unavailable");
    case LiveInsertionBlock::eventsUnavailable:
        return QStringLiteral("the paste event could not be created");
    // These two fall out to the empty string, but message() returns before asking for their
    // reason. Without a default case, compilers can warn when a new enumerator is not handled.
    case LiveInsertionBlock::pasteUnread:
    case LiveInsertionBlock::unknown:
        break;
    }
    return {};
}

const QString remainingCopied = QStringLiteral("Remaining text copied");

} // namespace

QString message(LiveInsertionBlock block, std::optional<PasteKeystroke> keystroke,
                const MessageWindow& window) {
    // With the name "Notes" the tail reads ". Remaining text copied for Notes", then the
    // keystroke; with no name, " for " is dropped too.
    const QString forWindow = window.name.isEmpty() ? QString() : QStringLiteral(" for ") + window.name;
    const QString copied = QStringLiteral(". ") + remainingCopied + forWindow +
                           QStringLiteral(" \u2014 press ") + pasteKeystrokeName(keystroke) +
                           QLatin1Char('.');
    // An unread paste is told as one without a known reason: the message names no keystroke.
    if (block == LiveInsertionBlock::pasteUnread || block == LiveInsertionBlock::unknown)
        return QStringLiteral("Insertion stopped") + copied;
    // Only targetNotActive looks at sameProgramInFront, because its usual text blames the
    // application when merely another window of it is in front.
    const QString reason = block == LiveInsertionBlock::targetNotActive && window.sameProgramInFront
                               ? QStringLiteral("the original window is not active")
                               : reasonText(block);
    return QStringLiteral("Insertion stopped: ") + reason + copied;
}

} // namespace hlv
