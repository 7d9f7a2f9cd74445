// The app's audio survives its helper dying (SIGKILL) or stopping (SIGSTOP) at any moment: a real
// helper on a private PulseAudio, killed at each command, either just before it (dead, and the
// app has not noticed yet) or just after it. What was recorded stays, a lost helper is not told
// as a changed device, and a fresh helper serves the next press.
#include "HLVPlatform/Audio/AudioCaptureProcess.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Process/ChildProcessSweep.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "TestSupport/PrivatePulseAudio.h"
#include "TestSupport/TestHelpers.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <optional>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace hlv;
using hlv::test::ToneFeeder;

namespace {

constexpr int waitMs = 15000;
// Frames enough to show a recording stream: a tenth of a second.
constexpr std::size_t someFrames = test::kPulseDeviceRate / 10;

class AudioHelperLoss : public test::PrivatePulseAudioSuite {};

// Kills the process and returns once it has ended, without running the event loop: the app has
// not heard of it yet, and its next write to the helper fails.
void killUnnoticed(qint64 pid) {
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    ASSERT_GE(ended, 0);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    pollfd entry{ended, POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, waitMs), 1);
    ::close(ended);
}

struct Rig {
    QtScheduler scheduler;
    NotificationCenter center;
    AudioCaptureProcess audio{Bundle(QStringLiteral(HLV_TEST_BUNDLE_DIR)), scheduler, center, nullptr,
                              QStringLiteral(HLV_BINARY_DIR "/bundle/Halvane/Resources/Sounds")};
    std::atomic<std::size_t> frames{0};
    int changes = 0;
    ObserverToken observer = center.addObserver(QString::fromLatin1(audioInputConfigurationDidChange),
                                                [this](const Notification&) { ++changes; });

    Rig() {
        audio.installTap(2048, [this](const float*, std::size_t count, int) { frames += count; });
    }
    // Waits until a helper has found the server with its microphone and answered.
    bool answers() {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < waitMs)
            if (test::await(audio.microphoneStatus()) == AudioInputStatus::ready)
                return true;
        return false;
    }
    // Starts the opened device and waits for audio from the pipe the feeder fills.
    bool hears() {
        if (!audio.start())
            return false;
        const std::size_t before = frames;
        return test::pumpUntil([&] { return frames >= before + someFrames; }, waitMs);
    }
};

enum class Moment { idle, opening, recording, stopping, playing, devices };

} // namespace

TEST_F(AudioHelperLoss, AHelperKilledAtAnyCommandLeavesTheAppToAFreshHelper) {
    const struct {
        const char* name;
        Moment moment;
        bool beforeCommand; // killed and gone before the command, or just after it was sent
    } cases[] = {
        {"idle", Moment::idle, false},
        {"before an open", Moment::opening, true},
        {"while opening", Moment::opening, false},
        {"while recording, before the stop", Moment::recording, true},
        {"while recording", Moment::recording, false},
        {"just after the stop", Moment::stopping, false},
        {"before a sound", Moment::playing, true},
        {"while playing", Moment::playing, false},
        {"before a devices question", Moment::devices, true},
        {"while answering a devices question", Moment::devices, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_TRUE(rig.answers()) << server->log().toStdString();
        ToneFeeder feeder(server->fifo());
        const qint64 first = rig.audio.helperProcessId();
        ASSERT_GT(first, 0);
        const auto kill = [&] {
            if (c.beforeCommand)
                killUnnoticed(first);
            else
                ::kill(static_cast<pid_t>(first), SIGKILL);
        };
        switch (c.moment) {
        case Moment::idle:
            kill();
            break;
        case Moment::opening: {
            if (c.beforeCommand)
                kill();
            std::optional<AudioInputStatus> opened;
            auto opening = [&]() -> QCoro::Task<void> { opened = co_await rig.audio.open(); };
            auto task = opening();
            if (!c.beforeCommand)
                kill();
            ASSERT_TRUE(test::pumpUntil([&] { return opened.has_value(); }, waitMs));
            // The press goes to a fresh helper and records.
            EXPECT_EQ(*opened, AudioInputStatus::ready);
            EXPECT_TRUE(rig.hears());
            rig.audio.stop();
            break;
        }
        case Moment::recording:
        case Moment::stopping: {
            ASSERT_EQ(test::await(rig.audio.open()), AudioInputStatus::ready);
            ASSERT_TRUE(rig.hears());
            if (c.moment == Moment::stopping) {
                rig.audio.stop();
                kill();
                break;
            }
            kill();
            const std::size_t kept = rig.frames;
            if (!c.beforeCommand) {
                // No more audio can come, and the input says so at once.
                EXPECT_TRUE(test::pumpUntil([&] { return !rig.audio.delivering(); }, waitMs));
            }
            rig.audio.stop();
            EXPECT_GE(rig.frames, kept);
            break;
        }
        case Moment::playing:
            if (c.beforeCommand)
                kill();
            rig.audio.play(QStringLiteral("Tink"));
            if (!c.beforeCommand)
                kill();
            break;
        case Moment::devices: {
            if (c.beforeCommand)
                kill();
            std::optional<AudioInputStatus> status;
            auto asking = [&]() -> QCoro::Task<void> { status = co_await rig.audio.microphoneStatus(); };
            auto task = asking();
            if (!c.beforeCommand)
                kill();
            ASSERT_TRUE(test::pumpUntil([&] { return status.has_value(); }, waitMs));
            // Answered by a fresh helper, as it is.
            EXPECT_EQ(*status, AudioInputStatus::ready);
            break;
        }
        }
        // A helper lost is not a device that changed.
        EXPECT_EQ(rig.changes, 0);
        // The next press records, on a fresh helper.
        ASSERT_EQ(test::await(rig.audio.open()), AudioInputStatus::ready);
        EXPECT_TRUE(rig.hears());
        EXPECT_TRUE(rig.audio.delivering());
        EXPECT_NE(rig.audio.helperProcessId(), first);
        rig.audio.stop();
        EXPECT_EQ(rig.changes, 0);
    }
}

// A helper stopped while idle (SIGSTOP) is found when it is next needed, and that press or
// question goes to a fresh helper at once instead of waiting out a time limit; the stopped one
// is ended.
TEST_F(AudioHelperLoss, AStoppedHelperIsReplacedWhenNextNeededWithoutCostingThePress) {
    for (const bool press : {true, false}) {
        SCOPED_TRACE(press ? "a press" : "a devices question");
        Rig rig;
        ASSERT_TRUE(rig.answers()) << server->log().toStdString();
        ToneFeeder feeder(server->fifo());
        const qint64 stopped = rig.audio.helperProcessId();
        ::kill(static_cast<pid_t>(stopped), SIGSTOP);
        QElapsedTimer clock;
        clock.start();
        if (press) {
            ASSERT_EQ(test::await(rig.audio.open()), AudioInputStatus::ready);
            EXPECT_TRUE(rig.hears());
            rig.audio.stop();
        } else {
            EXPECT_EQ(test::await(rig.audio.microphoneStatus()), AudioInputStatus::ready);
        }
        EXPECT_LT(clock.elapsed(), AudioCaptureProcess::kPingLimit.count() + 2000);
        EXPECT_NE(rig.audio.helperProcessId(), stopped);
        EXPECT_TRUE(test::pumpUntil([&] { return ChildProcessSweep::processState(stopped) != 'T'; }, waitMs));
    }
}

// Nothing runs while idle: once the helper answered, no timer of ours is waiting.
TEST_F(AudioHelperLoss, AnIdleHelperIsNeverAskedAnything) {
    VirtualScheduler scheduler;
    NotificationCenter center;
    AudioCaptureProcess audio(Bundle(QStringLiteral(HLV_TEST_BUNDLE_DIR)), scheduler, center);
    EXPECT_EQ(test::await(audio.microphoneStatus()), AudioInputStatus::ready);
    const qint64 helper = audio.helperProcessId();
    scheduler.runDue();
    EXPECT_EQ(scheduler.pendingCount(), 0u);
    scheduler.advance(std::chrono::hours(1));
    EXPECT_EQ(audio.helperProcessId(), helper);
}
