#pragma once

#include "HLVPrototype/Shell/Tabs/Languages/LanguagesTabModel.h"

#include <QWidget>

#include <vector>

class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QStackedWidget;

namespace hlv {

class SettingsViewModel;

// The Languages tab: the mode picker over the part for the current mode. It redraws from the
// settings on every change.
class LanguagesPage : public QWidget {
    Q_OBJECT
public:
    explicit LanguagesPage(SettingsViewModel& view, QWidget* parent = nullptr);

    const LanguagesTabModel& model() const { return m_model; }
    void sync();

private:
    QWidget* buildSingle();
    QWidget* buildSelected();
    void rebuildGrid();

    SettingsViewModel& m_view;
    LanguagesTabModel m_model;
    QComboBox* m_modePicker = nullptr;
    QStackedWidget* m_modeParts = nullptr;
    QComboBox* m_languagePicker = nullptr;
    QLineEdit* m_search = nullptr;
    QWidget* m_grid = nullptr;
    QGridLayout* m_gridLayout = nullptr;
    // The languages of the cells the grid holds, in order, and each cell's mark.
    std::vector<DictationLanguage> m_gridLanguages;
    std::vector<QLabel*> m_marks;
    QLabel* m_countLine = nullptr;
};

} // namespace hlv
