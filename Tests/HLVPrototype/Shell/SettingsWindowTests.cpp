#include "FakeTipStore.h"
#include "HLVPlatform/Keyboard/QtLocalKeyMonitor.h"
#include "HLVPlatform/Pasteboard/InMemoryPasteboard.h"
#include "HLVPrototype/Shell/Services/PermissionService.h"
#include "HLVPrototype/Shell/Services/SupportPurchaseManager.h"
#include "HLVPrototype/Shell/Tabs/Permissions/PermissionControl.h"
#include "HLVPrototype/Shell/Windows/SettingsView.h"
#include "HLVPrototype/Shell/Windows/SettingsWindowHost.h"
#include "SettingsRig.h"
#include "ShellFakes.h"
#include "TabPicture.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QWheelEvent>

#include <gtest/gtest.h>

using namespace hlv;
using namespace hlv::test;

namespace {

// The settings window as the app builds it, every tab with its real page, in the host's window.
struct WindowRig : SettingsRig {
    TemporaryBundle bundle;
    InMemoryPasteboard pasteboard;
    PermissionServiceFakes permissionFakes;
    PermissionService permissionService{permissionFakes.collaborators()};
    ServicePermissionControl permissionControl{permissionService};
    RecordingFileRevealer revealer;
    FakeTipStore store;
    SupportPurchaseManager purchases{store, QStringLiteral("app.halvane")};
    SettingsView* view = nullptr;
    SettingsWindowHost host{[this]() -> std::unique_ptr<QWidget> {
        SettingsView::Parts parts;
        parts.edition = DistributionEdition::complete;
        parts.makeKeyMonitor = [] { return std::make_unique<QtLocalKeyMonitor>(); };
        parts.pasteboard = &pasteboard;
        parts.permissions = &permissionControl;
        parts.revealer = &revealer;
        parts.infoDictionary = [] { return QVariantMap(); };
        parts.addSupportAndCredits(purchases, Bundle::main(), false);
        auto made = std::make_unique<SettingsView>(makeViewModel(), std::move(parts));
        view = made.get();
        return made;
    }};

    QWidget& window() {
        if (!host.hostedSettingsWindow())
            host.presentSettings();
        return *host.hostedSettingsWindow();
    }
    // Everything a change on the page could have stored.
    QVariantMap stored() const {
        QVariantMap values;
        for (const QString& key : defaults.keys())
            values.insert(key, defaults.object(key));
        values.insert(QStringLiteral("history entries"), static_cast<int>(history.entries().size()));
        return values;
    }
};

// One notch of the wheel at `point` of the window, handed from the widget under it to its
// parents until one takes it, as the application hands a real wheel on.
void wheelAt(QWidget& window, QPoint point, int notches) {
    QWidget* target = window.childAt(point);
    for (QWidget* w = target ? target : &window; w; w = w->parentWidget()) {
        const QPointF local = w->mapFrom(&window, QPointF(point));
        QWheelEvent wheel(local, window.mapToGlobal(QPointF(point)), QPoint(), QPoint(0, -120 * notches),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(w, &wheel);
        if (wheel.isAccepted() || w->isWindow())
            return;
    }
}

} // namespace

// The wheel scrolls the page wherever it turns, and changes no setting on any tab: not one
// drop-down, spin box or slider that passes under the pointer.
TEST(SettingsWindow, TheWheelOverEveryTabLeavesTheSettingsAlone) {
    WindowRig rig;
    rig.settings.setHistoryEnabled(true);
    rig.addHistoryEntry(1, 3600);
    QWidget& window = rig.window();
    const QVariantMap before = rig.stored();
    ASSERT_EQ(before.value(QStringLiteral("history entries")).toInt(), 1);
    auto* generalScroll = window.findChild<QAbstractScrollArea*>(QStringLiteral("settingsPage.general"));
    ASSERT_NE(generalScroll, nullptr);
    for (SettingsTab tab : allCases<SettingsTab>()) {
        rig.view->model().setSelectedTab(tab);
        QApplication::processEvents();
        for (int notches : {1, -1, -1, 1})
            for (int y = 4; y < window.height(); y += 16)
                for (int x = 4; x < window.width(); x += 24)
                    wheelAt(window, QPoint(x, y), notches);
        EXPECT_EQ(rig.stored(), before) << rawValue(tab).toStdString();
    }
    // The General page did scroll under the wheel.
    rig.view->model().setSelectedTab(SettingsTab::general);
    generalScroll->verticalScrollBar()->setValue(0);
    wheelAt(window, generalScroll->mapTo(&window, generalScroll->rect().center()), 3);
    EXPECT_GT(generalScroll->verticalScrollBar()->value(), 0);
}

// A drop-down the user clicked or tabbed into still takes the wheel.
TEST(SettingsWindow, AFocusedDropDownStillChangesWithTheWheel) {
    WindowRig rig;
    rig.settings.setHistoryEnabled(true);
    QWidget& window = rig.window();
    auto* general = window.findChild<QWidget*>(QStringLiteral("generalSettings"));
    ASSERT_NE(general, nullptr);
    auto* picker = general->findChild<QComboBox*>(QStringLiteral("historyRetentionPicker"));
    ASSERT_NE(picker, nullptr);
    ASSERT_TRUE(picker->isVisible());
    window.findChild<QScrollArea*>(QStringLiteral("settingsPage.general"))->ensureWidgetVisible(picker);
    EXPECT_EQ(picker->focusPolicy(), Qt::StrongFocus);
    QApplication::setActiveWindow(&window);
    picker->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(picker->hasFocus());
    const HistoryRetention before = rig.settings.historyRetention();
    // Down the list where there is room, else up.
    const int notches = picker->currentIndex() + 1 < picker->count() ? 1 : -1;
    wheelAt(window, picker->mapTo(&window, picker->rect().center()), notches);
    EXPECT_NE(rig.settings.historyRetention(), before);
}

// The page fills the window at any size, maximised too; the window never gets smaller than the
// page needs.
TEST(SettingsWindow, ThePageFillsTheWindowAndGrowsWithIt) {
    WindowRig rig;
    QWidget& window = rig.window();
    QApplication::processEvents();
    for (const QSize size : {QSize(760, 580), QSize(1280, 900), QSize(700, 400)}) {
        window.resize(size);
        QApplication::processEvents();
        EXPECT_EQ(rig.view->geometry(), window.rect()) << size.width() << "×" << size.height();
        auto* pages = rig.view->findChild<QStackedWidget*>(QStringLiteral("settingsPages"));
        EXPECT_EQ(pages->width(), window.width());
        EXPECT_GE(window.width(), rig.view->minimumWidth());
        EXPECT_GE(window.height(), rig.view->minimumHeight());
    }
    // The Vocabulary page keeps the margin of the pages beside it.
    auto margin = [&](SettingsTab tab) {
        auto* page = rig.view->findChild<QWidget*>(QStringLiteral("settingsPage.") + rawValue(tab));
        return page->layout()->contentsMargins().left();
    };
    EXPECT_EQ(margin(SettingsTab::vocabulary), margin(SettingsTab::languages));
}

// Every tab as the window shows it, with the fit of its texts and widgets checked.
TEST(SettingsWindow, WritesAScreenshotOfEveryTab) {
    WindowRig rig;
    rig.settings.setHistoryEnabled(true);
    rig.addHistoryEntry(1, 60);
    QWidget& window = rig.window();
    for (SettingsTab tab : allCases<SettingsTab>()) {
        rig.view->model().setSelectedTab(tab);
        saveTabPicture(window, QStringLiteral("settings-window-") + rawValue(tab));
    }
}
