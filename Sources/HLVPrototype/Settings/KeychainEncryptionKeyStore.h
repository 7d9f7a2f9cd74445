#pragma once

#include "HLVPlatform/Keychain/SecretServiceKeychain.h"
#include "HLVPrototype/Settings/LocalEncryptionKeyStore.h"

#include <optional>

namespace hlv {

// Keys as generic-password items of the user's keychain (the Secret Service): service
// "<bundle identifier>.local-storage.<namespace>", account = key identifier, data = 32 key bytes.
class KeychainEncryptionKeyStore final : public LocalEncryptionKeyStore {
public:
    // `bundleIdentifier` names the application; "app.halvane.mac" when it is empty.
    KeychainEncryptionKeyStore(const QString& storeNamespace, const QString& bundleIdentifier);

    SecureResult<LocalEncryptionKey> createKey() override;
    SecureResult<std::optional<QByteArray>> key(const QString& id) override;
    SecureResult<void> deleteKey(const QString& id) override;
    // A locked keyring is asked to unlock on a look-up; the observer sees the wait.
    void setUnlockObserver(std::function<void(bool waiting)> observer) override;
    void cancelUnlockWaits() override;

    const QString& service() const { return m_service; }

private:
    QString m_service;
    std::function<void(bool)> m_unlockObserver;
    UnlockCancellation m_cancellation;
};

} // namespace hlv
