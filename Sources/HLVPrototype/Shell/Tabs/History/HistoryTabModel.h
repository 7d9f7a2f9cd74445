#pragma once

#include <QDateTime>
#include <QString>

#include <vector>

namespace hlv {

class HistoryRepository;
class Pasteboard;
class SettingsViewModel;

// The History tab: one row per saved dictation, newest first, the empty state, the storage
// warning, and the copy and delete actions. It keeps nothing; the history store holds the
// entries. Pruning when the tab appears belongs to the window's model. Main thread only.
class HistoryTabModel {
public:
    // `pasteboard` receives "Copy".
    HistoryTabModel(SettingsViewModel& view, Pasteboard& pasteboard);

    struct Row {
        QString id;
        QString text; // the whole text; the view shows at most four lines
        bool showsUnrecognized = false;
        QString date;
    };
    std::vector<Row> rows() const;
    bool showsEmptyState() const;
    // "Delete All" sits under the list, so only with entries.
    bool showsDeleteAll() const { return !showsEmptyState(); }
    bool showsStorageWarning() const;

    // Replaces the whole clipboard with the entry's text as plain text alone; with `part` (the
    // part of that text the user selected) not empty, with that part instead.
    void copy(const QString& id, const QString& part = {});
    void deleteEntry(const QString& id);
    void deleteAll();

    // A history date (seconds since the reference date) in the locale's short date and time.
    static QString dateText(double createdAt);

    static constexpr const char* unrecognizedLabel = "Part of the recording was not recognized";
    // The empty state's title: no saved dictations, or saved history that the keyring keeps shut.
    QString emptyTitle() const;
    // Under the empty state's title: whether new dictations will be saved, or how to open the
    // saved history again.
    QString emptyDescription() const;
    static constexpr const char* emptyTitleNone = "No saved dictations";
    static constexpr const char* emptyDescriptionOff = "History is optional and off by default.";
    static constexpr const char* emptyDescriptionOn = "History is on. New dictations are saved here.";
    static constexpr const char* emptyTitleUnavailable = "Saved history could not be opened";
    static constexpr const char* emptyDescriptionUnavailable =
        "The keyring that holds its key is locked or not running. Unlock it when the next dictation "
        "asks, and saved dictations come back here.";
    static constexpr const char* emptyTitleWaiting = "Saved history is locked";
    static constexpr const char* emptyDescriptionWaiting =
        "Unlock the keyring in the window that asks for it, and saved dictations come back here.";

private:
    SettingsViewModel& m_view;
    Pasteboard& m_pasteboard;
};

} // namespace hlv
