/*
 * Implements the key store on a map in memory; a configured failure status is returned before the
 * map is read or changed, so a failed call leaves the stored keys as they were.
 */
#include "HLVPrototype/Settings/InMemoryEncryptionKeyStore.h"

#include "HLVPlatform/Crypto/SecureRandom.h"
#include "HLVPlatform/Keychain/SecretServiceKeychain.h"
#include "HLVPlatform/Util/Uuid.h"

namespace hlv {

SecureResult<LocalEncryptionKey> InMemoryEncryptionKeyStore::createKey() {
    if (createFailure)
        return SecureLocalStorageError::keychain(*createFailure);
    const std::optional<QByteArray> bytes = crypto::secureRandomBytes(createdKeyLength);
    if (!bytes)
        return SecureLocalStorageError::keychain(KeychainStatus::randomFailure);
    // Counted only once the random bytes exist, so failed calls do not count.
    ++createCount;
    LocalEncryptionKey created{makeUuidString(), *bytes};
    m_keys.insert(created.id, created.key);
    return created;
}

SecureResult<std::optional<QByteArray>> InMemoryEncryptionKeyStore::key(const QString& id) {
    if (lookupFailure)
        return SecureLocalStorageError::keychain(*lookupFailure);
    const auto it = m_keys.constFind(id);
    if (it == m_keys.constEnd())
        return std::optional<QByteArray>{};
    return std::optional<QByteArray>{*it};
}

SecureResult<void> InMemoryEncryptionKeyStore::deleteKey(const QString& id) {
    deletedIDs.append(id);
    if (deleteFailure)
        return SecureLocalStorageError::keychain(*deleteFailure);
    // An absent identifier is no error: `remove` then does nothing.
    m_keys.remove(id);
    return {};
}

} // namespace hlv
