// Stands in for the app in the installer's tests where the program's own file counts (which
// instance runs which copy of the app): each bundle gets a copy of this program, which runs the
// script beside it (its own path with ".sh") and ends as that script ends, by the same signal or
// with the same status. The script finds this process in HLV_TEST_APP_PID. As the app does, a
// start that no watcher made hands over to the launcher while a new version awaits its trial; a
// script that took the display's instance lock and found an install at work then ends with
// `installAtWorkStatus`, and this start waits for that install as the app does.
#include "HLVInstall/AppStart.h"
#include "HLVInstall/BundleSwap.h"
#include "HLVInstall/StartDuringUpdate.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

pid_t child = -1;

constexpr int installAtWorkStatus = 75;

void forward(int signal) {
    if (child > 0)
        ::kill(child, signal);
}

} // namespace

int main(int argc, char** argv) {
    if (::getenv("HLV_TEST_APP_STOP_AT_ENTRY")) {
        ::unsetenv("HLV_TEST_APP_STOP_AT_ENTRY");
        ::raise(SIGSTOP);
    }
    // As the app: where its start decided it runs is its bundle from here on.
    const hlv::app_start::InPlace place = hlv::app_start::startInPlace(argc, argv);
    if (place.bundle.empty())
        return 127;
    const std::string script = place.program + ".sh";
    const bool underWatch = ::getenv("HLV_UPDATE_STARTED_FD") != nullptr;
    if (const auto acted = hlv::app_start::act(
            hlv::app_start::decideDuringUpdate(hlv::app_start::firstLook(place, underWatch)), place, argc,
            argv);
        !acted.goesOn)
        return acted.status;
    ::setenv("HLV_TEST_APP_PID", std::to_string(::getpid()).c_str(), 1);
    const pid_t parent = ::getpid();
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::signal(signal, forward);
    child = ::fork();
    if (child == 0) {
        // Killed with this process, as a test's clean-up kills it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            _exit(1);
        for (const int signal : {SIGTERM, SIGINT, SIGHUP})
            ::signal(signal, SIG_DFL);
        std::vector<char*> arguments{const_cast<char*>("/bin/bash"), const_cast<char*>(script.c_str())};
        arguments.insert(arguments.end(), argv + 1, argv + argc);
        arguments.push_back(nullptr);
        ::execv("/bin/bash", arguments.data());
        _exit(127);
    }
    if (child < 0)
        return 127;
    // The script reports the start; this process holds no end of the pipe.
    if (const char* fd = ::getenv("HLV_UPDATE_STARTED_FD"))
        ::close(std::atoi(fd));
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!underWatch && WIFEXITED(status) && WEXITSTATUS(status) == installAtWorkStatus) {
        hlv::app_start::UpdateFacts facts;
        facts.launcherInstalled = hlv::bundle_swap::installedLauncher(place.bundle).has_value();
        facts.holdsLock = true;
        facts.installAtWork = true;
        if (const auto acted =
                hlv::app_start::act(hlv::app_start::decideDuringUpdate(facts), place, argc, argv);
            !acted.goesOn)
            return acted.status;
        return 1;
    }
    if (WIFSIGNALED(status)) {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
