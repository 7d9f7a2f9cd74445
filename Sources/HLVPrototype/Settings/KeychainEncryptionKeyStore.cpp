/*
 * Stores each key as a keychain item under one service name, with a fresh UUID as its account, and
 * turns keychain statuses into results. Only the look-up is handed the observer and the
 * cancellation, so it is the call whose wait for an unlock can be reported and ended from outside.
 */
#include "HLVPrototype/Settings/KeychainEncryptionKeyStore.h"

#include "HLVPlatform/Crypto/AesGcm.h"
#include "HLVPlatform/Crypto/SecureRandom.h"
#include "HLVPlatform/Keychain/SecretServiceKeychain.h"
#include "HLVPlatform/Util/Uuid.h"

namespace hlv {

// With "org.example.app" and "history" the service is "org.example.app.local-storage.history",
// which keeps the keys of different namespaces apart.
KeychainEncryptionKeyStore::KeychainEncryptionKeyStore(const QString& storeNamespace,
                                                       const QString& bundleIdentifier)
    : m_service((bundleIdentifier.isEmpty() ? QStringLiteral("app.halvane.mac") : bundleIdentifier) +
                QStringLiteral(".local-storage.") + storeNamespace) {}

SecureResult<LocalEncryptionKey> KeychainEncryptionKeyStore::createKey() {
    const QString id = makeUuidString();
    const std::optional<QByteArray> bytes = crypto::secureRandomBytes(crypto::aesGcmKeyBytes);
    if (!bytes)
        return SecureLocalStorageError::keychain(KeychainStatus::randomFailure);
    const qint32 status = SecretServiceKeychain::add(m_service, id, *bytes);
    if (status != KeychainStatus::success)
        return SecureLocalStorageError::keychain(status);
    return LocalEncryptionKey{id, *bytes};
}

SecureResult<std::optional<QByteArray>> KeychainEncryptionKeyStore::key(const QString& id) {
    QByteArray data;
    const qint32 status =
        SecretServiceKeychain::copy(m_service, id, &data, m_unlockObserver, &m_cancellation);
    // A missing item is an answer, not a failure; it lets callers tell a lost key from a keychain
    // that did not work.
    if (status == KeychainStatus::itemNotFound)
        return std::optional<QByteArray>{};
    if (status != KeychainStatus::success)
        return SecureLocalStorageError::keychain(status);
    return std::optional<QByteArray>{data};
}

SecureResult<void> KeychainEncryptionKeyStore::deleteKey(const QString& id) {
    const qint32 status = SecretServiceKeychain::remove(m_service, id);
    // An item already gone counts as deleted, so an erasure can be repeated.
    if (status != KeychainStatus::success && status != KeychainStatus::itemNotFound)
        return SecureLocalStorageError::keychain(status);
    return {};
}

void KeychainEncryptionKeyStore::setUnlockObserver(std::function<void(bool)> observer) {
    m_unlockObserver = std::move(observer);
}

void KeychainEncryptionKeyStore::cancelUnlockWaits() {
    m_cancellation.cancel();
}

} // namespace hlv
