#pragma once

// Fault points for the tests of the installer, the launcher and the app's start, read from the
// environment (HLV_UPDATE_INSTALLER_TEST_FAULTS) in development builds only; a release has none.
// Plain C++.

#include "HLVInstall/TrialTimes.h"

#include <chrono>

namespace hlv::test_faults {

// "no-exchange" takes the two-rename path; "stop-at-start" stops the installer before its first step;
// "stop-before-swap", "stop-after-aside", "stop-after-swap", "stop-after-report" and "stop-after-settled"
// stop the process there (to be killed); "stop-after-in-place" stops a start of the app once it has
// decided where it runs, before anything reads its bundle; "start-wait-ms=N" shortens the wait for the
// new app's report, "settle-ms=N" the settling time, "answer-ms=N" the wait for its answer,
// "install-wait-ms=N" a start's wait for an install at work; "no-pidfd" makes pidfd_open fail as a
// kernel without it would.
struct TestFaults {
    bool stopAtStart = false;
    bool noExchange = false;
    bool stopBeforeSwap = false;
    bool stopAfterAside = false;
    bool stopAfterSwap = false;
    bool stopAfterReport = false;
    bool stopAfterSettled = false;
    bool stopAfterInPlace = false;
    bool noPidfd = false;
    std::chrono::milliseconds startReportWait = version_trial::startReportWait;
    std::chrono::milliseconds settleTime = version_trial::settleTime;
    std::chrono::milliseconds answerWait = version_trial::answerWait;
    std::chrono::milliseconds installWait = version_trial::installWait;
};
TestFaults readTestFaults();
// Stops this process when `point` is set, for a test to kill it there.
void stopHere(bool point);
// Stops a start of the app at "stop-after-in-place", for a test to move its folder meanwhile and
// continue it; the starts it makes then do not stop there again.
void stopAfterInPlace();

} // namespace hlv::test_faults
