/*
 * Draws the recording pill from its model and feeds the model with timer ticks and mouse gestures.
 * The view holds no drawing state of its own: painting asks the model for the body, the content
 * kind and the shapes, and mouse events go to the model, which decides between drag and click.
 * Setting the state on the view neither starts the clock nor repaints, so a state change needs
 * updateAnimationClock() after it before an animated state moves. The model's upward y axis is
 * turned round once for painting and once for the shape.
 */
#include "HLVPrototype/Shell/Indicator/RecordingPillView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QRegion>

#include <algorithm>

namespace hlv {

namespace {
const QColor systemOrange(255, 149, 0);
const QColor systemGreen(52, 199, 89);
constexpr double cornerRadius = 15;

QColor whiteWithAlpha(double white, double alpha) {
    QColor c =
        QColor::fromRgbF(static_cast<float>(white), static_cast<float>(white), static_cast<float>(white));
    c.setAlphaF(static_cast<float>(alpha));
    return c;
}

QPainterPath capsule(const QRectF& rect, double radius) {
    // The radius is capped at half the shorter side, so a small shape becomes fully round: a 40 by
    // 20 body with radius 15 gets 10.
    const double r = std::min({radius, rect.width() / 2, rect.height() / 2});
    QPainterPath path;
    path.addRoundedRect(rect, r, r);
    return path;
}

void fillCapsule(QPainter& p, const QRectF& rect, double radius, const QColor& color) {
    p.fillPath(capsule(rect, radius), color);
}
} // namespace

RecordingPillView::RecordingPillView(Scheduler& scheduler, QWidget* parent)
    : QWidget(parent), m_scheduler(scheduler) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
}

void RecordingPillView::updateAnimationClock() {
    // Cancelling first means a repeated call replaces the running timer, and a state without
    // animation ends with none.
    m_animationTimer.cancel();
    if (!m_model.animates())
        return;
    // The tick goes through a guarded pointer that turns null when the widget is destroyed, so a
    // late tick does nothing.
    QPointer<RecordingPillView> self(this);
    m_animationTimer = m_scheduler.every(animationInterval, [self] {
        if (!self)
            return;
        self->m_model.tick();
        self->update();
    });
}

QRegion RecordingPillView::shape() const {
    // In a view 100 high, a body from y 10 to 40 has bottom() 40, so its top moves to 60 and it
    // covers 60 to 90 in widget coordinates.
    QRectF body = m_model.body(QRectF(0, 0, width(), height())).rect;
    // The body is laid out from the bottom left, as the drawing is.
    body.moveTop(height() - body.bottom());
    return QRegion(capsule(body, cornerRadius).toFillPolygon().toPolygon());
}

void RecordingPillView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds(0, 0, width(), height());
    // The drawing rules put the origin at the bottom left with y growing upwards.
    p.translate(0, height());
    // With the shift before it, this maps model y to height minus y: 10 in a view 100 high lands
    // at 90.
    p.scale(1, -1);

    const auto body = m_model.body(bounds);
    fillCapsule(p, body.rect, cornerRadius, whiteWithAlpha(body.white, body.alpha));
    const QPointF center = body.rect.center();

    switch (m_model.content()) {
    case RecordingPillModel::Content::none:
        break;
    case RecordingPillModel::Content::errorDot: {
        QPainterPath dot;
        dot.addEllipse(center, 8, 8);
        p.fillPath(dot, systemOrange);
        break;
    }
    case RecordingPillModel::Content::text: {
        // Text drawn under the flipped transform would come out mirrored, so it returns to widget
        // coordinates.
        p.resetTransform();
        QFont font = p.font();
        font.setPointSizeF(12);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(bounds.adjusted(12, 12, -12, -12), Qt::AlignCenter | Qt::TextWordWrap, m_model.message());
        break;
    }
    case RecordingPillModel::Content::waveform:
        for (const auto& bar : m_model.waveformBars(body.rect))
            fillCapsule(p, bar.rect, 1.2, Qt::white);
        break;
    case RecordingPillModel::Content::dots:
        for (const auto& dot : m_model.transcribingDots(center)) {
            QPainterPath path;
            path.addEllipse(dot.center, dot.diameter / 2, dot.diameter / 2);
            p.fillPath(path, whiteWithAlpha(1, dot.alpha));
        }
        break;
    case RecordingPillModel::Content::checkMark: {
        const auto points = RecordingPillModel::checkMark(center);
        QPen pen(systemGreen, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        p.drawPolyline(points.data(), static_cast<int>(points.size()));
        break;
    }
    }
}

void RecordingPillView::mousePressEvent(QMouseEvent* event) {
    const QWidget* panel = window();
    m_model.mouseDown(event->globalPosition(),
                      panel ? std::optional<QPointF>(QPointF(panel->pos())) : std::optional<QPointF>());
    event->accept();
}

void RecordingPillView::mouseMoveEvent(QMouseEvent* event) {
    // The model gives an origin only while dragging. Global positions are used because local ones
    // would shift as the window moves under the pointer.
    if (const auto origin = m_model.mouseDragged(event->globalPosition()))
        window()->move(origin->toPoint());
}

void RecordingPillView::mouseReleaseEvent(QMouseEvent*) {
    // A finished drag reports only its end, never a click as well; either callback may be left
    // unset.
    if (m_model.mouseUp() == RecordingPillModel::GestureEnd::drag) {
        if (onDragEnded)
            onDragEnded();
    } else if (onClick) {
        onClick();
    }
}

} // namespace hlv
