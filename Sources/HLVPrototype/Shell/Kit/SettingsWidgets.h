#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include "HLVPrototype/Settings/SecureStorageStatus.h"

#include <initializer_list>
#include <utility>

class QFrame;
class QLabel;
class QLayout;
class QWidget;

namespace hlv {

// Small pieces the settings tabs share.
namespace settings_widgets {

inline const QColor green(52, 199, 89);
inline const QColor orange(255, 149, 0);
inline const QColor blue(0, 122, 255);

QFont scaled(QFont font, double factor, bool bold = false);
// A bold title-2 heading.
QLabel* title(const QString& text, QWidget* parent);
// A headline-style label.
QLabel* headline(const QString& text, QWidget* parent);
// Caption-sized text in the secondary colour that wraps.
QLabel* caption(const QString& text, QWidget* parent);
// A symbol followed by text, in one wrapping label.
QLabel* symbolText(const QString& symbol, const QString& text, QWidget* parent);
// The orange caption shown while an encrypted store cannot be used.
QLabel* storageWarning(QWidget* parent);
inline constexpr const char* storageWarningText =
    "Secure local storage is unavailable, so changes made now are lost when Halvane quits. Unlock your "
    "keyring, or install a Secret Service keyring (such as GNOME Keyring), to keep them.";
inline constexpr const char* unlockWaitText = "Waiting for the keyring to be unlocked…";
// Shows the storage warning, or the wait for the keyring, for the store's status.
void showStorageStatus(QLabel* warning, SecureStorageStatus status);
// The platform's empty state: a large symbol, a title and a description, centred.
QWidget* emptyState(const QString& symbol, const QString& title, const QString& description, QWidget* parent);
// A frame with a rounded, lightly filled background (`alpha` of 255), for cards and cells.
QFrame* card(const QString& objectName, int radius, int alpha, QWidget* parent);
// Keeps a control at its own width at the start of a row.
QWidget* leading(QWidget* control);
// Takes every item out of the layout; its widgets leave the tree at once and are deleted later,
// so a button may clear the layout that holds it from its own click.
void clearLayout(QLayout* layout);
// The first control inside `area` that the Tab key would reach, in the order of the focus chain.
QWidget* firstControlIn(QWidget* area);
// Shows the parts paired with true and hides the others. When a part that hides holds the focus,
// the first control of the parts that show takes it first, else the control before it: hidden
// with the focus, it would pass the focus on down the window and scroll the page there.
void showOnly(std::initializer_list<std::pair<QWidget*, bool>> parts);
// Scrolls every scroll area inside `root` that holds the control taking the focus until the control
// shows, whoever moved the focus there: Tab from outside the area, a tab switch, the program. A
// click needs none: the pointer was on what it clicked.
void keepFocusInView(QWidget* root);
// Colours a label's text.
void setTextColor(QLabel* label, const QColor& color);
// The secondary text colour of the current palette.
QColor secondaryColor();

} // namespace settings_widgets

} // namespace hlv
