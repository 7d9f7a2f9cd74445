/*
 * Checks the gate that keeps running work and an installation apart. Activities are let in side by
 * side, each under its own token, while a reservation needs an idle gate and then shuts out
 * activities and other reservations. Observers given to whenIdle run when the last token is
 * finished or the reservation is released, inside that very call, so the tests can check plain
 * local variables right after it.
 */
#include "HLVUpdatePolicy/UpdateAdmissionGate.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace hlv {
namespace {

using Activity = UpdateAdmissionGate::Activity;

TEST(UpdateAdmissionGate, StartsIdleAndAdmitsEveryKindSideBySide) {
    UpdateAdmissionGate gate;
    EXPECT_FALSE(gate.isBusy());
    std::set<QUuid> tokens;
    for (Activity kind : {Activity::capture, Activity::capture, Activity::recognition, Activity::delivery,
                          Activity::clipboardCleanup, Activity::modelTransfer, Activity::modelStartup,
                          Activity::permissionRelaunch}) {
        const auto token = gate.begin(kind);
        ASSERT_TRUE(token.has_value());
        EXPECT_FALSE(token->isNull());
        tokens.insert(*token);
        EXPECT_EQ(gate.activities().at(*token), kind);
    }
    EXPECT_EQ(tokens.size(), 8u) << "every token is fresh, also for two of one kind";
    EXPECT_EQ(gate.activities().size(), 8u);
    EXPECT_TRUE(gate.isBusy());
}

// The gate follows tokens, not kinds: two captures are two activities, and ending one leaves the
// other running. The observers then run in the order they were registered.
TEST(UpdateAdmissionGate, StaysBusyUntilTheLastTokenEndsAndThenRunsEachObserverOnce) {
    UpdateAdmissionGate gate;
    const auto first = gate.begin(Activity::capture);
    const auto second = gate.begin(Activity::capture);
    ASSERT_TRUE(first && second);
    ASSERT_NE(*first, *second);

    std::vector<std::string> calls;
    bool sawIdleInside = false;
    (void)gate.whenIdle([&] {
        calls.push_back("a");
        sawIdleInside = !gate.isBusy();
    });
    (void)gate.whenIdle([&] { calls.push_back("b"); });
    EXPECT_EQ(gate.waitingObserverCount(), 2u);

    gate.finish(*first);
    EXPECT_TRUE(gate.isBusy());
    EXPECT_TRUE(calls.empty()) << "an activity still runs";

    // A gate that merely counted down would reach zero here and run the observers while the second
    // capture still runs.
    gate.finish(*first); // finished twice
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(gate.activities().size(), 1u);

    gate.finish(*second);
    EXPECT_FALSE(gate.isBusy());
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(sawIdleInside) << "a callback already sees the gate idle";
    EXPECT_EQ(gate.waitingObserverCount(), 0u);

    // Neither a spent token nor one the gate never issued may count as a new idle moment.
    gate.finish(*second);
    gate.finish(QUuid::createUuid());
    EXPECT_EQ(calls.size(), 2u) << "a later finish runs no observer";
}

// Activities and a reservation exclude each other in both directions: the reservation is refused
// while a transfer runs, and once it is held every begin tried here is refused.
TEST(UpdateAdmissionGate, ReservationExcludesActivitiesAndOnlyItsOwnTokenReleasesIt) {
    UpdateAdmissionGate gate;
    const auto activity = gate.begin(Activity::modelTransfer);
    ASSERT_TRUE(activity);
    EXPECT_FALSE(gate.reserveInstallation()) << "refused while an activity runs";
    gate.finish(*activity);

    const auto installation = gate.reserveInstallation();
    ASSERT_TRUE(installation);
    EXPECT_TRUE(gate.isBusy());
    EXPECT_EQ(gate.installation(), installation);
    EXPECT_FALSE(gate.reserveInstallation()) << "a second reservation is refused";
    EXPECT_FALSE(gate.begin(Activity::capture));
    EXPECT_FALSE(gate.begin(Activity::modelTransfer));
    EXPECT_TRUE(gate.activities().empty()) << "a refused begin records nothing";

    // This observer waits for the reservation to end, so a count still at 0 after the wrong tokens
    // shows that none of them released it.
    int idleRuns = 0;
    (void)gate.whenIdle([&] { ++idleRuns; });
    // Tokens that are not the reserved one: an activity's old token, a fresh one, the null one.
    for (const QUuid& other : {*activity, QUuid::createUuid(), QUuid()})
        gate.releaseInstallation(other);
    gate.finish(*installation); // an installation token is no activity token
    EXPECT_EQ(gate.installation(), installation);
    EXPECT_EQ(idleRuns, 0);

    // Releasing the reservation is an idle moment just as the last finish is, so it runs the
    // waiting observer before it returns.
    gate.releaseInstallation(*installation);
    EXPECT_FALSE(gate.isBusy());
    EXPECT_EQ(idleRuns, 1);
    gate.releaseInstallation(*installation);
    EXPECT_EQ(idleRuns, 1) << "releasing again changes nothing";

    const auto again = gate.begin(Activity::capture);
    EXPECT_TRUE(again) << "admitted again after the release";
}

TEST(UpdateAdmissionGate, WhenIdleRunsAtOnceOnAnIdleGateAndCancelStopsAWaitingCallback) {
    UpdateAdmissionGate gate;
    int immediate = 0;
    // An id comes back even though the callback has already run, so the caller can cancel without
    // knowing which case it met.
    const QUuid ranId = gate.whenIdle([&] { ++immediate; });
    EXPECT_EQ(immediate, 1) << "runs before whenIdle returns";
    EXPECT_EQ(gate.waitingObserverCount(), 0u);
    gate.cancelWhenIdle(ranId); // already ran: nothing to do

    const auto token = gate.begin(Activity::capture);
    int cancelled = 0;
    int kept = 0;
    const QUuid cancelledId = gate.whenIdle([&] { ++cancelled; });
    const QUuid keptId = gate.whenIdle([&] { ++kept; });
    EXPECT_NE(cancelledId, keptId);
    gate.cancelWhenIdle(cancelledId);
    gate.cancelWhenIdle(QUuid::createUuid()); // never issued
    // Two were waiting and one was cancelled; the unknown id removed nothing, so one is left.
    EXPECT_EQ(gate.waitingObserverCount(), 1u);

    gate.finish(*token);
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(kept, 1);
    // A callback that ran at registration is not kept for the next idle moment.
    EXPECT_EQ(immediate, 1);
}

// The observers that run are settled when the gate becomes idle. The first one begins a transfer,
// yet the other two still run, so a callback must not take it that the gate is idle when its turn
// comes.
TEST(UpdateAdmissionGate, ObserversOfOneIdleMomentAllRunEvenWhenOneMakesTheGateBusy) {
    UpdateAdmissionGate gate;
    const auto token = gate.begin(Activity::capture);

    std::optional<QUuid> startedByObserver;
    int others = 0;
    int reRegisteredRuns = 0;
    (void)gate.whenIdle([&] { startedByObserver = gate.begin(Activity::modelTransfer); });
    (void)gate.whenIdle([&] {
        ++others;
        // Registers again while the first observer keeps the gate busy: waits for the next idle moment.
        (void)gate.whenIdle([&] { ++reRegisteredRuns; });
    });
    (void)gate.whenIdle([&] { ++others; });

    gate.finish(*token);
    ASSERT_TRUE(startedByObserver);
    EXPECT_EQ(others, 2) << "idleness is not tested again between callbacks";
    EXPECT_TRUE(gate.isBusy());
    EXPECT_EQ(reRegisteredRuns, 0);
    // Only the callback registered from inside the second observer is left; it belongs to the next
    // idle moment, which comes when the transfer ends.
    EXPECT_EQ(gate.waitingObserverCount(), 1u);

    gate.finish(*startedByObserver);
    EXPECT_EQ(reRegisteredRuns, 1);
    EXPECT_EQ(others, 2) << "each callback runs once";
}

// The gate has to bear whenIdle being called from one of its own callbacks. It is idle at that
// point, so "inner" runs inside the nested call; were it queued instead, the order would be
// "outer", "outer end", "inner".
TEST(UpdateAdmissionGate, ObserverRegisteringAgainOnAnIdleGateRunsInsideThatCall) {
    UpdateAdmissionGate gate;
    const auto installation = gate.reserveInstallation();
    ASSERT_TRUE(installation);
    std::vector<std::string> order;
    (void)gate.whenIdle([&] {
        order.push_back("outer");
        (void)gate.whenIdle([&] { order.push_back("inner"); });
        order.push_back("outer end");
    });
    gate.releaseInstallation(*installation);
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "outer end"}));
    EXPECT_EQ(gate.waitingObserverCount(), 0u);
}

} // namespace
} // namespace hlv
