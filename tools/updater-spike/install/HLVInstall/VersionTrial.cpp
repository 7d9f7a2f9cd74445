#include "HLVInstall/VersionTrial.h"

#include "HLVInstall/AppStart.h"
#include "HLVInstall/HandoverProtocol.h"
#include "HLVInstall/StartHandshake.h"
#include "HLVInstall/UserNotice.h"
#include "HLVPlatform/Util/RunningProgram.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace hlv::version_trial {

namespace swap = hlv::bundle_swap;
namespace handshake = hlv::start_handshake;
using app_start::Start;
using test_faults::stopHere;
using test_faults::TestFaults;

namespace {
bool contains(const std::vector<pid_t>& pids, pid_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}
} // namespace

InstallMet awaitInstall(const std::string& bundle, const std::string& executable, swap::Journal& held,
                        std::chrono::milliseconds limit) {
    // A wait the user would take for a start that does nothing.
    const user_notice::WaitNotice longWait(user_notice::Wait::update);
    const std::string program = bundle + "/" + executable;
    // The quits noted when this start first looked: those came before it.
    std::optional<std::vector<pid_t>> quitsBefore;
    // Instances this start asked already: one that did not answer hangs or quits, and the install
    // decides what becomes of it.
    std::vector<pid_t> asked;
    // The last instance this start asked did not answer: what becomes of it is its watcher's call.
    bool unanswered = false;
    // The old bundle of the trial this start waits for, as its journal names it.
    std::optional<swap::FileIdentity> old;
    // Whether the user's quit withdrew the install this start waits for.
    handover_protocol::QuitWatch withdrawals(bundle);
    InstallMet met;
    const auto reached = [&] {
        const auto journal = swap::readJournal(bundle);
        withdrawals.saw(journal);
        if (!quitsBefore)
            quitsBefore = journal ? journal->quitsAskedOf : std::vector<pid_t>{};
        if (!journal)
            return false;
        old = journal->old;
        // The watcher has decided to put the previous version back: this start asks nothing more, and
        // waits until it is back (the watcher then starts it), or puts it back itself should the
        // watcher go first.
        if (journal->restoring)
            return false;
        if (journal->instance <= 0 || contains(journal->quitsAskedOf, journal->instance) ||
            contains(asked, journal->instance) || !processRunsProgram(journal->instance, program))
            return false;
        asked.push_back(journal->instance);
        const app_start::Launch raise =
            app_start::launch(program, {}, true, startReportWait + answerWait, app_start::Ask::toRaise);
        if (raise.channel >= 0)
            ::close(raise.channel);
        if (raise.pid > 0 && raise.pid != journal->instance &&
            (raise.result == Start::reported || raise.result == Start::quitOnRequest))
            app_start::stop(raise.pid); // it found no instance and started: not what was asked for
        met.instanceRaised = raise.result == Start::handedOver && raise.pid == journal->instance;
        // One that does not answer may be slow, quitting or ending: the trial decides, and this
        // start waits for it.
        unanswered = raise.result == Start::unanswered && raise.pid == journal->instance;
        return met.instanceRaised;
    };
    met.recovery = swap::awaitRecovery(bundle, swap::Recoverer::launcher, &held, limit, reached);
    // Only now is it so: the watcher put the previous version back, and starts it.
    met.instanceHangs =
        unanswered && met.recovery == swap::Recovery::nothing && old && swap::identityOf(bundle) == *old;
    met.quitWithdrew = met.recovery != swap::Recovery::busy && withdrawals.quitWithdrew();
    if (met.recovery == swap::Recovery::trial && quitsBefore) {
        const auto journal = swap::readJournal(bundle);
        met.quitWhileWaiting =
            journal && std::any_of(journal->quitsAskedOf.begin(), journal->quitsAskedOf.end(),
                                   [&](pid_t pid) { return !contains(*quitsBefore, pid); });
    }
    return met;
}

bool startApp(const std::string& program, const std::vector<std::string>& arguments) {
    const app_start::Launch started = app_start::launch(program, arguments, false, {});
    if (started.result == Start::reported)
        return true;
    user_notice::startEnds(user_notice::StartEnd::cannotStart,
                           "the app could not be started: " + started.detail,
                           "Starting " + program + " failed: " + started.detail + ".");
    return false;
}

namespace {

// How a trial of the new version ends.
struct Outcome {
    enum class Kind {
        settled, // it ran on for the settling time and answered: the old bundle is gone
        pending, // it was quit before then: the next start decides, and nothing starts now
        failed,  // it crashed, failed to start or did not answer: the old bundle comes back
    };
    enum class Quit {
        none,
        byItself, // a zero status it did not announce, which the journal counts
        asked,    // the user or the session asked it to quit, which ends a row of such ends
    };
    Kind kind;
    std::string reason;
    Quit quit = Quit::none;
    pid_t process = 0; // asked: the version that quit
    // The app this start was for ran or was raised before it quit: the user saw it come up.
    bool cameUp = false;
};

Outcome quitAsked(pid_t pid) {
    return {Outcome::Kind::pending, "the new version was quit before it settled", Outcome::Quit::asked, pid};
}

// A zero status the new version did not announce, which the journal counts.
Outcome quitByItself() {
    return {Outcome::Kind::pending, "the new version quit before it settled", Outcome::Quit::byItself};
}

// The new version started by this trial (`pid`) reported that it quits on request. Its quit runs
// on, and is reaped when it ends in time; whatever it takes, nothing starts after it.
Outcome quitting(pid_t pid, const TestFaults& faults) {
    if (app_start::awaitExit(pid, faults.startReportWait, faults.noPidfd))
        ::waitpid(pid, nullptr, 0);
    return quitAsked(pid);
}

// The outcome of a version that ran, or was raised, before it ended.
Outcome afterItCameUp(Outcome outcome) {
    outcome.cameUp = true;
    return outcome;
}

// Ends an instance this start did not start (its process group with it: a start makes one).
void endInstance(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// How the new version started by this trial (`pid`) ended; `announced`: it reported, before it
// ended, that the user or the session asked it to quit.
Outcome endOfOwnChild(pid_t pid, bool announced) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // Ended by the session's signal before it could announce anything (it handles them once it runs).
    if (announced || app_start::isQuitSignal(signal))
        return quitAsked(pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return quitByItself();
    app_start::stop(pid); // whatever it started goes with it
    return {Outcome::Kind::failed, "the new version ended soon after it started"};
}

// The new version started by this trial (`pid`, reporting on `channel`) runs: it must run on for
// the settling time and then answer that it works.
Outcome awaitSettling(pid_t pid, int channel, const TestFaults& faults) {
    // A report is one turn of the event loop; a version that ends soon after it is broken all
    // the same, and one that merely stays alive may hang. The old bundle stays until the new one
    // has run on for a while and answered.
    const bool ended = app_start::awaitExit(pid, faults.settleTime, faults.noPidfd);
    const handshake::Answer answer =
        ended ? handshake::Answer::none : handshake::askWorks(channel, faults.answerWait);
    if (answer == handshake::Answer::works) {
        ::close(channel);
        return {Outcome::Kind::settled, {}};
    }
    if (answer == handshake::Answer::quitting) {
        ::close(channel);
        return afterItCameUp(quitting(pid, faults));
    }
    if (ended || app_start::awaitExit(pid, std::chrono::milliseconds(0), faults.noPidfd)) {
        const bool announced = handshake::quitReported(channel);
        ::close(channel);
        return afterItCameUp(endOfOwnChild(pid, announced));
    }
    ::close(channel);
    app_start::stop(pid);
    return {Outcome::Kind::failed, "the new version did not answer"};
}

struct Trial {
    std::string bundle;
    std::string program;
    std::vector<std::string> arguments;
    TestFaults faults;
};

Outcome startTrial(const Trial& trial, bool afterHandOver);

// Whether the user or the session asked `pid`, an instance this start did not start, to quit: it
// noted so in the journal.
bool quitAskedOf(const Trial& trial, pid_t pid) {
    const auto journal = swap::readJournal(trial.bundle);
    return journal && journal->quitAskedBy == pid;
}

// This start handed over to an instance of the new version that runs already (`pid`, started
// before this trial by an installer or launcher that went): this start watches it in their place.
// Its end cannot be read (it is another's child): a quit asked for it notes in the journal, and
// should it end otherwise before it settled, this start gives the new version its trial itself.
// At the end of its settling time another start asks it whether it answers, without raising its
// window, and gives it as long as the trial's own question.
// The instance this start handed over to (`pid`) has ended: a quit it noted stays a quit; any
// other end gives the new version its trial, once.
Outcome handedOverEnded(pid_t pid, const Trial& trial, bool afterHandOver) {
    if (quitAskedOf(trial, pid))
        return afterItCameUp(quitAsked(pid));
    if (afterHandOver)
        return Outcome{Outcome::Kind::failed, "the new version ended before it settled"};
    return startTrial(trial, true);
}

Outcome watchHandedOver(pid_t pid, const Trial& trial, bool afterHandOver) {
    const TestFaults& faults = trial.faults;
    const auto ended = [&] { return handedOverEnded(pid, trial, afterHandOver); };
    if (app_start::awaitExit(pid, faults.settleTime, faults.noPidfd))
        return ended();
    const app_start::Launch asked =
        app_start::launch(trial.program, {}, true, faults.startReportWait + faults.answerWait,
                          app_start::Ask::whetherItAnswers, faults.answerWait);
    if (asked.channel >= 0)
        ::close(asked.channel);
    if (asked.pid > 0 && asked.pid != pid &&
        (asked.result == Start::reported || asked.result == Start::quitOnRequest))
        app_start::stop(asked.pid); // it found no instance and started: it is not what was asked for
    if (asked.result == Start::handedOver && asked.pid == pid)
        return {Outcome::Kind::settled, {}};
    if (app_start::awaitExit(pid, std::chrono::milliseconds(0), faults.noPidfd))
        return ended();
    // Quitting, it no longer answers: its quit runs on.
    if (quitAskedOf(trial, pid))
        return afterItCameUp(quitAsked(pid));
    if (processRunsProgram(pid, trial.program))
        endInstance(pid);
    return {Outcome::Kind::failed, "the new version did not answer"};
}

// Starts the new version (`program`) and watches it through its settling time.
Outcome startTrial(const Trial& trial, bool afterHandOver) {
    const TestFaults& faults = trial.faults;
    const app_start::Launch started =
        app_start::launch(trial.program, trial.arguments, true, faults.startReportWait,
                          app_start::Ask::nothing, faults.answerWait);
    switch (started.result) {
    case Start::reported:
        stopHere(faults.stopAfterReport);
        return awaitSettling(started.pid, started.channel, faults);
    case Start::handedOver:
        // Only an instance of this very bundle is the new version: another copy of the app says
        // nothing of this one.
        if (started.pid <= 0) // a version that does not say which instance runs settles the swap itself
            return {Outcome::Kind::pending, "the new version runs already"};
        if (!processRunsProgram(started.pid, trial.program)) {
            // Gone by now (it closed right after it answered): whichever copy it was, nothing holds
            // the display's instance any more. It ended as a watched one does: a quit it noted stays
            // a quit, and otherwise the new version gets its trial.
            if (app_start::awaitExit(started.pid, std::chrono::milliseconds(0), faults.noPidfd))
                return handedOverEnded(started.pid, trial, afterHandOver);
            return {Outcome::Kind::pending, "the start went to another copy of the app (process " +
                                                std::to_string(started.pid) + ")"};
        }
        return watchHandedOver(started.pid, trial, afterHandOver);
    case Start::unanswered:
        // The new version runs already and hangs, unless it is quitting on request.
        if (started.pid > 0 && quitAskedOf(trial, started.pid))
            return quitAsked(started.pid);
        if (started.pid > 0 && processRunsProgram(started.pid, trial.program))
            endInstance(started.pid);
        return {Outcome::Kind::failed, "the new version did not answer"};
    case Start::quitOnRequest:
        return quitting(started.pid, faults);
    case Start::quitByItself:
        return quitByItself();
    case Start::notStarted:
        return {Outcome::Kind::failed, "the new version could not be started (" + started.detail + ")"};
    case Start::endedEarly:
        return {Outcome::Kind::failed, "the new version ended as it started"};
    case Start::silent:
        break;
    }
    return {Outcome::Kind::failed, "the new version did not report that it started"};
}

// Says why a trial was left pending; the user is told where nothing of the app came up.
void notePending(const Outcome& outcome) {
    const std::string line = outcome.reason + "; its trial goes on at the next start";
    if (outcome.quit == Outcome::Quit::byItself)
        user_notice::startEnds(user_notice::StartEnd::closedAsItStarted, line);
    else if (outcome.quit == Outcome::Quit::asked && !outcome.cameUp)
        user_notice::startEnds(user_notice::StartEnd::quitWhileStarting, line);
    else
        fprintf(stderr, "%s: %s\n", program_invocation_short_name, line.c_str());
}

} // namespace

int run(const std::string& bundle, const std::string& executable, const std::vector<std::string>& arguments,
        swap::Journal& journal, const TestFaults& faults, swap::FailureReservation* reserved) {
    const std::string aside = journal.aside();
    const swap::FileIdentity old = journal.oldBundle();
    const std::string program = bundle + "/" + executable;
    Outcome outcome = startTrial({bundle, program, arguments, faults}, false);
    if (outcome.quit == Outcome::Quit::asked)
        journal.noteWatchedQuitAsked(outcome.process);
    if (outcome.quit == Outcome::Quit::byItself && journal.noteQuitByItself() >= quitsBeforeUndone)
        outcome = {Outcome::Kind::failed, "the new version quit by itself before it settled, at " +
                                              std::to_string(quitsBeforeUndone) + " starts in a row"};
    if (outcome.kind == Outcome::Kind::settled) {
        // The journal cannot say the new version settled: it keeps the old one, and the new app
        // settles the swap itself at a later start.
        if (!journal.markSettled())
            return 0;
        stopHere(faults.stopAfterSettled);
        // Only now is the old bundle no longer needed.
        if (swap::identityOf(aside) == old && swap::isBundleRoot(aside) && !swap::folderInUse(aside))
            swap::removeTree(aside);
        swap::removeStagingFolder(swap::parentOf(aside));
        journal.finish();
        return 0;
    }
    if (outcome.kind == Outcome::Kind::pending) {
        // Nothing moves and the journal stays: the next start gives the new version its trial.
        notePending(outcome);
        return 0;
    }
    const std::string& reason = outcome.reason;
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, reason.c_str());
    // Decided: a start that waits for this trial may now say that the previous version comes back.
    journal.noteRestoring();
    // The reason first: it may use the room taken in the staging folder, which goes next.
    swap::writeFailure(bundle, reason, reserved);
    // Back: the old bundle into place; the new one is removed.
    if (swap::identityOf(aside) != old) {
        // Nothing left to go back to: the version in place is all there is.
        journal.finish();
        startApp(program, arguments);
        return 1;
    }
    if (!swap::putBackOld(bundle, aside, !faults.noExchange)) {
        // The journal stays: the next start puts the old bundle back. Meanwhile the old version
        // runs from where it lies.
        user_notice::tell(user_notice::UpdateTrouble::previousNotPutBack,
                          {.path = aside, .reason = strerror(errno)});
        startApp(aside + "/" + executable, arguments);
        return 1;
    }
    journal.finish();
    startApp(program, arguments);
    return 1;
}

int runWithoutWriting(const std::string& bundle, const std::string& executable,
                      const std::vector<std::string>& arguments, const std::string& aside,
                      const TestFaults& faults) {
    const Outcome outcome = startTrial({bundle, bundle + "/" + executable, arguments, faults}, false);
    if (outcome.kind == Outcome::Kind::pending)
        notePending(outcome);
    if (outcome.kind != Outcome::Kind::failed)
        return 0;
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, outcome.reason.c_str());
    user_notice::tell(user_notice::UpdateTrouble::cannotFinishNewFailed,
                      {.folder = swap::parentOf(bundle), .path = aside, .reason = outcome.reason});
    startApp(aside + "/" + executable, arguments);
    return 1;
}

} // namespace hlv::version_trial
