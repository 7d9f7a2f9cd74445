/*
 * Declares a widget whose private helpers build its parts and whose members keep pointers to the
 * controls that change later. The grid helpers share one row counter taken by reference, so each
 * can continue where the one before it stopped, and their call order can set the order on screen.
 * Settings are reached through two references that the page does not own.
 */
#pragma once

#include <QWidget>

#include <functional>
#include <vector>

class QCheckBox;
class QComboBox;
class QFrame;
class QGridLayout;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace hlv {

class GeneralSettingsModel;
class SettingsViewModel;

// The General tab: the speech-model banner, the grid of settings rows and the update section.
// Every control writes its setting at once; the page redraws from the settings on each change.
class GeneralSettingsPage : public QWidget {
    Q_OBJECT
public:
    // `updateSection` builds the updater's section; without it the page says updates are
    // unavailable in this build.
    GeneralSettingsPage(SettingsViewModel& view, GeneralSettingsModel& model,
                        const std::function<QWidget*()>& updateSection, QWidget* parent = nullptr);

    // Reads everything again.
    void sync();

private:
    // Pairs the title and the content of one grid line, so that a single call can show or hide
    // both. Both pointers are null until the row is built.
    struct Row {
        QLabel* title = nullptr;
        QWidget* content = nullptr;
        void setVisible(bool visible) const;
    };

    QWidget* buildBanner();
    QWidget* buildSettingsFileNotice();
    void buildGrid(QGridLayout* grid);
    void addShortcutRow(QGridLayout* grid, int& row);
    void addRecordingRows(QGridLayout* grid, int& row);
    void addRefinementRows(QGridLayout* grid, int& row);
    void addSmartLocalModelRows(QGridLayout* grid, int& row);
    void addHistoryRows(QGridLayout* grid, int& row);
    void addProviderRows(QGridLayout* grid, int& row);
    QWidget* buildUpdateSection(const std::function<QWidget*()>& updateSection);
    // `row` is taken by value here, unlike in the grid builders above, so this call cannot move
    // the caller's counter on. `container` is an output beside the returned switch.
    QCheckBox* addSwitch(QGridLayout* grid, int row, const char* objectName, const QString& text,
                         const char* help, QWidget** container);
    void rebuildShortcutMenu();

    // Both are plain references and cannot be reseated or null: the view and the model must
    // outlive the page.
    SettingsViewModel& m_view;
    GeneralSettingsModel& m_model;

    // From here on the members are raw pointers, null until their builder has run. The class
    // declares no destructor, so freeing the widgets is left to Qt's parent tree.
    QFrame* m_banner = nullptr;
    QLabel* m_bannerSymbol = nullptr;
    QLabel* m_bannerTitle = nullptr;
    QLabel* m_bannerText = nullptr;
    QProgressBar* m_bannerSpinner = nullptr;
    QWidget* m_bannerDownload = nullptr;
    QWidget* m_settingsFileNotice = nullptr;
    QLabel* m_settingsFileNoticeText = nullptr;
    QProgressBar* m_bannerProgress = nullptr;
    QLabel* m_bannerProgressLabel = nullptr;
    QPushButton* m_downloadButton = nullptr;

    QLabel* m_edition = nullptr;
    QToolButton* m_shortcutButton = nullptr;
    QMenu* m_shortcutMenu = nullptr;
    QLabel* m_shortcutHelp = nullptr;
    QLabel* m_languages = nullptr;
    QComboBox* m_overlayPicker = nullptr;
    QCheckBox* m_feedbackSwitch = nullptr;
    QCheckBox* m_restoreClipboardSwitch = nullptr;
    QCheckBox* m_processSwitch = nullptr;
    QCheckBox* m_insertSwitch = nullptr;
    QWidget* m_insertRow = nullptr;
    QCheckBox* m_smartLocalSwitch = nullptr;
    QCheckBox* m_fillerSwitch = nullptr;
    Row m_fillerNote;
    QComboBox* m_routingPicker = nullptr;
    Row m_routingNote;
    QComboBox* m_modelPicker = nullptr;
    Row m_migrationNotice;
    QLabel* m_migrationText = nullptr;
    Row m_gemmaNote;
    QLabel* m_recommendationTitle = nullptr;
    QLabel* m_recommendationDetail = nullptr;
    QPushButton* m_useRecommendation = nullptr;
    QCheckBox* m_historySwitch = nullptr;
    Row m_retentionRow;
    Row m_historyEraseNote;
    QLabel* m_historyStorageWarning = nullptr;
    QComboBox* m_retentionPicker = nullptr;
};

} // namespace hlv
