#pragma once

#include "HLVPrototype/Dictation/DictationState.h"

#include <QPointF>
#include <QRectF>
#include <QString>

#include <array>
#include <optional>

namespace hlv {

// What the recording pill draws and how it turns mouse gestures into a drag or a click;
// plain values, so the drawing rules are tested without a window. Coordinates have their
// origin at the bottom left with y growing upwards, as the drawing rules are written.
struct RecordingPillModel {
    // Waveform smoothing per animation tick.
    static constexpr double levelSmoothing = 0.28;
    static constexpr double listeningPhaseStep = 0.13;
    static constexpr double transcribingPhaseStep = 0.095;
    // A mouse movement up to this distance is still a click.
    static constexpr double dragThreshold = 3;
    static inline const QString catchingUpText = QStringLiteral("Recognition is catching up\u2026");

    DictationState state;
    double audioLevel = 0;
    bool isHorizontal = false;
    double targetLevel = 0;
    double displayedLevel = 0;
    double phase = 0;
    std::optional<QPointF> dragStartOnScreen;
    std::optional<QPointF> windowStartOrigin;
    bool didDrag = false;

    void setAudioLevel(double level);
    // One animation tick.
    void tick();
    bool animates() const;

    enum class Content { none, errorDot, text, waveform, dots, checkMark };
    Content content() const;
    // The text of a warning, of copied text or the catching-up notice; empty otherwise.
    QString message() const;

    struct Body {
        QRectF rect;
        double white;
        double alpha;
    };
    Body body(const QRectF& bounds) const;

    struct Bar {
        QRectF rect;
    };
    std::array<Bar, 9> waveformBars(const QRectF& bodyRect) const;

    struct Dot {
        QPointF center;
        double diameter;
        double alpha;
    };
    std::array<Dot, 8> transcribingDots(QPointF center) const;
    static std::array<QPointF, 3> checkMark(QPointF center);

    // Mouse gestures in screen coordinates. move() returns the new panel origin while dragging.
    void mouseDown(QPointF onScreen, std::optional<QPointF> windowOrigin);
    std::optional<QPointF> mouseDragged(QPointF onScreen);
    enum class GestureEnd { click, drag };
    GestureEnd mouseUp();
};

} // namespace hlv
