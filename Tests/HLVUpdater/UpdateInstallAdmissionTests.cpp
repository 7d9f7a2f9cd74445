/*
 * Checks how an install request shares a gate with captures and model transfers. requestInstall()
 * returns false when the caller may go on at once, with the gate reserved, and true when the block
 * is kept until the gate is idle. Finishing the last activity does not run a kept block but queues
 * a resumption, which runs in runDue(), so a test can act between the two. finishCycle() ends
 * either state, dropping a kept block or releasing the reservation.
 */
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVUpdatePolicy/UpdateInstallAdmission.h"

#include <gtest/gtest.h>

#include <memory>

namespace hlv {
namespace {

using Activity = UpdateAdmissionGate::Activity;
using State = UpdateInstallAdmission::State;

class InstallAdmission : public ::testing::Test {
protected:
    VirtualScheduler mainLoop;
    UpdateAdmissionGate gate;
    // Declared after the gate and the loop it is built on, so it is constructed last and destroyed
    // first.
    UpdateInstallAdmission admission{gate, mainLoop};
    int installs = 0;
    std::function<void()> install = [this] { ++installs; };
};

TEST_F(InstallAdmission, AnIdleGateIsReservedAtOnceUntilTheCycleEnds) {
    EXPECT_FALSE(admission.requestInstall(install)) << "go on now";
    EXPECT_EQ(admission.state(), State::installing);
    EXPECT_TRUE(gate.installation());
    EXPECT_FALSE(gate.begin(Activity::capture));
    EXPECT_FALSE(gate.begin(Activity::modelTransfer));
    EXPECT_FALSE(admission.requestInstall(install)) << "already reserved by this admission";
    // Gives a wrongly queued block its chance to run; without this turn the zero count would prove
    // little.
    mainLoop.runDue();
    EXPECT_EQ(installs, 0) << "the installer runs the block itself when told to go on";

    admission.finishCycle();
    EXPECT_EQ(admission.state(), State::free);
    EXPECT_FALSE(gate.isBusy());
    EXPECT_TRUE(gate.begin(Activity::capture));
}

TEST_F(InstallAdmission, AWaitingBlockRunsOnceInALaterTurnAfterTheLastActivityEnds) {
    const auto recording = gate.begin(Activity::capture);
    const auto download = gate.begin(Activity::modelTransfer);
    int secondInstalls = 0;
    EXPECT_TRUE(admission.requestInstall(install));
    EXPECT_TRUE(admission.requestInstall([&] { ++secondInstalls; })) << "a second block is dropped";
    EXPECT_EQ(admission.state(), State::waiting);

    // One of two activities ends, so the gate is still busy and the request has to stay waiting.
    gate.finish(*recording);
    mainLoop.runDue();
    EXPECT_EQ(installs, 0) << "a download still runs";

    gate.finish(*download);
    EXPECT_EQ(installs, 0) << "not inside the finish that made the gate idle";
    EXPECT_FALSE(gate.installation());
    mainLoop.runDue();
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(admission.state(), State::installing);
    EXPECT_TRUE(gate.installation());
    EXPECT_FALSE(gate.begin(Activity::capture));

    mainLoop.runDue();
    // Finishes an activity that has already ended: the repeat must not count as a new idle moment
    // and run the block again.
    gate.finish(*download);
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(secondInstalls, 0);

    admission.finishCycle();
    EXPECT_TRUE(gate.begin(Activity::capture)) << "an install that did not end the process frees the gate";
}

TEST_F(InstallAdmission, WorkThatBeginsBeforeTheResumptionKeepsTheBlockWaiting) {
    const auto recording = gate.begin(Activity::capture);
    ASSERT_TRUE(admission.requestInstall(install));
    gate.finish(*recording);
    // The resumption is already queued here, so it has to check the gate again when it runs
    // instead of relying on the earlier idle moment.
    const auto next = gate.begin(Activity::capture); // before resume() runs
    ASSERT_TRUE(next);
    mainLoop.runDue();
    EXPECT_EQ(installs, 0);
    EXPECT_EQ(admission.state(), State::waiting);
    EXPECT_EQ(gate.waitingObserverCount(), 1u) << "observes the gate again";

    gate.finish(*next);
    mainLoop.runDue();
    EXPECT_EQ(installs, 1);
}

TEST_F(InstallAdmission, FinishingTheCycleWhileWaitingDropsTheBlockAndTheObserver) {
    const auto recording = gate.begin(Activity::capture);
    ASSERT_TRUE(admission.requestInstall(install));
    admission.finishCycle();
    EXPECT_EQ(admission.state(), State::free);
    EXPECT_EQ(gate.waitingObserverCount(), 0u);
    gate.finish(*recording);
    mainLoop.runDue();
    EXPECT_EQ(installs, 0);
    EXPECT_FALSE(gate.isBusy());

    // Finished between the idle moment and the resumption: still dropped.
    const auto again = gate.begin(Activity::capture);
    ASSERT_TRUE(admission.requestInstall(install));
    gate.finish(*again);
    // The resumption is already queued, so removing the observer is not enough: the queued turn
    // must also find nothing left to install.
    admission.finishCycle();
    mainLoop.runDue();
    EXPECT_EQ(installs, 0);
    EXPECT_FALSE(gate.isBusy());
}

TEST_F(InstallAdmission, FinishingAFreeAdmissionChangesNothing) {
    const auto recording = gate.begin(Activity::capture);
    admission.finishCycle();
    EXPECT_EQ(gate.activities().size(), 1u);
    EXPECT_FALSE(gate.installation());
    gate.finish(*recording);
    // Reserved directly on the gate, so the admission is still free and its finishCycle() must
    // leave this reservation alone.
    const auto someoneElses = gate.reserveInstallation();
    admission.finishCycle();
    EXPECT_EQ(gate.installation(), someoneElses) << "only its own reservation is released";
}

TEST(InstallAdmissionLifetime, AResumptionAfterTheAdmissionIsGoneDoesNothing) {
    VirtualScheduler mainLoop;
    UpdateAdmissionGate gate;
    int installs = 0;
    const auto recording = gate.begin(Activity::capture);
    {
        // The inner scope destroys the admission while its resumption is still queued; the loop
        // and the gate outlive it, so the later turn runs without it.
        UpdateInstallAdmission admission(gate, mainLoop);
        ASSERT_TRUE(admission.requestInstall([&] { ++installs; }));
        gate.finish(*recording); // queues the resumption
    }
    mainLoop.runDue();
    EXPECT_EQ(installs, 0);
    EXPECT_FALSE(gate.isBusy());
}

} // namespace
} // namespace hlv
