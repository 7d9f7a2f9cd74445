// halvane [ARGUMENTS...]
// Starts the app of the bundle that lies beside this program's folder (<prefix>/bin/halvane
// starts <prefix>/Halvane/bin/HLVPrototype); the desktop entry points here. It lies outside the
// bundle, so an update never replaces it, and it finishes what an update's installer could not:
// an old bundle left aside between two renames goes back into place, and a new version that has
// not settled yet gets its trial (it must start and run on for the settling time, or the old
// version comes back and is started). Otherwise it becomes the app.
#include "HLVDirectUpdater/BundleSwap.h"
#include "VersionTrial.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#ifndef HLV_LAUNCHER_BUNDLE_FOLDER
#error "HLV_LAUNCHER_BUNDLE_FOLDER names the bundle's folder beside the launcher's"
#endif

namespace {

namespace swap = hlv::bundle_swap;
namespace trial = hlv::version_trial;

constexpr const char* kExecutable = "bin/HLVPrototype";
// An installer at work starts the app itself; the launch then waits for it to finish (its new
// version's start and settling time) and starts what is in place then, which raises the app the
// installer started.
constexpr auto kInstallWait = 2 * (trial::startReportWait + trial::settleTime);
constexpr timespec kLockPoll{0, 100'000'000};

std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Where the bundle lies, seen from the launcher (bundle_swap::launcherPath, the other way round).
std::string bundlePath() {
    char* self = ::realpath("/proc/self/exe", nullptr);
    if (!self)
        return {};
    const std::string folder = parentOf(parentOf(self));
    ::free(self);
    return folder + "/" + HLV_LAUNCHER_BUNDLE_FOLDER;
}

} // namespace

int main(int argc, char** argv) {
    const std::string bundle = bundlePath();
    if (bundle.empty()) {
        fprintf(stderr, "halvane: cannot find this program's own folder: %s\n", strerror(errno));
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const trial::TestFaults faults = trial::readTestFaults();
    const auto deadline = std::chrono::steady_clock::now() + kInstallWait;
    for (;;) {
        swap::Journal held;
        const swap::Recovery recovery = swap::recover(bundle, swap::Recoverer::launcher, &held);
        if (recovery == swap::Recovery::trial) {
            auto reserved = swap::FailureReservation::take(bundle, parentOf(held.aside()));
            return trial::run(bundle, kExecutable, held, faults, reserved ? &*reserved : nullptr) == 0 ? 0
                                                                                                       : 1;
        }
        if (recovery != swap::Recovery::busy || std::chrono::steady_clock::now() >= deadline)
            break;
        ::nanosleep(&kLockPoll, nullptr);
    }
    // Nothing (more) to finish: this process becomes the app, with the arguments it was given.
    const std::string program = bundle + "/" + kExecutable;
    std::vector<char*> arguments{const_cast<char*>(program.c_str())};
    for (int i = 1; i < argc; ++i)
        arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    ::execv(program.c_str(), arguments.data());
    fprintf(stderr, "halvane: cannot start %s: %s\n", program.c_str(), strerror(errno));
    return 1;
}
