#include "HLVInstall/AppStart.h"

#include "HLVInstall/BundleSwap.h"
#include "HLVInstall/HandoverProtocol.h"
#include "HLVInstall/StartDuringUpdate.h"
#include "HLVInstall/StartHandshake.h"
#include "HLVInstall/TestFaults.h"
#include "HLVInstall/TrialTimes.h"
#include "HLVInstall/UserNotice.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

extern char** environ;

namespace hlv::app_start {

namespace {

using Clock = std::chrono::steady_clock;

// How long a program whose end of the start's channel closed may take to end: the kernel closes
// it as the process exits, so only one that closed it itself and runs on needs this long.
constexpr std::chrono::seconds closedChannelEndWait{2};

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Whether the process has ended: gone, or a zombie.
bool hasEnded(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* file = std::fopen(path, "re");
    if (!file)
        return errno == ENOENT;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    const char* end = read ? std::strrchr(line, ')') : nullptr;
    return end && end[1] == ' ' && (end[2] == 'Z' || end[2] == 'X');
}

// How the ended child (a zombie, not reaped: the caller still may) ended, as a start that it
// never reported is judged.
Start endOfUnreported(pid_t child) {
    siginfo_t info{};
    int looked;
    do {
        looked = ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (looked < 0 && errno == EINTR);
    if (looked != 0 || info.si_pid != child)
        return Start::endedEarly;
    if ((info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) && isQuitSignal(info.si_status))
        return Start::quitOnRequest;
    return info.si_code == CLD_EXITED && info.si_status == 0 ? Start::quitByItself : Start::endedEarly;
}

} // namespace

bool isQuitSignal(int signal) {
    return signal == SIGTERM || signal == SIGINT || signal == SIGHUP;
}

int openPidfd(pid_t pid, bool pidfdFails) {
    if (pidfdFails) {
        errno = EPERM;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool awaitExit(pid_t pid, std::chrono::milliseconds limit, bool pidfdFails) {
    const int pidfd = openPidfd(pid, pidfdFails);
    const auto deadline = Clock::now() + limit;
    if (pidfd < 0) {
        if (errno == ESRCH)
            return true; // already gone (and reaped)
        // No pidfd here (an old kernel, a sandbox, no descriptor left): look now and then.
        while (!hasEnded(pid)) {
            if (Clock::now() >= deadline)
                return false;
            const timespec pause{0, 50'000'000};
            ::nanosleep(&pause, nullptr);
        }
        return true;
    }
    pollfd watched{pidfd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&watched, 1, remainingMs(deadline));
    } while (ready < 0 && errno == EINTR);
    ::close(pidfd);
    return ready > 0;
}

void stop(pid_t child) {
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

Launch launch(const std::string& program, const std::vector<std::string>& arguments, bool awaitReport,
              std::chrono::milliseconds limit, Ask onlyAsk, std::chrono::milliseconds answerLimit) {
    namespace handshake = hlv::start_handshake;
    int execFailure[2];
    int report[2] = {-1, -1};
    if (::pipe2(execFailure, O_CLOEXEC) != 0 ||
        (awaitReport && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, report) != 0))
        return {Start::notStarted, strerror(errno)};
    // Everything the child needs is made before the fork.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        if (variable.rfind(std::string(handshake::startedFdVariable) + "=", 0) != 0 &&
            variable.rfind(std::string(handshake::onlyAskVariable) + "=", 0) != 0 &&
            variable.rfind(std::string(handshake::answerLimitVariable) + "=", 0) != 0 &&
            variable.rfind(std::string(fromLauncherVariable) + "=", 0) != 0)
            variables.push_back(variable);
    }
    // An app the installer or the launcher starts unwatched is the install's own start: it never
    // waits for that install, nor hands the start back to the launcher.
    if (!awaitReport)
        variables.push_back(std::string(fromLauncherVariable) + "=1");
    if (awaitReport)
        variables.push_back(std::string(handshake::startedFdVariable) + "=" + std::to_string(report[1]));
    if (awaitReport && onlyAsk != Ask::nothing)
        variables.push_back(std::string(handshake::onlyAskVariable) + "=" +
                            (onlyAsk == Ask::toRaise ? handshake::onlyRaiseValue : "1"));
    if (awaitReport)
        variables.push_back(std::string(handshake::answerLimitVariable) + "=" +
                            std::to_string(answerLimit.count()));
    std::vector<char*> envp;
    for (std::string& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        if (awaitReport)
            ::fcntl(report[1], F_SETFD, 0); // this one survives the exec
        ::execve(program.c_str(), argv.data(), envp.data());
        const int error = errno;
        (void)!::write(execFailure[1], &error, sizeof error);
        _exit(127);
    }
    const int forkError = errno;
    ::close(execFailure[1]);
    if (awaitReport)
        ::close(report[1]);
    if (child < 0) {
        ::close(execFailure[0]);
        if (awaitReport)
            ::close(report[0]);
        return {Start::notStarted, strerror(forkError)};
    }
    int error = 0;
    ssize_t failed;
    do {
        failed = ::read(execFailure[0], &error, sizeof error);
    } while (failed < 0 && errno == EINTR);
    ::close(execFailure[0]);
    if (failed == static_cast<ssize_t>(sizeof error)) {
        ::waitpid(child, nullptr, 0);
        if (awaitReport)
            ::close(report[0]);
        return {Start::notStarted, strerror(error)};
    }
    if (!awaitReport)
        return {Start::reported, {}, child};

    const handshake::Heard heard = handshake::readReport(report[0], limit);
    using Kind = handshake::Report::Kind;
    if (heard.report && (heard.report->kind == Kind::handedOver || heard.report->kind == Kind::unanswered)) {
        ::close(report[0]);
        ::waitpid(child, nullptr, 0);
        const pid_t running = heard.report->process > 0 ? heard.report->process : -1;
        return {heard.report->kind == Kind::handedOver ? Start::handedOver : Start::unanswered, {}, running};
    }
    if (heard.report && heard.report->kind == Kind::quitting) {
        ::close(report[0]);
        return {Start::quitOnRequest, {}, child};
    }
    if (heard.report)
        return {Start::reported, {}, child, report[0]};
    ::close(report[0]);
    // Ended before it could say why: judged by how it ended. A quit signal is the user's quit (the
    // caller reaps it), a zero status the release's own.
    const Start ended =
        heard.closed && awaitExit(child, closedChannelEndWait) ? endOfUnreported(child) : Start::endedEarly;
    if (ended == Start::quitOnRequest)
        return {Start::quitOnRequest, {}, child};
    stop(child);
    if (ended == Start::quitByItself)
        return {Start::quitByItself, {}};
    return heard.closed ? Launch{Start::endedEarly, {}} : Launch{Start::silent, {}};
}

namespace {

namespace swap = hlv::bundle_swap;

// What the kernel says of a deleted program's path.
constexpr std::string_view deletedSuffix = " (deleted)";

// A program's path as the kernel holds it, without what it says of a deleted one.
std::string withoutDeletedSuffix(const std::string& self) {
    const bool deleted =
        self.size() > deletedSuffix.size() &&
        self.compare(self.size() - deletedSuffix.size(), deletedSuffix.size(), deletedSuffix) == 0;
    return deleted ? self.substr(0, self.size() - deletedSuffix.size()) : self;
}

// The path of this process's program as the kernel holds it now (a folder moved since is seen).
std::string ownProgram() {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
    return std::string(path, static_cast<std::size_t>(length));
}

// The bundle a program lies in: the first folder up from its own (at most three levels) that holds
// the bundle information, as the app finds its own bundle. Empty when none does.
std::string bundleRootOf(const std::string& program) {
    std::string folder = swap::parentOf(program);
    for (int level = 0; level <= 3; ++level) {
        struct stat info {};
        if (::stat((folder + "/Info.json").c_str(), &info) == 0 && S_ISREG(info.st_mode))
            return folder;
        if (folder == "/" || folder == ".")
            break;
        folder = swap::parentOf(folder);
    }
    return {};
}

// The bundle in place that a bundle moved aside into one of its staging folders
// (`<parent>/.<name>.update-XXXXXX/<folder>`) stands for; empty for any other folder.
std::string bundleInPlaceOf(const std::string& root) {
    const std::string staging = swap::parentOf(root);
    const std::string name = swap::nameOf(staging);
    const std::string::size_type at = name.rfind(".update-");
    if (name.size() < 2 || name[0] != '.' || at == std::string::npos || at < 2 ||
        at + std::string_view(".update-").size() >= name.size())
        return {};
    return swap::parentOf(staging) + "/" + name.substr(1, at - 1);
}

// Replaces this process by `program` with this start's arguments; returns only when that failed.
void become(const std::string& program, int argc, char** argv) {
    std::vector<char*> arguments{const_cast<char*>(program.c_str())};
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    arguments.push_back(nullptr);
    ::execv(program.c_str(), arguments.data());
}

// How a start's own wait for the install at work ended.
struct Waited {
    swap::Recovery recovery = swap::Recovery::nothing; // busy: at work still after the wait's limit
    bool quitWithdrew = false; // the user's quit withdrew it meanwhile (HandoverProtocol.h)
};

// Waits for the install at work to end, finishing what it left as the app in place does.
Waited awaitInstallHere(const std::string& bundle) {
    const user_notice::WaitNotice longWait(user_notice::Wait::update);
    handover_protocol::QuitWatch quits(bundle);
    Waited waited;
    waited.recovery = swap::awaitRecovery(bundle, swap::Recoverer::runningApp, nullptr,
                                          test_faults::readTestFaults().installWait, [&] {
                                              quits.saw(swap::readJournal(bundle));
                                              return false;
                                          });
    waited.quitWithdrew = waited.recovery != swap::Recovery::busy && quits.quitWithdrew();
    return waited;
}

// What the log says of a start that ends without the app.
std::string endLine(const std::optional<user_notice::StartEnd>& why) {
    if (why == user_notice::StartEnd::quitWhileStarting)
        return "the new version was quit while this start waited for its trial; nothing starts";
    if (why == user_notice::StartEnd::updateStillAtWork)
        return "the install at work did not end within this start's wait; nothing starts";
    if (why == user_notice::StartEnd::quitDuringUpdate)
        return "the user's quit withdrew the install this start waited for; nothing starts";
    return {};
}

} // namespace

InPlace inPlaceOf(const std::string& self, const std::string& startedAs) {
    const std::string program = withoutDeletedSuffix(self);
    const bool deleted = program != self;
    // Its folder moved aside by a swap or an undo: the same place in the bundle in place.
    if (const std::string root = deleted ? std::string() : bundleRootOf(program); !root.empty()) {
        if (const std::string bundle = bundleInPlaceOf(root); !bundle.empty())
            return {bundle, bundle + program.substr(root.size())};
    }
    // The file it was started as, where that is the same program of a bundle (through a link, say).
    if (startedAs.find('/') == std::string::npos)
        return {};
    char* resolved = ::realpath(startedAs.c_str(), nullptr);
    const std::string started = resolved ? resolved : "";
    ::free(resolved);
    const std::string bundle = started.empty() ? std::string() : bundleRootOf(started);
    if (bundle.empty() || swap::nameOf(started) != swap::nameOf(program))
        return {};
    return {bundle, started};
}

namespace {

// Where this start runs when it stays what it is: its program as the kernel holds it now.
InPlace asItIs() {
    const std::string program = withoutDeletedSuffix(ownProgram());
    return {bundleRootOf(program), program};
}

} // namespace

InPlace startInPlace(int argc, char** argv) {
    // Once: the program in place, started from here (as its first argument names it), looks no more.
    if (::getenv(inPlaceVariable)) {
        ::unsetenv(inPlaceVariable);
        const std::string started = argc > 0 ? argv[0] : "";
        if (!started.empty() && started.front() == '/')
            return {bundleRootOf(started), started};
        return asItIs();
    }
    // The launcher and the installer chose what they start (an old copy where it lies aside, where
    // nothing can move), having looked at the install themselves.
    if (::getenv(fromLauncherVariable))
        return asItIs();
    const InPlace place = inPlaceOf(ownProgram(), argc > 0 ? argv[0] : "");
    if (place.program.empty())
        return asItIs();
    const auto there = fileIdentityOf(place.program);
    if (there == fileIdentityOf("/proc/self/exe")) {
        // Decided: whatever moves from here on, this start is the program at `place`.
        test_faults::stopAfterInPlace();
        return place;
    }
    if (there) {
        ::setenv(inPlaceVariable, "1", 1);
        become(place.program, argc, argv);
        ::unsetenv(inPlaceVariable);
    }
    // Nothing lies in place between a swap's two renames: the launcher beside the bundle finishes
    // the swap, then starts what lies in place. It looks as any start does.
    if (const auto launcher = swap::installedLauncher(place.bundle))
        become(*launcher, argc, argv);
    // Neither could be started: this start still runs as the program in place, which its first look
    // finds moved aside (firstLook), and waits for before it starts it.
    return place;
}

UpdateFacts firstLook(const InPlace& place, bool underWatch) {
    UpdateFacts facts;
    facts.underWatch = underWatch;
    facts.fromLauncher = ::getenv(fromLauncherVariable) != nullptr;
    ::unsetenv(fromLauncherVariable);
    facts.launcherInstalled = swap::installedLauncher(place.bundle).has_value();
    facts.trialUnwatched = swap::launcherForTrial(place.bundle).has_value();
    facts.installAtWork = swap::installAtWork(place.bundle);
    facts.movedAside = !place.bundle.empty() && !processRunsProgram(::getpid(), place.program);
    return facts;
}

Acted act(const UpdateAnswer& answer, const InPlace& place, int argc, char** argv) {
    const std::string& bundle = place.bundle;
    switch (answer.step) {
    case UpdateStep::runInPlace:
        if (answer.notice) {
            const user_notice::Notice told = user_notice::noticeOf(*answer.notice);
            user_notice::tell(told.summary, told.text);
        }
        return {.goesOn = true};
    case UpdateStep::raiseInstance:
        return {.status = 0};
    case UpdateStep::tellWhy:
        if (answer.notice)
            user_notice::startEnds(*answer.notice, endLine(answer.notice));
        return {.status = 0};
    case UpdateStep::becomeLauncher:
        if (const auto launcher = swap::installedLauncher(bundle))
            become(*launcher, argc, argv);
        // The launcher could not be started: an install at work is waited for here, and a program
        // moved aside starts the one in place.
        if (!swap::installAtWork(bundle) && processRunsProgram(::getpid(), place.program))
            return {.goesOn = true};
        break;
    case UpdateStep::waitThenRun:
        break;
    }
    const Waited waited = awaitInstallHere(bundle);
    UpdateFacts after;
    after.waitedPastLimit = waited.recovery == swap::Recovery::busy;
    after.quitWithdrew = waited.quitWithdrew;
    if (const UpdateAnswer decided = decideDuringUpdate(after); decided.step != UpdateStep::runInPlace)
        return act(decided, place, argc, argv);
    // The program in place, afresh: it looks again, as any start.
    become(place.program, argc, argv);
    const int error = errno;
    user_notice::startEnds(user_notice::StartEnd::cannotStart, {},
                           "Starting " + place.program + " failed: " + strerror(error) + ".");
    return {.status = 1};
}

} // namespace hlv::app_start
