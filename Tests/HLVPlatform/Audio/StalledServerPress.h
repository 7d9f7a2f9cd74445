#pragma once

// A helper on a private PulseAudio, on virtual time, and a press whose key the test holds: what
// the tests of a server that stalls while a press opens the microphone start from.
#include "HLVPlatform/Audio/AudioHelperClient.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Process/ChildProcessSweep.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "TestSupport/PrivatePulseAudio.h"
#include "TestSupport/TestHelpers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>

namespace hlv::test {

struct StalledServerPress {
    static constexpr int waitMs = 15000;

    PrivatePulseAudio server;
    const pid_t serverPid = static_cast<pid_t>(server.processId());
    VirtualScheduler scheduler;
    NotificationCenter center;
    AudioHelperClient audio{Bundle(QStringLiteral(HLV_TEST_BUNDLE_DIR)), scheduler, center};
    // Whether the press's key is still down: its key going up withdraws it, a press again
    // renews it.
    std::shared_ptr<MicrophoneWanted> key = std::make_shared<MicrophoneWanted>();
    std::optional<AudioInputStatus> opened;

    // The server ready and the helper answered it.
    void answered() {
        ASSERT_TRUE(server.ready) << server.log().toStdString();
        ASSERT_EQ(await(audio.microphoneStatus()), AudioInputStatus::ready) << server.log().toStdString();
    }

    // Answered, and with no timer of the helper's left.
    void answeredAndSettled() {
        ASSERT_NO_FATAL_FAILURE(answered());
        scheduler.runDue();
        ASSERT_EQ(scheduler.pendingCount(), 0u);
    }

    // The press: opens the microphone while its key is down, and keeps what the open came to.
    QCoro::Task<void> press() { opened = co_await audio.open(key); }

    // The server stalls, then the press: its ping answered, its open waits for the server with
    // only the open's own limit pending.
    void pressIntoTheStall() {
        ::kill(serverPid, SIGSTOP);
        pressing.emplace(press());
        ASSERT_TRUE(pumpUntil([&] { return scheduler.pendingCount() == 1; }, waitMs));
        pumpUntil([] { return false; }, 200);
    }
    std::optional<QCoro::Task<void>> pressing;

    // Stops `helper` inside the open it waits in for the stalled server, then lets the server go on.
    void stopInsideTheOpen(qint64 helper) {
        ::kill(static_cast<pid_t>(helper), SIGSTOP);
        ASSERT_TRUE(pumpUntil([&] { return ChildProcessSweep::processState(helper) == 'T'; }, waitMs));
        ::kill(serverPid, SIGCONT);
    }
};

} // namespace hlv::test
