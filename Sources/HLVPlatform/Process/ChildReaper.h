#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace hlv {

class LaunchedChild;

// Reaps the children their owners no longer wait for, all on one thread: a child handed over
// is reaped once it ends, and killed first when it has not ended within its grace.
class ChildReaper {
public:
    static ChildReaper& shared();

    // Takes `child` over; with `killAfter`, it is killed (SIGKILL) if it is still running then.
    // A child already handed over keeps its first grace.
    void adopt(std::shared_ptr<LaunchedChild> child,
               std::optional<std::chrono::milliseconds> killAfter = std::nullopt);

private:
    struct Entry {
        std::shared_ptr<LaunchedChild> child;
        std::optional<std::chrono::steady_clock::time_point> killAt;
    };

    ChildReaper();
    void run();
    // Drops the reaped and kills those past their grace; the time of the next kill, if any.
    std::optional<std::chrono::steady_clock::time_point> sweepLocked();

    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    int m_wake = -1; // an eventfd: something was handed over
};

} // namespace hlv
