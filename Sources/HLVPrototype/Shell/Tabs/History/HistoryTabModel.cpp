/*
 * Turns the saved dictations into what the History tab shows, and carries out its copy and delete
 * actions. Each query reads the history store again through the view model, so a caller has to ask
 * again after a change. The storage status is looked at before the history setting when the empty
 * state's words are picked. Copying finds the entry by its id and then replaces the clipboard,
 * while deleting hands the id straight to the store.
 */
#include "HLVPrototype/Shell/Tabs/History/HistoryTabModel.h"

#include "HLVPlatform/Pasteboard/Pasteboard.h"
#include "HLVPrototype/Settings/HistoryRepository.h"
#include "HLVPrototype/Settings/SettingsRepository.h"
#include "HLVPrototype/Shell/Tabs/SettingsViewModel.h"

#include <QLocale>

namespace hlv {

namespace {
// The standard plain-string type, and no other.
constexpr auto kPlainText = "text/plain";
} // namespace

HistoryTabModel::HistoryTabModel(SettingsViewModel& view, Pasteboard& pasteboard)
    : m_view(view), m_pasteboard(pasteboard) {}

std::vector<HistoryTabModel::Row> HistoryTabModel::rows() const {
    std::vector<Row> rows;
    // Rows keep the store's own order, as nothing is sorted here. An entry without a value for
    // unrecognizedParts counts as 0 and gets no mark.
    for (const HistoryEntry& entry : m_view.history().entries())
        rows.push_back(
            Row{entry.id, entry.text, entry.unrecognizedParts.value_or(0) > 0, dateText(entry.createdAt)});
    return rows;
}

bool HistoryTabModel::showsEmptyState() const {
    return m_view.history().entries().isEmpty();
}

// An empty list from a store that could not read its file says nothing about what is saved:
// the title and text say that and how to try again instead.
QString HistoryTabModel::emptyTitle() const {
    switch (m_view.history().storageStatus()) {
    case SecureStorageStatus::unavailable:
        return QString::fromUtf8(emptyTitleUnavailable);
    case SecureStorageStatus::waitingForUnlock:
        return QString::fromUtf8(emptyTitleWaiting);
    case SecureStorageStatus::available:
        break;
    }
    return QString::fromUtf8(emptyTitleNone);
}

QString HistoryTabModel::emptyDescription() const {
    switch (m_view.history().storageStatus()) {
    case SecureStorageStatus::unavailable:
        return QString::fromUtf8(emptyDescriptionUnavailable);
    case SecureStorageStatus::waitingForUnlock:
        return QString::fromUtf8(emptyDescriptionWaiting);
    case SecureStorageStatus::available:
        break;
    }
    // The history setting decides only here, after both cases of a store that cannot be read have
    // returned.
    return QString::fromUtf8(m_view.settings().historyEnabled() ? emptyDescriptionOn : emptyDescriptionOff);
}

bool HistoryTabModel::showsStorageWarning() const {
    return m_view.history().storageStatus() == SecureStorageStatus::unavailable;
}

void HistoryTabModel::copy(const QString& id, const QString& part) {
    // The clipboard is cleared only after a match, so an id that is no longer in the store leaves
    // its contents alone.
    for (const HistoryEntry& entry : m_view.history().entries()) {
        if (entry.id != id)
            continue;
        const QString& text = part.isEmpty() ? entry.text : part;
        m_pasteboard.clearContents();
        m_pasteboard.writeItems({PasteboardItem{{{QString::fromLatin1(kPlainText), text.toUtf8()}}}});
        return;
    }
}

void HistoryTabModel::deleteEntry(const QString& id) {
    m_view.history().deleteEntry(id);
}

void HistoryTabModel::deleteAll() {
    m_view.history().deleteAll();
}

QString HistoryTabModel::dateText(double createdAt) {
    // Converted to local time first, because the date as well as the hour can differ between time
    // zones.
    const QDateTime local = dateFromReferenceSeconds(createdAt).toLocalTime();
    const QLocale locale;
    return locale.toString(local.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
           locale.toString(local.time(), QLocale::ShortFormat);
}

} // namespace hlv
