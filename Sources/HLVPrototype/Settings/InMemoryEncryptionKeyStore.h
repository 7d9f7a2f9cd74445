#pragma once

#include "HLVPrototype/Settings/LocalEncryptionKeyStore.h"

#include <QMap>
#include <QStringList>

#include <optional>

namespace hlv {

// A key store that keeps its keys in memory, for tests. Each operation can be made to fail
// with a keychain status; identifiers are fresh UUIDs as in the keychain store.
class InMemoryEncryptionKeyStore final : public LocalEncryptionKeyStore {
public:
    SecureResult<LocalEncryptionKey> createKey() override;
    SecureResult<std::optional<QByteArray>> key(const QString& id) override;
    SecureResult<void> deleteKey(const QString& id) override;

    // The stored keys by identifier.
    const QMap<QString, QByteArray>& keys() const { return m_keys; }
    bool contains(const QString& id) const { return m_keys.contains(id); }
    void insert(const QString& id, const QByteArray& key) { m_keys.insert(id, key); }
    void clear() { m_keys.clear(); }

    // A status that makes every later call of that kind fail, until reset with nothing.
    std::optional<qint32> createFailure;
    std::optional<qint32> lookupFailure;
    std::optional<qint32> deleteFailure;

    // Identifiers passed to deleteKey, in order (also failed and absent ones).
    QStringList deletedIDs;
    int createCount = 0;
    // Length of the keys createKey makes; another length makes sealing with them fail.
    qsizetype createdKeyLength = 32;

private:
    QMap<QString, QByteArray> m_keys;
};

} // namespace hlv
