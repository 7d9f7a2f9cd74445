#pragma once

#include "HLVPrototype/Shell/Tabs/History/HistoryTabModel.h"

#include <QWidget>

#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace hlv {

class Pasteboard;
class SettingsViewModel;

// The History tab: the retention header, the storage warning, and the list of saved dictations
// (each row with "Copy" and "Delete" in its context menu, and on Ctrl+C and Delete while the row
// has the focus) or the empty state.
class HistoryPage : public QWidget {
    Q_OBJECT
public:
    HistoryPage(SettingsViewModel& view, Pasteboard& pasteboard, QWidget* parent = nullptr);

    const HistoryTabModel& model() const { return m_model; }
    void sync();

    // Lines of an entry's text a row shows.
    static constexpr int rowTextLines = 4;

private:
    QWidget* makeRow(const HistoryTabModel::Row& row);

    SettingsViewModel& m_view;
    HistoryTabModel m_model;
    QComboBox* m_retentionPicker = nullptr;
    QLabel* m_warning = nullptr;
    QStackedWidget* m_content = nullptr;
    QScrollArea* m_scroll = nullptr;
    QPushButton* m_deleteAll = nullptr;
    QWidget* m_list = nullptr;
    // The entries the rows show, in order.
    std::vector<QString> m_shownIDs;
    QVBoxLayout* m_listLayout = nullptr;
};

} // namespace hlv
