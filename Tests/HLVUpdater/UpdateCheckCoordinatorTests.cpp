/*
 * Checks when an update check may run, what it stores and how it bars the way to other checks and
 * installs. A table runs single checks against every mix of trigger, consent, earlier attempt,
 * gate and channel that it lists; the tests after it follow one coordinator through several calls.
 * The fake backend either answers at once or keeps the check pending, and time is virtual, so
 * nothing here waits for a server or a clock. The preferences hold the consent and the last
 * attempt, from which the next scheduled check is worked out.
 */
#include "FakeUpdateBackend.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVUpdatePolicy/UpdateCheckCoordinator.h"
#include "TestSupport/TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace hlv {
namespace {

using Disposition = UpdateCheckCoordinator::Disposition;
using Trigger = UpdateCheckCoordinator::Trigger;
using Channel = UpdateCheckCoordinator::Channel;
using State = UpdateCheckCoordinator::State;
using Kind = State::Kind;

constexpr double t0 = 1'800'000'000.0; // the clock's reading in every case
constexpr double day = 86'400.0;

// The seconds are a double, so an attempt may hold a fraction, as 1234.5 does in the last test.
UpdateDate at(double seconds) {
    return UpdateDate(std::chrono::duration<double>(seconds));
}

// The cast is spelled out because a count in floating point does not turn into whole clock ticks
// by itself.
Scheduler::WallTime wall(double seconds) {
    return std::chrono::time_point_cast<Scheduler::WallTime::duration>(at(seconds));
}

// Virtual time that counts the readings of its wall clock.
class CountingScheduler final : public Scheduler {
public:
    // Has to be done in this destructor: when the base class's destructor runs, inner is already
    // destroyed and virtual calls no longer reach this class.
    ~CountingScheduler() override { cancelSleeps(); }
    TimePoint now() const override { return inner.now(); }
    // Only this reading is counted. Setting the clock goes straight to inner, so a test's own
    // setup leaves the count at 0.
    WallTime wallClock() const override {
        ++reads;
        return inner.wallClock();
    }
    TimerHandle after(Duration delay, std::function<void()> fn) override {
        return inner.after(delay, std::move(fn));
    }
    TimerHandle every(Duration interval, std::function<void()> fn) override {
        return inner.every(interval, std::move(fn));
    }

    VirtualScheduler inner;
    mutable int reads = 0;
};

// The task must have finished already, which shows that the check did not wait for anything. The
// result is moved out, so a task can be asked only once.
template <class T> T resultOf(QCoro::Task<T>& task) {
    EXPECT_TRUE(task.isReady());
    return test::await(std::move(task));
}

struct CheckCase {
    const char* name;
    Trigger trigger;
    QVariant consent; // stored under the consent key; invalid = absent
    QVariant attempt; // stored under the attempt key; invalid = absent
    bool gateBusy;
    Channel channel;
    Disposition expected;
    // Empty also stands for "not written": when the row stored an attempt, that one must still be
    // there unchanged.
    std::optional<double> attemptAfter; // the stored attempt afterwards (none = absent)
};

// gtest finds this by its name and argument and shows the row's name in a failure, where it would
// otherwise print the raw bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* out) {
    *out << c.name;
}

class CoordinatorDispositionTable : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CoordinatorDispositionTable, DecidesRecordsAndAsks) {
    const CheckCase& c = GetParam();
    InMemoryUserDefaults defaults;
    defaults.set(UpdatePreferences::consentKey, c.consent);
    defaults.set(UpdatePreferences::attemptKey, c.attempt);
    UpdatePreferences preferences(defaults);
    UpdateAdmissionGate gate;
    // The token is never finished, so the gate stays busy for the whole check.
    std::optional<QUuid> work;
    if (c.gateBusy)
        work = gate.begin(UpdateAdmissionGate::Activity::capture);
    test::FakeUpdateBackend backend;
    // With an answer at hand the backend does not suspend the check, so the task is ready as soon
    // as check returns.
    backend.immediate = UpdateCheckResult::available(120);
    CountingScheduler scheduler;
    scheduler.inner.setWallClock(wall(t0));
    UpdateCheckCoordinator coordinator(c.channel, preferences, gate, backend, scheduler);

    auto task = coordinator.check(c.trigger);
    EXPECT_EQ(resultOf(task), c.expected);

    // Completed is the only outcome in which the backend is asked; with the others the state must
    // stay idle, as if no check had been tried.
    const bool ran = c.expected == Disposition::completed;
    EXPECT_EQ(backend.checkCalls, ran ? 1 : 0);
    EXPECT_EQ(coordinator.state(), ran ? State::finished(UpdateCheckResult::available(120)) : State::idle());
    if (c.attemptAfter) {
        ASSERT_EQ(defaults.doubleValue(UpdatePreferences::attemptKey), c.attemptAfter);
    } else if (c.attempt.isValid()) {
        EXPECT_EQ(defaults.object(UpdatePreferences::attemptKey), UserDefaults::normalised(c.attempt))
            << "the stored attempt is left as it was";
    } else {
        EXPECT_FALSE(defaults.contains(UpdatePreferences::attemptKey));
    }
    EXPECT_EQ(defaults.object(UpdatePreferences::consentKey), UserDefaults::normalised(c.consent))
        << "a check never writes the consent";
    // The channel and the gate are judged before the clock is read at all. After that one reading
    // must serve both the decision and the stored attempt, since two could fall on either side of
    // the moment a check becomes due.
    if (c.channel == Channel::appStore || c.gateBusy)
        EXPECT_EQ(scheduler.reads, 0);
    else
        EXPECT_LE(scheduler.reads, 1) << "one clock reading serves every step";
}

// A default QVariant is invalid, which the rows use for a key that is absent.
const QVariant none;
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// A scheduled check is due 86,400 seconds after the last attempt: at 86,399 it is not, at exactly
// 86,400 it is. An attempt in the future is not due either, but is replaced by t0. Consent counts
// only as a stored boolean, so the text "true" leaves checks disabled. An attempt stored as text,
// NaN or infinity counts as none: the text row is only 10 seconds old and would otherwise be too
// early. A whole number is accepted as a time. A manual check passes over consent and the day, but
// not over the gate or the channel.
INSTANTIATE_TEST_SUITE_P(
    Checks, CoordinatorDispositionTable,
    ::testing::Values(CheckCase{"scheduledFirstEver", Trigger::scheduled, true, none, false, Channel::direct,
                                Disposition::completed, t0},
                      CheckCase{"scheduledOneSecondEarly", Trigger::scheduled, true, t0 - day + 1, false,
                                Channel::direct, Disposition::notDue, std::nullopt},
                      CheckCase{"scheduledExactlyADay", Trigger::scheduled, true, t0 - day, false,
                                Channel::direct, Disposition::completed, t0},
                      CheckCase{"scheduledAttemptInTheFuture", Trigger::scheduled, true, t0 + 3600, false,
                                Channel::direct, Disposition::notDue, t0},
                      CheckCase{"scheduledWithoutConsent", Trigger::scheduled, false, t0 - 2 * day, false,
                                Channel::direct, Disposition::disabled, std::nullopt},
                      CheckCase{"scheduledConsentAbsent", Trigger::scheduled, none, none, false,
                                Channel::direct, Disposition::disabled, std::nullopt},
                      CheckCase{"scheduledConsentStoredAsText", Trigger::scheduled, QStringLiteral("true"),
                                none, false, Channel::direct, Disposition::disabled, std::nullopt},
                      CheckCase{"scheduledAttemptStoredAsText", Trigger::scheduled, true,
                                QString::number(t0 - 10, 'f', 0), false, Channel::direct,
                                Disposition::completed, t0},
                      CheckCase{"scheduledAttemptNaN", Trigger::scheduled, true, nan, false, Channel::direct,
                                Disposition::completed, t0},
                      CheckCase{"scheduledAttemptInfinite", Trigger::scheduled, true, -inf, false,
                                Channel::direct, Disposition::completed, t0},
                      CheckCase{"scheduledAttemptAsWholeNumber", Trigger::scheduled, true,
                                qint64(t0 - day + 1), false, Channel::direct, Disposition::notDue,
                                std::nullopt},
                      CheckCase{"manualIgnoresConsentAndDay", Trigger::manual, false, t0 - 10, false,
                                Channel::direct, Disposition::completed, t0},
                      CheckCase{"manualWhileRecording", Trigger::manual, true, t0 - 2 * day, true,
                                Channel::direct, Disposition::busy, std::nullopt},
                      CheckCase{"scheduledWhileRecording", Trigger::scheduled, true, none, true,
                                Channel::direct, Disposition::busy, std::nullopt},
                      CheckCase{"appStoreManual", Trigger::manual, true, none, false, Channel::appStore,
                                Disposition::unsupported, std::nullopt},
                      CheckCase{"appStoreScheduled", Trigger::scheduled, true, t0 - 2 * day, false,
                                Channel::appStore, Disposition::unsupported, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The rig supplies the backend, preferences, gate, scheduler and coordinator that the tests use by
// name. gtest builds a new fixture for each test, so no stored attempt or state carries over.
class Coordinator : public ::testing::Test, protected test::DirectUpdateCheckRig {
protected:
    Coordinator() { setClock(t0); }
    void setClock(double seconds) { scheduler.setWallClock(wall(seconds)); }

    // For calls that must finish without waiting; a check that is still pending fails the
    // expectation here.
    Disposition run(QCoro::Task<Disposition> task) {
        EXPECT_TRUE(task.isReady());
        return test::await(std::move(task));
    }
};

// The first check finds an attempt at t0 + 3600 and replaces it with t0, so the next is due at t0
// + 86,400. Had the future time been kept, nothing would be due before t0 + 90,000, and a clock
// once set wrong could hold off checks for a long time.
TEST_F(Coordinator, AFutureAttemptIsReplacedAndTheNextCheckIsDueADayAfterThatReading) {
    preferences.setAutomaticChecksEnabled(true);
    preferences.setLastAttempt(at(t0 + 3600));
    backend.immediate = UpdateCheckResult::upToDate();
    EXPECT_EQ(run(coordinator.check(Trigger::scheduled)), Disposition::notDue);
    setClock(t0 + day - 1);
    EXPECT_EQ(run(coordinator.check(Trigger::scheduled)), Disposition::notDue);
    setClock(t0 + day);
    EXPECT_EQ(run(coordinator.check(Trigger::scheduled)), Disposition::completed);
    EXPECT_EQ(coordinator.state(), State::finished(UpdateCheckResult::upToDate()));
}

// The stored attempt is two days old, so the scheduled check ten seconds later would run if the
// manual one had not moved it to t0.
TEST_F(Coordinator, AManualCheckMovesTheAttemptSoTheScheduledOneWaitsADayFromIt) {
    preferences.setAutomaticChecksEnabled(true);
    preferences.setLastAttempt(at(t0 - 2 * day));
    backend.immediate = UpdateCheckResult::upToDate();
    EXPECT_EQ(run(coordinator.check(Trigger::manual)), Disposition::completed);
    EXPECT_EQ(preferences.lastAttempt(), at(t0));
    setClock(t0 + 10);
    EXPECT_EQ(run(coordinator.check(Trigger::scheduled)), Disposition::notDue);
    EXPECT_EQ(backend.checkCalls, 1);
}

TEST_F(Coordinator, AFailedCheckIsCompletedFailedAndStillCountsAsAnAttempt) {
    preferences.setAutomaticChecksEnabled(true);
    backend.immediate = UpdateBackendFailure::timedOut;
    EXPECT_EQ(run(coordinator.check(Trigger::scheduled)), Disposition::completed);
    EXPECT_EQ(coordinator.state(), State::failed());
    EXPECT_EQ(preferences.lastAttempt(), at(t0));
    // A failure waits the full day like a success, so a server in trouble is not asked again at
    // every scheduled trigger.
    setClock(t0 + day - 1);
    EXPECT_EQ(run(coordinator.check(Trigger::scheduled)), Disposition::notDue);
    // A failed check leaves no available build, so the install is turned down before the backend
    // is reached.
    EXPECT_EQ(run(coordinator.installAvailable()), Disposition::disabled);
    EXPECT_EQ(backend.startCalls, 0);

    // The clock still stands one second short of the day; only a manual check gets through.
    backend.reason = QStringLiteral("The update server answered with status 500.");
    EXPECT_EQ(run(coordinator.check(Trigger::manual)), Disposition::completed);
    EXPECT_EQ(coordinator.state(), State::failed(backend.reason)) << "with the backend's words for why";
}

TEST_F(Coordinator, WhileTheBackendIsAskedASecondCheckAndAnInstallAreTurnedAway) {
    // No immediate answer is set, so the fake keeps the check open and the coroutine stays
    // suspended until the reply below.
    auto first = coordinator.check(Trigger::manual);
    EXPECT_FALSE(first.isReady());
    EXPECT_EQ(coordinator.state(), State::checking());
    EXPECT_EQ(preferences.lastAttempt(), at(t0)) << "stored before the backend is asked";
    EXPECT_EQ(run(coordinator.check(Trigger::manual)), Disposition::alreadyChecking);
    // The install is disabled, not busy: there is no available build to install until the check
    // has its answer.
    EXPECT_EQ(run(coordinator.installAvailable()), Disposition::disabled);
    EXPECT_EQ(backend.checkCalls, 1);

    // The reply resumes the suspended check, so the first task is ready by the time it is moved
    // into run.
    backend.pendingCheck.reply(UpdateCheckResult::available(121));
    EXPECT_EQ(run(std::move(first)), Disposition::completed);
    EXPECT_EQ(coordinator.state(), State::finished(UpdateCheckResult::available(121)));
}

TEST_F(Coordinator, AnInteractiveUpdateBlocksChecksAndInstallsUntilItsEnd) {
    backend.immediate = UpdateCheckResult::available(120);
    ASSERT_EQ(run(coordinator.check(Trigger::manual)), Disposition::completed);

    // Completed means only that the update was started. The coordinator stays busy until the
    // backend calls onFinish, and meanwhile it passes no further check or install on to the
    // backend.
    EXPECT_EQ(run(coordinator.installAvailable()), Disposition::completed);
    EXPECT_EQ(backend.startCalls, 1);
    EXPECT_EQ(run(coordinator.installAvailable()), Disposition::busy);
    EXPECT_EQ(run(coordinator.check(Trigger::manual)), Disposition::busy);
    EXPECT_EQ(backend.startCalls, 1);
    EXPECT_EQ(backend.checkCalls, 1);

    ASSERT_TRUE(backend.onFinish);
    backend.onFinish();
    // The available result outlives the update, so another install needs no new check.
    EXPECT_EQ(run(coordinator.installAvailable()), Disposition::completed);
    EXPECT_EQ(backend.startCalls, 2);
}

TEST_F(Coordinator, AnInstallThatCannotStartIsDisabledAndMayBeAskedAgain) {
    backend.immediate = UpdateCheckResult::available(120);
    ASSERT_EQ(run(coordinator.check(Trigger::manual)), Disposition::completed);
    // A start that fails must not leave the coordinator marked as installing, or the second try
    // would come back busy. The result of the check is kept as well, so that try needs no new
    // check.
    backend.startFailure = UpdateBackendFailure::busy;
    EXPECT_EQ(run(coordinator.installAvailable()), Disposition::disabled);
    EXPECT_EQ(coordinator.state(), State::finished(UpdateCheckResult::available(120)));
    backend.startFailure.reset();
    EXPECT_EQ(run(coordinator.installAvailable()), Disposition::completed);
}

TEST_F(Coordinator, InstallNeedsAnAvailableBuildAndAnInstallingBackend) {
    EXPECT_EQ(run(coordinator.installAvailable()), Disposition::disabled) << "no check yet";
    backend.immediate = UpdateCheckResult::upToDate();
    ASSERT_EQ(run(coordinator.check(Trigger::manual)), Disposition::completed);
    EXPECT_EQ(run(coordinator.installAvailable()), Disposition::disabled);
    EXPECT_EQ(backend.startCalls, 0);

    // An available build is not enough: this backend can check but not install, so the install
    // stays disabled even after a check that found one.
    test::FakeCheckingBackend checkOnly;
    checkOnly.immediate = UpdateCheckResult::available(130);
    UpdateCheckCoordinator other(Channel::direct, preferences, gate, checkOnly, scheduler);
    ASSERT_EQ(run(other.check(Trigger::manual)), Disposition::completed);
    EXPECT_EQ(run(other.installAvailable()), Disposition::disabled);

    // The channel is judged first: with no check made yet the answer is unsupported, not disabled,
    // although this backend is able to install.
    UpdateCheckCoordinator store(Channel::appStore, preferences, gate, backend, scheduler);
    EXPECT_EQ(run(store.installAvailable()), Disposition::unsupported);
}

TEST_F(Coordinator, TheBackendsLateFinishAfterTheCoordinatorIsGoneDoesNothing) {
    // Declared outside the block so that this copy of the callback outlives the coordinator that
    // handed it to the backend.
    std::function<void()> finish;
    {
        UpdateCheckCoordinator shortLived(Channel::direct, preferences, gate, backend, scheduler);
        backend.immediate = UpdateCheckResult::available(120);
        ASSERT_EQ(run(shortLived.check(Trigger::manual)), Disposition::completed);
        ASSERT_EQ(run(shortLived.installAvailable()), Disposition::completed);
        finish = backend.onFinish;
    }
    // There is nothing to expect afterwards; a callback that still reached into the coordinator
    // would show as a crash or in a memory checker.
    finish(); // must not touch the destroyed coordinator
}

// Reads the values back from the store itself as well as through the preferences, which pins down
// the stored types: a boolean for the consent and a double for the attempt. In an empty store the
// consent counts as not given.
TEST(UpdatePreferences, StoresConsentAndAttemptInTheirTypes) {
    InMemoryUserDefaults defaults;
    UpdatePreferences preferences(defaults);
    EXPECT_FALSE(preferences.automaticChecksEnabled());
    EXPECT_FALSE(preferences.lastAttempt());
    preferences.setAutomaticChecksEnabled(true);
    EXPECT_EQ(defaults.boolValue(UpdatePreferences::consentKey), true);
    preferences.setLastAttempt(at(1234.5));
    EXPECT_EQ(defaults.doubleValue(UpdatePreferences::attemptKey), 1234.5);
    EXPECT_EQ(preferences.lastAttempt(), at(1234.5));
    // Setting no attempt removes the key, so it cannot be mistaken for an attempt at time zero.
    preferences.setLastAttempt(std::nullopt);
    EXPECT_FALSE(defaults.contains(UpdatePreferences::attemptKey));
}

} // namespace
} // namespace hlv
