#pragma once

#include "HLVPrototype/Core/SettingValueTypes.h"
#include "HLVPrototype/Settings/HistoryEntry.h"
#include "HLVPrototype/Settings/HistoryStore.h"
#include "HLVPrototype/Settings/SecureStorageStatus.h"
#include "HLVPrototype/Settings/StorageWorker.h"
#include "HLVPrototype/Settings/UnlockWaitRelay.h"

#include <QDateTime>
#include <QList>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace hlv {

class LocalEncryptionKeyStore;
class UserDefaults;

// The optional local list of finished dictations, newest first, kept in one encrypted file.
// Every change shows in `entries()` at once; the file and keychain work (HistoryStore) runs on
// the storage worker in order, and the list as the file holds it (merged with what an earlier
// unreadable file had) and the status come back when the last change is done. Main thread only.
class HistoryRepository : public QObject {
    Q_OBJECT

public:
    // Without a file the history lives in <Application Support>/HLV/history.sealed (legacy
    // plaintext: history.json beside it); a given file has no legacy file. Without a key store
    // the keys live in the keychain under the namespace "history". With `defaults`, a clear
    // that could not finish is remembered there and finished at the next start. Without a
    // worker, all work runs synchronously inside each call.
    HistoryRepository(std::optional<QString> fileURL, std::shared_ptr<LocalEncryptionKeyStore> keyStore,
                      UserDefaults* defaults = nullptr, std::shared_ptr<StorageWorker> worker = nullptr,
                      QObject* parent = nullptr);
    // Waits for the work already given to the worker.
    ~HistoryRepository() override;

    const QList<HistoryEntry>& entries() const { return m_entries; }
    SecureStorageStatus storageStatus() const { return m_storageStatus; }
    // A clear whose file or key could not be erased; it is tried again at every start.
    bool eraseIncomplete() const { return m_eraseIncomplete; }
    // Whether file or keychain work is still under way.
    bool isBusy() const { return m_pending > 0; }

    void add(const HistoryEntry& entry);
    // Removes every entry with that identifier and saves, also when none matched.
    void deleteEntry(const QString& id);
    // Empties the list and erases the file and its key. When the key cannot be deleted the file
    // stays, and the next save (or the next start) finishes the erasure before anything else.
    void deleteAll();
    // Removes entries created before `now` minus the retention's interval; saves only when
    // something was removed.
    void prune(HistoryRetention retention, const QDateTime& now);
    // Finds out, off the main thread, whether saves could keep their keys; a key store that
    // does not answer makes the status unavailable before anything is saved.
    void checkStorage();

    // The defaults key of a clear that has not finished.
    static constexpr const char* erasePendingKey = "history.erasePending";

Q_SIGNALS:
    void entriesChanged();
    void storageStatusChanged();
    void eraseIncompleteChanged();

private:
    // `name` says in the log which change a quit left unsaved (none for the read).
    void submit(const char* name, std::function<HistoryStore::Outcome(HistoryStore&)> operation);
    void apply(const HistoryStore::Outcome& outcome);
    void rememberErase(bool pending);
    void setEntries(QList<HistoryEntry> entries);
    void setStorageStatus(SecureStorageStatus status);

    QList<HistoryEntry> m_entries;
    SecureStorageStatus m_storageStatus = SecureStorageStatus::available;
    bool m_eraseIncomplete = false;
    UserDefaults* m_defaults;
    std::shared_ptr<StorageWorker> m_worker;
    // Used only by work on the worker.
    std::shared_ptr<HistoryStore> m_store;
    std::shared_ptr<LocalEncryptionKeyStore> m_keyStore;
    std::shared_ptr<UnlockWaitRelay> m_unlockRelay;
    std::shared_ptr<InFlightOperations> m_inFlight = std::make_shared<InFlightOperations>();
    // Operations given to the worker whose outcome has not come back.
    int m_pending = 0;
};

} // namespace hlv
