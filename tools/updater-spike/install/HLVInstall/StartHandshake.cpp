#include "HLVInstall/StartHandshake.h"

#include "HLVInstall/Journal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

namespace hlv::start_handshake {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char startedByte = '1';
constexpr char handedOverByte = '2';
constexpr char worksByte = '3';
constexpr char unansweredByte = '4';
constexpr char quittingByte = '5';

bool underWatch = false;
bool onlyAsk = false;
bool onlyRaise = false;
std::chrono::milliseconds watchersLimit = answerLimit;
// The channel of the start, until its report, and the one kept after it: a quit reports on
// either.
int heldChannel = -1;
int keptChannel = -1;
// Whose trial journal hears of a quit on request: this process's bundle, under watch.
std::string trialBundle;
// A quit is told once: the menu's Quit and a signal during that quit are one quit.
bool quitTold = false;

// Every report the app writes goes out here, encoded, in one write shorter than a pipe's atomic
// size: the watcher reads it whole. `wait`: the report may wait for room on the channel (a start's
// report); otherwise it is dropped when there is none (an answer or a quit, from the event loop or
// as the process ends). False when it was not written whole.
bool send(int fd, const Report& report, bool wait) {
    const std::string text = encode(report);
    ssize_t sent;
    do {
        sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno == ENOTSOCK) { // a pipe (an older watcher)
        do {
            sent = ::write(fd, text.data(), text.size());
        } while (sent < 0 && errno == EINTR);
    }
    return sent == static_cast<ssize_t>(text.size());
}

// A report that ends this start's part of the channel.
void sendLast(int fd, const Report& report) {
    if (fd < 0)
        return;
    if (fd == heldChannel)
        heldChannel = -1;
    send(fd, report, true);
    ::close(fd);
}

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits until `channel` can be read, at most until `deadline`.
bool readable(int channel, Clock::time_point deadline) {
    pollfd watched{channel, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&watched, 1, remainingMs(deadline));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// One read; 0 at the channel's end, -1 when nothing could be read.
ssize_t readSome(int channel, char* into, std::size_t size, int flags = 0) {
    ssize_t got;
    do {
        got = ::recv(channel, into, size, flags);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && errno == ENOTSOCK) { // a pipe
        do {
            got = ::read(channel, into, size);
        } while (got < 0 && errno == EINTR);
    }
    return got;
}

// The one reader of the app's reports: the next report on `channel`, through decode(). Waits until
// `deadline` for it to begin, or (without one) takes only what is there. A report that names a
// process is the last its writer writes, and written whole: the rest is read as it is.
struct Next {
    std::optional<Report> report; // none: nothing came, or bytes that are no report
    bool ended = false;           // the channel closed (or failed): nothing more comes
    bool read = false;            // something came
};
Next nextReport(int channel, std::optional<Clock::time_point> deadline) {
    if (deadline && !readable(channel, *deadline))
        return {};
    char first = 0;
    const ssize_t got = readSome(channel, &first, 1, deadline ? 0 : MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
        return {std::nullopt, true};
    if (got < 0)
        return {};
    std::string text(1, first);
    if (first == handedOverByte || first == unansweredByte) {
        char rest[32];
        ssize_t more;
        while (text.size() < 24 && (more = readSome(channel, rest, sizeof rest, MSG_DONTWAIT)) > 0)
            text.append(rest, static_cast<std::size_t>(more));
    }
    const auto decoded = decode(text);
    return {decoded ? std::optional<Report>(decoded->report) : std::nullopt, false, true};
}

} // namespace

std::string encode(const Report& report) {
    const auto withProcess = [&](char kind) {
        return std::string(1, kind) + (report.process > 0 ? std::to_string(report.process) : std::string());
    };
    switch (report.kind) {
    case Report::Kind::started:
        return std::string(1, startedByte);
    case Report::Kind::handedOver:
        return withProcess(handedOverByte);
    case Report::Kind::works:
        return std::string(1, worksByte);
    case Report::Kind::unanswered:
        return withProcess(unansweredByte);
    case Report::Kind::quitting:
        return std::string(1, quittingByte);
    }
    return {};
}

std::optional<Decoded> decode(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    switch (text.front()) {
    case startedByte:
        return Decoded{{Report::Kind::started}, 1};
    case worksByte:
        return Decoded{{Report::Kind::works}, 1};
    case quittingByte:
        return Decoded{{Report::Kind::quitting}, 1};
    case handedOverByte:
    case unansweredByte: {
        const std::string_view digits = text.substr(1);
        long process = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), process);
        // A process that cannot be read is not known; the report stands.
        const bool named = error == std::errc() && end == digits.data() + digits.size() && process > 0 &&
                           process <= (1L << 22);
        return Decoded{{text.front() == handedOverByte ? Report::Kind::handedOver : Report::Kind::unanswered,
                        named ? static_cast<pid_t>(process) : 0},
                       text.size()};
    }
    default:
        return std::nullopt;
    }
}

bool startedUnderWatch() {
    return underWatch;
}

bool onlyAsksInstance() {
    return onlyAsk;
}

bool onlyAsksToRaise() {
    return onlyAsk && onlyRaise;
}

std::chrono::milliseconds askLimit(std::chrono::milliseconds otherwise) {
    return underWatch ? watchersLimit : otherwise;
}

int holdStartReport(const std::string& bundle) {
    const char* value = ::getenv(startedFdVariable);
    if (!value)
        return -1;
    char* end = nullptr;
    const long fd = std::strtol(value, &end, 10);
    // None of our children reports for us.
    ::unsetenv(startedFdVariable);
    const char* asks = ::getenv(onlyAskVariable);
    onlyAsk = asks != nullptr;
    onlyRaise = asks && std::string_view(asks) == onlyRaiseValue;
    ::unsetenv(onlyAskVariable);
    if (const char* limit = ::getenv(answerLimitVariable)) {
        const long ms = std::strtol(limit, nullptr, 10);
        if (ms > 0)
            watchersLimit = std::chrono::milliseconds(ms);
    }
    ::unsetenv(answerLimitVariable);
    struct stat info {};
    if (*end != '\0' || fd < 3 || fd > 1 << 20 || ::fstat(static_cast<int>(fd), &info) != 0 ||
        !(S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) {
        onlyAsk = false;
        onlyRaise = false;
        return -1;
    }
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    underWatch = true;
    trialBundle = bundle;
    // A pipe (an older watcher) would take any byte for the start's report.
    if (S_ISSOCK(info.st_mode))
        heldChannel = static_cast<int>(fd);
    return static_cast<int>(fd);
}

int reportStarted(int fd) {
    if (fd < 0)
        return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
        sendLast(fd, {Report::Kind::started}); // a pipe: nobody asks
        return -1;
    }
    send(fd, {Report::Kind::started}, true);
    heldChannel = -1;
    keptChannel = fd;
    return fd;
}

bool answerWatcher(int fd) {
    char asked[16];
    ssize_t got;
    do {
        got = ::recv(fd, asked, sizeof asked, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK;
    if (got == 0)
        return false; // the watcher went
    for (ssize_t i = 0; i < got; ++i) {
        if (asked[i] == worksQuestion && !send(fd, {Report::Kind::works}, false))
            return false;
    }
    return true;
}

void closeChannel(int fd) {
    if (fd == keptChannel)
        keptChannel = -1;
    ::close(fd);
}

void reportQuitting() {
    if (quitTold)
        return;
    quitTold = true;
    // Before its start's report too: a quit while it starts is no failure either.
    if (const int channel = keptChannel >= 0 ? keptChannel : heldChannel; channel >= 0)
        send(channel, {Report::Kind::quitting}, false);
    // A watcher of an instance that another start handed over to reads it here.
    if (underWatch && !trialBundle.empty())
        bundle_swap::noteAppQuitAsked(trialBundle, ::getpid());
}

void reportHoldsInstance() {
    if (underWatch && !onlyAsk && !trialBundle.empty())
        bundle_swap::noteAppHoldsInstance(trialBundle, ::getpid());
}

void reportEnd(int fd, const Report& report) {
    sendLast(fd, report);
}

Heard readReport(int channel, std::chrono::milliseconds limit) {
    // One report: what follows a start's report is read when it is asked for.
    const Next next = nextReport(channel, Clock::now() + limit);
    // A byte that is no report ends the start as a closed channel does.
    return {next.report, next.ended || (next.read && !next.report)};
}

Answer askWorks(int channel, std::chrono::milliseconds limit) {
    if (channel < 0 || ::send(channel, &worksQuestion, 1, MSG_NOSIGNAL) != 1)
        return quitReported(channel) ? Answer::quitting : Answer::none;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const Next next = nextReport(channel, deadline);
        if (next.ended || !next.read)
            return Answer::none; // it went, or stayed silent
        if (!next.report)
            continue; // a byte that is no answer
        if (next.report->kind == Report::Kind::works)
            return Answer::works;
        if (next.report->kind == Report::Kind::quitting)
            return Answer::quitting;
    }
}

bool quitReported(int channel) {
    if (channel < 0)
        return false;
    for (;;) {
        const Next next = nextReport(channel, std::nullopt);
        if (next.report && next.report->kind == Report::Kind::quitting)
            return true;
        if (next.ended || !next.read)
            return false;
    }
}

} // namespace hlv::start_handshake
