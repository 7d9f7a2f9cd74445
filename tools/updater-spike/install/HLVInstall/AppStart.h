#pragma once

// Starting the app and waiting for processes, for the installer and the launcher. Plain C++.

#include "HLVInstall/StartDuringUpdate.h"
#include "HLVInstall/StartHandshake.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace hlv::app_start {

// A pidfd of the process (readable once it has ended), or -1 with errno set: ESRCH when it is gone
// and reaped, EPERM where `pidfdFails` stands for a kernel or sandbox that refuses one.
int openPidfd(pid_t pid, bool pidfdFails = false);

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

// The bundle a start runs as, and the program in it: looked up once, at the start's first step, and
// used from then on, so a swap after it never turns this start into a copy aside. Empty bundle: the
// program lies in none.
struct InPlace {
    std::string bundle;
    std::string program;
};

// Every start runs the version in place. A start made just before a swap or an undo reaches its
// first step after it: its program's folder now lies aside, in a staging folder beside the bundle
// (`<parent>/.<name>.update-XXXXXX/<folder>`), or the file it was started as (`argv[0]`) is another
// one now. Such a start becomes the program in place (or, where none lies there between two renames,
// the launcher beside the bundle, which finishes the swap) before anything else, once, so it meets
// the journal, the lock and the trial as any start. Returns where this start runs, once it runs the
// program in place already (or the program its launcher or installer chose), or neither could be
// started. Call it first: the start keeps its environment.
InPlace startInPlace(int argc, char** argv);
// The bundle in place and the program in it that a program at `self` (its path as the kernel holds
// it now) started as `startedAs` stands for: the same place in the bundle its staging folder lies
// beside, or else the file `startedAs` names now, where that is a program of the same name in a
// bundle. Empty when there is none to tell.
InPlace inPlaceOf(const std::string& self, const std::string& startedAs);
// Set on the program a start becomes in place: it does not look again.
inline constexpr const char* inPlaceVariable = "HLV_UPDATE_IN_PLACE";

// What the app's start (at `place`, as startInPlace found it) found at its first look, before its
// instance, for decideDuringUpdate: `underWatch` when an installer or a launcher watches it. The
// launcher's own start after its wait (HLV_UPDATE_FROM_LAUNCHER) is noted, and not passed on. A
// program that no longer lies in place (an install moved it aside since the start's first step) is
// noted as well.
UpdateFacts firstLook(const InPlace& place, bool underWatch);

// What is left of a start once act() has returned: it goes on as the app, or it ends with `status`.
struct Acted {
    bool goesOn = false;
    int status = 0;
};

// Does what a start decided while an update may be at work (decideDuringUpdate), for a start of the
// app at `place` made with `argc` and `argv`: becomes the launcher beside the bundle (where it cannot
// be started, waits here when an install is at work), or waits here for the install and then starts
// the program in place afresh (which looks again; past the wait's limit, or once the user's quit
// withdrew the install, it ends and says why instead), or ends (the instance raised its window, or
// the user is told why), or goes on with what the user is told. A step that replaces this process
// returns only when that failed: the start then ends, and says why, but for a launcher that could not
// be started with no install at work (the start goes on).
Acted act(const UpdateAnswer& answer, const InPlace& place, int argc, char** argv);
// Set by the launcher on the app it becomes: that start has waited for any install at work.
inline constexpr const char* fromLauncherVariable = "HLV_UPDATE_FROM_LAUNCHER";

} // namespace hlv::app_start
