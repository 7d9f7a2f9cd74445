#include "HLVPrototype/Shell/Windows/WindowKeys.h"

#include "HLVPrototype/Shell/Kit/IntelCommandTarget.h"
#include "HLVPrototype/Shell/Windows/SettingsWindowHost.h"
#include "HLVPrototype/Shell/Windows/SetupWindow.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QWidget>

#include <utility>

namespace hlv {

namespace {

bool is(const QKeyEvent* key, Qt::KeyboardModifiers modifiers, int code) {
    return (key->modifiers() & ~Qt::KeypadModifier) == modifiers && key->key() == code;
}

void closeMenus() {
    while (QWidget* popup = QApplication::activePopupWidget())
        if (!popup->close())
            break;
}

} // namespace

WindowKeys::WindowKeys(IntelCommandTarget& commands, QObject* parent)
    : QObject(parent), m_commands(commands) {
    if (qApp)
        qApp->installEventFilter(this);
}

WindowKeys::~WindowKeys() {
    if (qApp)
        qApp->removeEventFilter(this);
}

bool WindowKeys::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride) {
        // A drop-down list may close itself on this first sight of the key, before the press
        // arrives: that Escape is the list's, not the window's.
        if (static_cast<const QKeyEvent*>(event)->key() == Qt::Key_Escape &&
            QApplication::activePopupWidget())
            m_escapeClosedList = true;
        return false;
    }
    // A key press reaches the window first and then its widgets; look at it once.
    if (event->type() != QEvent::KeyPress || !watched->isWindowType())
        return false;
    const auto* key = static_cast<const QKeyEvent*>(event);
    const bool escapeClosedList = std::exchange(m_escapeClosedList, false) && key->key() == Qt::Key_Escape;
    if (is(key, Qt::ControlModifier, Qt::Key_Comma)) {
        closeMenus();
        m_commands.openSettings();
        return true;
    }
    if (is(key, Qt::ControlModifier, Qt::Key_Q)) {
        closeMenus();
        m_commands.quit();
        return true;
    }
    const bool closeKey = is(key, Qt::ControlModifier, Qt::Key_W);
    const bool escape = is(key, Qt::NoModifier, Qt::Key_Escape);
    // An open menu or drop-down list handles its own Escape.
    if ((!closeKey && !escape) || QApplication::activePopupWidget() || (escape && escapeClosedList))
        return false;
    QWidget* window = QApplication::activeWindow();
    if (!window)
        return false;
    if (auto* dialog = qobject_cast<QDialog*>(window)) {
        // A dialog already answers Escape, through its own Cancel where it has one.
        if (escape)
            return false;
        dialog->reject();
        return true;
    }
    if (closeKey || findSettingsWindow({window}) == window || dynamic_cast<SetupWindow*>(window)) {
        window->close();
        return true;
    }
    return false;
}

} // namespace hlv
