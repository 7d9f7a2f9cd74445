#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace hlv {

class LaunchedChild;
class StandardErrorLog;
class VettedExecutable;

// A worker child process talking over two pipes: we write its standard input and read its
// standard output; what it writes to standard error goes to the app's log under its name (see
// StandardErrorLog). Started from the vetted file's open
// descriptor, so the file that was checked is the file that runs. Every descriptor of ours
// is close-on-exec; the child is always reaped: terminated, then killed, when this object
// ends, or by the shared reaper once handed over. Not thread-safe: one owner uses it from one
// thread at a time.
class ChildProcess {
public:
    // How long a worker gets to end after SIGTERM before it is killed.
    static constexpr std::chrono::milliseconds kTerminateGrace{2000};

    // errno of the failure when the process could not be started.
    static std::unique_ptr<ChildProcess> launch(const VettedExecutable& executable,
                                                const QStringList& arguments, int* error = nullptr);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const;
    // Write end of the child's standard input (non-blocking), -1 once closed.
    int inputFd() const { return m_input; }
    // Read end of the child's standard output, -1 once closed.
    int outputFd() const { return m_output; }

    // Reaps the child if it has ended; false from then on.
    bool isRunning();
    // Exit status or signal once reaped.
    std::optional<int> exitStatus() const;

    void closeInput();
    void closeOutput();
    // SIGTERM, up to kTerminateGrace for it to end, then SIGKILL; always reaps.
    void terminate();
    // Sends `signal` while the child is unreaped; false once it has been reaped.
    bool signal(int signal);
    // Whether the child is stopped (SIGSTOP, or held by a debugger) and so cannot answer.
    bool isStopped() const;
    // Hands the child to the shared reaper without waiting: it is killed after `grace` (none:
    // never) if it still runs, and this object's end no longer waits for it.
    void handOver(std::optional<std::chrono::milliseconds> grace);

private:
    ChildProcess(std::shared_ptr<LaunchedChild> child, int input, int output,
                 std::unique_ptr<StandardErrorLog> errorLog);
    std::shared_ptr<LaunchedChild> m_child;
    int m_input;
    int m_output;
    // Ends after the child has been reaped, with the last of what it wrote.
    std::unique_ptr<StandardErrorLog> m_errorLog;
    bool m_handedOver = false;
};

// Writes all of `data` to a non-blocking descriptor within `timeout`. A reader that went away
// gives EPIPE, never a SIGPIPE that would end the process. Returns 0 or an errno value
// (ETIMEDOUT when the reader did not take the bytes in time).
int writeAllWithTimeout(int fd, const char* data, size_t size, std::chrono::milliseconds timeout);

} // namespace hlv
