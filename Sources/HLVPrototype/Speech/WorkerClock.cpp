/*
 * Implements the worker clock with the system's steady clock and poll(2).
 */
#include "HLVPrototype/Speech/WorkerClock.h"

#include <algorithm>
#include <poll.h>

namespace hlv {

std::chrono::steady_clock::time_point SystemWorkerClock::now() {
    return std::chrono::steady_clock::now();
}

int SystemWorkerClock::waitReadable(int fd, std::chrono::milliseconds timeout) {
    pollfd entry{fd, POLLIN | POLLHUP, 0};
    // poll would wait forever on a negative timeout, so the shortest wait is 1 ms; the upper bound
    // fits an int.
    const long long ms = std::clamp<long long>(timeout.count(), 1, 2'147'483'647);
    return ::poll(&entry, 1, int(ms));
}

} // namespace hlv
