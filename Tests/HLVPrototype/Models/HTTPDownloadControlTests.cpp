/*
 * Checks how downloads yield to dictation and to required downloads, and how their progress is
 * added up. A coordinator counts running work of both kinds and, at each begin or end, pushes a
 * priority and a suspended flag to the controls registered with it; a control passes them to its
 * handler or attached task. The tests drive the coordinator and read the outcome from a recording
 * handler or task. Progress is tested apart from that, by feeding reports, ranges and segments
 * into a control.
 */
#include "HLVPrototype/Models/Downloads/HTTPDownloadControl.h"
#include "HLVPrototype/Models/Downloads/ModelDownloadPriorityCoordinator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace hlv {
namespace {

using Importance = HLVModelDownloadImportance;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Call {
    double priority;
    bool suspended;
    // Compares doubles exactly, which works because the priorities 0.25, 0.5 and 0.75 have exact
    // binary forms.
    bool operator==(const Call&) const = default;
};

// Records every scheduling handed to the handler.
struct HandlerLog {
    std::vector<Call> calls;
    // The lambda holds a pointer to this log, so the log must not be moved or destroyed while a
    // push can still arrive.
    HTTPDownloadControl::SchedulingHandler handler() {
        return [this](double priority, bool suspended) { calls.push_back({priority, suspended}); };
    }
};

// Counts calls instead of keeping a paused state, so a second suspend without a resume in between
// shows up as 2.
class RecordingTask : public HTTPDownloadTask {
public:
    void setPriority(float priority) override { priorities.push_back(priority); }
    void suspend() override { ++suspends; }
    void resume() override { ++resumes; }
    void cancel() override { ++cancels; }
    double fractionCompleted() const override { return fraction; }

    std::vector<float> priorities;
    int suspends = 0;
    int resumes = 0;
    int cancels = 0;
    double fraction = 0;
};

TEST(HTTPDownloadControlTest, StartsWithItsInitialValues) {
    // Declared before the control so that it is destroyed after it: releasing a control takes it
    // out of the coordinator, which must still exist then.
    ModelDownloadPriorityCoordinator coordinator;
    const auto control = HTTPDownloadControl::create(Importance::optional, coordinator);
    EXPECT_EQ(control->importance(), Importance::optional);
    EXPECT_EQ(control->phase(), "Downloading");
    EXPECT_EQ(control->fractionCompleted(), 0.0);
    const auto external = control->externalProgress();
    EXPECT_EQ(external.progress, 0.0);
    EXPECT_EQ(external.base, 0.0);
    EXPECT_EQ(external.length, 1.0);
    EXPECT_FALSE(control->hasExternalSchedulingHandler());
    EXPECT_EQ(coordinator.registeredControlCount(), 1u);
}

TEST(HTTPDownloadControlTest, ControlsRegisterWithTheInstalledSharedCoordinator) {
    ModelDownloadPriorityCoordinator installed;
    ModelDownloadPriorityCoordinator::install(&installed);
    auto& shared = ModelDownloadPriorityCoordinator::shared();
    EXPECT_EQ(&shared, &installed);
    auto control = HTTPDownloadControl::create(Importance::required, shared);
    EXPECT_EQ(shared.registeredControlCount(), 1u);
    control.reset();
    EXPECT_EQ(shared.registeredControlCount(), 0u);
    // The shared slot holds the address of a local object, so it is cleared before that object
    // goes out of scope.
    ModelDownloadPriorityCoordinator::install(nullptr);
}

TEST(HTTPDownloadControlTest, HandlerIsCalledAtOnceWithTheCurrentScheduling) {
    struct Row {
        Importance importance;
        bool required;
        bool runtime;
        Call expected;
    };
    // The two inputs act separately on an optional download: a required one lowers its priority
    // from 0.5 to 0.25, and runtime work suspends it. With both active it gets {0.25, true}. A
    // required download stays at 0.75 and runs on.
    const Row rows[] = {
        {Importance::optional, true, true, {0.25, true}},
        {Importance::required, true, true, {0.75, false}},
        {Importance::optional, false, false, {0.5, false}},
        {Importance::optional, false, true, {0.5, true}},
        {Importance::optional, true, false, {0.25, false}},
        {Importance::required, false, false, {0.75, false}},
    };
    for (const auto& row : rows) {
        ModelDownloadPriorityCoordinator coordinator;
        if (row.required)
            coordinator.beginRequiredDownload();
        if (row.runtime)
            coordinator.beginRuntimeWork();
        // Created after the work has begun, so the control has missed those pushes and must ask
        // the coordinator for the current state.
        const auto control = HTTPDownloadControl::create(row.importance, coordinator);
        HandlerLog log;
        control->setExternalSchedulingHandler(log.handler());
        EXPECT_EQ(log.calls, (std::vector<Call>{row.expected}))
            << "required=" << row.required << " runtime=" << row.runtime;
    }
}

TEST(HTTPDownloadControlTest, HandlerFollowsEveryPushAndStopsWhenRemoved) {
    ModelDownloadPriorityCoordinator coordinator;
    const auto optional = HTTPDownloadControl::create(Importance::optional, coordinator);
    const auto required = HTTPDownloadControl::create(Importance::required, coordinator);
    HandlerLog optionalLog, requiredLog;
    optional->setExternalSchedulingHandler(optionalLog.handler());
    required->setExternalSchedulingHandler(requiredLog.handler());

    coordinator.beginRequiredDownload();
    coordinator.beginRuntimeWork();
    coordinator.endRuntimeWork(); // dictation ends while the required download still runs
    coordinator.endRequiredDownload();
    coordinator.endRuntimeWork(); // surplus end: count stays 0, still pushed

    // Six entries: installing the handler gives {0.5, false}, then each of the five calls above
    // adds one. The required download lowers the priority to 0.25, runtime work sets the flag and
    // its end clears it, and the end of the required download brings back 0.5. The surplus end
    // repeats the last value.
    EXPECT_EQ(optionalLog.calls,
              (std::vector<Call>{
                  {0.5, false}, {0.25, false}, {0.25, true}, {0.25, false}, {0.5, false}, {0.5, false}}));
    EXPECT_EQ(requiredLog.calls, std::vector<Call>(6, Call{0.75, false}));
    EXPECT_EQ(coordinator.runtimeWorkCount(), 0);
    EXPECT_EQ(coordinator.requiredDownloadCount(), 0);

    optional->setExternalSchedulingHandler(nullptr);
    coordinator.beginRuntimeWork();
    EXPECT_EQ(optionalLog.calls.size(), 6u);
    EXPECT_FALSE(optional->hasExternalSchedulingHandler());
}

TEST(HTTPDownloadControlTest, CountsNeverGoBelowZero) {
    ModelDownloadPriorityCoordinator coordinator;
    coordinator.endRequiredDownload();
    coordinator.endRuntimeWork();
    coordinator.endRuntimeWork();
    EXPECT_EQ(coordinator.requiredDownloadCount(), 0);
    EXPECT_EQ(coordinator.runtimeWorkCount(), 0);
    // One begin must be enough after the surplus ends. Had the count sunk to -2, it would stand at
    // -1 here and dictation would not pause anything.
    coordinator.beginRuntimeWork();
    EXPECT_TRUE(coordinator.activity().runtimeActive);
    coordinator.beginRuntimeWork();
    coordinator.endRuntimeWork();
    EXPECT_TRUE(coordinator.activity().runtimeActive);
    coordinator.endRuntimeWork();
    EXPECT_FALSE(coordinator.activity().runtimeActive);
}

TEST(HTTPDownloadControlTest, AttachedTaskIsPausedForDictationAndResumedOnce) {
    ModelDownloadPriorityCoordinator coordinator;
    const auto control = HTTPDownloadControl::create(Importance::optional, coordinator);
    auto task = std::make_shared<RecordingTask>();
    control->attachTask(task);

    coordinator.beginRuntimeWork();
    EXPECT_EQ(task->suspends, 1);
    EXPECT_EQ(control->phase(), "Paused for dictation");
    coordinator.beginRequiredDownload(); // still suspended: not suspended twice
    EXPECT_EQ(task->suspends, 1);
    coordinator.endRuntimeWork();
    EXPECT_EQ(task->resumes, 1);
    EXPECT_EQ(control->phase(), "Downloading");
    coordinator.endRequiredDownload();
    EXPECT_EQ(task->resumes, 1);
    // These line up with the four coordinator calls: 0.5 while just dictation runs, 0.25 once the
    // required download joins, still 0.25 after dictation ends, and 0.5 at the end. A priority is
    // passed on even while the task is suspended.
    EXPECT_EQ(task->priorities, (std::vector<float>{0.5f, 0.25f, 0.25f, 0.5f}));

    control->cancel();
    EXPECT_EQ(task->cancels, 1);
}

TEST(HTTPDownloadControlTest, RequiredTaskIsNeverPaused) {
    ModelDownloadPriorityCoordinator coordinator;
    const auto control = HTTPDownloadControl::create(Importance::required, coordinator);
    auto task = std::make_shared<RecordingTask>();
    control->attachTask(task);
    coordinator.beginRuntimeWork();
    coordinator.beginRequiredDownload();
    EXPECT_EQ(task->suspends, 0);
    EXPECT_EQ(control->phase(), "Downloading");
    for (float priority : task->priorities)
        EXPECT_EQ(priority, 0.75f);
}

TEST(HTTPDownloadControlTest, InstallingAHandlerTouchesNeitherTaskNorPhase) {
    ModelDownloadPriorityCoordinator coordinator;
    const auto control = HTTPDownloadControl::create(Importance::optional, coordinator);
    auto task = std::make_shared<RecordingTask>();
    control->attachTask(task);
    control->setPhase("Verifying and installing");
    coordinator.beginRuntimeWork();
    // Set after the push, because a change of the pause state writes the phase itself. If
    // installing the handler applied the scheduling to the task again, this text or the emptied
    // priority list would show it.
    control->setPhase("Custom");
    task->priorities.clear();
    HandlerLog log;
    control->setExternalSchedulingHandler(log.handler());
    EXPECT_TRUE(task->priorities.empty());
    EXPECT_EQ(control->phase(), "Custom");
    EXPECT_EQ(log.calls, (std::vector<Call>{Call{0.5, true}}));
}

// Progress arithmetic: each row applies a list of steps to a fresh control and checks the fraction.
TEST(HTTPDownloadControlTest, ProgressArithmetic) {
    struct Step {
        enum Kind { report, range, segment } kind;
        // The meaning depends on kind: a report has its value in a; a range has its base in a and
        // its length in b; a segment has its index, counted from zero, in a and the number of
        // segments in b.
        double a;
        double b = 0;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        double fraction;
    };
    using S = Step;
    // A report r lands at base + length * r. Segment 2 of 4 has base 0.5 and length 0.25, so a
    // report of 0.5 gives 0.625. A later range with base 0.1 leaves a reported 0.4 standing, but a
    // new segment starts over, from 0.9 to 0.25. A segment count of zero works as one. Results are
    // held within 0 and 1: segment -3 of 2 at half gives -1.5 + 0.25 = -1.25, which counts as 0,
    // and 5 of 4 counts as 1.
    const std::vector<Row> rows = {
        {"report above one counts as one", {{S::report, 1.3}}, 1.0},
        {"negative report counts as zero", {{S::report, 0.4}, {S::report, -0.2}}, 0.4},
        {"not-a-number counts as zero", {{S::report, 0.4}, {S::report, kNaN}}, 0.4},
        {"not-a-number first", {{S::report, kNaN}}, 0.0},
        {"smaller report keeps the larger", {{S::report, 0.6}, {S::report, 0.2}}, 0.6},
        {"segment 2 of 4 half done", {{S::segment, 2, 4}, {S::report, 0.5}}, 0.625},
        {"segment resets progress", {{S::report, 0.9}, {S::segment, 1, 4}}, 0.25},
        {"last segment complete", {{S::segment, 3, 4}, {S::report, 1}}, 1.0},
        {"range sets a floor", {{S::range, 0.3, 0.2}}, 0.3},
        {"report inside a range", {{S::range, 0.3, 0.2}, {S::report, 0.5}}, 0.4},
        {"smaller base does not lower", {{S::range, 0.3, 0.2}, {S::report, 0.5}, {S::range, 0.1, 0.1}}, 0.4},
        {"range after a segment", {{S::segment, 2, 4}, {S::range, 0.3, 0.2}}, 0.3},
        {"range clamps base above one", {{S::range, 1.5, 0.2}, {S::report, 1}}, 1.0},
        {"range clamps not-a-number base", {{S::range, kNaN, 0.5}, {S::report, 1}}, 0.5},
        {"range clamps negative length", {{S::range, 0.2, -1}, {S::report, 1}}, 0.2},
        {"segment count of zero", {{S::segment, 0, 0}, {S::report, 0.5}}, 0.5},
        {"negative segment index", {{S::segment, -3, 2}, {S::report, 0.5}}, 0.0},
        {"segment index past the count", {{S::segment, 5, 4}}, 1.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ModelDownloadPriorityCoordinator coordinator;
        const auto control = HTTPDownloadControl::create(Importance::required, coordinator);
        for (const auto& step : row.steps) {
            switch (step.kind) {
            case S::report:
                control->updateExternalProgress(step.a, "Downloading");
                break;
            case S::range:
                control->beginExternalRange(step.a, step.b);
                break;
            case S::segment:
                control->beginSegment(static_cast<long long>(step.a), static_cast<long long>(step.b));
                break;
            }
        }
        const double fraction = control->fractionCompleted();
        EXPECT_FALSE(std::isnan(fraction));
        EXPECT_DOUBLE_EQ(fraction, row.fraction);
    }
}

TEST(HTTPDownloadControlTest, ReportsWithinARangeNeverMoveBackwards) {
    ModelDownloadPriorityCoordinator coordinator;
    const auto control = HTTPDownloadControl::create(Importance::required, coordinator);
    // The range runs from 0.2 to 0.7. A report of -0.5 counts as 0 and gives 0.2; 0.4 gives 0.2 +
    // 0.5 * 0.4 = 0.4; 0.3 would give 0.35, so 0.4 stays; 1.7 counts as 1 and gives 0.7. The phase
    // changes even when the progress does not.
    control->beginExternalRange(0.2, 0.5);
    const double reports[] = {-0.5, 0.4, 0.3, 1.7};
    const double expected[] = {0.2, 0.4, 0.4, 0.7};
    const char* phases[] = {"Downloading", "Resuming download", "Retrying automatically", "Verifying"};
    for (int i = 0; i < 4; ++i) {
        control->updateExternalProgress(reports[i], phases[i]);
        EXPECT_DOUBLE_EQ(control->externalProgress().progress, expected[i]) << reports[i];
        EXPECT_EQ(control->phase(), phases[i]);
    }
}

TEST(HTTPDownloadControlTest, AttachedTaskFractionCountsTowardsProgress) {
    ModelDownloadPriorityCoordinator coordinator;
    const auto control = HTTPDownloadControl::create(Importance::optional, coordinator);
    auto task = std::make_shared<RecordingTask>();
    task->fraction = 0.7;
    control->attachTask(task);
    control->updateExternalProgress(0.3, "Downloading");
    EXPECT_DOUBLE_EQ(control->fractionCompleted(), 0.7);
    // The fraction is read from the task at the time of the call, so this change shows without a
    // push. The larger of the task's and the reported fraction counts, and a not-a-number from the
    // task must not displace the reported 0.3.
    task->fraction = kNaN;
    EXPECT_DOUBLE_EQ(control->fractionCompleted(), 0.3);
}

TEST(ModelDownloadPriorityCoordinatorTest, ReleasedControlsArePrunedByRegistrationPushAndRelease) {
    ModelDownloadPriorityCoordinator coordinator;
    auto first = HTTPDownloadControl::create(Importance::optional, coordinator);
    auto second = HTTPDownloadControl::create(Importance::optional, coordinator);
    auto third = HTTPDownloadControl::create(Importance::optional, coordinator);
    EXPECT_EQ(coordinator.registeredEntryCount(), 3u);
    first.reset(); // its own release prunes it
    EXPECT_EQ(coordinator.registeredEntryCount(), 2u);

    // A control kept alive by a copy is not pruned until the copy goes too.
    auto copy = second;
    second.reset();
    // A push drops entries of released controls, yet second's control lives on through copy and
    // keeps its entry. With first already gone, two remain.
    coordinator.beginRuntimeWork();
    EXPECT_EQ(coordinator.registeredEntryCount(), 2u);
    copy.reset();
    EXPECT_EQ(coordinator.registeredEntryCount(), 1u);
    const auto fourth = HTTPDownloadControl::create(Importance::required, coordinator);
    EXPECT_EQ(coordinator.registeredEntryCount(), 2u);
    // Equal numbers of entries and live controls, here third and fourth, show that no entry of a
    // released control is left.
    EXPECT_EQ(coordinator.registeredControlCount(), 2u);
}

TEST(ModelDownloadPriorityCoordinatorTest, ControlsArePushedInRegistrationOrder) {
    ModelDownloadPriorityCoordinator coordinator;
    std::vector<int> order;
    // Keeps the controls alive: the coordinator does not own them, so without this list they would
    // be gone before the push.
    std::vector<std::shared_ptr<HTTPDownloadControl>> controls;
    for (int i = 0; i < 4; ++i) {
        controls.push_back(HTTPDownloadControl::create(Importance::optional, coordinator));
        controls.back()->setExternalSchedulingHandler([&order, i](double, bool) { order.push_back(i); });
    }
    // Installing a handler calls it at once, so order already holds 0 to 3 and has to be emptied
    // before the push under test.
    order.clear();
    coordinator.beginRequiredDownload();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

} // namespace
} // namespace hlv
