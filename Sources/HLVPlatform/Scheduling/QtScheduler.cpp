/*
 * Runs callbacks from QTimer objects parented to the scheduler, each sharing a small state with
 * the TimerHandle that can cancel it.
 */
#include "HLVPlatform/Scheduling/QtScheduler.h"

#include <QPointer>
#include <QTimer>

namespace hlv {

TimerHandle QtScheduler::after(Duration delay, std::function<void()> fn) {
    return start(delay, false, std::move(fn));
}

TimerHandle QtScheduler::every(Duration interval, std::function<void()> fn) {
    return start(interval, true, std::move(fn));
}

TimerHandle QtScheduler::start(Duration interval, bool repeating, std::function<void()> fn) {
    auto state = std::make_shared<TimerHandle::State>();
    auto* timer = new QTimer(this);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setSingleShot(!repeating);
    // Rounds up so a timer is not set shorter than asked: 1.2 ms becomes 2 ms, and a negative
    // delay becomes 0.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(interval, Duration::zero()));
    timer->setInterval(ms);
    QPointer<QTimer> guard(timer);
    // The timer keeps the state alive, so a detached handle still fires.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, repeating, state, fn = std::move(fn)] {
        if (!state->active) {
            timer->deleteLater();
            return;
        }
        if (!repeating) {
            // Cleared before fn(), so cancelling from inside the callback does nothing more.
            // deleteLater() keeps the timer, and the running lambda it holds, until control
            // returns to the event loop.
            state->active = false;
            timer->deleteLater();
        }
        fn();
    });
    // The guard turns null once the timer is deleted, so a late cancel is harmless.
    state->cancel = [guard] {
        if (guard) {
            guard->stop();
            guard->deleteLater();
        }
    };
    timer->start();
    return TimerHandle(state);
}

} // namespace hlv
