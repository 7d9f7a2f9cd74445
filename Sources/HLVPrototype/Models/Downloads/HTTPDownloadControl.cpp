/*
 * Combines the progress of a download made of segments or external work into one fraction, and
 * applies the scheduling policy to it. Activity reported through updateScheduling() becomes a
 * priority and a suspended flag, passed to the attached task and to an external handler. Progress,
 * phase, task and handler share one lock, and handlers are called after it is released. The
 * coordinator is held by reference and used in the destructor, so it must outlive every control.
 */
#include "HLVPrototype/Models/Downloads/HTTPDownloadControl.h"

#include "HLVPrototype/Models/Downloads/ModelDownloadPriorityCoordinator.h"

#include <algorithm>
#include <cmath>

namespace hlv {

namespace {

// Negative and not-a-number count as 0, anything above 1 as 1.
double clampUnit(double value) {
    // Not-a-number fails every comparison, so the negated test catches it; value < 0 would let it
    // through.
    if (!(value >= 0))
        return 0;
    return std::min(value, 1.0);
}

constexpr const char* kPausedForDictation = "Paused for dictation";
constexpr const char* kDownloading = "Downloading";

} // namespace

HTTPDownloadControl::HTTPDownloadControl(HLVModelDownloadImportance importance,
                                         ModelDownloadPriorityCoordinator& coordinator)
    : m_importance(importance), m_coordinator(coordinator) {}

std::shared_ptr<HTTPDownloadControl>
HTTPDownloadControl::create(HLVModelDownloadImportance importance,
                            ModelDownloadPriorityCoordinator& coordinator) {
    // Registration needs a shared pointer to the control, which does not exist yet inside the
    // constructor, so it happens here.
    std::shared_ptr<HTTPDownloadControl> control(new HTTPDownloadControl(importance, coordinator));
    coordinator.registerControl(control);
    return control;
}

HTTPDownloadControl::~HTTPDownloadControl() {
    m_coordinator.pruneReleased();
}

double HTTPDownloadControl::fractionCompleted() const {
    std::lock_guard lock(m_lock);
    double taskFraction = m_lastTaskFraction;
    if (m_task)
        taskFraction = std::max(taskFraction, m_task->fractionCompleted());
    else if (!(taskFraction > 0))
        taskFraction = 0;
    double current = std::max(m_externalProgress, taskFraction);
    if (!(current >= 0))
        current = 0;
    // A segment count below 1 would divide by zero or flip the sign; it counts as one segment.
    const double count = static_cast<double>(std::max(m_segmentCount, 1LL));
    // With index 1 of 4 segments and the current one half done, this gives (1 + 0.5) / 4 = 0.375.
    const double result = (static_cast<double>(m_segmentIndex) + current) / count;
    return clampUnit(result);
}

QString HTTPDownloadControl::phase() const {
    std::lock_guard lock(m_lock);
    return QString::fromStdString(m_storedPhase);
}

void HTTPDownloadControl::setPhase(const QString& phase) {
    std::string text = phase.toStdString();
    std::lock_guard lock(m_lock);
    m_storedPhase = std::move(text);
}

void HTTPDownloadControl::setExternalSchedulingHandler(SchedulingHandler handler) {
    const auto activity = m_coordinator.activity();
    const auto scheduling =
        HLVModelDownloadPolicy::scheduling(m_importance, activity.requiredActive, activity.runtimeActive);
    SchedulingHandler previous;
    {
        std::lock_guard lock(m_lock);
        previous = std::exchange(m_externalSchedulingHandler, handler);
    }
    // `previous` is destroyed here, outside the lock: its captures may own anything.
    previous = nullptr;
    // A new handler learns the current scheduling at once and need not wait for the next change.
    // An empty handler just removes the old one.
    if (handler)
        handler(scheduling.priority, scheduling.suspended);
}

void HTTPDownloadControl::updateScheduling(bool requiredActive, bool runtimeActive) {
    const auto scheduling = HLVModelDownloadPolicy::scheduling(m_importance, requiredActive, runtimeActive);
    SchedulingHandler handler;
    {
        std::lock_guard lock(m_lock);
        if (m_task) {
            m_task->setPriority(static_cast<float>(scheduling.priority));
            // The flag makes suspend and resume strictly alternate: repeated updates with the same
            // state change only the priority, and a task is resumed only if it was suspended here.
            if (scheduling.suspended && !m_suspendedForRuntime) {
                m_task->suspend();
                m_suspendedForRuntime = true;
                m_storedPhase = kPausedForDictation;
            } else if (!scheduling.suspended && m_suspendedForRuntime) {
                m_task->resume();
                m_suspendedForRuntime = false;
                m_storedPhase = kDownloading;
            }
        }
        // Copied under the lock and called outside it, so the handler can call back into this
        // control.
        handler = m_externalSchedulingHandler;
    }
    if (handler)
        handler(scheduling.priority, scheduling.suspended);
}

// Resets all progress within the segment; the index, counted from 0, then stands for the segments
// already finished.
void HTTPDownloadControl::beginSegment(long long index, long long count) {
    std::lock_guard lock(m_lock);
    m_segmentIndex = index;
    m_segmentCount = count;
    m_lastTaskFraction = 0;
    m_externalProgress = 0;
    m_externalProgressBase = 0;
    m_externalProgressLength = 1;
    m_storedPhase = kDownloading;
}

void HTTPDownloadControl::beginExternalRange(double base, double length) {
    const double clampedBase = clampUnit(base);
    const double clampedLength = clampUnit(length);
    std::lock_guard lock(m_lock);
    m_segmentIndex = 0;
    m_segmentCount = 1;
    // Progress is kept at its highest value, so a range that starts lower does not move it
    // backwards.
    m_externalProgress = std::max(m_externalProgress, clampedBase);
    m_externalProgressBase = clampedBase;
    m_externalProgressLength = clampedLength;
}

void HTTPDownloadControl::updateExternalProgress(double progress, const QString& phase) {
    const double p = clampUnit(progress);
    std::string text = phase.toStdString();
    std::lock_guard lock(m_lock);
    // Maps progress within the range onto the whole: base 0.4, length 0.5 and progress 0.6 give
    // 0.4 + 0.6 * 0.5 = 0.7. A lower result than before is ignored, though the phase still
    // changes.
    m_externalProgress = std::max(m_externalProgress, m_externalProgressBase + p * m_externalProgressLength);
    m_storedPhase = std::move(text);
}

void HTTPDownloadControl::cancel() {
    std::lock_guard lock(m_lock);
    if (m_task)
        m_task->cancel();
}

void HTTPDownloadControl::attachTask(std::shared_ptr<HTTPDownloadTask> task) {
    std::lock_guard lock(m_lock);
    m_task = std::move(task);
    // The flag described the previous task. Left true, it would make updateScheduling() skip
    // suspending the new one.
    m_suspendedForRuntime = false;
}

HTTPDownloadControl::ExternalProgress HTTPDownloadControl::externalProgress() const {
    std::lock_guard lock(m_lock);
    // All three values are read under one lock, so they belong to the same moment.
    return {m_externalProgress, m_externalProgressBase, m_externalProgressLength};
}

bool HTTPDownloadControl::hasExternalSchedulingHandler() const {
    std::lock_guard lock(m_lock);
    return static_cast<bool>(m_externalSchedulingHandler);
}

} // namespace hlv
