#pragma once

#include "HLVPlatform/Scheduling/Scheduler.h"
#include "HLVPrototype/Shell/Indicator/RecordingPillModel.h"

#include <QWidget>

#include <functional>

namespace hlv {

// The custom-drawn content of the recording indicator: idle bar, waveform, ring of dots,
// check mark, error dot or a wrapped message.
class RecordingPillView final : public QWidget {
public:
    // Frame rate of the animation while listening or transcribing.
    static constexpr Duration animationInterval = seconds(1.0 / 60.0);

    explicit RecordingPillView(Scheduler& scheduler, QWidget* parent = nullptr);

    RecordingPillModel& model() { return m_model; }
    const RecordingPillModel& model() const { return m_model; }
    void setState(const DictationState& state) { m_model.state = state; }
    void setAudioLevel(double level) { m_model.setAudioLevel(level); }
    void setHorizontal(bool horizontal) { m_model.isHorizontal = horizontal; }
    // Restarts the clock in the animated states, stops it in the others.
    void updateAnimationClock();
    bool isAnimating() const { return m_animationTimer.isActive(); }
    // The area the pill's body covers, in the view's coordinates.
    QRegion shape() const;

    std::function<void()> onDragEnded;
    std::function<void()> onClick;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    Scheduler& m_scheduler;
    RecordingPillModel m_model;
    TimerHandle m_animationTimer;
};

} // namespace hlv
