/*
 * Carries out history operations by changing the list in memory, saving it through SecureLocalFile
 * and returning a snapshot of list and status. Saving goes through `persist`, which two flags
 * steer: `m_clearPending` makes it finish an erasure first, and `m_loadedSuccessfully`, while
 * false, makes it merge the file's entries before writing. A `load` that works removes the need
 * for that merge. Storage failures are logged and show up as the status, not as errors to the
 * caller.
 */
#include "HLVPrototype/Settings/HistoryStore.h"

#include "HLVPlatform/Logging/Log.h"
#include "HLVPrototype/Settings/SecureLocalFile.h"

#include <QSet>

#include <algorithm>
#include <numeric>
#include <vector>

namespace hlv {

namespace {

constexpr const char* logCategory = "History";

// The operation becomes part of the event name: "load" gives event=history_load_failed. Both
// values go into one `arg` call, so a "%1" inside the error text is not taken for a placeholder.
void logFailure(const char* operation, const SecureLocalStorageError& error) {
    Log::warning(logCategory, QStringLiteral("event=history_%1_failed error=\"%2\"")
                                  .arg(QLatin1String(operation), error.description()));
}

// The entries whose history file fits the sealed file's limit: the oldest go first (the later
// one of two equally old). A history never grows past what can be read back.
QList<HistoryEntry> withoutOldestBeyondLimit(const QList<HistoryEntry>& entries) {
    // The compact array is "[" + the entries joined by "," + "]".
    std::vector<qint64> sizes;
    // Each entry is counted below with one separator, and there is one comma fewer than entries,
    // so starting at 1 makes up for both brackets. Entries of 10 and 20 bytes give 1 + 11 + 21 =
    // 33, which is "[" + 10 + "," + 20 + "]".
    qint64 total = 1;
    for (const HistoryEntry& entry : entries) {
        // Encoded alone, an entry comes wrapped in "[" and "]"; the 2 takes them off.
        sizes.push_back(encodeHistory({entry}).size() - 2);
        total += sizes.back() + 1;
    }
    std::vector<qsizetype> oldestFirst(static_cast<std::size_t>(entries.size()));
    std::iota(oldestFirst.begin(), oldestFirst.end(), 0);
    std::stable_sort(oldestFirst.begin(), oldestFirst.end(), [&](qsizetype a, qsizetype b) {
        if (entries[a].createdAt != entries[b].createdAt)
            return entries[a].createdAt < entries[b].createdAt;
        return a > b;
    });
    std::vector<bool> dropped(static_cast<std::size_t>(entries.size()), false);
    qsizetype droppedCount = 0;
    for (qsizetype index : oldestFirst) {
        if (total <= SecureLocalFile::maximumPlaintextBytes)
            break;
        dropped[static_cast<std::size_t>(index)] = true;
        // With a limit of 25, dropping the older entry of 10 bytes takes 33 down to 22, and the
        // loop stops there.
        total -= sizes[static_cast<std::size_t>(index)] + 1;
        ++droppedCount;
    }
    // The dropped entries are marked by index instead of taken from the sorted order, so the rest
    // keep their place in the list.
    QList<HistoryEntry> kept;
    for (qsizetype i = 0; i < entries.size(); ++i)
        if (!dropped[static_cast<std::size_t>(i)])
            kept.append(entries[i]);
    Log::warning(logCategory, QStringLiteral("event=history_trimmed dropped=%1 kept=%2 limit_bytes=%3")
                                  .arg(droppedCount)
                                  .arg(kept.size())
                                  .arg(SecureLocalFile::maximumPlaintextBytes));
    return kept;
}

// An empty file is an empty history (as an empty vocabulary file is an empty vocabulary): a
// write cut short or a user who emptied it must not leave the history unavailable for good.
std::optional<QList<HistoryEntry>> decodeStored(const QByteArray& bytes) {
    if (bytes.isEmpty())
        return QList<HistoryEntry>{};
    return decodeHistory(bytes);
}

} // namespace

QList<HistoryEntry> entriesWithinRetention(const QList<HistoryEntry>& entries, HistoryRetention retention,
                                           const QDateTime& now) {
    const std::optional<double> interval = retentionInterval(retention);
    // Without an interval nothing expires.
    if (!interval)
        return entries;
    // Both values are in seconds. With `now` at 1000000 and an interval of 86400 the cutoff is
    // 913600; an entry created exactly then stays, because the comparison is strict.
    const double cutoff = secondsSinceReferenceDate(now) - *interval;
    QList<HistoryEntry> kept = entries;
    kept.removeIf([&](const HistoryEntry& entry) { return entry.createdAt < cutoff; });
    return kept;
}

HistoryStore::HistoryStore(const QString& fileURL, QStringList legacyFileURLs,
                           std::shared_ptr<LocalEncryptionKeyStore> keyStore)
    : m_storage(std::make_unique<SecureLocalFile>(fileURL, std::move(legacyFileURLs), std::move(keyStore))) {}

// Defined here because the header only declares SecureLocalFile, and destroying the unique_ptr
// needs the complete type.
HistoryStore::~HistoryStore() = default;

HistoryStore::Outcome HistoryStore::outcome() const {
    return Outcome{m_entries, m_status, m_clearPending};
}

HistoryStore::Outcome HistoryStore::load(bool erasePending) {
    if (erasePending) {
        // The entries of a clear that did not finish must not come back: erase, never read.
        m_entries.clear();
        erase();
        m_storage->hardenExistingFile();
        return outcome();
    }
    // Copies left by a save cut short still open with their keys; they go at every start.
    if (SecureResult<void> swept = m_storage->sweepInterruptedWrites(); !swept)
        logFailure("sweep", swept.error());
    SecureResult<std::optional<QByteArray>> stored = m_storage->read();
    // After a failed or undecodable read `m_loadedSuccessfully` stays false, which makes a later
    // `persist` merge or refuse instead of overwriting the file. A missing file counts as a
    // successful load of an empty history.
    if (!stored) {
        logFailure("load", stored.error());
        m_status = SecureStorageStatus::unavailable;
    } else if (!stored.value()) {
        m_loadedSuccessfully = true;
        m_status = SecureStorageStatus::available;
    } else if (std::optional<QList<HistoryEntry>> decoded = decodeStored(*stored.value())) {
        m_entries = std::move(*decoded);
        m_loadedSuccessfully = true;
        m_status = SecureStorageStatus::available;
    } else {
        Log::warning(logCategory, QStringLiteral("event=history_load_failed error=\"undecodable history\""));
        m_status = SecureStorageStatus::unavailable;
    }
    m_storage->hardenExistingFile();
    return outcome();
}

void HistoryStore::persist() {
    if (m_clearPending) {
        // The user's clear did not finish (its key could not be deleted, so the file stayed):
        // finish it first, or the merge below would bring the cleared entries back.
        if (SecureResult<void> erased = m_storage->deleteCryptographically(); !erased) {
            logFailure("erase", erased.error());
            m_status = SecureStorageStatus::unavailable;
            return;
        }
        m_clearPending = false;
        // The erased file leaves nothing to merge, so the next block is skipped.
        m_loadedSuccessfully = true;
    }
    if (!m_loadedSuccessfully) {
        SecureResult<std::optional<QByteArray>> stored = m_storage->read();
        if (!stored) {
            logFailure("merge", stored.error());
            m_status = SecureStorageStatus::unavailable;
            return;
        }
        QList<HistoryEntry> onDisk;
        if (stored.value()) {
            std::optional<QList<HistoryEntry>> decoded = decodeStored(*stored.value());
            if (!decoded) {
                Log::warning(logCategory,
                             QStringLiteral("event=history_merge_failed error=\"undecodable history\""));
                m_status = SecureStorageStatus::unavailable;
                return;
            }
            onDisk = std::move(*decoded);
        }
        // Identifiers are compared in upper case, so "ab" on disk and "AB" in memory are one
        // entry, and the one in memory wins.
        QSet<QString> inMemory;
        for (const HistoryEntry& entry : std::as_const(m_entries))
            inMemory.insert(entry.id.toUpper());
        QList<HistoryEntry> merged = m_entries;
        for (HistoryEntry& entry : onDisk)
            if (!inMemory.contains(entry.id.toUpper()))
                merged.append(std::move(entry));
        // Newest first. The sort is stable, so among equal times the entries from memory stay
        // ahead of those from disk.
        std::stable_sort(merged.begin(), merged.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
            return a.createdAt > b.createdAt;
        });
        m_entries = std::move(merged);
        // Set although the write may still fail: the list now holds what the file has, and merging
        // again would bring back entries deleted since.
        m_loadedSuccessfully = true;
    }
    QByteArray bytes = encodeHistory(m_entries);
    if (bytes.size() > SecureLocalFile::maximumPlaintextBytes) {
        m_entries = withoutOldestBeyondLimit(m_entries);
        bytes = encodeHistory(m_entries);
    }
    // After a failed write the list keeps its change, and the next save that works writes it along
    // with the rest.
    if (SecureResult<void> written = m_storage->write(bytes); !written) {
        logFailure("save", written.error());
        m_status = SecureStorageStatus::unavailable;
        return;
    }
    m_status = SecureStorageStatus::available;
}

HistoryStore::Outcome HistoryStore::add(const HistoryEntry& entry) {
    m_entries.prepend(entry);
    persist();
    return outcome();
}

HistoryStore::Outcome HistoryStore::deleteEntry(const QString& id) {
    m_entries.removeIf(
        [&](const HistoryEntry& entry) { return entry.id.compare(id, Qt::CaseInsensitive) == 0; });
    persist();
    return outcome();
}

// Callers clear `m_entries` first. A failure leaves `m_clearPending` set, so the next `persist`
// tries the erasure again before it writes.
bool HistoryStore::erase() {
    if (SecureResult<void> erased = m_storage->deleteCryptographically(); !erased) {
        logFailure("erase", erased.error());
        m_loadedSuccessfully = false;
        m_clearPending = true;
        m_status = SecureStorageStatus::unavailable;
        return false;
    }
    m_clearPending = false;
    m_loadedSuccessfully = true;
    m_status = SecureStorageStatus::available;
    return true;
}

HistoryStore::Outcome HistoryStore::checkKeyStore() {
    // Success leaves the status alone, because an earlier failed load or save may be the reason it
    // is unavailable.
    if (SecureResult<void> checked = m_storage->checkKeyStore(); !checked) {
        logFailure("key_store_check", checked.error());
        m_status = SecureStorageStatus::unavailable;
    }
    return outcome();
}

HistoryStore::Outcome HistoryStore::deleteAll() {
    m_entries.clear();
    erase();
    return outcome();
}

HistoryStore::Outcome HistoryStore::prune(HistoryRetention retention, const QDateTime& now) {
    QList<HistoryEntry> kept = entriesWithinRetention(m_entries, retention, now);
    // Filtering only removes entries, so equal sizes mean an unchanged list.
    if (kept.size() != m_entries.size()) {
        m_entries = std::move(kept);
        persist();
    }
    return outcome();
}

} // namespace hlv
