#pragma once

#include <QObject>

class QWidget;

namespace hlv {

// Keeps the mouse wheel from changing a value the user did not pick. Under a guarded window a
// drop-down, spin box or slider takes the wheel only while it has the keyboard focus (clicked or
// tabbed into); otherwise the wheel goes on to what holds it, so the page scrolls. Such controls
// also stop taking the focus from the wheel itself. Controls added to the window later are covered
// as well: the guard is one filter on the application, and the window only marks itself.
class WheelGuard : public QObject {
    Q_OBJECT
public:
    // Guards `window` and everything inside it, now and later. Main thread only.
    static void guard(QWidget* window);
    // Whether `widget` lies in a guarded window.
    static bool isGuarded(const QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using QObject::QObject;
};

} // namespace hlv
