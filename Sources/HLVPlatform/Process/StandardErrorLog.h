#pragma once

#include <QString>

#include <sys/types.h>
#include <thread>

namespace hlv {

// What a child program writes to its standard error, read on a thread of its own and logged line
// by line under the program's name, so that a worker's reasons (a fallback, a rebuild, a failure)
// can be read in the app's log. Bounded: a line is cut at kMaxLineBytes, and after kMaxLines
// lines one record says the rest was dropped; the pipe is still read, so the child never blocks.
class StandardErrorLog {
public:
    static constexpr size_t kMaxLineBytes = 1000;
    static constexpr int kMaxLines = 200;

    // Takes `readFd`, the read end of the child's standard error.
    StandardErrorLog(int readFd, const QString& program, pid_t pid);
    // Logs what the child wrote until now, including an unfinished last line, then stops.
    ~StandardErrorLog();
    StandardErrorLog(const StandardErrorLog&) = delete;
    StandardErrorLog& operator=(const StandardErrorLog&) = delete;

private:
    void run();
    void drain(bool all);
    void logLine();

    int m_fd;
    int m_stop[2] = {-1, -1};
    QString m_program;
    pid_t m_pid;
    std::string m_line;
    bool m_lineCut = false;
    int m_lines = 0;
    std::thread m_thread;
};

} // namespace hlv
