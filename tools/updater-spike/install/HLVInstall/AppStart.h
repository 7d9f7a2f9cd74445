#pragma once

// Starting the app and waiting for processes, for the installer and the launcher. Plain C++.

#include "HLVInstall/StartHandshake.h"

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

// Whether a process ended by `signal` was quit: the user's or the session's SIGTERM, SIGINT or
// SIGHUP, whenever it came (the app handles them once it runs, and ends by them before).
bool isQuitSignal(int signal);

enum class Start {
    reported,
    notStarted,
    endedEarly,
    silent,
    handedOver,    // an instance of the app ran already; this start only asked it for its window
    unanswered,    // an instance of the app runs and did not answer this start (it hangs)
    quitOnRequest, // the user or the session quit it before it reported its start (it said so, or
                   // ended by a quit signal)
    quitByItself,  // it ended with a zero status before it reported its start, unannounced
};

struct Launch {
    Start result = Start::notStarted;
    std::string detail;
    // The started app, while it runs (quitOnRequest: the caller reaps it); handedOver, unanswered:
    // the instance that runs (or -1).
    pid_t pid = -1;
    int channel = -1; // reported: the watcher's end of the start handshake, the caller's to close
};

// Starts the program, with `arguments` after its name, in a session of its own. With
// `awaitReport`, it inherits one end of a socket pair (named in the environment) and the launch
// waits until the program writes to it; a program that closes it unwritten (it ended, or failed
// in the dynamic linker) or stays silent for `limit` failed and is stopped; one that ended is
// judged by how: a quit signal is the user's quit (quitOnRequest), a zero status its own quit
// (quitByItself). A start that only asks (StartHandshake.h) asks the instance that runs whether it
// answers, or to raise its window, and never becomes the app. An instance the program asks has
// `answerLimit` to answer.
enum class Ask {
    nothing,          // the app's start
    whetherItAnswers, // only whether the instance answers; no window is raised
    toRaise,          // only that the instance raise its window
};
Launch launch(const std::string& program, const std::vector<std::string>& arguments, bool awaitReport,
              std::chrono::milliseconds limit, Ask onlyAsk = Ask::nothing,
              std::chrono::milliseconds answerLimit = start_handshake::answerLimit);

// For a start of the app that no watcher made: while a new version awaits its trial, this process
// becomes the launcher beside `bundle` (bundle_swap::launcherForTrial) with the same arguments, which
// gives it its trial and brings the old version back should it fail. While an install is at work it
// becomes the launcher as well, which waits for that install and reaches the version in place; with
// no launcher installed it waits here, and then becomes the program in place (`argv[0]`'s place in
// the bundle) should the install have replaced it. A start the launcher made after its own wait is
// not handed back. Returns only when there is nothing to hand over (true) or the launcher could not
// be started (false). What it does is decideDuringUpdate's answer (StartDuringUpdate.h).
bool handOverToLauncher(const std::string& bundle, int argc, char** argv);
// A start that held the display's instance lock and let go of it, as an install was at work then:
// it becomes the launcher (`toLauncher`), or waits here for the install, and then starts the
// program in place afresh (which looks again). Returns only when neither could be started.
void awaitInstallAfterLock(const std::string& bundle, bool toLauncher, int argc, char** argv);
// Set by the launcher on the app it becomes: that start has waited for any install at work.
inline constexpr const char* fromLauncherVariable = "HLV_UPDATE_FROM_LAUNCHER";

} // namespace hlv::app_start
