// The app's windows under real key presses and clicks on the X server: the keys a keyboard sends,
// and where the focus goes and whether it shows.
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPrototype/Shell/Kit/IntelCommandTarget.h"
#include "HLVPrototype/Shell/Kit/SettingsWidgets.h"
#include "HLVPrototype/Shell/SettingsWindowRig.h"
#include "HLVPrototype/Shell/TabPicture.h"
#include "HLVPrototype/Shell/Tabs/Support/ThirdPartyAcknowledgmentsView.h"
#include "HLVPrototype/Shell/Windows/SetupWindow.h"
#include "HLVPrototype/Shell/Windows/WindowKeys.h"
#include "TestSupport/TestHelpers.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QWindow>

#include <gtest/gtest.h>

// After gtest: Xlib defines None, which gtest uses as a name.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "XTestKeyboard.h"

#include <initializer_list>
#include <string>

using namespace hlv;
using namespace hlv::test;

namespace {

constexpr int waitMs = 10000;

// Keys pressed together, the first held while the next go down, released in reverse.
void chord(XTestKeyboard& keyboard, std::initializer_list<KeySym> keys) {
    for (KeySym key : keys)
        keyboard.press(key);
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it)
        keyboard.release(*it);
}

// Clicks the left button at a point of the screen, as a mouse does.
void clickAt(QPoint global) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XTestFakeMotionEvent(display, -1, global.x(), global.y(), CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
}

void clickOn(QWidget* widget) {
    clickAt(widget->mapToGlobal(widget->rect().center()));
}

// The window shown, active, and ready for keys.
bool activate(QWidget& window) {
    window.show();
    window.raise();
    window.activateWindow();
    return pumpUntil(
        [&] { return window.windowHandle() && window.windowHandle()->isActive() && window.isActiveWindow(); },
        waitMs);
}

bool focusBecomes(QWidget* widget) {
    return pumpUntil([&] { return QApplication::focusWidget() == widget; }, waitMs);
}

QString describe(const QWidget* widget) {
    if (!widget)
        return QStringLiteral("nothing");
    return QString::fromLatin1(widget->metaObject()->className()) + QLatin1Char(' ') + widget->objectName() +
           QLatin1Char(' ') + widget->accessibleName();
}

// Whether the whole widget shows inside every scroll area it lies in; one taller than an area
// need only show in part.
bool onScreen(const QWidget* widget) {
    for (const QWidget* w = widget->parentWidget(); w; w = w->parentWidget()) {
        const auto* area = qobject_cast<const QAbstractScrollArea*>(w);
        if (!area)
            continue;
        const QRect shown(widget->mapTo(area->viewport(), QPoint(0, 0)), widget->size());
        const QRect view = area->viewport()->rect();
        if (!(shown.height() > view.height() ? shown.intersects(view) : view.contains(shown)))
            return false;
    }
    return true;
}

// What the window shows around the widget: its ring lies inside or just around it.
QImage around(QWidget& window, const QWidget* widget) {
    QApplication::processEvents();
    const QRect rect(widget->mapTo(&window, QPoint(0, 0)), widget->size());
    return window.grab(rect.adjusted(-4, -4, 4, 4)).toImage();
}

// Whether the widget that has the focus draws it: the window around it differs once the focus
// leaves it, for nowhere or for `elsewhere`. The focus comes back as Tab brought it.
bool showsFocus(QWidget& window, QWidget* widget, QWidget* elsewhere = nullptr) {
    const QImage focused = around(window, widget);
    if (elsewhere)
        elsewhere->setFocus(Qt::TabFocusReason);
    else
        widget->clearFocus();
    const QImage unfocused = around(window, widget);
    widget->setFocus(Qt::TabFocusReason);
    return focused != unfocused;
}

struct KeysRig {
    NotificationCenter center;
    IntelCommandTarget commands{center};
    WindowKeys keys{commands};
};

// The settings window with something on every tab: history rows, the selected languages, tips.
struct SettingsWindow : WindowRig {
    XTestKeyboard keyboard;
    QWidget* shown = nullptr;

    SettingsWindow() {
        settings.setHistoryEnabled(true);
        for (int n = 1; n <= 3; ++n)
            addHistoryEntry(n, 60.0 * n);
        settings.setLanguageMode(DictationLanguageMode::selected);
        std::vector<TipProduct> tips;
        for (int amount : {5, 10, 25, 50, 100, 250})
            tips.push_back(TipProduct{QStringLiteral("app.halvane.tip.%1").arg(amount), true,
                                      QStringLiteral("$%1.00").arg(amount)});
        store.productsAnswer = tips;
        // The credits list the components of the notices the bundle carries.
        const QString notices = QStringLiteral("Licenses/THIRD_PARTY_NOTICES.md");
        EXPECT_TRUE(QFile::copy(QStringLiteral(HLV_BINARY_DIR "/bundle/Halvane/Resources/") + notices,
                                Bundle::main().resourcePath(notices)));
        shown = &window();
    }
    bool ok() { return keyboard.ok() && activate(*shown); }

    QWidget* page() const {
        return view->findChild<QStackedWidget*>(QStringLiteral("settingsPages"))->currentWidget();
    }
    QToolButton* tab(SettingsTab tab) const {
        return view->findChild<QToolButton*>(QStringLiteral("settingsTab.") + rawValue(tab));
    }
    SettingsTab selected() const { return view->model().selectedTab(); }
    // Every scroll area of the shown page scrolled to its end.
    void scrollPageDown() {
        for (auto* area : page()->findChildren<QAbstractScrollArea*>())
            area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
        if (auto* area = qobject_cast<QAbstractScrollArea*>(page()))
            area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    }
    // Tab pressed, and the focus moved on from `from`.
    QWidget* tabFrom(QWidget* from, bool back = false) {
        if (back)
            chord(keyboard, {XK_Shift_L, XK_Tab});
        else
            keyboard.tap(XK_Tab);
        pumpUntil([&] { return QApplication::focusWidget() != from; }, waitMs);
        return QApplication::focusWidget();
    }
};

const char* name(SettingsTab tab) {
    static std::string text;
    text = rawValue(tab).toStdString();
    return text.c_str();
}

} // namespace

// Ctrl+Shift+Tab, as a keyboard sends it, goes to the tab before, round the ends; from a drop-down,
// a history row and the vocabulary editor alike. The focus lands in the new page and shows there,
// on a scrolled page too.
TEST(SettingsWindowOnX11, CtrlShiftTabGoesToThePreviousTab) {
    SettingsWindow rig;
    ASSERT_TRUE(rig.ok());
    const struct {
        SettingsTab from;
        const char* control; // its object name; none: the page's first control
        SettingsTab to;
    } cases[] = {
        {SettingsTab::general, nullptr, SettingsTab::credits},
        {SettingsTab::history, "historyRetentionPicker", SettingsTab::vocabulary},
        {SettingsTab::vocabulary, "vocabularyEditor", SettingsTab::speechModels},
        {SettingsTab::languages, "languageSearch", SettingsTab::general},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(name(c.from));
        rig.view->model().setSelectedTab(c.from);
        QWidget* control = c.control ? rig.page()->findChild<QWidget*>(QLatin1String(c.control))
                                     : settings_widgets::firstControlIn(rig.page());
        ASSERT_NE(control, nullptr);
        control->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(focusBecomes(control));
        // A page scrolled down shows the control the focus lands on all the same.
        rig.view->model().setSelectedTab(c.to);
        rig.scrollPageDown();
        rig.view->model().setSelectedTab(c.from);
        control->setFocus(Qt::TabFocusReason);
        chord(rig.keyboard, {XK_Control_L, XK_Shift_L, XK_Tab});
        ASSERT_TRUE(pumpUntil([&] { return rig.selected() == c.to; }, waitMs))
            << "on " << name(rig.selected());
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        EXPECT_TRUE(rig.page()->isAncestorOf(focus) || focus == rig.tab(c.to))
            << describe(focus).toStdString();
        EXPECT_TRUE(pumpUntil([&] { return onScreen(focus); }, waitMs)) << describe(focus).toStdString();
        EXPECT_TRUE(showsFocus(*rig.shown, focus)) << describe(focus).toStdString();
        if (const auto* editor = qobject_cast<QPlainTextEdit*>(control)) {
            EXPECT_EQ(editor->toPlainText(), QString());
        }
    }
    // Ctrl+Tab goes on to the next one, and Ctrl+Shift+Tab back.
    chord(rig.keyboard, {XK_Control_L, XK_Tab});
    EXPECT_TRUE(pumpUntil([&] { return rig.selected() == SettingsTab::languages; }, waitMs));
    chord(rig.keyboard, {XK_Control_L, XK_Shift_L, XK_Tab});
    EXPECT_TRUE(pumpUntil([&] { return rig.selected() == SettingsTab::general; }, waitMs));
    saveTabPicture(*rig.shown, QStringLiteral("settings-window-x11-ctrl-shift-tab-to-scrolled-general"));
}

// From the tab strip, Tab walks through every control of each tab's page and back to the strip:
// each stop shows on screen, the page scrolling to it, and draws its ring. The page starts scrolled
// to its end, so the first stop lies above the view.
TEST(SettingsWindowOnX11, EveryTabStopShowsOnScreenWithItsRing) {
    SettingsWindow rig;
    ASSERT_TRUE(rig.ok());
    for (SettingsTab tab : allCases<SettingsTab>()) {
        SCOPED_TRACE(name(tab));
        rig.view->model().setSelectedTab(tab);
        QToolButton* strip = rig.tab(tab);
        strip->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(focusBecomes(strip));
        EXPECT_TRUE(showsFocus(*rig.shown, strip));
        rig.scrollPageDown();
        QWidget* focus = strip;
        int stops = 0;
        for (; stops < 80; ++stops) {
            focus = rig.tabFrom(focus);
            ASSERT_NE(focus, nullptr);
            if (focus == strip)
                break;
            const std::string where = describe(focus).toStdString();
            ASSERT_TRUE(rig.page()->isAncestorOf(focus)) << where;
            EXPECT_TRUE(pumpUntil([&] { return onScreen(focus); }, waitMs)) << where;
            EXPECT_TRUE(showsFocus(*rig.shown, focus)) << where;
            if (stops == 0)
                saveTabPicture(*rig.shown,
                               QStringLiteral("settings-window-x11-first-stop-%1").arg(rawValue(tab)));
        }
        EXPECT_EQ(focus, strip) << "the walk came back to the strip";
        EXPECT_EQ(rig.selected(), tab);
    }
}

// A click on another tab while the strip has the focus moves the focus, and its ring, to the
// clicked tab; the arrow keys go on from there.
TEST(SettingsWindowOnX11, AClickOnATabTakesTheStripsFocus) {
    SettingsWindow rig;
    ASSERT_TRUE(rig.ok());
    QToolButton* general = rig.tab(SettingsTab::general);
    general->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(focusBecomes(general));
    QToolButton* vocabulary = rig.tab(SettingsTab::vocabulary);
    clickOn(vocabulary);
    ASSERT_TRUE(pumpUntil([&] { return rig.selected() == SettingsTab::vocabulary; }, waitMs));
    EXPECT_TRUE(focusBecomes(vocabulary)) << describe(QApplication::focusWidget()).toStdString();
    EXPECT_TRUE(showsFocus(*rig.shown, vocabulary));
    saveTabPicture(*rig.shown, QStringLiteral("settings-window-x11-clicked-tab-focus"));
    rig.keyboard.tap(XK_Right);
    EXPECT_TRUE(pumpUntil([&] { return rig.selected() == SettingsTab::history; }, waitMs));
    EXPECT_EQ(QApplication::focusWidget(), rig.tab(SettingsTab::history));
}

// Delete on a focused history row hands the focus to the row after it, else the one before; when
// the last row goes, the picker above the list takes it and shows it.
TEST(SettingsWindowOnX11, DeletingHistoryRowsKeepsTheFocusInSight) {
    SettingsWindow rig;
    ASSERT_TRUE(rig.ok());
    rig.view->model().setSelectedTab(SettingsTab::history);
    auto* picker = rig.page()->findChild<QComboBox*>(QStringLiteral("historyRetentionPicker"));
    ASSERT_NE(picker, nullptr);
    picker->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(focusBecomes(picker));
    const auto row = [&](int index) {
        return QStringLiteral("historyRow.") + rig.history.entries().at(index).id;
    };
    // The middle row: the one after it takes its place, then the one before the last.
    QWidget* focus = rig.tabFrom(picker);
    focus = rig.tabFrom(focus);
    ASSERT_NE(focus, nullptr);
    ASSERT_EQ(focus->objectName(), row(1));
    const QString last = row(2);
    const QString first = row(0);
    rig.keyboard.tap(XK_Delete);
    ASSERT_TRUE(pumpUntil([&] { return rig.history.entries().size() == 2; }, waitMs));
    ASSERT_TRUE(pumpUntil(
        [&] { return QApplication::focusWidget() && QApplication::focusWidget()->objectName() == last; },
        waitMs));
    rig.keyboard.tap(XK_Delete);
    ASSERT_TRUE(pumpUntil([&] { return rig.history.entries().size() == 1; }, waitMs));
    ASSERT_TRUE(pumpUntil(
        [&] { return QApplication::focusWidget() && QApplication::focusWidget()->objectName() == first; },
        waitMs));
    rig.keyboard.tap(XK_Delete);
    ASSERT_TRUE(pumpUntil([&] { return rig.history.entries().isEmpty(); }, waitMs));
    EXPECT_TRUE(focusBecomes(picker)) << describe(QApplication::focusWidget()).toStdString();
    EXPECT_TRUE(showsFocus(*rig.shown, picker));
    saveTabPicture(*rig.shown, QStringLiteral("settings-window-x11-history-emptied-focus"));
}

// Toggling a language, by Space or by a click, keeps the list where it was and the focus on the
// language: the cells stay what they are.
TEST(SettingsWindowOnX11, ToggledLanguagesKeepTheListAndTheFocus) {
    SettingsWindow rig;
    ASSERT_TRUE(rig.ok());
    rig.settings.setSelectedLanguages({DictationLanguage::english});
    rig.view->model().setSelectedTab(SettingsTab::languages);
    auto* list = rig.page()->findChild<QScrollArea*>(QStringLiteral("languageGridScroll"));
    ASSERT_NE(list, nullptr);
    auto* search = rig.page()->findChild<QWidget*>(QStringLiteral("languageSearch"));
    search->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(focusBecomes(search));
    // Down the list to a language below its first view.
    QWidget* focus = search;
    for (int i = 0; i < 20; ++i)
        focus = rig.tabFrom(focus);
    ASSERT_NE(focus, nullptr);
    ASSERT_TRUE(focus->objectName().startsWith(QStringLiteral("languageCell.")))
        << describe(focus).toStdString();
    ASSERT_TRUE(pumpUntil([&] { return onScreen(focus); }, waitMs));
    const int scrolled = list->verticalScrollBar()->value();
    ASSERT_GT(scrolled, 0);
    const QString language = focus->objectName().section(QLatin1Char('.'), 1);
    const auto selectedCount = [&] { return rig.settings.selectedLanguages().size(); };
    rig.keyboard.tap(XK_space);
    ASSERT_TRUE(pumpUntil([&] { return selectedCount() == 2; }, waitMs));
    QApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), focus) << describe(QApplication::focusWidget()).toStdString();
    EXPECT_EQ(list->verticalScrollBar()->value(), scrolled);
    EXPECT_TRUE(rig.settings.isLanguageSelected(*fromRawValue<DictationLanguage>(language)));
    saveTabPicture(*rig.shown, QStringLiteral("settings-window-x11-language-toggled"));
    // A click on another language below.
    QWidget* other =
        rig.page()->findChild<QWidget*>(QStringLiteral("languageCell.") + rawValue(DictationLanguage::greek));
    ASSERT_NE(other, nullptr);
    list->ensureWidgetVisible(other, 0, 0);
    const int before = list->verticalScrollBar()->value();
    clickOn(other);
    ASSERT_TRUE(pumpUntil([&] { return selectedCount() == 3; }, waitMs));
    QApplication::processEvents();
    EXPECT_EQ(list->verticalScrollBar()->value(), before);
    EXPECT_EQ(
        rig.page()->findChild<QWidget*>(QStringLiteral("languageCell.") + rawValue(DictationLanguage::greek)),
        other);
}

namespace {

// The setup window, its commands answered as the app would: a download shows its progress.
struct SetupRig {
    XTestKeyboard keyboard;
    KeysRig keys;
    QStringList posted;
    ObserverToken download;
    SetupWindow window{QStringLiteral("Halvane"), false, keys.commands};

    SetupRig() {
        ModelSectionState missing;
        missing.labelText = QString::fromUtf8(SetupWindowState::modelRequiredText);
        window.applyModelSection(missing);
        download = keys.center.addObserver(intelCommandName(IntelCommand::downloadSpeechModel),
                                           [this](const Notification& n) {
                                               posted << n.name;
                                               ModelSectionState downloading;
                                               downloading.labelText = QStringLiteral("Downloading");
                                               downloading.downloadHidden = true;
                                               downloading.progressHidden = false;
                                               downloading.stopHidden = false;
                                               window.applyModelSection(downloading);
                                           });
    }
    QPushButton* button(const char* name) const {
        return window.findChild<QPushButton*>(QLatin1String(name));
    }
};

} // namespace

// Enter on "Download Required Model" starts the download, and the focus goes to its "Stop", which
// shows it; a Space then stops rather than opening the settings.
TEST(SetupWindowOnX11, EnterOnTheDownloadHandsTheFocusToStop) {
    for (const KeySym key : {XK_Return, XK_KP_Enter}) {
        SetupRig rig;
        ASSERT_TRUE(rig.keyboard.ok());
        ASSERT_TRUE(activate(rig.window));
        // Back from the settings button, which has the focus when the window opens.
        QPushButton* download = rig.button("setupDownloadButton");
        ASSERT_TRUE(focusBecomes(rig.button("setupOpenSettingsButton")));
        chord(rig.keyboard, {XK_Shift_L, XK_Tab});
        ASSERT_TRUE(focusBecomes(download));
        rig.keyboard.tap(key);
        ASSERT_TRUE(pumpUntil([&] { return !rig.posted.isEmpty(); }, waitMs));
        QPushButton* stop = rig.button("setupStopButton");
        EXPECT_TRUE(focusBecomes(stop)) << describe(QApplication::focusWidget()).toStdString();
        EXPECT_TRUE(showsFocus(rig.window, stop));
        saveTabPicture(rig.window, QStringLiteral("setup-window-x11-download-started-focus"));
        rig.window.close();
    }
}

// Tab walks the setup window's buttons round to where it began, each drawing its ring.
TEST(SetupWindowOnX11, EveryTabStopShowsItsRing) {
    SetupRig rig;
    ASSERT_TRUE(rig.keyboard.ok());
    ASSERT_TRUE(activate(rig.window));
    QWidget* start = rig.button("setupOpenSettingsButton");
    ASSERT_TRUE(focusBecomes(start));
    QWidget* focus = start;
    int stops = 0;
    do {
        QWidget* from = focus;
        rig.keyboard.tap(XK_Tab);
        ASSERT_TRUE(pumpUntil([&] { return QApplication::focusWidget() != from; }, waitMs));
        focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        EXPECT_TRUE(pumpUntil([&] { return onScreen(focus); }, waitMs)) << describe(focus).toStdString();
        // The settings button looks like the default while no other button has the focus: its
        // focus shows against another button's.
        EXPECT_TRUE(showsFocus(rig.window, focus, from)) << describe(focus).toStdString();
    } while (focus != start && ++stops < 20);
    EXPECT_EQ(focus, start);
    EXPECT_GE(stops, 5);
}

// Escape closes the setup window, as it does the settings window.
TEST(SetupWindowOnX11, EscapeClosesIt) {
    SetupRig rig;
    ASSERT_TRUE(rig.keyboard.ok());
    ASSERT_TRUE(activate(rig.window));
    rig.keyboard.tap(XK_Escape);
    EXPECT_TRUE(pumpUntil([&] { return !rig.window.isVisible(); }, waitMs));
    EXPECT_TRUE(rig.posted.isEmpty());
}

// Return on a credits card opens its detail, as Space does.
TEST(CreditsOnX11, ReturnOnACardOpensIt) {
    XTestKeyboard keyboard;
    ASSERT_TRUE(keyboard.ok());
    TemporaryBundle bundle;
    const QString notices = QStringLiteral("Licenses/THIRD_PARTY_NOTICES.md");
    ASSERT_TRUE(QFile::copy(QStringLiteral(HLV_BINARY_DIR "/bundle/Halvane/Resources/") + notices,
                            Bundle::main().resourcePath(notices)));
    ThirdPartyAcknowledgmentsView credits(false, Bundle::main(), true);
    credits.resize(720, 560);
    ASSERT_TRUE(activate(credits));
    auto cards = credits.findChildren<QPushButton*>(QRegularExpression(QStringLiteral("^creditCard\\.")));
    ASSERT_FALSE(cards.isEmpty());
    // Tab into the first card.
    for (int i = 0; i < 5 && QApplication::focusWidget() != cards.front(); ++i) {
        QWidget* from = QApplication::focusWidget();
        keyboard.tap(XK_Tab);
        pumpUntil([&] { return QApplication::focusWidget() != from; }, waitMs);
    }
    ASSERT_EQ(QApplication::focusWidget(), cards.front())
        << describe(QApplication::focusWidget()).toStdString();
    EXPECT_TRUE(showsFocus(credits, cards.front()));
    saveTabPicture(credits, QStringLiteral("credits-x11-card-focus"));
    keyboard.tap(XK_Return);
    ASSERT_TRUE(pumpUntil([&] { return credits.detail() != nullptr; }, waitMs));
    EXPECT_EQ(credits.detail()->windowTitle().isEmpty(), false);
    credits.detail()->reject();
}
