#pragma once

// Which executable file a process runs, told by the file itself (its device and inode), never by
// a path: a program whose folder moved since it started is the same program, a copy at another
// path is another one. Plain C++: the app, the download service, the installer and the launcher
// share it.

#include <sys/types.h>

#include <compare>
#include <optional>
#include <set>
#include <string>

namespace hlv {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

// The file `path` names, links followed; none with errno set.
std::optional<FileIdentity> fileIdentityOf(const std::string& path);
// The executable file process `pid` runs, as the kernel holds it (/proc/<pid>/exe): the same after
// its folder moved or its name went. None with errno set when it cannot be told: the process is
// gone (ENOENT), or it is another user's (EACCES).
std::optional<FileIdentity> programOfProcess(pid_t pid);
// Whether process `pid` runs the executable file `program`.
bool processRunsProgram(pid_t pid, const std::string& program);
bool processRunsProgram(pid_t pid, FileIdentity program);
// A process other than this one that runs one of `programs`; 0 when none does. Only the processes
// this user may look into are seen.
pid_t processRunningAnyOf(const std::set<FileIdentity>& programs);

} // namespace hlv
