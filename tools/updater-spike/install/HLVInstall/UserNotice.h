#pragma once

// What the install library tells the user, from programs that have no window (the launcher the
// desktop entry starts, whose error output nobody reads, and the trial of a new version), and the
// words of every such notice in one table. Plain C++.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace hlv::user_notice {

// Writes `text` to the error output and shows it as a desktop notification (through
// `notify-send`, or `gdbus` where that is missing). It returns once the notifier has handed the
// notice on, or after `notifierWait` at most, so a notice comes before what the caller does next.
void tell(const std::string& summary, const std::string& text);
// How long tell() waits for its notifier: notify-send ends within milliseconds once the
// notification service has answered; one slow to answer (a bus that hangs) holds a start no
// longer than this, and its notice still arrives.
inline constexpr std::chrono::milliseconds notifierWait{1000};

// The one way out the user has when the app's files are not where they must be.
inline constexpr const char* installAgain = "Install the app again.";

// Why a start of the app ends without running it or raising its window.
enum class StartEnd {
    cannotStart,       // its program could not be started (the caller says why)
    bundleMissing,     // the app's folder (the caller names it) is not beside the launcher's
    quitWhileStarting, // the user or the session quit the app this start was for before it came up
    closedAsItStarted, // a new version closed by itself as it started; the next start tries it again
    notResponding,     // the app that runs did not answer this start
    restoring, // the new version did not answer this start, and its trial brings the previous one back
    updateStillAtWork, // an install at work did not end within the start's wait (Wait::update), which
                       // ends without the app
    quitDuringUpdate,  // the user quit the app while this start waited for its update, which the quit
                       // withdrew: nothing was installed, and the app stays quit
};

struct Notice {
    std::string summary;
    std::string text; // the reason and what to do
};
// What the user is told; `detail` completes the text of cannotStart, and names the folder of
// bundleMissing.
Notice noticeOf(StartEnd why, const std::string& detail = {});

// Every start that ends without the app says so here: `logLine` (what happened, for whoever reads the
// error output) and the notice on the error output, and the notice on the desktop.
void startEnds(StartEnd why, const std::string& logLine = {}, const std::string& detail = {});

// What a start waits for when it waits long.
enum class Wait {
    update,       // an install or a new version's trial at work on the bundle
    previousCopy, // the copy of the app that runs is quitting, and this start takes its place after it
};
Notice noticeOf(Wait what);
// How long a start waits before it tells the user that it does: past a slow machine's start, well
// before the user gives up on it.
inline constexpr std::chrono::seconds longWait{3};

// Tells the user once, from a thread of its own, when the wait it stands for has gone on for
// `after`; nothing when it ends sooner. It ends with its scope.
class WaitNotice {
public:
    explicit WaitNotice(Wait what, std::chrono::milliseconds after = longWait);
    ~WaitNotice();
    WaitNotice(const WaitNotice&) = delete;
    WaitNotice& operator=(const WaitNotice&) = delete;

private:
    std::mutex m_lock;
    std::condition_variable m_ended;
    bool m_over = false;
    std::thread m_timer;
};

// What the user is told of an update that could not be finished or undone as it should, while the
// start goes on with what there is.
enum class UpdateTrouble {
    cannotFinish,           // the folder cannot be written: nothing can move (`folder`)
    cannotFinishOldStarted, // as cannotFinish, and the previous version was started from `path`
    cannotFinishInPlace,    // as cannotFinish, and the version in place was started
    cannotFinishNewTried,   // as cannotFinish, and the new version in place is tried meanwhile
    cannotFinishNewFailed,  // as cannotFinish, the new version failed (`reason`) and the previous one
                            // was started from `path`
    previousNotPutBack,     // the previous version could not go back in place (`reason`), so it was
                            // started from where it lies (`path`)
    unreadableJournal,      // the journal (`path`) cannot be read; with `commands`, the way back to the
                            // previous version (which lies in `folder`)
};
struct TroubleFacts {
    std::string folder;
    std::string path;
    std::string reason;
    std::string commands;
};
Notice noticeOf(UpdateTrouble what, const TroubleFacts& facts);
// Shows it as tell() does.
void tell(UpdateTrouble what, const TroubleFacts& facts);

} // namespace hlv::user_notice
