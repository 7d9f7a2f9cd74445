#pragma once

#include <QObject>

class QWidget;

namespace hlv {

// Keeps the mouse wheel from changing a value the user did not pick. Under a guarded window a
// drop-down, spin box or slider takes the wheel only while it holds a focus the user gave it by
// clicking it or tabbing into it; a focus that a tab switch, a window activation or the program
// moved there is no such choice. Otherwise the wheel goes on to what holds the control, so the page
// scrolls. Such controls also stop taking the focus from the wheel itself. Controls added to the
// window later are covered as well: the guard is one filter on the application, and the window only
// marks itself.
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
