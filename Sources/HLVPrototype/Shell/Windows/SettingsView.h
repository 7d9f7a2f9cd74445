#pragma once

#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Shell/Tabs/General/ShortcutRecorderView.h"
#include "HLVPrototype/Shell/Tabs/SettingsTab.h"

#include <QMessageBox>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>

class QButtonGroup;
class QStackedWidget;

namespace hlv {

class Bundle;
class FileRevealer;
class Pasteboard;
class PermissionControl;
class GeneralSettingsModel;
class SupportPurchaseManager;
class GeneralSettingsPage;
class LocalKeyMonitor;
class SettingsViewModel;

// The whole content of the settings window: a header of eight tab buttons over the selected
// tab's page, the shortcut-recorder sheet and the Smart Local confirmation. From anywhere in the
// window Ctrl+Tab and Ctrl+PageDown go to the next tab, Ctrl+Shift+Tab and Ctrl+PageUp to the one
// before, and the focus lands in the new page. The tab strip is one stop of the focus chain, on
// the selected tab; its arrow keys, Home and End switch tabs, and so does a click, which takes the
// strip's focus along. A control that takes the focus scrolls into view.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    struct Parts {
        DistributionEdition edition = DistributionEdition::development;
        // A fresh monitor of the application's key events for each recorder sheet.
        std::function<std::unique_ptr<LocalKeyMonitor>()> makeKeyMonitor;
        // The updater's settings section; none in a build without an updater.
        std::function<QWidget*()> makeUpdateSection;
        // Pages of the other tabs; a tab without one shows a placeholder.
        std::map<SettingsTab, std::function<QWidget*()>> pages;
        // The clipboard "Copy" in the History tab writes to; no History tab without it.
        Pasteboard* pasteboard = nullptr;
        // The permission service; no Permissions tab without it.
        PermissionControl* permissions = nullptr;
        // Shows a model's files; no Speech Models tab without it.
        FileRevealer* revealer = nullptr;
        // The bundle's information, read at every redraw of the Speech Models tab.
        std::function<QVariantMap()> infoDictionary;

        // The Support tab over the app's one tip manager and the Credits tab over `bundle`.
        void addSupportAndCredits(SupportPurchaseManager& purchases, const Bundle& bundle);
    };

    SettingsView(std::unique_ptr<SettingsViewModel> model, Parts parts, QWidget* parent = nullptr);
    ~SettingsView() override;

    SettingsViewModel& model() const { return *m_model; }
    GeneralSettingsPage& generalPage() const { return *m_generalPage; }
    // The open sheet or alert, when there is one.
    ShortcutRecorderView* recorder() const { return m_recorder; }
    QMessageBox* confirmation() const { return m_confirmation; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* buildHeader();
    QWidget* buildPage(SettingsTab tab);
    void showSelectedTab();
    // Selects the tab `step` places after the selected one, round the ends.
    void selectTabBy(int step);
    // Selects the tab at `index` from the tab strip, whose focus follows it.
    void selectTabFromStrip(int index);
    // The focus to the first control of the shown page, or to its tab when the page has none.
    void focusShownPage();
    void presentRecorder(bool showing);
    void presentConfirmation(bool showing);

    std::unique_ptr<SettingsViewModel> m_model;
    std::unique_ptr<GeneralSettingsModel> m_generalModel;
    Parts m_parts;
    QButtonGroup* m_tabButtons = nullptr;
    QStackedWidget* m_pages = nullptr;
    GeneralSettingsPage* m_generalPage = nullptr;
    QPointer<ShortcutRecorderView> m_recorder;
    QPointer<QMessageBox> m_confirmation;
};

} // namespace hlv
