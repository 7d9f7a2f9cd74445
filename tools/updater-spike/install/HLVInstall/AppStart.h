#pragma once

// Starting the app and waiting for processes, for the installer and the launcher. Plain C++.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace hlv::app_start {

// Waits until the process has ended; a zombie has ended. False on the time-out. Without a pidfd
// (`pidfdFails` stands for a kernel or sandbox that refuses one) it looks now and then.
bool awaitExit(pid_t pid, std::chrono::milliseconds limit, bool pidfdFails = false);

// Ends a started app and whatever it started, and reaps it.
void stop(pid_t child);

enum class Start {
    reported,
    notStarted,
    endedEarly,
    silent,
    handedOver, // an instance of the app ran already; this start only asked it for its window
};

struct Launch {
    Start result = Start::notStarted;
    std::string detail;
    pid_t pid = -1; // the started app, while it runs; handedOver: the instance that runs (or -1)
};

// Starts the program, with `arguments` after its name, in a session of its own. With
// `awaitReport`, it inherits the write end of a pipe (named in the environment) and the launch
// waits until the program writes to it; a program that closes it unwritten (it ended, or failed
// in the dynamic linker) or stays silent for `limit` failed and is stopped.
Launch launch(const std::string& program, const std::vector<std::string>& arguments, bool awaitReport,
              std::chrono::milliseconds limit);

} // namespace hlv::app_start
