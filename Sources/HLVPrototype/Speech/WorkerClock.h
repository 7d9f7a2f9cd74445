#pragma once

#include <chrono>

namespace hlv {

// Time as the speech provider's conversation with its worker sees it: a monotonic clock and
// a wait for the worker's output. Tests give a clock that runs in virtual time.
class WorkerClock {
public:
    virtual ~WorkerClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Waits until `fd` is readable or hung up, for at most `timeout`. Like poll(2): above 0
    // when ready, 0 when the time ran out, below 0 with errno set on failure.
    virtual int waitReadable(int fd, std::chrono::milliseconds timeout) = 0;
};

class SystemWorkerClock final : public WorkerClock {
public:
    std::chrono::steady_clock::time_point now() override;
    int waitReadable(int fd, std::chrono::milliseconds timeout) override;
};

} // namespace hlv
