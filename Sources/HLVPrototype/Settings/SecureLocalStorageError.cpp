/*
 * Turns a storage error into one line of log text: the case picks a fixed phrase, and the detail,
 * when there is one, follows it after a colon.
 */
#include "HLVPrototype/Settings/SecureLocalStorageError.h"

namespace hlv {

QString SecureLocalStorageError::description() const {
    QString text;
    switch (m_code) {
    case Code::keychain:
        text = QStringLiteral("keychain status %1").arg(m_status);
        break;
    case Code::invalidEnvelope:
        text = QStringLiteral("invalid envelope");
        break;
    case Code::keyUnavailable:
        text = QStringLiteral("key unavailable");
        break;
    case Code::fileSystem:
        text = QStringLiteral("file system");
        break;
    case Code::cipher:
        text = QStringLiteral("cipher");
        break;
    case Code::authenticationFailed:
        text = QStringLiteral("authentication failed");
        break;
    case Code::tooLarge:
        text = QStringLiteral("too large");
        break;
    }
    // The keychain factory sets no detail, so status -5 reads "keychain status -5", while a file
    // system error with detail "x" reads "file system: x".
    if (!m_detail.isEmpty())
        text += QStringLiteral(": ") + m_detail;
    return text;
}

} // namespace hlv
