/*
 * Identifies programs by device and inode. Paths and process ids are both reduced to a
 * FileIdentity through stat, and the remaining functions compare those values.
 */
#include "HLVPlatform/Util/RunningProgram.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hlv {

std::optional<FileIdentity> fileIdentityOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
}

std::optional<FileIdentity> programOfProcess(pid_t pid) {
    // Process ids start at 1, so zero and negative values are refused before a /proc path is
    // built.
    if (pid <= 0) {
        errno = ESRCH;
        return std::nullopt;
    }
    // The kernel's link to the running file: stat follows it to that file even where no path
    // leads to it any more.
    return fileIdentityOf("/proc/" + std::to_string(pid) + "/exe");
}

bool processRunsProgram(pid_t pid, FileIdentity program) {
    const auto running = programOfProcess(pid);
    return running && *running == program;
}

// A path that cannot be resolved gives false, the same answer as a different program.
bool processRunsProgram(pid_t pid, const std::string& program) {
    const auto file = fileIdentityOf(program);
    return file && processRunsProgram(pid, *file);
}

pid_t processRunningAnyOf(const std::set<FileIdentity>& programs) {
    if (programs.empty())
        return 0;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return 0;
    const pid_t self = ::getpid();
    pid_t found = 0;
    while (const dirent* entry = ::readdir(proc)) {
        // Process folders are named by their number; entries such as "self" or "meminfo" are
        // skipped.
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        if (pid == self)
            continue;
        // A process that ended during the scan, or may not be looked into, yields no identity and
        // is passed over.
        if (const auto running = programOfProcess(pid); running && programs.count(*running) != 0) {
            found = pid;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

} // namespace hlv
