#pragma once

#include "HLVPlatform/Scheduling/Scheduler.h"

#include <QObject>

namespace hlv {

// Timers on the Qt event loop of the thread that owns this object (the main thread in the app).
class QtScheduler final : public QObject, public Scheduler {
public:
    explicit QtScheduler(QObject* parent = nullptr) : QObject(parent) {}
    ~QtScheduler() override { cancelSleeps(); }

    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    WallTime wallClock() const override { return std::chrono::system_clock::now(); }
    TimerHandle after(Duration delay, std::function<void()> fn) override;
    TimerHandle every(Duration interval, std::function<void()> fn) override;

private:
    TimerHandle start(Duration interval, bool repeating, std::function<void()> fn);
};

} // namespace hlv
