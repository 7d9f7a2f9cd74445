/*
 * A change is made to the list in memory first and then submitted as the same operation on the
 * HistoryStore, whose outcome comes back through `apply`. The counter `m_pending` ties the two
 * sides together: it goes up with each submission and down with each outcome, and the stored list
 * replaces the visible one only when it reaches zero. The load is submitted in the constructor, so
 * changes queue up behind it.
 */
#include "HLVPrototype/Settings/HistoryRepository.h"

#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Paths/XdgPaths.h"
#include "HLVPrototype/Settings/LocalEncryptionKeyStore.h"
#include "HLVPrototype/Settings/StorageWorker.h"

namespace hlv {

HistoryRepository::HistoryRepository(std::optional<QString> fileURL,
                                     std::shared_ptr<LocalEncryptionKeyStore> keyStore,
                                     UserDefaults* defaults, std::shared_ptr<StorageWorker> worker,
                                     QObject* parent)
    : QObject(parent), m_defaults(defaults),
      m_worker(worker ? std::move(worker) : std::make_shared<InlineStorageWorker>()) {
    const QString folder = XdgPaths::applicationSupport() + QStringLiteral("/HLV");
    QStringList legacy;
    if (!fileURL)
        legacy.append(folder + QStringLiteral("/history.json"));
    // Kept here as well as in the store, which takes `keyStore` by move further down, because the
    // destructor needs it to end a wait for the user.
    m_keyStore = keyStore;
    if (m_keyStore)
    // The tab shows the wait until the outcome of the operation replaces it.
    {
        m_unlockRelay = std::make_shared<UnlockWaitRelay>(
            this, [this] { setStorageStatus(SecureStorageStatus::waitingForUnlock); });
        m_keyStore->setUnlockObserver(m_unlockRelay->observer());
    }
    m_store = std::make_shared<HistoryStore>(fileURL.value_or(folder + QStringLiteral("/history.sealed")),
                                             std::move(legacy), std::move(keyStore));
    // Read here and captured by value, so that the operation does not touch the defaults from the
    // worker.
    const bool erasePending =
        m_defaults && m_defaults->boolValue(QString::fromLatin1(erasePendingKey)).value_or(false);
    submit(nullptr, [erasePending](HistoryStore& store) { return store.load(erasePending); });
}

HistoryRepository::~HistoryRepository() {
    // The relay's callback holds a bare `this`, so it is cut off first. The waits are cancelled
    // next, since waiting for the queued work would otherwise block on one.
    if (m_unlockRelay)
        m_unlockRelay->detach();
    // Going must not wait for the user to unlock the keyring.
    if (m_keyStore)
        m_keyStore->cancelUnlockWaits();
    m_worker->waitForQueuedWork();
    // What a quit left waiting on the keyring is lost.
    if (m_worker->gaveUp())
        for (const QString& name : m_inFlight->take())
            Log::warning(
                "history",
                QStringLiteral("event=not_saved operation=%1 reason=quit_during_keyring_wait").arg(name));
    // The outcomes still queued are dropped with this object; the store is idle now, so what it
    // says of an unfinished clear is final.
    if (m_pending > 0)
        rememberErase(m_store->erasePending());
}

void HistoryRepository::submit(const char* name,
                               std::function<HistoryStore::Outcome(HistoryStore&)> operation) {
    // Counted before the worker gets the operation: an inline worker runs it, and `apply` with it,
    // before this method returns.
    ++m_pending;
    // These shared pointers are copied into the operation so that it uses no member of this object
    // on the worker; `this` only passes through to the continuation.
    std::shared_ptr<HistoryStore> store = m_store;
    std::shared_ptr<const std::atomic<bool>> gaveUp = m_worker->gaveUpFlag();
    std::shared_ptr<InFlightOperations> inFlight = m_inFlight;
    inFlight->add(name);
    m_worker->submit(
        *this,
        [this, store, gaveUp, inFlight, name,
         operation = std::move(operation)]() -> StorageWorker::Continuation {
            HistoryStore::Outcome outcome = operation(*store);
            // Taken out once finished, so the names still in the set at a quit are the operations
            // it cut off.
            inFlight->remove(name);
            if (name && outcome.status == SecureStorageStatus::unavailable && gaveUp->load())
                Log::warning("history",
                             QStringLiteral("event=not_saved operation=%1 reason=quit_during_keyring_wait")
                                 .arg(QLatin1String(name)));
            return [this, outcome = std::move(outcome)] { apply(outcome); };
        });
}

// With two additions under way, the outcome of the first lacks the second entry. It lowers
// `m_pending` from 2 to 1 and changes only the status; the second outcome reaches 0 and brings
// both entries.
void HistoryRepository::apply(const HistoryStore::Outcome& outcome) {
    --m_pending;
    setStorageStatus(outcome.status);
    // An outcome that later changes will replace says nothing about the list the user sees.
    if (m_pending > 0)
        return;
    setEntries(outcome.entries);
    rememberErase(outcome.erasePending);
    if (outcome.erasePending != m_eraseIncomplete) {
        m_eraseIncomplete = outcome.erasePending;
        Q_EMIT eraseIncompleteChanged();
    }
}

void HistoryRepository::rememberErase(bool pending) {
    if (!m_defaults)
        return;
    const QString key = QString::fromLatin1(erasePendingKey);
    // Without a pending clear the key is removed if present, even when it holds false: the second
    // condition tests whether there is a value, not what it is.
    if (pending)
        m_defaults->set(key, true);
    else if (m_defaults->boolValue(key))
        m_defaults->remove(key);
}

void HistoryRepository::setEntries(QList<HistoryEntry> entries) {
    if (entries == m_entries)
        return;
    m_entries = std::move(entries);
    Q_EMIT entriesChanged();
}

void HistoryRepository::setStorageStatus(SecureStorageStatus status) {
    if (status == m_storageStatus)
        return;
    m_storageStatus = status;
    Q_EMIT storageStatusChanged();
}

void HistoryRepository::add(const HistoryEntry& entry) {
    QList<HistoryEntry> entries = m_entries;
    entries.prepend(entry);
    setEntries(std::move(entries));
    submit("add", [entry](HistoryStore& store) { return store.add(entry); });
}

void HistoryRepository::deleteEntry(const QString& id) {
    QList<HistoryEntry> entries = m_entries;
    // Same comparison as in HistoryStore::deleteEntry; if the two differed, an entry removed here
    // could come back with the outcome.
    entries.removeIf(
        [&](const HistoryEntry& entry) { return entry.id.compare(id, Qt::CaseInsensitive) == 0; });
    setEntries(std::move(entries));
    submit("delete", [id](HistoryStore& store) { return store.deleteEntry(id); });
}

void HistoryRepository::deleteAll() {
    setEntries({});
    // Remembered before the work starts: a quit or a crash before it ends still erases next time.
    rememberErase(true);
    submit("delete_all", [](HistoryStore& store) { return store.deleteAll(); });
}

void HistoryRepository::prune(HistoryRetention retention, const QDateTime& now) {
    // The store gets the same `now`, so both sides cut at the same moment.
    setEntries(entriesWithinRetention(m_entries, retention, now));
    submit("prune", [retention, now](HistoryStore& store) { return store.prune(retention, now); });
}

void HistoryRepository::checkStorage() {
    submit(nullptr, [](HistoryStore& store) { return store.checkKeyStore(); });
}

} // namespace hlv
