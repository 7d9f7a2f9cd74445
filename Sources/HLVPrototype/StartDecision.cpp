#include "HLVPrototype/StartDecision.h"

#include "HLVInstall/BundleSwap.h"
#include "HLVInstall/StartHandshake.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Paths/XdgPaths.h"
#include "HLVPlatform/Util/RunningProgram.h"
#include "HLVPrototype/Shell/AppDelegate.h"
#include "HLVPrototype/ShellWiring.h"

#include <QFile>

#include <chrono>
#include <optional>

namespace hlv {

namespace {

// How long a relaunched instance, or a launch during a quit, waits for the instance it replaces
// to be gone; that one ends its children first, each within its own grace.
constexpr std::chrono::seconds relaunchWait{30};

// The instance this one replaces, when it was started as a relaunch.
pid_t replacedInstance(const QStringList& arguments) {
    const qsizetype at = arguments.indexOf(QLatin1String(ShellWiring::relaunchedFromArgument));
    if (at < 0 || at + 1 >= arguments.size())
        return 0;
    bool ok = false;
    const int pid = arguments.at(at + 1).toInt(&ok);
    return ok && pid > 0 ? pid : 0;
}

class LockOnDisplay final : public StartDecision::Lock {
public:
    explicit LockOnDisplay(SingleInstance& instance) : m_instance(instance) {}
    SingleInstance::Claim claim() override { return m_instance.claim(); }
    pid_t holder() const override { return m_instance.lockHolder(); }
    bool holderRunsThisProgram() const override {
        return processRunsProgram(m_instance.lockHolder(), "/proc/self/exe");
    }
    // A watcher gives the instance as long to answer as it gives its own trial's question.
    bool askHolderToAnswer() override {
        return m_instance.askRunningInstanceToAnswer(
            start_handshake::askLimit(SingleInstance::answerTimeout));
    }
    bool askHolderToRaise() override {
        return m_instance.askRunningInstanceToRaise(start_handshake::askLimit(SingleInstance::answerTimeout));
    }
    bool claimAfterQuittingHolder() override {
        const user_notice::WaitNotice longWait(user_notice::Wait::previousCopy);
        return m_instance.claimAfterQuittingInstance(relaunchWait) == SingleInstance::Claim::claimed;
    }
    void listen() override { m_instance.listen(); }
    void claimOnceReleased() override { m_instance.claimOnceReleased(); }
    bool installAtWork() override {
        return bundle_swap::installAtWork(QFile::encodeName(Bundle::main().rootPath()).toStdString());
    }

private:
    SingleInstance& m_instance;
};

StartDecision::Outcome ends(std::optional<StartDecision::Report> report = std::nullopt) {
    return {.runs = false, .runsOnLock = false, .report = report};
}

// The look of a start that holds the lock: an install at work then (the app that held the lock
// took one as it quit) is waited for, and the start lets go of the lock for the version it reaches.
std::optional<StartDecision::Outcome> awaitingInstall(StartDecision::Lock& lock, StartDecision::Watch watch) {
    app_start::UpdateFacts facts;
    facts.launcherInstalled = watch.launcherInstalled;
    facts.underWatch = watch.underWatch;
    facts.holdsLock = true;
    facts.installAtWork = lock.installAtWork();
    const app_start::UpdateAnswer answer = app_start::decideDuringUpdate(facts);
    if (answer.step == app_start::UpdateStep::runInPlace)
        return std::nullopt;
    Log::info("app", QStringLiteral("event=install_at_work_once_locked"));
    StartDecision::Outcome outcome = ends();
    outcome.update = answer;
    return outcome;
}

} // namespace

StartDecision::Outcome StartDecision::decide(Lock* lock, Watch watch) {
    // A start that only asks never becomes the app: without a lock there is no instance to ask.
    if (!lock)
        return {.runs = !watch.onlyAsks};
    switch (lock->claim()) {
    case SingleInstance::Claim::claimed:
        // A start that only asks found no instance to ask, and ends without taking requests.
        if (watch.onlyAsks)
            return ends();
        if (auto awaiting = awaitingInstall(*lock, watch))
            return *awaiting;
        lock->listen();
        return {.runs = true, .runsOnLock = true};
    case SingleInstance::Claim::failed:
        return {.runs = !watch.onlyAsks};
    case SingleInstance::Claim::heldByAnother:
        break;
    }
    // A watcher that watches the instance another start handed over to only asks whether it
    // answers: its window stays as it is. A launcher that reaches the new version on trial asks it
    // to raise its window; neither ever becomes the app.
    if (watch.onlyAsks) {
        const pid_t holder = lock->holder();
        if (!lock->holderRunsThisProgram())
            return ends();
        const bool answered = watch.raises ? lock->askHolderToRaise() : lock->askHolderToAnswer();
        return ends(Report{answered ? Report::Kind::handedOver : Report::Kind::unanswered, holder});
    }
    // A start under watch is the trial of this bundle's new version: another copy of the app
    // (another bundle) that runs on this display learns nothing of it, and this version runs on
    // its own to be tried. It takes the lock once that copy has quit, so that a later start raises
    // it instead of running a second app.
    if (watch.underWatch && !lock->holderRunsThisProgram()) {
        Log::info("app", QStringLiteral("event=trial_beside_other_copy pid=%1").arg(lock->holder()));
        lock->claimOnceReleased();
        return {.runs = true, .runsOnLock = true};
    }
    // The lock decides: a busy or stopped instance that does not answer in time is still running,
    // and gets the request when it reads its socket again. One that is quitting leaves the user
    // without the app unless this launch takes over.
    if (lock->askHolderToRaise()) {
        Log::info("app", QStringLiteral("event=raised_running_instance"));
        // A watcher of this start learns that the app runs already, in that instance, and watches
        // it in this start's place.
        return ends(Report{Report::Kind::handedOver, lock->holder()});
    }
    if (lock->claimAfterQuittingHolder()) {
        Log::info("app", QStringLiteral("event=quitting_instance_ended"));
        if (auto awaiting = awaitingInstall(*lock, watch))
            return *awaiting;
        lock->listen();
        return {.runs = true, .runsOnLock = true};
    }
    Log::info("app", QStringLiteral("event=running_instance_did_not_answer"));
    // Nothing was handed over: a watcher of this start learns that the instance hangs. The user who
    // made the start sees no window, and is told why: a new version on trial that hangs is undone by
    // its watcher, which starts the previous one.
    Outcome outcome = ends(Report{Report::Kind::unanswered, lock->holder()});
    if (!watch.underWatch)
        outcome.notice = watch.trialWatched && lock->holderRunsThisProgram()
                             ? user_notice::StartEnd::restoring
                             : user_notice::StartEnd::notResponding;
    return outcome;
}

StartDecision::Start StartDecision::begin(const QStringList& arguments) {
    const bool underWatch = start_handshake::startedUnderWatch();
    const std::string root = QFile::encodeName(Bundle::main().rootPath()).toStdString();
    const Watch watch{
        .underWatch = underWatch,
        .onlyAsks = start_handshake::onlyAsksInstance(),
        .raises = start_handshake::onlyAsksToRaise(),
        .trialWatched = !underWatch && bundle_swap::trialWatched(root),
        .launcherInstalled = bundle_swap::installedLauncher(root).has_value(),
    };
    // The release probe's smoke launch runs beside the user's app and takes no lock.
    if (arguments.contains(QLatin1String(AppDelegate::releaseLaunchSmokeArgument)))
        return {.runs = decide(nullptr, watch).runs};
    // A relaunched instance first waits until the one it replaces has let go of sockets and locks.
    if (const pid_t replaced = replacedInstance(arguments); replaced > 0) {
        const user_notice::WaitNotice longWait(user_notice::Wait::previousCopy);
        if (!SingleInstance::waitForProcessToEnd(replaced, relaunchWait))
            Log::warning("app", QStringLiteral("event=relaunch_wait_timed_out pid=%1").arg(replaced));
    }
    // Not below XDG_RUNTIME_DIR: a launch from su or another shell may not have it, and must still
    // find the instance the user already runs on this display.
    const std::optional<QString> folder = XdgPaths::instanceDirectory(qEnvironmentVariable("DISPLAY"));
    if (!folder)
        return {.runs = decide(nullptr, watch).runs};
    Start start{.instance = std::make_unique<SingleInstance>(*folder)};
    LockOnDisplay lock(*start.instance);
    const Outcome outcome = decide(&lock, watch);
    start.runs = outcome.runs;
    start.report = outcome.report;
    start.notice = outcome.notice;
    start.update = outcome.update;
    // A start that ends keeps what it set up until the process ends; one that waits for an install
    // lets go of the lock for the version it reaches.
    if ((outcome.runs && !outcome.runsOnLock) || outcome.update)
        start.instance.reset();
    // A new version on trial that holds the lock is what a user's start meanwhile reaches.
    if (outcome.runs && start.instance && start.instance->holdsLock())
        start_handshake::reportHoldsInstance();
    return start;
}

} // namespace hlv
