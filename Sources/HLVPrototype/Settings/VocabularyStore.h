#pragma once

#include "HLVPrototype/Settings/SecureStorageStatus.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace hlv {

class LocalEncryptionKeyStore;
class SecureLocalFile;

// The personal vocabulary's encrypted file and its key. An unreadable vocabulary (a key store
// that is only locked included) is never written or erased: text typed meanwhile was typed over
// an empty view of it, so each assignment reads it again, and once it can be read the stored text
// comes back instead. Every call blocks on the disk and the keychain; it runs on the storage
// worker, one call at a time.
class VocabularyStore {
public:
    struct Outcome {
        SecureStorageStatus status = SecureStorageStatus::available;
        // The text to show now, when the store decides it: the loaded text, or the stored text
        // that replaces an assignment.
        std::optional<QString> text;
        // The plain-text copy in the user defaults is sealed and may be forgotten.
        bool plainTextSealed = false;
    };

    VocabularyStore(const QString& fileURL, QStringList legacyFileURLs,
                    std::shared_ptr<LocalEncryptionKeyStore> keyStore);
    ~VocabularyStore();

    // `plainText`: the vocabulary the user defaults still hold as text, moved in when nothing is
    // stored.
    Outcome load(const std::optional<QString>& plainText);
    // `typedOverStoredText`: the assignment was made while the stored text was shown; without it
    // (the load had not come back yet) the file is read first, as when it was unreadable.
    Outcome assign(const QString& value, bool typedOverStoredText);

private:
    std::unique_ptr<SecureLocalFile> m_storage;
    bool m_loadedSuccessfully = true;
};

} // namespace hlv
