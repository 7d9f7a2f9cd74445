#pragma once

#include <QApplication>
#include <QPoint>
#include <QPointF>
#include <QWheelEvent>
#include <QWidget>

namespace hlv::test {

// One notch of the wheel at `point` of the window, handed from the widget under it to its
// parents until one takes it, as the application hands a real wheel on.
inline void wheelAt(QWidget& window, QPoint point, int notches) {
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

// The wheel turned over the whole window, a notch down and back up at every point of a grid.
inline void wheelOverWindow(QWidget& window) {
    for (int notches : {1, -1})
        for (int y = 4; y < window.height(); y += 16)
            for (int x = 4; x < window.width(); x += 24)
                wheelAt(window, QPoint(x, y), notches);
}

} // namespace hlv::test
