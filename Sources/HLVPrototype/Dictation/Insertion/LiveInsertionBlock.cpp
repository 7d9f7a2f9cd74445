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
    case LiveInsertionBlock::pasteUnread:
    case LiveInsertionBlock::unknown:
        break;
    }
    return {};
}

const QString remainingCopied = QStringLiteral("Remaining text copied");

} // namespace

QString message(LiveInsertionBlock block, std::optional<PasteKeystroke> keystroke) {
    const QString copied = QStringLiteral(". ") + remainingCopied + QStringLiteral(" \u2014 press ") +
                           pasteKeystrokeName(keystroke) + QLatin1Char('.');
    // An unread paste is told as one without a known reason: the message names no keystroke.
    if (block == LiveInsertionBlock::pasteUnread || block == LiveInsertionBlock::unknown)
        return QStringLiteral("Insertion stopped") + copied;
    return QStringLiteral("Insertion stopped: ") + reasonText(block) + copied;
}

QString namingWindow(const QString& text, const QString& window) {
    const QString told = remainingCopied + QStringLiteral(" \u2014");
    if (window.isEmpty() || !text.contains(told))
        return text;
    return QString(text).replace(told, remainingCopied + QStringLiteral(" for ") + window +
                                           QStringLiteral(" \u2014"));
}

} // namespace hlv
