#include "FakeTipStore.h"
#include "HLVPlatform/Keyboard/QtLocalKeyMonitor.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Pasteboard/InMemoryPasteboard.h"
#include "HLVPrototype/Shell/Kit/IntelCommandTarget.h"
#include "HLVPrototype/Shell/Kit/WheelGuard.h"
#include "HLVPrototype/Shell/Services/PermissionService.h"
#include "HLVPrototype/Shell/Services/SupportPurchaseManager.h"
#include "HLVPrototype/Shell/Tabs/Permissions/PermissionControl.h"
#include "HLVPrototype/Shell/Windows/SettingsView.h"
#include "HLVPrototype/Shell/Windows/SettingsWindowHost.h"
#include "HLVPrototype/Shell/Windows/WindowKeys.h"
#include "ScreenSize.h"
#include "SettingsWindowRig.h"
#include "ShellFakes.h"
#include "TabPicture.h"
#include "WheelWalk.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>

using namespace hlv;
using namespace hlv::test;

namespace {

// The controls of the shown page that take the focus, in the order of the focus chain.
QList<QWidget*> focusableIn(QWidget& page) {
    QList<QWidget*> found;
    for (QWidget* w = page.nextInFocusChain(); w != &page; w = w->nextInFocusChain())
        if (page.isAncestorOf(w) && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::ClickFocus))
            found << w;
    return found;
}

// Leaves the focus in the shown page as a user does: a drop-down clicked, its list opened and its
// current value picked again; on a page without one, the first control that takes a click.
void leaveFocusIn(QWidget& page) {
    const QList<QWidget*> controls = focusableIn(page);
    for (QWidget* control : controls) {
        auto* picker = qobject_cast<QComboBox*>(control);
        if (!picker)
            continue;
        QTest::mouseClick(picker, Qt::LeftButton);
        ASSERT_TRUE(pumpUntil([] { return QApplication::activePopupWidget() != nullptr; }, 2000))
            << picker->objectName().toStdString();
        QTest::keyClick(picker->window()->windowHandle(), Qt::Key_Return);
        ASSERT_TRUE(pumpUntil([] { return QApplication::activePopupWidget() == nullptr; }, 2000));
        // WORKAROUND: the offscreen platform leaves no window active once a popup closes.
        QApplication::setActiveWindow(picker->window());
        ASSERT_TRUE(pumpUntil([&] { return picker->window()->isActiveWindow(); }, 2000));
        return;
    }
    if (!controls.isEmpty())
        controls.front()->setFocus(Qt::MouseFocusReason);
}

// The window shown and active, as a user finds it.
QWindow* activate(QWidget& window) {
    QApplication::setActiveWindow(&window);
    EXPECT_TRUE(pumpUntil([&] { return window.isActiveWindow(); }, 2000));
    return window.windowHandle();
}

QWidget* shownPage(WindowRig& rig) {
    return rig.view->findChild<QStackedWidget*>(QStringLiteral("settingsPages"))->currentWidget();
}

QToolButton* tabButton(QWidget& window, SettingsTab tab) {
    return window.findChild<QToolButton*>(QStringLiteral("settingsTab.") + rawValue(tab));
}

// What a menu that opens inside the next key press lists; `answer` is pressed in it to close it.
struct MenuWatch {
    QStringList entries;
    void arm(int answer) {
        QTimer::singleShot(0, [this, answer] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu)
                return;
            for (QAction* action : menu->actions())
                entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
            if (answer == Qt::Key_Escape) {
                menu->close();
                return;
            }
            for (QAction* action : menu->actions())
                if (action->text() == QString::fromLatin1(answer == Qt::Key_C ? "Copy" : "Delete")) {
                    menu->setActiveAction(action);
                    QTest::keyClick(menu, Qt::Key_Return);
                }
        });
    }
};

// The app's keys, listening as in the app, and what they asked for.
struct KeysRig {
    NotificationCenter center;
    IntelCommandTarget commands{center};
    WindowKeys keys{commands};
};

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

// A tab switch moves the focus from the page left behind onto a control of the new page, often
// a drop-down. Such a focus is no choice of the user's: the wheel over any tab, each reached by a
// click on its tab with the focus left in the page before, changes no setting and deletes no
// history. Every tab twice: the second visit gives back the control that had the focus there.
TEST(SettingsWindow, TheWheelAfterATabSwitchLeavesTheSettingsAlone) {
    WindowRig rig;
    rig.settings.setHistoryEnabled(true);
    rig.addHistoryEntry(1, 7 * 60);
    rig.addHistoryEntry(2, 7 * 60);
    QWidget& window = rig.window();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(pumpUntil([&] { return window.isActiveWindow(); }, 2000));
    ASSERT_EQ(rig.stored().value(QStringLiteral("history entries")).toInt(), 2);
    int focusedOnArrival = 0;
    for (int round = 0; round < 2; ++round) {
        for (SettingsTab tab : allCases<SettingsTab>()) {
            auto* tabButton = window.findChild<QToolButton*>(QStringLiteral("settingsTab.") + rawValue(tab));
            ASSERT_NE(tabButton, nullptr);
            QTest::mouseClick(tabButton, Qt::LeftButton);
            auto* page = window.findChild<QWidget*>(QStringLiteral("settingsPage.") + rawValue(tab));
            ASSERT_TRUE(page && page->isVisible()) << rawValue(tab).toStdString();
            if (QWidget* focus = QApplication::focusWidget(); focus && page->isAncestorOf(focus))
                ++focusedOnArrival;
            // Picking a value again may store it; only the wheel must change nothing.
            const QVariantMap before = rig.stored();
            wheelOverWindow(window);
            EXPECT_EQ(rig.stored(), before) << "round " << round << ", " << rawValue(tab).toStdString();
            leaveFocusIn(*page);
        }
    }
    // The switches did hand the focus on into the new pages.
    EXPECT_GT(focusedOnArrival, 0);
    EXPECT_EQ(rig.stored().value(QStringLiteral("history entries")).toInt(), 2);
}

// Escape on an open drop-down list closes the list only, and Escape in the language search clears
// the search: the settings window stays open. With the focus on no such control, Escape closes it.
TEST(SettingsWindow, EscapeInAListOrTheSearchLeavesTheWindowOpen) {
    KeysRig keys;
    WindowRig rig;
    rig.settings.setHistoryEnabled(true);
    rig.settings.setLanguageMode(DictationLanguageMode::selected);
    QWidget& window = rig.window();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(pumpUntil([&] { return window.isActiveWindow(); }, 2000));
    QWindow* handle = window.windowHandle();
    ASSERT_NE(handle, nullptr);
    const struct {
        SettingsTab tab;
        const char* picker;
    } lists[] = {
        {SettingsTab::general, "overlayPositionPicker"},
        {SettingsTab::general, "historyRetentionPicker"},
        {SettingsTab::languages, "recognitionModePicker"},
        {SettingsTab::history, "historyRetentionPicker"},
    };
    for (const auto& c : lists) {
        const std::string where = rawValue(c.tab).toStdString() + " " + c.picker;
        rig.view->model().setSelectedTab(c.tab);
        auto* page = window.findChild<QWidget*>(QStringLiteral("settingsPage.") + rawValue(c.tab));
        auto* picker = page->findChild<QComboBox*>(QString::fromLatin1(c.picker));
        ASSERT_NE(picker, nullptr) << where;
        ASSERT_TRUE(picker->isVisible()) << where;
        const int value = picker->currentIndex();
        picker->setFocus(Qt::TabFocusReason);
        QTest::keyClick(handle, Qt::Key_Down, Qt::AltModifier);
        ASSERT_TRUE(pumpUntil([] { return QApplication::activePopupWidget() != nullptr; }, 2000)) << where;
        QTest::keyClick(handle, Qt::Key_Escape);
        QApplication::processEvents();
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << where;
        EXPECT_TRUE(window.isVisible()) << where;
        EXPECT_EQ(picker->currentIndex(), value) << where;
        window.show();
        QApplication::setActiveWindow(&window);
    }

    rig.view->model().setSelectedTab(SettingsTab::languages);
    auto* search = window.findChild<QLineEdit*>(QStringLiteral("languageSearch"));
    ASSERT_NE(search, nullptr);
    ASSERT_TRUE(search->isVisible());
    search->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(handle, Qt::Key_F);
    QTest::keyClick(handle, Qt::Key_R);
    ASSERT_EQ(search->text(), QStringLiteral("fr"));
    ASSERT_EQ(rig.view->model().languageSearch(), QStringLiteral("fr"));
    QTest::keyClick(handle, Qt::Key_Escape);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(search->text(), QString());
    EXPECT_EQ(rig.view->model().languageSearch(), QString());
    // An empty search keeps the window open too.
    QTest::keyClick(handle, Qt::Key_Escape);
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(search->hasFocus());

    // Elsewhere Escape closes the window, as ever.
    window.findChild<QToolButton*>(QStringLiteral("settingsTab.general"))->setFocus(Qt::TabFocusReason);
    QTest::keyClick(handle, Qt::Key_Escape);
    EXPECT_FALSE(window.isVisible());
}

// On a small screen the settings window opens inside the screen's usable area, shrunk where it
// must be but never below its least size, and so do the sheets and alerts it opens; every tab
// still fits its texts and widgets.
TEST(SettingsWindow, OpensInsideASmallScreen) {
    for (const QSize screen : {QSize(1024, 600), QSize(1024, 576)}) {
        if (!onScreenOfSize(screen))
            continue;
        WindowRig rig;
        rig.settings.setHistoryEnabled(true);
        rig.addHistoryEntry(1, 60);
        QWidget& window = rig.window();
        const std::string name = screenSizeText(screen).toStdString();
        EXPECT_TRUE(insideScreen(window))
            << name << " frame " << window.frameGeometry().y() << "+" << window.frameGeometry().height();
        EXPECT_GE(window.width(), window.minimumWidth());
        EXPECT_GE(window.height(), window.minimumHeight());
        for (SettingsTab tab : allCases<SettingsTab>()) {
            rig.view->model().setSelectedTab(tab);
            saveTabPicture(
                window, QStringLiteral("settings-window-%1-%2").arg(screenSizeText(screen), rawValue(tab)));
        }
        const auto everyWindowInside = [&](const char* state) {
            QApplication::processEvents();
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (top->isVisible()) {
                    EXPECT_TRUE(insideScreen(*top))
                        << name << " " << state << ": " << top->metaObject()->className() << " "
                        << top->windowTitle().toStdString();
                }
            }
        };
        rig.view->model().setSelectedTab(SettingsTab::general);
        rig.view->model().setShowingShortcutRecorder(true);
        ASSERT_NE(rig.view->recorder(), nullptr);
        everyWindowInside("shortcut recorder");
        saveTabPicture(*rig.view->recorder(),
                       QStringLiteral("settings-window-%1-recorder").arg(screenSizeText(screen)));
        rig.view->model().setShowingShortcutRecorder(false);
        rig.view->model().setShowingSmartLocalConfirmation(true);
        ASSERT_NE(rig.view->confirmation(), nullptr);
        everyWindowInside("Smart Local confirmation");
        rig.view->model().setShowingSmartLocalConfirmation(false);
        window.close();
    }
}

// The cause in small: a page switch hands the focus from a drop-down the user clicked to a
// drop-down of the new page, as the program does with setFocus(). The wheel leaves that one alone
// until the user clicks or tabs into it.
TEST(SettingsWindow, AFocusThatThePageSwitchMovedDoesNotTakeTheWheel) {
    QWidget window;
    WheelGuard::guard(&window);
    auto* stack = new QStackedWidget(&window);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(stack);
    QComboBox* pickers[2];
    for (QComboBox*& picker : pickers) {
        auto* page = new QWidget;
        picker = new QComboBox(page);
        picker->addItems({QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")});
        (new QVBoxLayout(page))->addWidget(picker);
        stack->addWidget(page);
    }
    window.resize(300, 120);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(pumpUntil([&] { return window.isActiveWindow(); }, 2000));
    const auto wheelOver = [&](QComboBox* picker) {
        wheelAt(window, picker->mapTo(&window, picker->rect().center()), 1);
        return picker->currentIndex();
    };
    // Clicked into from elsewhere in the window.
    window.setFocus();
    pickers[0]->setFocus(Qt::MouseFocusReason);
    EXPECT_EQ(wheelOver(pickers[0]), 1);
    stack->setCurrentIndex(1);
    if (!pickers[1]->hasFocus())
        pickers[1]->setFocus();
    ASSERT_TRUE(pickers[1]->hasFocus());
    EXPECT_EQ(wheelOver(pickers[1]), 0);
    // Leaving the window and coming back is no choice either.
    QApplication::setActiveWindow(nullptr);
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(pickers[1]->hasFocus());
    EXPECT_EQ(wheelOver(pickers[1]), 0);
    // Tabbed into, it is the user's.
    window.setFocus();
    pickers[1]->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(wheelOver(pickers[1]), 1);
}

// A control that the program gave the focus gets no focus event from a click on it, since it has
// the focus already. The click is the user's choice all the same: from then on the wheel changes
// it. So does a click from elsewhere, a drop-down's list opening and closing on the way. A spin box
// takes the click in its text field.
TEST(SettingsWindow, AClickOnAControlHoldingAFocusItWasGivenTakesTheWheel) {
    QWidget window;
    WheelGuard::guard(&window);
    auto* layout = new QVBoxLayout(&window);
    auto* elsewhere = new QLineEdit;
    auto* picker = new QComboBox;
    picker->addItems({QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")});
    auto* spin = new QSpinBox;
    spin->setRange(0, 10);
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setRange(0, 10);
    for (QWidget* w : std::initializer_list<QWidget*>{elsewhere, picker, spin, slider})
        layout->addWidget(w);
    window.resize(300, 200);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(pumpUntil([&] { return window.isActiveWindow(); }, 2000));
    const struct {
        const char* name;
        QWidget* control;
        std::function<int()> value;
        std::function<void()> reset;
    } controls[] = {
        {"drop-down", picker, [&] { return picker->currentIndex(); }, [&] { picker->setCurrentIndex(0); }},
        {"spin box", spin, [&] { return spin->value(); }, [&] { spin->setValue(5); }},
        {"slider", slider, [&] { return slider->value(); }, [&] { slider->setValue(5); }},
    };
    for (const auto& c : controls) {
        for (const bool focusGiven : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (focusGiven ? ", focus given" : ", focus elsewhere"));
            c.reset();
            const QPoint center = c.control->mapTo(&window, c.control->rect().center());
            elsewhere->setFocus(Qt::MouseFocusReason);
            if (focusGiven) {
                c.control->setFocus();
                ASSERT_TRUE(c.control->hasFocus());
                const int before = c.value();
                wheelAt(window, center, 1);
                EXPECT_EQ(c.value(), before) << "a focus the program gave takes no wheel";
            }
            QWidget* target = window.childAt(center);
            ASSERT_NE(target, nullptr);
            QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, target->mapFrom(&window, center));
            if (QApplication::activePopupWidget()) {
                QTest::keyClick(window.windowHandle(), Qt::Key_Escape);
                ASSERT_TRUE(pumpUntil([] { return QApplication::activePopupWidget() == nullptr; }, 2000));
                // WORKAROUND: the offscreen platform leaves no window active once a popup closes.
                QApplication::setActiveWindow(&window);
            }
            ASSERT_TRUE(pumpUntil([&] { return window.isActiveWindow() && c.control->hasFocus(); }, 2000));
            const int before = c.value();
            wheelAt(window, center, 1);
            EXPECT_NE(c.value(), before) << "the click made it the user's";
        }
    }
}

// Ctrl+Tab and Ctrl+PageDown go to the next tab, Ctrl+PageUp to the one before,
// round the ends, from whatever control of the page has the focus: a drop-down, a field, the
// vocabulary editor, a history row. The focus lands on the new page's first control, and the wheel
// then changes no setting.
TEST(SettingsWindow, TheKeyboardSwitchesTabsFromAnywhereInTheWindow) {
    WindowRig rig;
    rig.settings.setHistoryEnabled(true);
    rig.addHistoryEntry(1, 60);
    QWidget& window = rig.window();
    QWindow* handle = activate(window);
    const struct {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        int step;
    } keys[] = {
        {"Ctrl+Tab", Qt::Key_Tab, Qt::ControlModifier, 1},
        {"Ctrl+PageDown", Qt::Key_PageDown, Qt::ControlModifier, 1},
        // Ctrl+Shift+Tab is pressed through the X server in the window's X11 tests: only a real
        // key press carries the keys the shortcut map matches it with.
        {"Ctrl+PageUp", Qt::Key_PageUp, Qt::ControlModifier, -1},
    };
    const auto& tabs = allCases<SettingsTab>();
    const int count = static_cast<int>(tabs.size());
    for (const auto& k : keys) {
        SCOPED_TRACE(k.name);
        rig.view->model().setSelectedTab(SettingsTab::general);
        window.findChild<QWidget*>(QStringLiteral("generalSettings"))->setFocus(Qt::OtherFocusReason);
        int index = 0;
        for (int press = 0; press < count; ++press) {
            const QVariantMap before = rig.stored();
            QTest::keyClick(handle, static_cast<Qt::Key>(k.key), k.modifiers);
            index = ((index + k.step) % count + count) % count;
            const SettingsTab tab = tabs.at(static_cast<std::size_t>(index));
            const std::string where = rawValue(tab).toStdString();
            ASSERT_EQ(rig.view->model().selectedTab(), tab) << where;
            QWidget* page = shownPage(rig);
            ASSERT_EQ(page->objectName(), QStringLiteral("settingsPage.") + rawValue(tab)) << where;
            QWidget* focus = QApplication::focusWidget();
            ASSERT_NE(focus, nullptr) << where;
            EXPECT_TRUE(page->isAncestorOf(focus) || focus == tabButton(window, tab))
                << where << ": " << focus->objectName().toStdString();
            if (press == 0 && k.step > 0)
                saveTabPicture(window, QStringLiteral("settings-window-keyboard-%1").arg(rawValue(tab)));
            wheelOverWindow(window);
            EXPECT_EQ(rig.stored(), before) << where;
        }
        EXPECT_EQ(rig.view->model().selectedTab(), SettingsTab::general);
    }
    // From inside the vocabulary editor, which keeps its text.
    rig.view->model().setSelectedTab(SettingsTab::vocabulary);
    auto* editor = window.findChild<QPlainTextEdit*>(QStringLiteral("vocabularyEditor"));
    ASSERT_NE(editor, nullptr);
    editor->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(handle, Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(rig.view->model().selectedTab(), SettingsTab::history);
    EXPECT_EQ(editor->toPlainText(), QString());
}

// The tab strip is one stop of the focus chain, on the selected tab, and shows that it has the
// focus. Its arrow keys, Home and End switch tabs and keep the focus on the strip; Tab goes on
// into the page.
TEST(SettingsWindow, TheTabStripTakesTheFocusAndTheArrowKeys) {
    WindowRig rig;
    QWidget& window = rig.window();
    QWindow* handle = activate(window);
    QToolButton* general = tabButton(window, SettingsTab::general);
    // Shift+Tab from the page's first control reaches the strip.
    QWidget* first = nullptr;
    for (QWidget* w = shownPage(rig)->nextInFocusChain(); w != shownPage(rig); w = w->nextInFocusChain())
        if (shownPage(rig)->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isVisible()) {
            first = w;
            break;
        }
    ASSERT_NE(first, nullptr);
    first->setFocus(Qt::TabFocusReason);
    const QImage unfocused = general->grab().toImage();
    QTest::keyClick(handle, Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(QApplication::focusWidget(), general) << QApplication::focusWidget()->metaObject()->className();
    EXPECT_NE(general->grab().toImage(), unfocused) << "the focus shows";
    saveTabPicture(window, QStringLiteral("settings-window-tab-strip-focus"));

    const struct {
        int key;
        SettingsTab expected;
    } steps[] = {
        {Qt::Key_Right, SettingsTab::languages}, {Qt::Key_Right, SettingsTab::speechModels},
        {Qt::Key_Left, SettingsTab::languages},  {Qt::Key_End, SettingsTab::credits},
        {Qt::Key_Right, SettingsTab::credits},   {Qt::Key_Home, SettingsTab::general},
        {Qt::Key_Left, SettingsTab::general},    {Qt::Key_End, SettingsTab::credits},
        {Qt::Key_Left, SettingsTab::support},
    };
    for (const auto& step : steps) {
        QTest::keyClick(handle, static_cast<Qt::Key>(step.key));
        const std::string where = rawValue(step.expected).toStdString();
        EXPECT_EQ(rig.view->model().selectedTab(), step.expected) << where;
        EXPECT_EQ(QApplication::focusWidget(), tabButton(window, step.expected)) << where;
        EXPECT_TRUE(shownPage(rig)->objectName().endsWith(rawValue(step.expected))) << where;
    }
    // Only the selected tab takes the Tab key: the next stop is in the page.
    QTest::keyClick(handle, Qt::Key_Tab);
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_TRUE(shownPage(rig)->isAncestorOf(QApplication::focusWidget()))
        << QApplication::focusWidget()->objectName().toStdString();
}

// Tab and Shift+Tab leave the vocabulary editor and come back to it, typing no tab.
TEST(SettingsWindow, TabAndShiftTabPassThroughTheVocabularyEditor) {
    WindowRig rig;
    QWidget& window = rig.window();
    QWindow* handle = activate(window);
    rig.view->model().setSelectedTab(SettingsTab::vocabulary);
    auto* editor = window.findChild<QPlainTextEdit*>(QStringLiteral("vocabularyEditor"));
    ASSERT_NE(editor, nullptr);
    editor->setFocus(Qt::MouseFocusReason);
    QTest::keyClicks(editor, QStringLiteral("k8s = Kubernetes"));
    for (const int key : {Qt::Key_Tab, Qt::Key_Backtab}) {
        editor->setFocus(Qt::MouseFocusReason);
        QTest::keyClick(handle, static_cast<Qt::Key>(key),
                        key == Qt::Key_Tab ? Qt::NoModifier : Qt::ShiftModifier);
        EXPECT_FALSE(editor->hasFocus()) << key;
        EXPECT_EQ(editor->toPlainText(), QStringLiteral("k8s = Kubernetes")) << key;
    }
    EXPECT_EQ(rig.settings.personalVocabulary(), QStringLiteral("k8s = Kubernetes"));
    // Back in with Shift+Tab from the control after it.
    editor->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(handle, Qt::Key_Tab);
    QTest::keyClick(handle, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(editor->hasFocus());
}

// A history row takes the focus by Tab and shows it; Ctrl+C copies its text and Delete deletes it,
// as the entries of its menu do, and the Menu key opens that menu. The focus stays in the list.
TEST(SettingsWindow, HistoryRowsWorkFromTheKeyboard) {
    WindowRig rig;
    rig.settings.setHistoryEnabled(true);
    for (int n = 1; n <= 3; ++n)
        rig.addHistoryEntry(n, 60.0 * n);
    QWidget& window = rig.window();
    QWindow* handle = activate(window);
    rig.view->model().setSelectedTab(SettingsTab::history);
    auto* picker = shownPage(rig)->findChild<QComboBox*>(QStringLiteral("historyRetentionPicker"));
    ASSERT_NE(picker, nullptr);
    picker->setFocus(Qt::TabFocusReason);
    QTest::keyClick(handle, Qt::Key_Tab);
    // The rows in the order they show, newest first.
    const auto rowOf = [&](int index) {
        return QStringLiteral("historyRow.") + rig.history.entries().at(index).id;
    };
    const auto textOf = [&](int index) { return rig.history.entries().at(index).text.toUtf8(); };
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    ASSERT_EQ(QApplication::focusWidget()->objectName(), rowOf(0))
        << QApplication::focusWidget()->metaObject()->className();
    saveTabPicture(window, QStringLiteral("settings-window-history-row-focus"));

    const QByteArray first = textOf(0);
    QTest::keyClick(handle, Qt::Key_C, Qt::ControlModifier);
    ASSERT_EQ(rig.pasteboard.items().size(), 1u);
    EXPECT_EQ(rig.pasteboard.items()[0], (PasteboardItem{{{QStringLiteral("text/plain"), first}}}));

    const QString second = rowOf(1);
    QTest::keyClick(handle, Qt::Key_Delete);
    ASSERT_EQ(rig.history.entries().size(), 2);
    EXPECT_NE(textOf(0), first);
    // The row that took its place has the focus.
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), second);

    // The Menu key opens the row's menu: its Copy and its Delete.
    MenuWatch copy;
    copy.arm(Qt::Key_C);
    QTest::keyClick(handle, Qt::Key_Menu);
    EXPECT_EQ(copy.entries, QStringList({"Copy", "-", "Delete"}));
    ASSERT_EQ(rig.pasteboard.items().size(), 1u);
    EXPECT_EQ(rig.pasteboard.items()[0], (PasteboardItem{{{QStringLiteral("text/plain"), textOf(0)}}}));
    QApplication::setActiveWindow(&window);
    rig.view->findChild<QWidget*>(second)->setFocus(Qt::TabFocusReason);
    const QByteArray last = textOf(1);
    MenuWatch remove;
    remove.arm(Qt::Key_Delete);
    QTest::keyClick(handle, Qt::Key_Menu);
    ASSERT_EQ(rig.history.entries().size(), 1);
    EXPECT_EQ(textOf(0), last);
}

// A click anywhere on a history entry selects it, on its text as on its date line, so Ctrl+C and
// Delete then do what its menu shows. A drag over the text still selects part of it, and Ctrl+C
// then copies that part, its line break included; the part goes when another entry is chosen.
TEST(SettingsWindow, AClickOnAHistoryEntrysTextSelectsTheEntry) {
    WindowRig rig;
    rig.settings.setHistoryEnabled(true);
    for (int n = 1; n <= 3; ++n)
        rig.addHistoryEntry(n, 60.0 * n);
    const QString twoLines = QStringLiteral("Call Anna back\nabout the lease");
    rig.history.add(HistoryEntry{QStringLiteral("00000000-0000-4000-8000-000000000004"),
                                 secondsSinceReferenceDate(rig.now()) - 30, twoLines,
                                 QStringLiteral("parakeet"), QStringLiteral("English"), std::nullopt});
    QWidget& window = rig.window();
    QWindow* handle = activate(window);
    rig.view->model().setSelectedTab(SettingsTab::history);
    const auto rowOf = [&](int index) {
        return rig.view->findChild<QWidget*>(QStringLiteral("historyRow.") +
                                             rig.history.entries().at(index).id);
    };
    const auto textIn = [](QWidget* row) { return row->findChild<QLabel*>(QStringLiteral("historyText")); };
    const auto copied = [&] {
        const auto& items = rig.pasteboard.items();
        return items.size() == 1 && items[0].values.size() == 1 &&
                       items[0].values[0].type == QStringLiteral("text/plain")
                   ? items[0].values[0].data
                   : QByteArray();
    };
    // A point in the middle of the text's `line`, `chars` characters in.
    const auto inText = [](QLabel* text, int line, const QString& chars) {
        const QFontMetrics metrics = text->fontMetrics();
        return QPoint(text->contentsRect().left() + metrics.horizontalAdvance(chars) + 1,
                      text->contentsRect().top() + metrics.lineSpacing() * line + metrics.height() / 2);
    };
    ASSERT_TRUE(pumpUntil([&] { return rowOf(2) && textIn(rowOf(2))->isVisible(); }, 2000));

    // The third entry, "text 2": a click inside its text.
    QWidget* row = rowOf(2);
    const QString clicked = row->objectName();
    QTest::mouseClick(textIn(row), Qt::LeftButton, Qt::NoModifier,
                      inText(textIn(row), 0, QStringLiteral("te")));
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), row) << QApplication::focusWidget()->metaObject()->className();
    saveTabPicture(window, QStringLiteral("settings-window-history-text-clicked"));
    QTest::keyClick(handle, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(copied(), QByteArray("text 2"));
    QTest::keyClick(handle, Qt::Key_Delete);
    ASSERT_EQ(rig.history.entries().size(), 3);
    EXPECT_EQ(rig.view->findChild<QWidget*>(clicked), nullptr);

    // The newest: a drag from its start into its second line selects that part and the entry.
    row = rowOf(0);
    QLabel* text = textIn(row);
    QTest::mousePress(text, Qt::LeftButton, Qt::NoModifier, inText(text, 0, QString()) - QPoint(1, 0));
    QTest::mouseMove(text, inText(text, 1, QStringLiteral("ab")));
    QTest::mouseMove(text, inText(text, 1, QStringLiteral("about")));
    QTest::mouseRelease(text, Qt::LeftButton, Qt::NoModifier, inText(text, 1, QStringLiteral("about")));
    EXPECT_EQ(QApplication::focusWidget(), row);
    EXPECT_TRUE(text->hasSelectedText());
    saveTabPicture(window, QStringLiteral("settings-window-history-part-selected"));
    QTest::keyClick(handle, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(copied(), QByteArray("Call Anna back\nabout"));

    // A click on the date line of the last entry: that entry, whole, and no part left above.
    row = rowOf(2);
    QWidget* date = row->findChild<QWidget*>(QStringLiteral("historyDate"));
    QTest::mouseClick(date, Qt::LeftButton, Qt::NoModifier, QPoint(4, date->height() / 2));
    EXPECT_EQ(QApplication::focusWidget(), row);
    EXPECT_FALSE(text->hasSelectedText());
    QTest::keyClick(handle, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(copied(), QByteArray("text 1"));
    QTest::keyClick(handle, Qt::Key_Delete);
    ASSERT_EQ(rig.history.entries().size(), 2);
    EXPECT_EQ(rig.history.entries().at(0).text, twoLines);
    EXPECT_EQ(rig.history.entries().at(1).text, QStringLiteral("text 3"));
}

// Starting a download swaps its button for the progress and "Stop" in place: the focus moves to
// "Stop" and the page stays where it was.
TEST(SettingsWindow, StartingADownloadKeepsThePageWhereItWas) {
    WindowRig rig;
    rig.models.ready = true;
    QWidget& window = rig.window();
    QWindow* handle = activate(window);
    rig.view->model().setSelectedTab(SettingsTab::speechModels);
    auto* scroll = window.findChild<QScrollArea*>(QStringLiteral("settingsPage.speechModels"));
    ASSERT_NE(scroll, nullptr);
    auto* download = window.findChild<QPushButton*>(QStringLiteral("sageDownload"));
    ASSERT_NE(download, nullptr);
    ASSERT_TRUE(download->isVisible());
    scroll->ensureWidgetVisible(download, 0, 120);
    download->setFocus(Qt::TabFocusReason);
    const int scrolled = scroll->verticalScrollBar()->value();
    QTest::keyClick(handle, Qt::Key_Space);
    EXPECT_TRUE(rig.take().contains(QStringLiteral("smartModels.downloadSage")));
    rig.smartModels.downloadingSage = true;
    rig.smartModels.publish();
    QApplication::processEvents();
    EXPECT_EQ(scroll->verticalScrollBar()->value(), scrolled);
    EXPECT_EQ(QApplication::focusWidget(), window.findChild<QPushButton*>(QStringLiteral("sageStop")));
    saveTabPicture(window, QStringLiteral("settings-window-download-started"));
}

// The Credits tab lists libsodium: the app links it whether or not updates are configured.
TEST(SettingsWindow, TheCreditsNameLibsodium) {
    WindowRig rig;
    const QString notices = QStringLiteral("Licenses/THIRD_PARTY_NOTICES.md");
    ASSERT_TRUE(QFile::copy(QStringLiteral(HLV_BINARY_DIR "/bundle/Halvane/Resources/") + notices,
                            Bundle::main().resourcePath(notices)));
    rig.window();
    rig.view->model().setSelectedTab(SettingsTab::credits);
    QStringList titles;
    for (QLabel* label : shownPage(rig)->findChildren<QLabel*>())
        titles << label->text();
    EXPECT_TRUE(titles.contains(QStringLiteral("libsodium"))) << titles.join(", ").toStdString();
}
