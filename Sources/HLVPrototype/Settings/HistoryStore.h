#pragma once

#include "HLVPrototype/Core/SettingValueTypes.h"
#include "HLVPrototype/Settings/HistoryEntry.h"
#include "HLVPrototype/Settings/SecureStorageStatus.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace hlv {

class LocalEncryptionKeyStore;
class SecureLocalFile;

// The history's encrypted file and its key, with the list as the file holds it. It never writes
// over a history file it could not read: until a read has worked, every save first merges what
// is on disk. Every call blocks on the disk and the keychain; it runs on the storage worker,
// one call at a time.
class HistoryStore {
public:
    // The list, the status and whether a clear is still unfinished, after one operation.
    struct Outcome {
        QList<HistoryEntry> entries;
        SecureStorageStatus status = SecureStorageStatus::available;
        bool erasePending = false;
    };

    HistoryStore(const QString& fileURL, QStringList legacyFileURLs,
                 std::shared_ptr<LocalEncryptionKeyStore> keyStore);
    ~HistoryStore();

    // Reads the file; with `erasePending` (a clear an earlier run could not finish) it erases the
    // file instead, and a failure keeps the clear pending with an empty list.
    Outcome load(bool erasePending);
    Outcome add(const HistoryEntry& entry);
    Outcome deleteEntry(const QString& id);
    // Empties the list and erases the file and its key. When the key cannot be deleted the file
    // stays, and the next save finishes the erasure before it writes.
    Outcome deleteAll();
    // Saves only when something was removed.
    Outcome prune(HistoryRetention retention, const QDateTime& now);
    // Asks the key store whether it answers, so a store that cannot keep keys is known before
    // the first save fails; changes nothing.
    Outcome checkKeyStore();

    bool erasePending() const { return m_clearPending; }

private:
    Outcome outcome() const;
    void persist();
    bool erase();

    std::unique_ptr<SecureLocalFile> m_storage;
    QList<HistoryEntry> m_entries;
    SecureStorageStatus m_status = SecureStorageStatus::available;
    bool m_loadedSuccessfully = false;
    // A clear that could not erase the file; the next save erases it before writing.
    bool m_clearPending = false;
};

// The entries `prune` keeps: those created at or after `now` minus the retention's interval.
QList<HistoryEntry> entriesWithinRetention(const QList<HistoryEntry>& entries, HistoryRetention retention,
                                           const QDateTime& now);

} // namespace hlv
