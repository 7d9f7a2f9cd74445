#pragma once

#include "HLVPrototype/Settings/LocalEncryptionKeyStore.h"
#include "HLVPrototype/Settings/SecureLocalStorageError.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace hlv {

// One small file of private data, encrypted at rest. Every write seals the whole plaintext
// under a new key from the key store and then deletes the key of the version it replaced, so
// a surviving copy of an older version can no longer be opened. Reading also migrates older
// forms: plaintext at the protected path is sealed in place, plaintext at a legacy path is
// sealed into the protected path and removed. An empty file at the protected path reads as
// empty and is left as it is.
//
// File layout: the 8 bytes "HLVENC1\0", then a compact JSON envelope
// {"version":1,"keyID":"<UUID>","sealedData":"<base64 of nonce | ciphertext | tag>"}.
//
// Synchronous; confined to the owning store's thread.
class SecureLocalFile {
public:
    using SetFilePermissions = std::function<SecureResult<void>(const QString& path)>;
    using WriteAtomically = std::function<SecureResult<void>(const QByteArray& data, const QString& path)>;
    using RemoveFile = std::function<SecureResult<void>(const QString& path)>;

    static const QByteArray& magic();
    // Anything larger is not one of our small files: reading refuses it, and writing refuses
    // to produce it.
    static constexpr qint64 maximumFileBytes = 64 * 1024 * 1024;
    // The largest plaintext whose sealed file stays within that (with a UUID key identifier):
    // the magic, the envelope's fixed JSON and the identifier, then base64 of nonce,
    // ciphertext and tag.
    static constexpr qint64 envelopeFixedBytes = 8 + 40 + 36;
    static constexpr qint64 maximumPlaintextBytes = 3 * ((maximumFileBytes - envelopeFixedBytes) / 4) - 28;

    SecureLocalFile(QString fileURL, QStringList legacyFileURLs,
                    std::shared_ptr<LocalEncryptionKeyStore> keyStore,
                    SetFilePermissions setFilePermissions = defaultSetFilePermissions,
                    WriteAtomically writeAtomically = defaultWriteAtomically,
                    RemoveFile removeFile = defaultRemoveFile);

    // The plaintext, or nothing when neither the file nor a legacy file exists.
    SecureResult<std::optional<QByteArray>> read();
    // Replaces the file with a newly sealed version of `plaintext` under a new key; tooLarge,
    // changing nothing, when the sealed file would pass maximumFileBytes.
    SecureResult<void> write(const QByteArray& plaintext);
    // Deletes the current key, then the file and every legacy file; tries every step and
    // reports the first failure. The file stays when deleting its key failed.
    SecureResult<void> deleteCryptographically();
    // Removes what interrupted writes left beside the file (its temporary copies): each was
    // sealed under a key that no file names, so that key is deleted first, then the copy. A copy
    // whose key cannot be deleted stays for a later sweep; the first failure is reported. Reads
    // never sweep; every successful write and every erasure does.
    SecureResult<void> sweepInterruptedWrites();
    // Whether the key store answers at all, by looking up a key nobody stores: fails where no
    // write could keep its key.
    SecureResult<void> checkKeyStore();
    // Tightens the permissions of an existing file; never fails.
    void hardenExistingFile();

    const QString& fileURL() const { return m_fileURL; }
    const QStringList& legacyFileURLs() const { return m_legacyFileURLs; }

    // Mode 0600.
    static SecureResult<void> defaultSetFilePermissions(const QString& path);
    // Temporary file created 0600, fsynced, renamed over the target.
    static SecureResult<void> defaultWriteAtomically(const QByteArray& data, const QString& path);
    // Unlinks the file; an absent file counts as removed.
    static SecureResult<void> defaultRemoveFile(const QString& path);

private:
    SecureResult<QByteArray> decrypt(const QByteArray& sealed);
    SecureResult<std::optional<QString>> currentKeyID();
    void retryLegacyRemovals();

    QString m_fileURL;
    QStringList m_legacyFileURLs;
    std::shared_ptr<LocalEncryptionKeyStore> m_keyStore;
    SetFilePermissions m_setFilePermissions;
    WriteAtomically m_writeAtomically;
    RemoveFile m_removeFile;
    // Legacy files already sealed into the protected file whose removal failed.
    QStringList m_pendingLegacyRemovals;
};

} // namespace hlv
