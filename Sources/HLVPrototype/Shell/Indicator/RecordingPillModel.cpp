/*
 * Holds what the recording pill shows and how it reacts to the mouse, as plain state and geometry
 * without a widget. The dictation kind selects the content, the message and the body; tick()
 * advances the smoothed level and the phase, from which bars and dots are computed on request. A
 * gesture runs from mouseDown() through mouseDragged() to mouseUp(), which tells a click from a
 * drag.
 */
#include "HLVPrototype/Shell/Indicator/RecordingPillModel.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace hlv {

using K = DictationState::Kind;

void RecordingPillModel::setAudioLevel(double level) {
    audioLevel = level;
    // NaN falls to 0 with the values at or below 0.
    targetLevel = level > 1 ? 1 : (level > 0 ? level : 0);
}

void RecordingPillModel::tick() {
    // Each tick closes the same share of the remaining gap, so the bars glide to a new level. The
    // phase goes into sine and cosine and needs no wrapping.
    displayedLevel += (targetLevel - displayedLevel) * levelSmoothing;
    phase += state.kind() == K::transcribing ? transcribingPhaseStep : listeningPhaseStep;
}

bool RecordingPillModel::animates() const {
    return state.kind() == K::listening || state.kind() == K::transcribing;
}

RecordingPillModel::Content RecordingPillModel::content() const {
    switch (state.kind()) {
    case K::ready:
        return Content::none;
    case K::error:
        return Content::errorDot;
    case K::warning:
    case K::listeningBehind:
    // The text is waiting on the clipboard: the user has to paste it, so the pill says how
    // instead of showing the check mark of an insert that did not happen.
    case K::copied:
        return Content::text;
    case K::listening:
        return Content::waveform;
    case K::transcribing:
        return Content::dots;
    case K::success:
    case K::insertedAndClipboardRestored:
    case K::insertedAndTranscriptKept:
    case K::insertionSentClipboardChanged:
        return Content::checkMark;
    }
    return Content::none;
}

// Has to cover the kinds for which content() answers text, as the panel's height is measured from
// this string.
QString RecordingPillModel::message() const {
    if (state.kind() == K::warning)
        return state.text();
    if (state.kind() == K::listeningBehind)
        return catchingUpText;
    if (state.kind() == K::copied)
        return state.title();
    return {};
}

RecordingPillModel::Body RecordingPillModel::body(const QRectF& bounds) const {
    if (state.kind() == K::ready) {
        const QSizeF size = isHorizontal ? QSizeF(24, 6) : QSizeF(6, 24);
        QRectF rect(QPointF(), size);
        rect.moveCenter(bounds.center());
        return {rect, 0.18, 0.9};
    }
    // Inset by 2 on each side: an active panel of 72 by 26 holds a body of 68 by 22.
    return {bounds.adjusted(2, 2, -2, -2), 0.15, 0.94};
}

std::array<RecordingPillModel::Bar, 9> RecordingPillModel::waveformBars(const QRectF& bodyRect) const {
    // The floor keeps the wave visible in silence.
    const double level = std::max(displayedLevel, 0.3);
    const QPointF c = bodyRect.center();
    std::array<Bar, 9> bars{};
    for (int i = 0; i < 9; ++i) {
        const int k = i - 4;
        // Bars shorten towards both ends: the middle one has factor 1, while the outermost would
        // have 1 - 4 / 5.5 = 0.27 and is raised to 0.3.
        const double envelope = std::max(1.0 - std::abs(k) / 5.5, 0.3);
        const double wave = std::sin(i * 0.92 + phase) * 0.5 + 0.5;
        const double shape = wave * 0.52 + 0.48;
        // The shape runs from 0.48 to 1, so at level 1 the middle bar reaches at most 19.5 + 2.5 =
        // 22, the thickness of the active body.
        const double length = envelope * 19.5 * level * shape + 2.5;
        const QSizeF size = isHorizontal ? QSizeF(2.4, length) : QSizeF(length, 2.4);
        const QPointF center = isHorizontal ? QPointF(c.x() + 5 * k, c.y()) : QPointF(c.x(), c.y() + 5 * k);
        QRectF rect(QPointF(), size);
        rect.moveCenter(center);
        bars[static_cast<std::size_t>(i)] = {rect};
    }
    return bars;
}

std::array<RecordingPillModel::Dot, 8> RecordingPillModel::transcribingDots(QPointF center) const {
    std::array<Dot, 8> dots{};
    for (int i = 0; i < 8; ++i) {
        // Eight dots stand 45 degrees apart and turn with the phase. Their last value climbs from
        // 0.29375 to 0.95 around the ring.
        const double angle = i * std::numbers::pi / 4 + phase;
        dots[static_cast<std::size_t>(i)] = {
            QPointF(center.x() + 7 * std::cos(angle), center.y() + 7 * std::sin(angle)), 2.4,
            0.2 + (i + 1) * 0.09375};
    }
    return dots;
}

std::array<QPointF, 3> RecordingPillModel::checkMark(QPointF c) {
    return {QPointF(c.x() - 7, c.y()), QPointF(c.x() - 2, c.y() - 5), QPointF(c.x() + 8, c.y() + 6)};
}

void RecordingPillModel::mouseDown(QPointF onScreen, std::optional<QPointF> windowOrigin) {
    dragStartOnScreen = onScreen;
    windowStartOrigin = windowOrigin;
    didDrag = false;
}

std::optional<QPointF> RecordingPillModel::mouseDragged(QPointF onScreen) {
    if (!dragStartOnScreen || !windowStartOrigin)
        return std::nullopt;
    const QPointF delta = onScreen - *dragStartOnScreen;
    // Once past the threshold the gesture stays a drag, even if the pointer returns to its start.
    if (std::hypot(delta.x(), delta.y()) > dragThreshold)
        didDrag = true;
    if (!didDrag)
        return std::nullopt;
    // Start origin plus total movement, so rounding of single moves does not add up.
    return *windowStartOrigin + delta;
}

RecordingPillModel::GestureEnd RecordingPillModel::mouseUp() {
    dragStartOnScreen.reset();
    windowStartOrigin.reset();
    // didDrag is kept until the next mouseDown() clears it. A press without a window origin cannot
    // become a drag and ends as a click.
    return didDrag ? GestureEnd::drag : GestureEnd::click;
}

} // namespace hlv
