#pragma once

// The start handshake between the app and whoever watches its start (an installer or a launcher
// giving a new version its trial). Plain C++: the app, the installer and the launcher share it.
//
// The watcher starts the app with the write end of a pipe, named in the environment. The app
// writes one report on it and closes it: `startedReport` once its event loop turns, or
// `handedOverReport` followed by the process of the instance that runs already (the same program,
// on the same display) when this start only asked that one for its window.

#include <sys/types.h>

#include <string>

namespace hlv::start_handshake {

// The environment variable through which a started app finds the pipe to report its start on.
inline constexpr const char* startedFdVariable = "HLV_UPDATE_STARTED_FD";
inline constexpr char startedReport = '1';
inline constexpr char handedOverReport = '2';

// App side: marks the inherited descriptor close-on-exec, so workers never hold it, and returns
// it; -1 when the app was not started by a watcher.
int holdStartReport();
// Whether this process was started to report its start; known once holdStartReport() has run.
bool startedUnderWatch();
// Reports that the app runs (its event loop turns) and closes the descriptor.
void reportStarted(int fd);
// Reports that this start handed over to an instance of the app that runs already: process
// `running` (0 when unknown), which the watcher then watches in this start's place.
void reportHandedOver(int fd, pid_t running);

} // namespace hlv::start_handshake
