#include "HLVPrototype/Shell/Kit/WheelGuard.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFocusEvent>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidget>

namespace hlv {

namespace {

constexpr const char* kGuardedProperty = "hlvWheelGuarded";
// Set on a widget while it holds a focus the user gave it.
constexpr const char* kChosenProperty = "hlvFocusChosen";

// Controls whose value the wheel changes. Scroll bars only move the view and keep the wheel.
bool changesValueOnWheel(const QWidget* widget) {
    if (qobject_cast<const QScrollBar*>(widget))
        return false;
    return qobject_cast<const QComboBox*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget) ||
           qobject_cast<const QAbstractSlider*>(widget);
}

// The wheel passing over a control must not give it the focus either.
void takeFocusOnlyByClickOrTab(QWidget* widget) {
    if (widget->focusPolicy() == Qt::WheelFocus)
        widget->setFocusPolicy(Qt::StrongFocus);
}

// Notes whether the focus a widget gains or loses was the user's choice. Leaving the window, or a
// list opening over the control and closing again, keeps what the focus was. A drop-down's list
// takes the focus into itself as a plain move once it shows, which is no change of choice either.
void noteFocus(QWidget* widget, const QFocusEvent* focus) {
    const Qt::FocusReason reason = focus->reason();
    if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason)
        return;
    if (focus->lostFocus() && QApplication::activePopupWidget())
        return;
    const bool chosen =
        focus->gotFocus() &&
        (reason == Qt::MouseFocusReason || reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason);
    if (chosen || widget->property(kChosenProperty).isValid())
        widget->setProperty(kChosenProperty, chosen);
}

// Whether `widget` has the focus and the user gave it; the focus may sit on a proxy inside it.
bool focusChosen(const QWidget* widget) {
    const QWidget* focus = QApplication::focusWidget();
    return widget->hasFocus() && focus && focus->property(kChosenProperty).toBool();
}

// The control whose value the wheel would change that `widget` lies in (a spin box's line edit
// belongs to its spin box), or none.
QWidget* valueControlOf(QWidget* widget) {
    for (QWidget* w = widget; w; w = w->parentWidget()) {
        if (changesValueOnWheel(w))
            return w;
        if (w->isWindow())
            break;
    }
    return nullptr;
}

// A press on a control that already holds the focus brings no focus event, yet the user chose it
// all the same.
void notePress(QWidget* widget) {
    QWidget* control = valueControlOf(widget);
    QWidget* focus = QApplication::focusWidget();
    if (control && focus && control->hasFocus() && WheelGuard::isGuarded(control))
        focus->setProperty(kChosenProperty, true);
}

} // namespace

void WheelGuard::guard(QWidget* window) {
    if (!window)
        return;
    window->setProperty(kGuardedProperty, true);
    for (QWidget* child : window->findChildren<QWidget*>())
        if (changesValueOnWheel(child))
            takeFocusOnlyByClickOrTab(child);
    static QPointer<WheelGuard> installed;
    if (installed || !qApp)
        return;
    installed = new WheelGuard(qApp);
    qApp->installEventFilter(installed);
}

bool WheelGuard::isGuarded(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget())
        if (w->property(kGuardedProperty).toBool())
            return true;
    return false;
}

bool WheelGuard::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::FocusIn || type == QEvent::FocusOut) {
        if (auto* widget = qobject_cast<QWidget*>(watched))
            noteFocus(widget, static_cast<const QFocusEvent*>(event));
        return false;
    }
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) {
        if (auto* widget = qobject_cast<QWidget*>(watched))
            notePress(widget);
        return false;
    }
    // A control is looked at when it first shows, inside the window by then.
    if (type != QEvent::Wheel && type != QEvent::Show)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || !changesValueOnWheel(widget) || !isGuarded(widget))
        return false;
    takeFocusOnlyByClickOrTab(widget);
    if (type == QEvent::Show || focusChosen(widget))
        return false;
    // The control never sees the wheel: it goes on to the parents, up to the page's scroll area.
    const auto* wheel = static_cast<const QWheelEvent*>(event);
    for (QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
        QWheelEvent handed(widget->mapTo(parent, wheel->position()), wheel->globalPosition(),
                           wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(), wheel->modifiers(),
                           wheel->phase(), wheel->inverted(), wheel->source(), wheel->pointingDevice());
        QCoreApplication::sendEvent(parent, &handed);
        if (handed.isAccepted() || parent->isWindow())
            break;
    }
    event->accept();
    return true;
}

} // namespace hlv
