#include "HLVPrototype/StartDecision.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace hlv;
using Claim = SingleInstance::Claim;
using Kind = start_handshake::Report::Kind;
using StartEnd = user_notice::StartEnd;

namespace {

constexpr pid_t holderPid = 4242;

// What the lock and its holder do when asked.
struct Facts {
    Claim claim = Claim::heldByAnother;
    bool sameProgram = true;    // the holder runs this bundle's program
    bool answers = false;       // to the question whether it works
    bool raises = false;        // to the request for its window
    bool quitting = false;      // it ends while this start waits
    bool installAtWork = false; // an install of the bundle is at work once this start holds the lock
};

// Records, in order, what the decision did with the lock.
class RecordingLock final : public StartDecision::Lock {
public:
    explicit RecordingLock(Facts lock) : m_lock(lock) {}
    Claim claim() override { return record("claim", m_lock.claim); }
    pid_t holder() const override { return holderPid; }
    bool holderRunsThisProgram() const override { return m_lock.sameProgram; }
    bool askHolderToAnswer() override { return record("ask", m_lock.answers); }
    bool askHolderToRaise() override { return record("raise", m_lock.raises); }
    bool claimAfterQuittingHolder() override { return record("await-quit", m_lock.quitting); }
    void listen() override { record("listen", 0); }
    void claimOnceReleased() override { record("claim-once-released", 0); }
    bool installAtWork() override { return record("look", m_lock.installAtWork); }

    std::vector<std::string> calls;

private:
    template <typename T> T record(const char* call, T result) {
        calls.emplace_back(call);
        return result;
    }
    Facts m_lock;
};

struct Case {
    const char* name;
    StartDecision::Watch watch;
    Facts lock;
    bool runs;
    bool runsOnLock;
    std::optional<Kind> report;
    std::vector<std::string> calls;
    // What the user who made the start is told when it ends without the app.
    std::optional<StartEnd> notice;
    // The install at work the start lets go of the lock for, and waits for.
    std::optional<app_start::UpdateAnswer> update = std::nullopt;
};

constexpr StartDecision::Watch user{};
constexpr StartDecision::Watch trial{.underWatch = true};
constexpr StartDecision::Watch onlyAsk{.underWatch = true, .onlyAsks = true};
constexpr StartDecision::Watch onlyRaise{.underWatch = true, .onlyAsks = true, .raises = true};
constexpr StartDecision::Watch userDuringTrial{.trialWatched = true};
constexpr StartDecision::Watch userWithLauncher{.launcherInstalled = true};

const std::vector<Case> cases = {
    {"FirstStartRunsAndListens",
     user,
     {.claim = Claim::claimed},
     true,
     true,
     std::nullopt,
     {"claim", "look", "listen"},
     std::nullopt},
    // Once it holds the lock a start looks for an install at work (the app that held the lock took
    // one as it quit), lets go of the lock and waits for it: through the launcher, or by itself.
    {"AStartThatTakesTheLockDuringAnInstallWaitsForItThroughTheLauncher",
     userWithLauncher,
     {.claim = Claim::claimed, .installAtWork = true},
     false,
     false,
     std::nullopt,
     {"claim", "look"},
     std::nullopt,
     app_start::UpdateAnswer{app_start::UpdateStep::becomeLauncher}},
    {"AStartThatTakesTheLockDuringAnInstallWaitsForItWithoutALauncher",
     user,
     {.claim = Claim::claimed, .installAtWork = true},
     false,
     false,
     std::nullopt,
     {"claim", "look"},
     std::nullopt,
     app_start::UpdateAnswer{app_start::UpdateStep::waitThenRun}},
    {"AStartThatWaitedForTheQuittingAppWaitsForTheInstallItTook",
     userWithLauncher,
     {.quitting = true, .installAtWork = true},
     false,
     false,
     std::nullopt,
     {"claim", "raise", "await-quit", "look"},
     std::nullopt,
     app_start::UpdateAnswer{app_start::UpdateStep::becomeLauncher}},
    // The trial's own start is what its install waits for: it looks as any start does, and runs.
    {"TrialDuringItsInstallRuns",
     trial,
     {.claim = Claim::claimed, .installAtWork = true},
     true,
     true,
     std::nullopt,
     {"claim", "look", "listen"},
     std::nullopt},
    {"TrialWithTheLockFreeRunsAndListens",
     trial,
     {.claim = Claim::claimed},
     true,
     true,
     std::nullopt,
     {"claim", "look", "listen"},
     std::nullopt},
    {"LockThatFailsRunsWithoutIt",
     user,
     {.claim = Claim::failed},
     true,
     false,
     std::nullopt,
     {"claim"},
     std::nullopt},
    {"RunningInstanceIsRaised",
     user,
     {.raises = true},
     false,
     false,
     Kind::handedOver,
     {"claim", "raise"},
     std::nullopt},
    {"TrialHandsOverToTheSameProgramThatRuns",
     trial,
     {.raises = true},
     false,
     false,
     Kind::handedOver,
     {"claim", "raise"},
     std::nullopt},
    {"QuittingInstanceIsWaitedForAndReplaced",
     user,
     {.quitting = true},
     true,
     true,
     std::nullopt,
     {"claim", "raise", "await-quit", "look", "listen"},
     std::nullopt},
    // The watcher of a trial judges a hung instance itself: the user is told nothing here.
    {"HungInstanceIsReportedAndTheStartEnds",
     trial,
     {},
     false,
     false,
     Kind::unanswered,
     {"claim", "raise", "await-quit"},
     std::nullopt},
    // A user's start that gets no window says why.
    {"UsersStartOfAHungInstanceSaysItDoesNotRespond",
     user,
     {},
     false,
     false,
     Kind::unanswered,
     {"claim", "raise", "await-quit"},
     StartEnd::notResponding},
    {"UsersStartDuringATrialOfAHungVersionSaysItIsRestored",
     userDuringTrial,
     {},
     false,
     false,
     Kind::unanswered,
     {"claim", "raise", "await-quit"},
     StartEnd::restoring},
    // Another copy that hangs is no version the trial's watcher undoes.
    {"UsersStartDuringATrialWhileAnotherCopyHangsSaysItDoesNotRespond",
     userDuringTrial,
     {.sameProgram = false},
     false,
     false,
     Kind::unanswered,
     {"claim", "raise", "await-quit"},
     StartEnd::notResponding},
    // The user's start from another copy still raises the copy that runs: one app per display.
    {"UserStartRaisesAnotherCopy",
     user,
     {.sameProgram = false, .raises = true},
     false,
     false,
     Kind::handedOver,
     {"claim", "raise"},
     std::nullopt},
    {"TrialRunsBesideAnotherCopy",
     trial,
     {.sameProgram = false, .raises = true},
     true,
     true,
     std::nullopt,
     {"claim", "claim-once-released"},
     std::nullopt},
    {"OnlyAskWithNoInstanceEndsWithoutListening",
     onlyAsk,
     {.claim = Claim::claimed},
     false,
     false,
     std::nullopt,
     {"claim"},
     std::nullopt},
    {"OnlyAskWithTheLockFailingEnds",
     onlyAsk,
     {.claim = Claim::failed},
     false,
     false,
     std::nullopt,
     {"claim"},
     std::nullopt},
    {"OnlyAskOfAnInstanceThatAnswers",
     onlyAsk,
     {.answers = true, .raises = true},
     false,
     false,
     Kind::handedOver,
     {"claim", "ask"},
     std::nullopt},
    {"OnlyAskOfAnInstanceThatHangs",
     onlyAsk,
     {.raises = true, .quitting = true},
     false,
     false,
     Kind::unanswered,
     {"claim", "ask"},
     std::nullopt},
    // A launcher's start that reaches the new version on trial asks it for its window instead.
    {"OnlyAskToRaiseRaisesTheInstance",
     onlyRaise,
     {.answers = false, .raises = true},
     false,
     false,
     Kind::handedOver,
     {"claim", "raise"},
     std::nullopt},
    {"OnlyAskToRaiseOfAnInstanceThatHangs",
     onlyRaise,
     {.answers = true, .quitting = true},
     false,
     false,
     Kind::unanswered,
     {"claim", "raise"},
     std::nullopt},
    {"OnlyAskToRaiseWithNoInstanceEndsWithoutListening",
     onlyRaise,
     {.claim = Claim::claimed},
     false,
     false,
     std::nullopt,
     {"claim"},
     std::nullopt},
    // Another copy is not the version the watcher watches: nothing is asked and nothing reported.
    {"OnlyAskOfAnotherCopyEndsUnreported",
     onlyAsk,
     {.sameProgram = false, .answers = true},
     false,
     false,
     std::nullopt,
     {"claim"},
     std::nullopt},
};

class StartDecisionTest : public ::testing::TestWithParam<Case> {};

TEST_P(StartDecisionTest, DecidesWhoseStartThisIs) {
    const Case& c = GetParam();
    RecordingLock lock(c.lock);
    const StartDecision::Outcome outcome = StartDecision::decide(&lock, c.watch);
    EXPECT_EQ(outcome.runs, c.runs);
    EXPECT_EQ(outcome.runsOnLock, c.runsOnLock);
    EXPECT_EQ(outcome.report ? std::optional<Kind>(outcome.report->kind) : std::nullopt, c.report);
    if (c.report) {
        EXPECT_EQ(outcome.report->process, holderPid);
    }
    EXPECT_EQ(lock.calls, c.calls);
    EXPECT_EQ(outcome.notice, c.notice);
    EXPECT_EQ(outcome.update, c.update);
}

INSTANTIATE_TEST_SUITE_P(Table, StartDecisionTest, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartDecisionWithoutLock, RunsUnlessItOnlyAsks) {
    EXPECT_TRUE(StartDecision::decide(nullptr, user).runs);
    EXPECT_TRUE(StartDecision::decide(nullptr, trial).runs);
    const StartDecision::Outcome asked = StartDecision::decide(nullptr, onlyAsk);
    EXPECT_FALSE(asked.runs);
    EXPECT_EQ(asked.report, std::nullopt);
    EXPECT_FALSE(asked.runsOnLock);
    EXPECT_EQ(asked.notice, std::nullopt);
}

} // namespace
