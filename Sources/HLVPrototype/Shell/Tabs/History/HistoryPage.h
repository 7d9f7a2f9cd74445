#pragma once

#include "HLVPrototype/Shell/Tabs/History/HistoryTabModel.h"

#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace hlv {

class Pasteboard;
class SettingsViewModel;

// The History tab: the retention header, the storage warning, and the list of saved dictations
// (each row with "Copy" and "Delete" in its context menu) or the empty state.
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
    QWidget* m_list = nullptr;
    QVBoxLayout* m_listLayout = nullptr;
};

} // namespace hlv
