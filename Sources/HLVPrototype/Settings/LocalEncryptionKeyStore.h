#pragma once

#include "HLVPrototype/Settings/SecureLocalStorageError.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace hlv {

// A 256-bit key and the identifier it is stored under.
struct LocalEncryptionKey {
    QString id;
    QByteArray key; // 32 raw bytes
};

// Where the keys of encrypted local files live: never on disk next to the files.
class LocalEncryptionKeyStore {
public:
    virtual ~LocalEncryptionKeyStore() = default;
    // Makes a new random key, stores it, and returns it with its identifier.
    virtual SecureResult<LocalEncryptionKey> createKey() = 0;
    // The stored key with that identifier; nothing when there is none (distinct from a failure).
    virtual SecureResult<std::optional<QByteArray>> key(const QString& id) = 0;
    // Removes the key; succeeds when it is already gone.
    virtual SecureResult<void> deleteKey(const QString& id) = 0;
    // Told, on the calling thread, when a call starts (true) and stops waiting for the user to
    // unlock the store.
    virtual void setUnlockObserver(std::function<void(bool waiting)> observer) { (void)observer; }
    // Ends the wait for the user under way and every later one: the app is going.
    virtual void cancelUnlockWaits() {}
};

} // namespace hlv
