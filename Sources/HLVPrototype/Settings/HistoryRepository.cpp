#include "HLVPrototype/Settings/HistoryRepository.h"

#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Paths/XdgPaths.h"
#include "HLVPrototype/Settings/SecureLocalFile.h"

#include <QSet>

#include <algorithm>
#include <numeric>
#include <vector>

namespace hlv {

namespace {

constexpr const char* logCategory = "History";

void logFailure(const char* operation, const SecureLocalStorageError& error) {
    Log::warning(logCategory, QStringLiteral("event=history_%1_failed error=\"%2\"")
                                  .arg(QLatin1String(operation), error.description()));
}

// The entries whose history file fits the sealed file's limit: the oldest go first (the later
// one of two equally old). A history never grows past what can be read back.
QList<HistoryEntry> withoutOldestBeyondLimit(const QList<HistoryEntry>& entries) {
    // The compact array is "[" + the entries joined by "," + "]".
    std::vector<qint64> sizes;
    qint64 total = 1;
    for (const HistoryEntry& entry : entries) {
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
        total -= sizes[static_cast<std::size_t>(index)] + 1;
        ++droppedCount;
    }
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

} // namespace

HistoryRepository::HistoryRepository(std::optional<QString> fileURL,
                                     std::shared_ptr<LocalEncryptionKeyStore> keyStore, QObject* parent)
    : QObject(parent) {
    const QString folder = XdgPaths::applicationSupport() + QStringLiteral("/HLV");
    QStringList legacy;
    if (!fileURL)
        legacy.append(folder + QStringLiteral("/history.json"));
    m_storage = std::make_unique<SecureLocalFile>(
        fileURL.value_or(folder + QStringLiteral("/history.sealed")), std::move(legacy), std::move(keyStore));
    load();
    m_storage->hardenExistingFile();
}

HistoryRepository::~HistoryRepository() = default;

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

void HistoryRepository::load() {
    SecureResult<std::optional<QByteArray>> stored = m_storage->read();
    if (!stored) {
        logFailure("load", stored.error());
        setStorageStatus(SecureStorageStatus::unavailable);
        return;
    }
    if (!stored.value()) {
        m_loadedSuccessfully = true;
        setStorageStatus(SecureStorageStatus::available);
        return;
    }
    std::optional<QList<HistoryEntry>> decoded = decodeHistory(*stored.value());
    if (!decoded) {
        Log::warning(logCategory, QStringLiteral("event=history_load_failed error=\"undecodable history\""));
        setStorageStatus(SecureStorageStatus::unavailable);
        return;
    }
    setEntries(std::move(*decoded));
    m_loadedSuccessfully = true;
    setStorageStatus(SecureStorageStatus::available);
}

void HistoryRepository::persist() {
    if (m_clearPending) {
        // The user's clear did not finish (its key could not be deleted, so the file stayed):
        // finish it first, or the merge below would bring the cleared entries back.
        if (SecureResult<void> erased = m_storage->deleteCryptographically(); !erased) {
            logFailure("erase", erased.error());
            setStorageStatus(SecureStorageStatus::unavailable);
            return;
        }
        m_clearPending = false;
        m_loadedSuccessfully = true;
    }
    if (!m_loadedSuccessfully) {
        SecureResult<std::optional<QByteArray>> stored = m_storage->read();
        if (!stored) {
            logFailure("merge", stored.error());
            setStorageStatus(SecureStorageStatus::unavailable);
            return;
        }
        QList<HistoryEntry> onDisk;
        if (stored.value()) {
            std::optional<QList<HistoryEntry>> decoded = decodeHistory(*stored.value());
            if (!decoded) {
                Log::warning(logCategory,
                             QStringLiteral("event=history_merge_failed error=\"undecodable history\""));
                setStorageStatus(SecureStorageStatus::unavailable);
                return;
            }
            onDisk = std::move(*decoded);
        }
        QSet<QString> inMemory;
        for (const HistoryEntry& entry : std::as_const(m_entries))
            inMemory.insert(entry.id.toUpper());
        QList<HistoryEntry> merged = m_entries;
        for (HistoryEntry& entry : onDisk)
            if (!inMemory.contains(entry.id.toUpper()))
                merged.append(std::move(entry));
        std::stable_sort(merged.begin(), merged.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
            return a.createdAt > b.createdAt;
        });
        setEntries(std::move(merged));
        m_loadedSuccessfully = true;
    }
    QByteArray bytes = encodeHistory(m_entries);
    if (bytes.size() > SecureLocalFile::maximumPlaintextBytes) {
        setEntries(withoutOldestBeyondLimit(m_entries));
        bytes = encodeHistory(m_entries);
    }
    if (SecureResult<void> written = m_storage->write(bytes); !written) {
        logFailure("save", written.error());
        setStorageStatus(SecureStorageStatus::unavailable);
        return;
    }
    setStorageStatus(SecureStorageStatus::available);
}

void HistoryRepository::add(const HistoryEntry& entry) {
    QList<HistoryEntry> entries = m_entries;
    entries.prepend(entry);
    setEntries(std::move(entries));
    persist();
}

void HistoryRepository::deleteEntry(const QString& id) {
    QList<HistoryEntry> entries = m_entries;
    entries.removeIf(
        [&](const HistoryEntry& entry) { return entry.id.compare(id, Qt::CaseInsensitive) == 0; });
    setEntries(std::move(entries));
    persist();
}

void HistoryRepository::deleteAll() {
    setEntries({});
    if (SecureResult<void> erased = m_storage->deleteCryptographically(); !erased) {
        logFailure("erase", erased.error());
        m_loadedSuccessfully = false;
        m_clearPending = true;
        setStorageStatus(SecureStorageStatus::unavailable);
        return;
    }
    m_clearPending = false;
    m_loadedSuccessfully = true;
    setStorageStatus(SecureStorageStatus::available);
}

void HistoryRepository::prune(HistoryRetention retention, const QDateTime& now) {
    const std::optional<double> interval = retentionInterval(retention);
    if (!interval)
        return;
    const double cutoff = secondsSinceReferenceDate(now) - *interval;
    QList<HistoryEntry> kept = m_entries;
    const qsizetype removed =
        kept.removeIf([&](const HistoryEntry& entry) { return entry.createdAt < cutoff; });
    if (removed == 0)
        return;
    setEntries(std::move(kept));
    persist();
}

} // namespace hlv
