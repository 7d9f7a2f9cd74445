#include "HLVInstall/StartDuringUpdate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hlv::app_start {
namespace {

using Instance = UpdateFacts::Instance;
using StartEnd = user_notice::StartEnd;

struct Case {
    const char* name;
    UpdateFacts facts;
    UpdateAnswer answer;
};

const std::vector<Case> cases = {
    {"NothingAtWorkRunsInPlace", {.launcherInstalled = true}, {UpdateStep::runInPlace}},
    {"AnInstallAtWorkGoesToTheLauncher",
     {.launcherInstalled = true, .installAtWork = true},
     {UpdateStep::becomeLauncher}},
    {"AnInstallAtWorkWithoutALauncherIsWaitedForHere", {.installAtWork = true}, {UpdateStep::waitThenRun}},
    {"AnUnwatchedTrialGoesToTheLauncher",
     {.launcherInstalled = true, .trialUnwatched = true},
     {UpdateStep::becomeLauncher}},
    // The launcher brings the old version back should the trial fail: with none, the version in
    // place runs.
    {"AnUnwatchedTrialWithoutALauncherRunsInPlace", {.trialUnwatched = true}, {UpdateStep::runInPlace}},
    // The launcher's first look came before its start of the app.
    {"AStartFromTheLauncherRunsWithoutASecondFirstLook",
     {.launcherInstalled = true, .fromLauncher = true, .installAtWork = true, .trialUnwatched = true},
     {UpdateStep::runInPlace}},
    // Once it holds the lock, every start looks again, whoever made it: the app that held the lock
    // may have taken an install as it quit.
    {"AStartFromTheLauncherThatHoldsTheLockDuringAnInstallGoesBackToTheLauncher",
     {.launcherInstalled = true, .fromLauncher = true, .holdsLock = true, .installAtWork = true},
     {UpdateStep::becomeLauncher}},
    {"AStartThatHoldsTheLockDuringAnInstallWithoutALauncherWaitsHere",
     {.holdsLock = true, .installAtWork = true},
     {UpdateStep::waitThenRun}},
    {"AStartThatHoldsTheLockWithNoInstallRuns",
     {.launcherInstalled = true, .holdsLock = true, .trialUnwatched = true},
     {UpdateStep::runInPlace}},
    // The trial's start is what its install waits for.
    {"TheTrialsOwnStartRunsDuringItsInstall",
     {.launcherInstalled = true, .underWatch = true, .holdsLock = true, .installAtWork = true},
     {UpdateStep::runInPlace}},
    // The launcher, after its wait.
    {"TheLauncherWhoseInstanceRaisedItsWindowEnds",
     {.launcher = true, .instance = Instance::answered},
     {UpdateStep::raiseInstance}},
    // Its trial decided to restore: said once, then the previous version in place runs (raised, when
    // the trial's watcher started it first).
    {"TheLauncherWhoseTrialRestoresSaysSoThenRunsThePreviousVersion",
     {.launcher = true, .instance = Instance::hangs},
     {UpdateStep::runInPlace, StartEnd::restoring}},
    {"TheLauncherWhoseVersionWasQuitMeanwhileSaysSo",
     {.launcher = true, .quitAfterStart = true},
     {UpdateStep::tellWhy, StartEnd::quitWhileStarting}},
    {"TheLauncherWithNothingMoreToWaitForRunsInPlace", {.launcher = true}, {UpdateStep::runInPlace}},
    // A start waits once: past its limit it ends and says why, whoever waited, and never waits again.
    {"TheLauncherPastItsWaitEndsAndSaysWhy",
     {.launcher = true, .waitedPastLimit = true},
     {UpdateStep::tellWhy, StartEnd::updateStillAtWork}},
    {"AStartPastItsOwnWaitEndsAndSaysWhy",
     {.holdsLock = true, .installAtWork = true, .waitedPastLimit = true},
     {UpdateStep::tellWhy, StartEnd::updateStillAtWork}},
    // The user's Quit withdrew the install it waited for: the quit stands, whoever waited.
    {"TheLauncherWhoseInstallTheUsersQuitWithdrewEndsAndSaysWhy",
     {.launcher = true, .quitWithdrew = true},
     {UpdateStep::tellWhy, StartEnd::quitDuringUpdate}},
    {"AStartWhoseOwnWaitTheUsersQuitEndedEndsAndSaysWhy",
     {.quitWithdrew = true},
     {UpdateStep::tellWhy, StartEnd::quitDuringUpdate}},
    // Its program's folder was moved aside after its first step: it reaches the version in place as a
    // start during an install does, never runs the copy aside; what the launcher chose stays.
    {"AStartMovedAsideGoesToTheLauncher",
     {.launcherInstalled = true, .movedAside = true},
     {UpdateStep::becomeLauncher}},
    {"AStartMovedAsideWithoutALauncherWaitsHereThenRunsInPlace",
     {.movedAside = true},
     {UpdateStep::waitThenRun}},
    {"AStartFromTheLauncherRunsWhatTheLauncherChose",
     {.launcherInstalled = true, .fromLauncher = true, .movedAside = true},
     {UpdateStep::runInPlace}},
    {"TheLauncherWhoseInstanceRaisedItsWindowAsItsWaitEndedEnds",
     {.launcher = true, .instance = Instance::answered, .waitedPastLimit = true},
     {UpdateStep::raiseInstance}},
};

class StartDuringUpdateTest : public ::testing::TestWithParam<Case> {};

TEST_P(StartDuringUpdateTest, DecidesWhatTheStartDoes) {
    const Case& c = GetParam();
    const UpdateAnswer answer = decideDuringUpdate(c.facts);
    EXPECT_EQ(static_cast<int>(answer.step), static_cast<int>(c.answer.step));
    EXPECT_EQ(answer.notice, c.answer.notice);
}

INSTANTIATE_TEST_SUITE_P(Table, StartDuringUpdateTest, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace hlv::app_start
