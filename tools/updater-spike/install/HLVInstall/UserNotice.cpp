#include "HLVInstall/UserNotice.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace hlv::user_notice {

namespace {

// Where pidfd_open fails, the notifier's end is looked for this often.
constexpr long kNotifierLookNs = 10'000'000;

// In the forked child: only calls that are safe after a fork. Through a pidfd where the kernel
// has one, otherwise by looking now and then.
void awaitNotifier(pid_t notifier) {
    const int limitMs = static_cast<int>(notifierWait.count());
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, notifier, 0));
    if (pidfd >= 0) {
        pollfd ended{pidfd, POLLIN, 0};
        timespec start{};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const long spentMs =
                (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
            if (spentMs >= limitMs || ::poll(&ended, 1, static_cast<int>(limitMs - spentMs)) >= 0)
                break;
            if (errno != EINTR)
                break;
        }
        return;
    }
    const timespec look{0, kNotifierLookNs};
    for (long waitedNs = 0; waitedNs < limitMs * 1'000'000L; waitedNs += kNotifierLookNs) {
        if (::waitpid(notifier, nullptr, WNOHANG) != 0)
            return;
        ::nanosleep(&look, nullptr);
    }
}

} // namespace

void tell(const std::string& summary, const std::string& text) {
    fprintf(stderr, "%s: %s %s\n", program_invocation_short_name, summary.c_str(), text.c_str());
    // Everything the child needs is made before the fork. gdbus reads each argument as a typed
    // value: strings quoted, the numbers and the empty containers with their types (a bare "-1"
    // would be taken for an option).
    const auto quoted = [](const std::string& value) {
        std::string out = "'";
        for (const char c : value) {
            if (c == '\'' || c == '\\')
                out += '\\';
            if (c == '\n')
                out += "\\n";
            else
                out += c;
        }
        return out + "'";
    };
    const std::string quotedSummary = quoted(summary), quotedText = quoted(text);
    // notify-send reads C escapes in the body: a backslash of the text is given as two.
    std::string body;
    for (const char c : text)
        body += c == '\\' ? std::string("\\\\") : std::string(1, c);
    // After "--", a text that begins with a dash is not taken for an option.
    const char* notifySend[] = {"notify-send",   "--app-name=Halvane", "--icon=halvane", "--",
                                summary.c_str(), body.c_str(),         nullptr};
    const char* gdbus[] = {"gdbus",
                           "call",
                           "--session",
                           "--dest",
                           "org.freedesktop.Notifications",
                           "--object-path",
                           "/org/freedesktop/Notifications",
                           "--method",
                           "org.freedesktop.Notifications.Notify",
                           "'Halvane'",
                           "uint32 0",
                           "'halvane'",
                           quotedSummary.c_str(),
                           quotedText.c_str(),
                           "@as []",
                           "@a{sv} {}",
                           "int32 -1",
                           nullptr};
    // Twice forked: the notifier may wait for the bus past notifierWait, and this process may
    // become the app, which must not inherit a child it never started. The child in between waits
    // for the notifier within that time: a caller that ends or moves on right after its notice
    // has had it shown (or at least sent) first.
    const pid_t child = ::fork();
    if (child == 0) {
        const pid_t notifier = ::fork();
        if (notifier == 0) {
            const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null >= 0) {
                ::dup2(null, STDIN_FILENO);
                ::dup2(null, STDOUT_FILENO);
            }
            ::execvp(notifySend[0], const_cast<char**>(notifySend));
            ::execvp(gdbus[0], const_cast<char**>(gdbus));
            _exit(127);
        }
        if (notifier > 0)
            awaitNotifier(notifier);
        _exit(0);
    }
    if (child > 0) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

Notice noticeOf(StartEnd why, const std::string& detail) {
    switch (why) {
    case StartEnd::cannotStart:
        return {"Halvane cannot start.", detail + " " + installAgain};
    case StartEnd::bundleMissing:
        return {
            "Halvane cannot start.",
            "Its folder " + detail + " is missing: the app's folder must lie beside the launcher's folder " +
                detail.substr(0, detail.rfind('/')) + "/bin. Move it back there, or install the app again."};
    case StartEnd::quitWhileStarting:
        return {"Halvane was quit while it was starting.", "Start it again to use it."};
    case StartEnd::closedAsItStarted:
        // Another start may be waiting to try it again already: the text holds either way.
        return {"Halvane closed as it started.",
                "The new version closed by itself. The next start of Halvane tries it again; should it close "
                "once more, the previous version comes back."};
    case StartEnd::notResponding:
        return {"Halvane is not responding.",
                "Halvane is running but did not answer. Wait a moment and start it again; if it still does "
                "not respond, end it (in the system monitor, say) and start it again."};
    case StartEnd::restoring:
        return {"Halvane is not responding.",
                "The new version does not respond, so the previous version is being restored. It opens by "
                "itself in a few seconds."};
    case StartEnd::updateStillAtWork:
        // What the wait's own notice promised: why the app did not open by itself.
        return {"Halvane is still finishing an update.",
                "The update has taken longer than it should, so this start stopped waiting for it and "
                "Halvane did not open. Start it again in a few minutes; should it still not open, restart "
                "the computer: the next start then finishes or undoes the update."};
    case StartEnd::quitDuringUpdate:
        // What the wait's own notice promised, should it have been shown: why the app did not open.
        return {
            "Halvane was quit during its update.",
            "The quit stopped the update before it was installed, so Halvane did not open. Start it again "
            "to use it."};
    }
    return {"Halvane did not start.", detail};
}

void startEnds(StartEnd why, const std::string& logLine, const std::string& detail) {
    if (!logLine.empty())
        fprintf(stderr, "%s: %s\n", program_invocation_short_name, logLine.c_str());
    const Notice notice = noticeOf(why, detail);
    tell(notice.summary, notice.text);
}

Notice noticeOf(Wait what) {
    switch (what) {
    case Wait::update:
        return {"Halvane is finishing an update.",
                "It opens by itself once the update is done, within a few minutes; should it not, another "
                "notice says why."};
    case Wait::previousCopy:
        return {"Halvane is waiting for its previous copy to close.",
                "It opens by itself once that copy has closed, within half a minute; should it not, another "
                "notice says why."};
    }
    return {"Halvane is starting.", {}};
}

WaitNotice::WaitNotice(Wait what, std::chrono::milliseconds after) {
    // Made before the thread: it only waits, and tells.
    const Notice notice = noticeOf(what);
    m_timer = std::thread([this, notice, after] {
        std::unique_lock lock(m_lock);
        if (m_ended.wait_for(lock, after, [this] { return m_over; }))
            return;
        // The wait's end need not wait for the notice.
        lock.unlock();
        tell(notice.summary, notice.text);
    });
}

WaitNotice::~WaitNotice() {
    {
        const std::lock_guard lock(m_lock);
        m_over = true;
    }
    m_ended.notify_all();
    m_timer.join();
}

Notice noticeOf(UpdateTrouble what, const TroubleFacts& facts) {
    const std::string cannotFinish =
        "The app's folder " + facts.folder +
        " cannot be written (it may be read-only), so an update can be neither finished nor undone. Once "
        "the folder can be written again (check the disk, or mount it read-write), the next start finishes "
        "it.";
    const std::string couldNotFinish = "Halvane could not finish an update.";
    switch (what) {
    case UpdateTrouble::cannotFinish:
        return {couldNotFinish, cannotFinish};
    case UpdateTrouble::cannotFinishOldStarted:
        return {couldNotFinish, cannotFinish + " The previous version was started from " + facts.path + "."};
    case UpdateTrouble::cannotFinishInPlace:
        return {couldNotFinish, cannotFinish + " The version in place was started."};
    case UpdateTrouble::cannotFinishNewTried:
        return {couldNotFinish, cannotFinish + " The new version in place is tried meanwhile."};
    case UpdateTrouble::cannotFinishNewFailed:
        return {couldNotFinish, cannotFinish + " The new version failed (" + facts.reason +
                                    "), so the previous one was started from " + facts.path + "."};
    case UpdateTrouble::previousNotPutBack:
        return {couldNotFinish, "The previous version could not be put back in place (" + facts.reason +
                                    "), so it was started from " + facts.path +
                                    ". The next start tries again."};
    case UpdateTrouble::unreadableJournal: {
        const std::string text = "An earlier update left its journal " + facts.path +
                                 " in a state that cannot be read, so it could be neither finished nor "
                                 "undone. Once this version has run for a few seconds the journal is set "
                                 "aside and updates work again.";
        return {"Halvane could not read an earlier update's journal.",
                facts.commands.empty()
                    ? text + " Should this version not start: " + installAgain
                    : text + " Should this version not start, go back to the previous one, which lies in " +
                          facts.folder + ", with this command line in a terminal:\n  " + facts.commands +
                          "\n"};
    }
    }
    return {couldNotFinish, {}};
}

void tell(UpdateTrouble what, const TroubleFacts& facts) {
    const Notice notice = noticeOf(what, facts);
    tell(notice.summary, notice.text);
}

} // namespace hlv::user_notice
