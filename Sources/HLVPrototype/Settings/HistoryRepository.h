#pragma once

#include "HLVPrototype/Settings/HistoryEntry.h"
#include "HLVPrototype/Settings/SecureStorageStatus.h"
#include "HLVPrototype/Core/SettingValueTypes.h"

#include <QDateTime>
#include <QList>
#include <QObject>

#include <memory>
#include <optional>

namespace hlv {

class LocalEncryptionKeyStore;
class SecureLocalFile;

// The optional local list of finished dictations, newest first, kept in one encrypted file.
// It never writes over a history file it could not read: until a read has worked, every save
// first merges what is on disk. Main thread only; all disk and keychain work is synchronous.
class HistoryRepository : public QObject {
    Q_OBJECT

public:
    // Without a file the history lives in <Application Support>/HLV/history.sealed (legacy
    // plaintext: history.json beside it); a given file has no legacy file. Without a key store
    // the keys live in the keychain under the namespace "history".
    HistoryRepository(std::optional<QString> fileURL, std::shared_ptr<LocalEncryptionKeyStore> keyStore,
                      QObject* parent = nullptr);
    ~HistoryRepository() override;

    const QList<HistoryEntry>& entries() const { return m_entries; }
    SecureStorageStatus storageStatus() const { return m_storageStatus; }

    void add(const HistoryEntry& entry);
    // Removes every entry with that identifier and saves, also when none matched.
    void deleteEntry(const QString& id);
    // Empties the list and erases the file and its key.
    void deleteAll();
    // Removes entries created before `now` minus the retention's interval; saves only when
    // something was removed.
    void prune(HistoryRetention retention, const QDateTime& now);

Q_SIGNALS:
    void entriesChanged();
    void storageStatusChanged();

private:
    void load();
    void persist();
    void setEntries(QList<HistoryEntry> entries);
    void setStorageStatus(SecureStorageStatus status);

    QList<HistoryEntry> m_entries;
    SecureStorageStatus m_storageStatus = SecureStorageStatus::available;
    std::unique_ptr<SecureLocalFile> m_storage;
    bool m_loadedSuccessfully = false;
};

} // namespace hlv
