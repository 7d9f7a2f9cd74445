#include "HLVPlatform/Process/ChildProcessSweep.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace hlv::ChildProcessSweep {

namespace {

// The parent and the state letter of /proc/<pid>/stat; the name may hold spaces and brackets,
// so the fields are read after the last ')'.
bool readParentAndState(const std::string& pid, pid_t& parent, char& state) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream rest(line.substr(close + 1));
    rest >> state >> parent;
    return !rest.fail();
}

} // namespace

char processState(pid_t pid) {
    pid_t parent = 0;
    char state = 0;
    return readParentAndState(std::to_string(pid), parent, state) ? state : 0;
}

std::vector<pid_t> liveChildren() {
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return children;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        pid_t parent = 0;
        char state = 0;
        if (readParentAndState(entry->d_name, parent, state) && parent == self && state != 'Z' &&
            state != 'X')
            children.push_back(pid);
    }
    ::closedir(proc);
    return children;
}

std::vector<pid_t> endAll(std::chrono::milliseconds grace) {
    for (pid_t pid : liveChildren())
        ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        const std::vector<pid_t> running = liveChildren();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (running.empty())
            return {};
        if (left.count() <= 0) {
            for (pid_t pid : running)
                ::kill(pid, SIGKILL);
            return running;
        }
        // Sleeps until one of them ends (its pidfd becomes readable) or the grace is over; the
        // children are not reaped here, so their owners still see them end.
        std::vector<pollfd> ends;
        for (pid_t pid : running) {
            const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            if (fd >= 0)
                ends.push_back({fd, POLLIN, 0});
        }
        // Without a pidfd (an older kernel) it looks again after a short pause.
        const int timeout = ends.empty() ? static_cast<int>(std::min<long long>(left.count(), 10))
                                         : static_cast<int>(left.count());
        int ready;
        do {
            ready = ::poll(ends.data(), ends.size(), timeout);
        } while (ready < 0 && errno == EINTR);
        for (const pollfd& end : ends)
            ::close(end.fd);
    }
}

} // namespace hlv::ChildProcessSweep
