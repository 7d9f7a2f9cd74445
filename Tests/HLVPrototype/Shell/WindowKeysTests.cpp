/*
 * Sends key presses to windows and checks which commands are posted and which windows close. A
 * press goes to the native window; a command it sets off travels as a notification through the
 * center, where the rig records its name. Tests never call `keys` themselves but keep the rig
 * alive while they press. A window must be shown before it is pressed, since the press needs its
 * native handle.
 */
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPrototype/Shell/Kit/IntelCommandTarget.h"
#include "HLVPrototype/Shell/Tray/StatusMenu.h"
#include "HLVPrototype/Shell/Windows/SetupWindow.h"
#include "HLVPrototype/Shell/Windows/WindowKeys.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QWindow>

#include <gtest/gtest.h>

#include <vector>

using namespace hlv;

namespace {

// The members are declared in the order they depend on each other. The observers capture `this`,
// so a rig must stay where it was built.
struct Rig {
    NotificationCenter center;
    IntelCommandTarget commands{center};
    WindowKeys keys{commands};
    StatusMenu menu{commands, QStringLiteral("Halvane")};
    QStringList posted;
    std::vector<ObserverToken> tokens;

    Rig() {
        // Observes every command, not just the expected ones, so a stray command also lands in
        // `posted` and breaks the comparison.
        for (IntelCommand command : allIntelCommands)
            tokens.push_back(center.addObserver(intelCommandName(command),
                                                [this](const Notification& n) { posted << n.name; }));
    }
};

// A key pressed in `window` as the application delivers it: to the window, which hands it to
// the widget with the focus.
void press(QWidget& window, Qt::KeyboardModifiers modifiers, int key) {
    QApplication::setActiveWindow(&window);
    QKeyEvent event(QEvent::KeyPress, key, modifiers);
    // The handle is null until the native window is created, which show() does.
    ASSERT_NE(window.windowHandle(), nullptr);
    // sendEvent() returns after the event has been handled, so callers can look at the result at
    // once.
    QApplication::sendEvent(window.windowHandle(), &event);
}

QString name(IntelCommand command) {
    return intelCommandName(command);
}

} // namespace

// The tray menu shows these keys; they work in every window of the app.
TEST(WindowKeys, TheMenusKeysWorkInEveryWindow) {
    Rig rig;
    // The menu's actions are read below, so it has to be installed first.
    ASSERT_TRUE(rig.menu.installIfNeeded());
    QAction* settings = nullptr;
    QAction* quit = nullptr;
    // Looks for the actions by shortcut, not by text, so a menu that no longer shows one of these
    // keys fails the asserts below.
    for (QAction* action : rig.menu.menu()->actions()) {
        if (action->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_Comma))
            settings = action;
        if (action->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_Q))
            quit = action;
    }
    ASSERT_NE(settings, nullptr);
    ASSERT_NE(quit, nullptr);

    QWidget settingsWindow;
    settingsWindow.setWindowTitle(QStringLiteral("Halvane Settings"));
    // A text field with the focus takes typed keys itself; the shortcuts have to work even then.
    auto* field = new QLineEdit(&settingsWindow);
    QWidget setupWindow;
    setupWindow.setWindowTitle(QStringLiteral("Welcome to Halvane"));
    // Has the settings window as parent but lives on the stack. Being declared later, it is
    // destroyed first, so the parent does not delete it.
    QDialog dialog(&settingsWindow);
    for (QWidget* window : {&settingsWindow, &setupWindow, static_cast<QWidget*>(&dialog)}) {
        window->show();
        field->setFocus();
        press(*window, Qt::ControlModifier, Qt::Key_Comma);
        press(*window, Qt::ControlModifier, Qt::Key_Q);
        // Comparing the whole list also catches a key handled twice, for example by both the menu
        // and the window.
        EXPECT_EQ(rig.posted, QStringList({name(IntelCommand::openSettings), name(IntelCommand::quit)}))
            << window->windowTitle().toStdString();
        rig.posted.clear();
    }
    dialog.hide();

    // With the menu open, too; the menu closes.
    rig.menu.menu()->popup(QPoint(10, 10));
    ASSERT_EQ(QApplication::activePopupWidget(), rig.menu.menu());
    press(*rig.menu.menu(), Qt::ControlModifier, Qt::Key_Comma);
    EXPECT_EQ(rig.posted, QStringList({name(IntelCommand::openSettings)}));
    EXPECT_FALSE(rig.menu.menu()->isVisible());
}

// Escape and Ctrl+W close the settings window, the setup window and dialogs; Ctrl+W closes the
// app's other windows, where Escape is left alone.
TEST(WindowKeys, EscapeAndCtrlWClose) {
    Rig rig;
    // The title matters, not just the class: a plain QWidget called "Halvane Settings" closes on
    // Escape, while one called "Open Source & Credits" stays open. The last case adds Shift to
    // Ctrl+W and must close nothing, so the modifiers have to match exactly.
    const struct {
        const char* title;
        bool dialog; // else a plain window; the setup window by its title
        Qt::KeyboardModifiers modifiers;
        int key;
        bool closes;
    } cases[] = {
        {"Halvane Settings", false, Qt::NoModifier, Qt::Key_Escape, true},
        {"Halvane Settings", false, Qt::ControlModifier, Qt::Key_W, true},
        {"Open Source & Credits", false, Qt::ControlModifier, Qt::Key_W, true},
        {"Open Source & Credits", false, Qt::NoModifier, Qt::Key_Escape, false},
        {"Welcome to Halvane", false, Qt::NoModifier, Qt::Key_Escape, true},
        {"Welcome to Halvane", false, Qt::ControlModifier, Qt::Key_W, true},
        {"Enable Smart Local?", true, Qt::NoModifier, Qt::Key_Escape, true},
        {"Enable Smart Local?", true, Qt::ControlModifier, Qt::Key_W, true},
        {"Halvane Settings", false, Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_W, false},
    };
    for (const auto& c : cases) {
        std::unique_ptr<QWidget> window;
        if (c.dialog)
            window = std::make_unique<QDialog>();
        else if (QString::fromLatin1(c.title).startsWith(QStringLiteral("Welcome")))
            window = std::make_unique<SetupWindow>(QStringLiteral("Halvane"), false, rig.commands);
        else
            window = std::make_unique<QWidget>();
        // Set before the press, since the keys tell plain windows apart by title.
        window->setWindowTitle(QString::fromLatin1(c.title));
        window->show();
        press(*window, c.modifiers, c.key);
        // The pointer still owns the window after it has closed, so closing may hide it but must
        // not delete it.
        EXPECT_EQ(!window->isVisible(), c.closes) << c.title << " " << c.key;
        // Closing a window, the setup window included, posts no command.
        EXPECT_TRUE(rig.posted.isEmpty());
    }
}
