/*
 * Turns one environment variable into switches and wait times, and stops the process with SIGSTOP
 * at chosen points. Without HLV_INSTALLER_TEST_FAULTS defined, readTestFaults returns the defaults
 * and stopAfterInPlace does nothing. Nothing is cached: each read parses the environment again, so
 * a changed variable counts from the next read.
 */
#include "HLVInstall/TestFaults.h"

#include <signal.h>

#include <cstdlib>
#include <string>

namespace hlv::test_faults {

TestFaults readTestFaults() {
    TestFaults faults;
#ifdef HLV_INSTALLER_TEST_FAULTS
    // Development builds only: a release never reads this variable (its build checks so).
    const char* text = ::getenv("HLV_UPDATE_INSTALLER_TEST_FAULTS");
    if (!text)
        return faults;
    const std::string all = text;
    // A plain substring search: order and separators do not matter, but no name may contain
    // another.
    const auto has = [&](const char* name) { return all.find(name) != std::string::npos; };
    faults.stopAtStart = has("stop-at-start");
    faults.noExchange = has("no-exchange");
    faults.stopBeforeSwap = has("stop-before-swap");
    faults.stopAfterAside = has("stop-after-aside");
    faults.stopAfterSwap = has("stop-after-swap");
    faults.stopAfterReport = has("stop-after-report");
    faults.stopAfterSettled = has("stop-after-settled");
    faults.stopAfterInPlace = has("stop-after-in-place");
    faults.noPidfd = has("no-pidfd");
    // The offset is the key's length, 14 here; atol stops at the first non-digit, so
    // "start-wait-ms=250,no-pidfd" gives 250 ms.
    if (const auto at = all.find("start-wait-ms="); at != std::string::npos)
        faults.startReportWait = std::chrono::milliseconds(std::atol(all.c_str() + at + 14));
    if (const auto at = all.find("settle-ms="); at != std::string::npos)
        faults.settleTime = std::chrono::milliseconds(std::atol(all.c_str() + at + 10));
    if (const auto at = all.find("answer-ms="); at != std::string::npos)
        faults.answerWait = std::chrono::milliseconds(std::atol(all.c_str() + at + 10));
    if (const auto at = all.find("install-wait-ms="); at != std::string::npos)
        faults.installWait = std::chrono::milliseconds(std::atol(all.c_str() + at + 16));
#endif
    return faults;
}

void stopAfterInPlace() {
#ifdef HLV_INSTALLER_TEST_FAULTS
    if (!readTestFaults().stopAfterInPlace)
        return;
    ::raise(SIGSTOP);
    // Reached once the process is continued. The variable cannot be null, as the point was just
    // found in it; other faults stay set for child processes.
    std::string all = ::getenv("HLV_UPDATE_INSTALLER_TEST_FAULTS");
    const std::string point = "stop-after-in-place";
    all.erase(all.find(point), point.size());
    ::setenv("HLV_UPDATE_INSTALLER_TEST_FAULTS", all.c_str(), 1);
#endif
}

void stopHere(bool point) {
    if (point)
        ::raise(SIGSTOP);
}

} // namespace hlv::test_faults
