#pragma once

// The start handshake between the app and whoever watches its start (an installer or a launcher
// giving a new version its trial). Plain C++: the app, the installer and the launcher share it.
//
// The watcher starts the app with its end of a socket pair, named in the environment. The app
// writes one report on it: `startedReport` once its event loop turns, or `handedOverReport`
// followed by the process of the instance that runs already (the same program, on the same
// display) when this start only asked that one for its window and it answered, or
// `unansweredReport` and that process when it did not answer (it hangs: nothing was handed over).
// After `startedReport` the app keeps its end: once the new version has run for its settling time
// the watcher asks `worksQuestion`, and the app answers `worksAnswer` from its event loop; a hung
// version never answers. (A watcher of an older release passes a pipe and never asks.)

#include <sys/types.h>

#include <string>

namespace hlv::start_handshake {

// The environment variable through which a started app finds the pipe to report its start on.
inline constexpr const char* startedFdVariable = "HLV_UPDATE_STARTED_FD";
inline constexpr char startedReport = '1';
inline constexpr char handedOverReport = '2';
inline constexpr char worksQuestion = '?';
inline constexpr char worksAnswer = '3';
inline constexpr char unansweredReport = '4';
// Set for a start that only asks the instance that runs whether it answers, for a watcher that
// watches an instance another start handed over to: no window is raised and nothing else starts.
inline constexpr const char* onlyAskVariable = "HLV_UPDATE_ONLY_ASK";

// App side: marks the inherited descriptor close-on-exec, so workers never hold it, and returns
// it; -1 when the app was not started by a watcher.
int holdStartReport();
// Whether this process was started to report its start; known once holdStartReport() has run.
bool startedUnderWatch();
// Whether this start only asks the running instance (onlyAskVariable); known as above.
bool onlyAsksInstance();
// Reports that the app runs (its event loop turns). Returns the descriptor when the watcher may
// ask whether it works (answerWatcher), otherwise closes it and returns -1.
int reportStarted(int fd);
// Answers what the watcher asked on `fd`; false once the watcher has gone (the caller closes it).
bool answerWatcher(int fd);
// Reports that the instance that runs (`running`) did not answer this start, and closes the
// descriptor.
void reportUnanswered(int fd, pid_t running);
// Reports that this start handed over to an instance of the app that runs already: process
// `running` (0 when unknown), which the watcher then watches in this start's place.
void reportHandedOver(int fd, pid_t running);

} // namespace hlv::start_handshake
