/*
 * Waits on one detached thread for children that their owners no longer wait for, and kills those
 * whose time runs out. adopt adds an entry under m_mutex and then wakes the thread through the
 * m_wake eventfd. Each round of run sweeps the entries, then polls the remaining children's exit
 * descriptors until one ends, a kill is due or another child arrives.
 */
#include "HLVPlatform/Process/ChildReaper.h"

#include "HLVPlatform/Process/LaunchedChild.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace hlv {

namespace {

// How often a child without a pidfd (an older kernel) is looked at.
constexpr std::chrono::milliseconds kPollWithoutPidfd{20};

} // namespace

ChildReaper& ChildReaper::shared() {
    // Never destroyed: the thread runs until the process ends.
    static auto* instance = new ChildReaper;
    return *instance;
}

ChildReaper::ChildReaper() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { run(); }).detach();
}

// A child that is already held keeps its first deadline, and the new `killAfter` is ignored.
void ChildReaper::adopt(std::shared_ptr<LaunchedChild> child,
                        std::optional<std::chrono::milliseconds> killAfter) {
    if (!child)
        return;
    {
        std::lock_guard lock(m_mutex);
        const bool known = std::any_of(m_entries.begin(), m_entries.end(),
                                       [&](const Entry& entry) { return entry.child == child; });
        if (known)
            return;
        Entry entry{std::move(child), std::nullopt};
        if (killAfter)
            entry.killAt = std::chrono::steady_clock::now() + *killAfter;
        m_entries.push_back(std::move(entry));
    }
    // Without this write the thread could sleep in poll with no time limit and not notice the new
    // child.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
}

// The caller must hold m_mutex. With deadlines 5 ms past, 300 ms ahead and 800 ms ahead, the first
// child is killed and the 300 ms one is returned.
std::optional<std::chrono::steady_clock::time_point> ChildReaper::sweepLocked() {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    for (Entry& entry : m_entries) {
        if (!entry.killAt || !entry.child->isRunning())
            continue;
        if (*entry.killAt <= now) {
            entry.child->signal(SIGKILL);
            entry.killAt.reset(); // from now on only waited for
        } else if (!next || *entry.killAt < *next) {
            next = entry.killAt;
        }
    }
    // A child killed just above may not have ended yet; it then stays listed until a later sweep.
    std::erase_if(m_entries, [](Entry& entry) { return !entry.child->isRunning(); });
    return next;
}

void ChildReaper::run() {
    for (;;) {
        std::vector<pollfd> watched{{m_wake, POLLIN, 0}};
        // Held meanwhile, so no pidfd is closed while it is watched.
        std::vector<std::shared_ptr<LaunchedChild>> children;
        // Without its eventfd it looks for handed-over children now and then.
        int timeout = m_wake >= 0 ? -1 : static_cast<int>(kPollWithoutPidfd.count());
        {
            std::lock_guard lock(m_mutex);
            const auto nextKill = sweepLocked();
            for (const Entry& entry : m_entries) {
                children.push_back(entry.child);
                if (entry.child->exitFd() >= 0)
                    watched.push_back({entry.child->exitFd(), POLLIN, 0});
                else
                    timeout = static_cast<int>(kPollWithoutPidfd.count());
            }
            if (nextKill) {
                // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the deadline.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    *nextKill - std::chrono::steady_clock::now());
                // A deadline that has passed since the sweep must give 0, as poll takes a negative
                // timeout as no limit.
                const int leftMs = static_cast<int>(std::clamp<long long>(left.count(), 0, 1LL << 30));
                timeout = timeout < 0 ? leftMs : std::min(timeout, leftMs);
            }
        }
        int ready;
        do {
            ready = ::poll(watched.data(), watched.size(), timeout);
        } while (ready < 0 && errno == EINTR);
        // Reading resets the counter; otherwise every later poll would return at once.
        if (watched[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(m_wake, &count, sizeof count);
        }
    }
}

} // namespace hlv
