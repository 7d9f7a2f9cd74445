#pragma once

#include <chrono>
#include <vector>

#include <sys/types.h>

namespace hlv::ChildProcessSweep {

// How long the children get to end on the way out before they are killed: a little more than
// the longest grace a terminated child of ours gets.
inline constexpr std::chrono::milliseconds quitGrace{3500};

// The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z', …); 0 when there is no such process.
char processState(pid_t pid);

// The children of this process that have not ended (zombies left out), whichever thread
// started them.
std::vector<pid_t> liveChildren();

// Asks every live child to end (SIGTERM), waits at most `grace` for all of them, then kills
// (SIGKILL) those still running. Returns the children that had to be killed. Blocks the
// calling thread: only for the last step of the process.
std::vector<pid_t> endAll(std::chrono::milliseconds grace);

} // namespace hlv::ChildProcessSweep
