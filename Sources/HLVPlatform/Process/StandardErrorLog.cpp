/*
 * Moves bytes from a pipe into log records on a background thread. run() sleeps in poll on the
 * data pipe and on a stop pipe, drain() splits what arrives into m_line, and logLine() writes and
 * resets it. The destructor writes to the stop pipe, joins the thread and only then touches the
 * line state itself, so that state needs no lock.
 */
#include "HLVPlatform/Process/StandardErrorLog.h"

#include "HLVPlatform/Logging/Log.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace hlv {

StandardErrorLog::StandardErrorLog(int readFd, const QString& program, pid_t pid)
    : m_fd(readFd), m_program(program), m_pid(pid) {
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    if (::pipe2(m_stop, O_CLOEXEC) != 0)
        m_stop[0] = m_stop[1] = -1;
    // Started last, because run() uses both descriptors at once.
    m_thread = std::thread([this] { run(); });
}

StandardErrorLog::~StandardErrorLog() {
    if (m_stop[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_stop[1], &byte, 1);
    }
    m_thread.join();
    if (!m_line.empty())
        logLine();
    for (int fd : {m_fd, m_stop[0], m_stop[1]})
        if (fd >= 0)
            ::close(fd);
}

void StandardErrorLog::run() {
    for (;;) {
        pollfd waits[2] = {{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        // Without a stop pipe only the first entry is polled; waits[1].revents keeps its initial
        // 0.
        if (::poll(waits, m_stop[0] >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before the data, so a stop request leads to one full drain and then the end of
        // the thread.
        if (waits[1].revents) {
            drain(true);
            return;
        }
        if (waits[0].revents & POLLIN) {
            drain(false);
        } else if (waits[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            return; // every writer has gone
        }
    }
}

// Reads what is there now; with `all`, until the pipe is empty.
void StandardErrorLog::drain(bool all) {
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // Covers end of file (0) and an empty non-blocking pipe (-1 with EAGAIN).
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') {
                logLine();
            } else if (m_line.size() < kMaxLineBytes) {
                m_line.push_back(chunk[i]);
            } else {
                // Of a 1200-byte line the first 1000 bytes are kept; the other 200 only set this
                // flag.
                m_lineCut = true;
            }
        }
        if (!all)
            return;
    }
}

void StandardErrorLog::logLine() {
    ++m_lines;
    if (m_lines <= kMaxLines) {
        // A cut may fall inside a multi-byte character, so decoding waits until the line is
        // complete.
        QString text = QString::fromUtf8(m_line.data(), qsizetype(m_line.size())).trimmed();
        if (m_lineCut)
            text += QStringLiteral("…");
        Log::info("worker", QStringLiteral("event=worker_stderr worker=%1 pid=%2 line=%3")
                                .arg(m_program)
                                .arg(m_pid)
                                .arg(text));
    } else if (m_lines == kMaxLines + 1) {
        Log::warning("worker", QStringLiteral("event=worker_stderr_dropped worker=%1 pid=%2 after_lines=%3")
                                   .arg(m_program)
                                   .arg(m_pid)
                                   .arg(kMaxLines));
    }
    m_line.clear();
    m_lineCut = false;
}

} // namespace hlv
