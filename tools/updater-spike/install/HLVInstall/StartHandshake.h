#pragma once

// The start handshake between the app and whoever watches its start (an installer or a launcher
// giving a new version its trial). Plain C++: the app, the installer and the launcher share it,
// the app's half and the watcher's half side by side.
//
// The watcher starts the app with its end of a socket pair, named in the environment. The app
// writes one report on it: `started` once its event loop turns, or `handedOver` followed by the
// process of the instance that runs already (the same program, on the same display) when this
// start only asked that one for its window and it answered, or `unanswered` and that process when
// it did not answer (it hangs: nothing was handed over). After `started` the app keeps its end:
// once the new version has run for its settling time the watcher asks `worksQuestion`, and the
// app answers `works` from its event loop; a hung version never answers. Before a quit the user
// or the session asked for, the app reports `quitting`: its end is then a quit, not the release's
// failure. (A watcher of an older release passes a pipe and never asks.)
//
// A watcher that watches an instance another start handed over to has no channel to it: an
// instance started under watch also notes such a quit in the journal of the trial it runs in
// (bundle_swap::noteAppQuitAsked), where any watcher reads it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace hlv::start_handshake {

// The environment variable through which a started app finds the channel to report its start on.
inline constexpr const char* startedFdVariable = "HLV_UPDATE_STARTED_FD";
// Set for a start that only asks the instance that runs whether it answers, for a watcher that
// watches an instance another start handed over to: no window is raised and nothing else starts.
// Set to `onlyRaiseValue`, it asks that instance to raise its window instead (a user's start that
// reaches the new version on trial), and nothing else starts either.
inline constexpr const char* onlyAskVariable = "HLV_UPDATE_ONLY_ASK";
inline constexpr const char* onlyRaiseValue = "raise";
// How long, in milliseconds, the watcher gives the app to answer its question; a start under
// watch gives an instance it asks as long.
inline constexpr const char* answerLimitVariable = "HLV_UPDATE_ANSWER_MS";
// How long the app may take to answer "does it work", wherever that is asked: its event loop
// answers between two events, and a loaded machine's slowest ones take a fraction of this. One that
// does not answer hangs.
inline constexpr std::chrono::seconds answerLimit{10};
inline constexpr char worksQuestion = '?';

// What the app says on the channel.
struct Report {
    enum class Kind {
        started,    // its event loop turns
        handedOver, // the instance that runs (`process`) answered this start
        works,      // the answer to worksQuestion
        unanswered, // the instance that runs (`process`) did not answer this start
        quitting,   // the user or the session asked it to quit
    };
    Kind kind = Kind::started;
    pid_t process = 0; // handedOver, unanswered: the instance, 0 when not known

    friend bool operator==(const Report&, const Report&) = default;
};
std::string encode(const Report& report);
// The report that `text` starts with and how many of its bytes it takes; none when it starts with
// none. A report that names a process takes all the rest of `text`, as it is the last one its
// writer writes.
struct Decoded {
    Report report;
    std::size_t length = 0;
};
std::optional<Decoded> decode(std::string_view text);

// App side.

// Marks the inherited descriptor close-on-exec, so workers never hold it, and returns it; -1 when
// the app was not started by a watcher. `bundle` is the app's bundle folder, whose trial journal
// learns of a quit the user or the session asked for.
int holdStartReport(const std::string& bundle = {});
// Whether this process was started to report its start; known once holdStartReport() has run.
bool startedUnderWatch();
// Whether this start only asks the running instance (onlyAskVariable); known as above.
bool onlyAsksInstance();
// Whether what it asks is to raise the instance's window (onlyRaiseValue); known as above.
bool onlyAsksToRaise();
// How long this start may wait for an instance it asks: the watcher's limit under watch,
// `otherwise` when no watcher waits on it.
std::chrono::milliseconds askLimit(std::chrono::milliseconds otherwise);
// Reports that the app runs (its event loop turns). Returns the descriptor when the watcher may
// ask whether it works (answerWatcher), otherwise closes it and returns -1.
int reportStarted(int fd);
// Answers what the watcher asked on `fd`; false once the watcher has gone (the caller then calls
// closeChannel).
bool answerWatcher(int fd);
void closeChannel(int fd);
// Reports that the user or the session asked the app to quit (a menu's Quit, SIGTERM, SIGINT,
// SIGHUP, the display gone): on the channel of its start while it is open, and in the journal of
// a trial it runs in. Only plain system calls: it may run as the process exits.
void reportQuitting();
// Notes that this app, started under watch, holds the display's instance lock: a start during its
// trial reaches it from then on (bundle_swap::noteAppHoldsInstance).
void reportHoldsInstance();
// Reports how this start ended without becoming the app, and closes the descriptor: `handedOver`
// to an instance of the app that runs already (`process`, 0 when unknown), which the watcher then
// watches in this start's place, or `unanswered` by that instance (it hangs).
void reportEnd(int fd, const Report& report);

// Watcher side.

// The first report of a started app on `channel`, within `limit`. `closed`: the app closed the
// channel unwritten (it ended); otherwise it stayed silent. What follows a `started` report stays
// on the channel.
struct Heard {
    std::optional<Report> report;
    bool closed = false;
};
Heard readReport(int channel, std::chrono::milliseconds limit);
// Asks a started app, on the channel of its start, whether it works. A hung app, or one that has
// gone, does not answer within `limit`; one that quits on request says so instead.
enum class Answer { works, quitting, none };
Answer askWorks(int channel, std::chrono::milliseconds limit);
// Whether an app that has ended reported on `channel` that it quits on request.
bool quitReported(int channel);

} // namespace hlv::start_handshake
