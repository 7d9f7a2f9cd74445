#include "HLVPlatform/Util/RunningProgram.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hlv {
namespace {

std::string path(const QString& name) {
    return QFile::encodeName(name).toStdString();
}

// A real program in a folder of the test's own: a copy of sleep, so that its file is nobody else's.
QString writeProgram(const QString& at) {
    QFile::remove(at);
    EXPECT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), at));
    QFile(at).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return at;
}

// Returns once the child runs `program` (its exec closed the pipe), or -1.
pid_t start(const QString& program) {
    const std::string file = path(program);
    int execed[2];
    if (::pipe2(execed, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(file.c_str(), file.c_str(), "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(execed[1]);
    char byte;
    while (pid > 0 && ::read(execed[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(execed[0]);
    return pid;
}

// Ends and reaps the child once; `pid` is then 0.
void end(pid_t& pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
}

// Which program a process runs is told by the file itself, whatever its path is called now: the
// question an update asks before it hands a start over or removes a folder, and the download
// service before it admits a peer.
TEST(RunningProgram, AProcessRunsTheFileItWasStartedFromAndNoOther) {
    struct Case {
        const char* name;
        // Changes the files once the process runs; returns the path asked about.
        std::function<QString(const QString& program)> arrange;
        bool ended; // the process has ended when asked about
        bool runs;
    };
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("bin"));
    const Case cases[] = {
        {"the file it started from", [](const QString& program) { return program; }, false, true},
        {"a copy at another path",
         [&](const QString& program) {
             const QString copy = dir.filePath(QStringLiteral("copy"));
             QFile::remove(copy);
             EXPECT_TRUE(QFile::copy(program, copy));
             return copy;
         },
         false, false},
        {"a hard link to it",
         [&](const QString& program) {
             const QString link = dir.filePath(QStringLiteral("link"));
             QFile::remove(link);
             EXPECT_EQ(::link(path(program).c_str(), path(link).c_str()), 0);
             return link;
         },
         false, true},
        {"its folder moved since",
         [&](const QString&) {
             const QString moved = dir.filePath(QStringLiteral("moved"));
             QDir(moved).removeRecursively();
             EXPECT_TRUE(QDir().rename(folder, moved));
             return moved + QStringLiteral("/program");
         },
         false, true},
        {"a file put in its place since",
         [&](const QString& program) {
             const QString next = writeProgram(dir.filePath(QStringLiteral("next")));
             EXPECT_EQ(::rename(path(next).c_str(), path(program).c_str()), 0);
             return program;
         },
         false, false},
        {"a process that has ended", [](const QString& program) { return program; }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(folder).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString program = writeProgram(folder + QStringLiteral("/program"));
        const std::optional<FileIdentity> started = fileIdentityOf(path(program));
        ASSERT_TRUE(started);
        pid_t pid = start(program);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(programOfProcess(pid), started);

        const pid_t process = pid;
        const QString asked = c.arrange(program);
        if (c.ended)
            end(pid);
        EXPECT_EQ(processRunsProgram(process, path(asked)), c.runs);
        const std::optional<FileIdentity> askedFile = fileIdentityOf(path(asked));
        // A process is found among others by the same answer.
        EXPECT_EQ(askedFile && processRunningAnyOf({*askedFile}) == process, c.runs);
        end(pid);
    }
}

} // namespace
} // namespace hlv
