#include "HLVPrototype/Settings/HistoryRepository.h"

#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Paths/XdgPaths.h"
#include "HLVPrototype/Settings/SecureLocalFile.h"

#include <QSet>

#include <algorithm>

namespace hlv {

namespace {

constexpr const char* logCategory = "History";

void logFailure(const char* operation, const SecureLocalStorageError& error) {
    Log::warning(logCategory, QStringLiteral("event=history_%1_failed error=\"%2\"")
                                  .arg(QLatin1String(operation), error.description()));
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
    if (SecureResult<void> written = m_storage->write(encodeHistory(m_entries)); !written) {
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
        setStorageStatus(SecureStorageStatus::unavailable);
        return;
    }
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
