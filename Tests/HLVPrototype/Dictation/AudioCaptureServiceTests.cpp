/*
 * Drives AudioCaptureService through a fake input and a virtual clock, so no sound device and no
 * real waiting is needed. A Rig hands the service its FakeAudioInput and keeps a raw pointer to
 * it; starting the service installs a tap, feed pushes samples through that tap, and the tests
 * compare them with what takePendingAudio and stop hand back. Configuration changes and stall
 * checks take effect only when a test runs the VirtualScheduler, which fixes their order against
 * start, stop and destruction exactly. One test feeds from a real second thread to exercise the
 * handover between threads.
 */
#include "HLVPrototype/Dictation/Capture/AudioCaptureService.h"

#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPrototype/Core/HLVError.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace hlv;

namespace {

// An input whose buffers the test hands over; it records what the service asks of it.
class FakeAudioInput final : public AudioInput {
public:
    AudioInputFormat format{48000, 1};
    bool startSucceeds = true;
    AudioInputStatus opens = AudioInputStatus::ready;
    // Empty unless a tap is installed, so a test can also read from it whether the service cleaned
    // up after itself.
    BufferHandler tap;
    std::size_t tapFrames = 0;
    bool running = false;
    // Returned by deliversLive. The stall tests set it, because the service watches the pace only
    // of an input that delivers live.
    bool live = false;
    bool ended = false; // what carries its audio ended
    int startCalls = 0, stopCalls = 0, removeTapCalls = 0;

    // Finishes with the status the test chose and ignores the MicrophoneWanted it is given, so no
    // wait or cancellation is played out here.
    QCoro::Task<AudioInputStatus> open(std::shared_ptr<const MicrophoneWanted>) override { co_return opens; }
    AudioInputFormat inputFormat() override { return format; }
    void installTap(std::size_t frames, BufferHandler handler) override {
        tapFrames = frames;
        tap = std::move(handler);
    }
    void removeTap() override {
        ++removeTapCalls;
        tap = nullptr;
    }
    // Counts the call even when it is set to fail, so a refused start can be told from one that
    // was never tried.
    bool start() override {
        ++startCalls;
        running = startSucceeds;
        return startSucceeds;
    }
    void stop() override {
        ++stopCalls;
        running = false;
    }
    bool deliversLive() const override { return live; }
    bool delivering() const override { return !ended; }

    // Calls the tap directly on the caller's thread, so the service has handled the buffer when
    // this returns. The frame count is the sample count divided by the channels, six samples in
    // three channels being two frames; channels must therefore not be zero.
    void feed(const std::vector<float>& interleaved, int channels) {
        // A failed ASSERT leaves only this helper, not the test that called it; it keeps an empty
        // handler from being called.
        ASSERT_TRUE(tap);
        tap(interleaved.data(), interleaved.size() / static_cast<std::size_t>(channels), channels);
    }
};

// The service takes the scheduler and the center, so it is declared after them: members are
// destroyed in reverse order and it goes first. The callback holds this, so a Rig has to stay
// where it was built.
struct Rig {
    VirtualScheduler scheduler;
    NotificationCenter center;
    QTemporaryDir temp;
    // Owned by the service, and valid only as long as the service lives.
    FakeAudioInput* input = nullptr;
    std::unique_ptr<AudioCaptureService> service;
    int configurationChanges = 0;

    explicit Rig(AudioInputFormat format = {48000, 1}) {
        auto fake = std::make_unique<FakeAudioInput>();
        fake->format = format;
        // Taken before the move below, which leaves fake empty.
        input = fake.get();
        service = std::make_unique<AudioCaptureService>(std::move(fake), scheduler, center, temp.path());
        service->onConfigurationChange = [this] { ++configurationChanges; };
    }
    // The object is the sender's identity: the service compares it with its own input, so a test
    // can also pass an unrelated address.
    void postChange(const void* object) {
        center.post(QString::fromLatin1(audioInputConfigurationDidChange), object);
    }
};

} // namespace

TEST(AudioCaptureService, StopWithoutRecordingGivesNothing) {
    Rig rig;
    EXPECT_FALSE(rig.service->stop().has_value());
    EXPECT_FALSE(rig.service->takePendingAudio().has_value());
    EXPECT_EQ(rig.service->normalizedLevel(), 0.0);
}

// Stopping a recording that got no audio still gives a value, with the rate and no samples; an
// empty optional is kept for when nothing was being recorded.
TEST(AudioCaptureService, StopRightAfterStartGivesEmptySamplesAtTheDeviceRate) {
    Rig rig({44100, 2});
    rig.service->start();
    EXPECT_TRUE(rig.input->running);
    EXPECT_EQ(rig.input->tapFrames, 2048u);
    const auto audio = rig.service->stop();
    ASSERT_TRUE(audio.has_value());
    EXPECT_TRUE(audio->monoSamples.empty());
    EXPECT_EQ(audio->sampleRate, 44100.0);
    EXPECT_FALSE(rig.input->running);
    EXPECT_EQ(rig.input->removeTapCalls, 1);
}

TEST(AudioCaptureService, UnusableFormatOrFailedStartThrowsAndLeavesNothingInstalled) {
    // NaN has its own case because every ordered comparison with it is false: a check for a rate
    // of zero or less would let it through.
    for (const AudioInputFormat format : {AudioInputFormat{0, 1}, AudioInputFormat{48000, 0},
                                          AudioInputFormat{-1, 2}, AudioInputFormat{std::nan(""), 1}}) {
        Rig rig(format);
        EXPECT_THROW(rig.service->start(), HLVError);
        EXPECT_FALSE(rig.service->isRecording());
        // The format is judged before the input is touched, so start is never reached.
        EXPECT_EQ(rig.input->startCalls, 0);
    }
    Rig rig;
    rig.input->startSucceeds = false;
    try {
        rig.service->start();
        FAIL() << "no error";
    } catch (const HLVError& error) {
        EXPECT_EQ(error.code(), HLVError::Code::recordingFailed);
    }
    EXPECT_FALSE(rig.service->isRecording());
    EXPECT_FALSE(rig.input->tap);
    // The input is stopped although its start failed, and the tap is gone, so a later attempt
    // begins from a clean state.
    EXPECT_EQ(rig.input->stopCalls, 1);
    // Nothing armed: a configuration change calls nothing.
    rig.postChange(rig.input);
    rig.scheduler.runDue();
    EXPECT_EQ(rig.configurationChanges, 0);
}

TEST(AudioCaptureService, StereoIsMixedAndTheLevelFollowsEachBuffer) {
    struct Case {
        std::vector<float> interleaved;
        int channels;
        std::vector<float> mono;
        double level;
    };
    // The expected levels are 2.2 times the square root of the RMS of the mono mix, capped at 1. A
    // constant 0.01 gives 2.2 * 0.1 = 0.22. The stereo case mixes 1 and 0 to 0.5, which gives
    // about 1.56 and so 1. In the last case (0.2 + 0.4 + 0.6) / 3 = 0.4, a mean square of 0.16 and
    // about 1.39, capped too.
    const Case cases[] = {
        {{1, 0, 1, 0, 1, 0}, 2, {0.5f, 0.5f, 0.5f}, 1.0},
        {std::vector<float>(100, 0.01f), 1, std::vector<float>(100, 0.01f), 0.22},
        {std::vector<float>(64, 0.0f), 1, std::vector<float>(64, 0.0f), 0.0},
        {{0.2f, 0.4f, 0.6f, -0.2f, -0.4f, -0.6f},
         3,
         {0.4f, -0.4f},
         2.2 * std::pow(0.16, 0.25) > 1 ? 1.0 : 2.2 * std::pow(0.16, 0.25)},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.service->start();
        rig.input->feed(c.interleaved, c.channels);
        // Read before stop, which sets the level back to zero.
        EXPECT_NEAR(rig.service->normalizedLevel(), c.level, 1e-6);
        const auto audio = rig.service->stop();
        ASSERT_TRUE(audio);
        ASSERT_EQ(audio->monoSamples.size(), c.mono.size());
        for (std::size_t i = 0; i < c.mono.size(); ++i)
            EXPECT_FLOAT_EQ(audio->monoSamples[i], c.mono[i]);
        EXPECT_EQ(rig.service->normalizedLevel(), 0.0);
    }
}

TEST(AudioCaptureService, EmptyBuffersAreSkipped) {
    Rig rig;
    rig.service->start();
    rig.input->feed({0.5f, 0.5f}, 1);
    const double level = rig.service->normalizedLevel();
    // Null data, no frames and no channels in turn. They go straight to the tap because feed would
    // divide by the zero channels. The level must stay that of the last real buffer, not drop to
    // zero.
    rig.input->tap(nullptr, 10, 1);
    rig.input->tap(std::vector<float>{1}.data(), 0, 1);
    rig.input->tap(std::vector<float>{1}.data(), 1, 0);
    EXPECT_EQ(rig.service->normalizedLevel(), level);
    EXPECT_EQ(rig.service->stop()->monoSamples.size(), 2u);
}

TEST(AudioCaptureService, LargeBuffersGoThroughTheScratchInChunks) {
    Rig rig;
    rig.service->start();
    // The 5000 values all differ, so a chunk lost, repeated or out of order shows in the
    // comparison. It is exact: mono samples must pass through unchanged.
    std::vector<float> ramp(5000);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(i) / 5000.0f;
    rig.input->feed(ramp, 1);
    EXPECT_EQ(rig.service->stop()->monoSamples, ramp);
}

TEST(AudioCaptureService, PendingPiecesAreHandedOutOnceAndStopGivesTheRest) {
    Rig rig;
    rig.service->start();
    EXPECT_FALSE(rig.service->takePendingAudio().has_value());
    rig.input->feed({0.1f, 0.2f}, 1);
    rig.input->feed({0.3f}, 1);
    const auto first = rig.service->takePendingAudio();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->monoSamples, (std::vector<float>{0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(first->sampleRate, 48000.0);
    // Nothing new: nothing, and the buffer stays as it was.
    EXPECT_FALSE(rig.service->takePendingAudio().has_value());
    // Only this sample may come from stop; the three taken above have left the buffer for good.
    rig.input->feed({0.4f}, 1);
    EXPECT_EQ(rig.service->stop()->monoSamples, (std::vector<float>{0.4f}));
    // After stop the last rate is still known: an empty handover gives nothing.
    EXPECT_FALSE(rig.service->takePendingAudio().has_value());
}

TEST(AudioCaptureService, StartWhileRecordingChangesNothing) {
    Rig rig;
    rig.service->start();
    rig.input->feed({0.5f}, 1);
    // A second start must neither start the input again nor empty the buffer: the 0.5 fed before
    // it is still there at stop.
    rig.service->start();
    EXPECT_EQ(rig.input->startCalls, 1);
    EXPECT_EQ(rig.service->stop()->monoSamples, (std::vector<float>{0.5f}));
}

TEST(AudioCaptureService, NewRecordingStartsEmpty) {
    Rig rig;
    rig.service->start();
    rig.input->feed({0.5f}, 1);
    // Ends the recording as well as dropping its samples, so the next start is a full one and 0.5
    // must not turn up in it.
    rig.service->discardCapturedAudio();
    EXPECT_FALSE(rig.service->isRecording());
    EXPECT_FALSE(rig.service->takePendingAudio().has_value());
    rig.service->start();
    rig.input->feed({0.25f}, 1);
    EXPECT_EQ(rig.service->stop()->monoSamples, (std::vector<float>{0.25f}));
}

TEST(AudioCaptureService, DiscardKeepsTheRateSoStopAfterItGivesNothing) {
    Rig rig;
    rig.service->start();
    rig.input->feed({0.5f}, 1);
    rig.service->discardCapturedAudio();
    EXPECT_FALSE(rig.service->stop().has_value()); // not recording any more
    rig.service->discardCapturedAudio();           // twice is harmless
}

TEST(AudioCaptureService, BuffersFromAnotherThreadWhileHandingOverLoseNothing) {
    Rig rig;
    rig.service->start();
    constexpr int buffers = 400;
    constexpr std::size_t frames = 256;
    std::thread audio([&] {
        std::vector<float> buffer(frames, 0.25f);
        for (int i = 0; i < buffers; ++i)
            rig.input->feed(buffer, 1);
    });
    std::size_t taken = 0;
    // Takes pieces while the other thread still feeds, up to half of the 400 * 256 = 102400
    // samples, so that handovers and appends overlap.
    while (taken < buffers * frames / 2)
        if (const auto piece = rig.service->takePendingAudio())
            taken += piece->monoSamples.size();
    // Has to come before stop: stop removes the tap, which feed reads on the other thread without
    // a lock.
    audio.join();
    taken += rig.service->stop()->monoSamples.size();
    EXPECT_EQ(taken, buffers * frames);
}

TEST(AudioCaptureService, ConfigurationChangeCallsOnceWhileRecording) {
    Rig rig;
    rig.service->start();
    rig.postChange(rig.input);
    EXPECT_EQ(rig.configurationChanges, 0); // on a later turn of the main loop
    // Both posts are waiting before the scheduler runs, yet they make one call. The post after
    // that call adds none, since a recording reports only its first change.
    rig.postChange(rig.input);
    rig.scheduler.runDue();
    EXPECT_EQ(rig.configurationChanges, 1);
    rig.postChange(rig.input);
    rig.scheduler.runDue();
    EXPECT_EQ(rig.configurationChanges, 1);
}

TEST(AudioCaptureService, ConfigurationChangeOfAnotherInputOrAfterStopCallsNothing) {
    Rig rig;
    rig.service->start();
    // Only its address matters, as a sender that is not the service's input.
    int other = 0;
    rig.postChange(&other);
    rig.scheduler.runDue();
    EXPECT_EQ(rig.configurationChanges, 0);

    // Queued before stop, run after it.
    rig.postChange(rig.input);
    // The change is already queued here, so the service has to check again when the queued work
    // runs, not only when the notification arrives.
    rig.service->stop();
    rig.scheduler.runDue();
    EXPECT_EQ(rig.configurationChanges, 0);

    // A new recording is armed afresh.
    rig.service->start();
    rig.postChange(rig.input);
    rig.scheduler.runDue();
    EXPECT_EQ(rig.configurationChanges, 1);
}

TEST(AudioCaptureService, ConfigurationChangeAfterTheServiceIsGoneIsHarmless) {
    Rig rig;
    rig.service->start();
    rig.postChange(rig.input);
    // Destroys the fake input too, so rig.input dangles from here on. The queued work must notice
    // that the service is gone.
    rig.service.reset();
    rig.scheduler.runDue();
    EXPECT_EQ(rig.configurationChanges, 0);
}

TEST(AudioCaptureService, PermissionIsWhatOpeningTheInputCameTo) {
    for (const AudioInputStatus opens : {AudioInputStatus::ready, AudioInputStatus::noSoundServer,
                                         AudioInputStatus::noMicrophone, AudioInputStatus::failed}) {
        Rig rig;
        rig.input->opens = opens;
        EXPECT_EQ(test::await(rig.service->requestPermission()), opens);
    }
}

TEST(AudioCaptureService, ConstructionCleansOnlyItsOwnTemporaryWavFiles) {
    QTemporaryDir temp;
    // Only names that start with hlv- and end in lower-case .wav go: the first two. The others
    // each miss by one thing: the extension, the prefix, the case of the extension, or a letter
    // before the prefix.
    const QStringList names{"hlv-1.wav", "hlv-abc.wav", "hlv-note.txt",
                            "other.wav", "hlv-.WAV",    "xhlv-2.wav"};
    for (const QString& name : names) {
        QFile f(QDir(temp.path()).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    VirtualScheduler scheduler;
    NotificationCenter center;
    AudioCaptureService service(std::make_unique<FakeAudioInput>(), scheduler, center, temp.path());
    QStringList left = QDir(temp.path()).entryList(QDir::Files);
    left.sort();
    EXPECT_EQ(left, (QStringList{"hlv-.WAV", "hlv-note.txt", "other.wav", "xhlv-2.wav"}));
    // A folder that cannot be listed is no error.
    AudioCaptureService::cleanupTemporaryAudio(QDir(temp.path()).filePath("missing"));
}

// A recording whose audio falls more than half a second behind the clock, or whose first audio
// takes more than two seconds, has stalled and says so once, as has one whose input says no more
// audio can come (at the next check); audio that keeps pace, however lumpily it comes, never does.
TEST(AudioCaptureService, ARecordingThatFallsHalfASecondBehindHasStalled) {
    struct Step {
        // Time passes first and the audio follows, so within a step the recording is at its
        // furthest behind just before its buffer arrives.
        double advance; // seconds of time passing
        double audio;   // then seconds of audio arriving
    };
    const auto repeat = [](Step step, int times) { return std::vector<Step>(times, step); };
    // Pace counts from the first audio, not from start: the late case has 0.1 s of audio after 1.5
    // s and would otherwise be 1.4 s behind. The lumpy case is never more than 0.4 s behind. With
    // half arriving, each step loses 0.05 s, so the limit of 0.5 s is passed soon after the tenth
    // of 20 steps. The last two cases allow only 0.1 s after the end, too short for either time
    // limit, so the ended input alone must cause the report.
    const struct {
        const char* name;
        std::vector<Step> steps;
        double after;
        bool stalls;
        bool inputEnds = false;
    } cases[] = {
        {"steady", repeat({0.1, 0.1}, 10), 0.3, false},
        {"lumpy but keeping pace", {{0.4, 0}, {0, 0.8}, {0.8, 0}, {0, 0.8}}, 0.4, false},
        {"first audio late, then steady", {{1.5, 0.1}, {0.1, 0.1}, {0.1, 0.1}, {0.1, 0.1}}, 0.3, false},
        {"nothing ever arrives", {}, 2.2, true},
        {"stops after a while", repeat({0.1, 0.1}, 3), 0.8, true},
        {"half of it arrives", repeat({0.1, 0.05}, 20), 0, true},
        {"input ends while audio keeps pace", repeat({0.1, 0.1}, 3), 0.1, true, true},
        {"input ends before any audio", {}, 0.1, true, true},
    };
    constexpr double deviceRate = 48000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig({deviceRate, 1});
        rig.input->live = true;
        int stalls = 0;
        rig.service->onStall = [&] { ++stalls; };
        rig.service->start();
        // Counts the samples really fed, so rounding in seconds times rate cannot upset the
        // comparison with what stop returns.
        std::size_t fed = 0;
        for (const Step& step : c.steps) {
            rig.scheduler.advance(seconds(step.advance));
            const std::vector<float> buffer(static_cast<std::size_t>(step.audio * deviceRate), 0.01f);
            if (!buffer.empty())
                rig.input->feed(buffer, 1);
            fed += buffer.size();
        }
        rig.input->ended = c.inputEnds;
        rig.scheduler.advance(seconds(c.after));
        EXPECT_EQ(stalls, c.stalls ? 1 : 0);
        // Reported once; the recording and what it holds stay for the caller to stop.
        if (c.stalls) {
            // Still no audio for two more seconds, which would bring further reports if the watch
            // went on after the first.
            rig.scheduler.advance(seconds(2));
            EXPECT_EQ(stalls, 1);
        }
        EXPECT_TRUE(rig.service->isRecording());
        const auto audio = rig.service->stop();
        ASSERT_TRUE(audio.has_value());
        EXPECT_EQ(audio->monoSamples.size(), fed);
    }
    // A stopped recording is watched no more, and an input that hands over its audio at once
    // is never watched.
    for (const bool live : {true, false}) {
        Rig rig;
        rig.input->live = live;
        int stalls = 0;
        rig.service->onStall = [&] { ++stalls; };
        rig.service->start();
        if (live)
            rig.service->stop();
        rig.scheduler.advance(seconds(2));
        EXPECT_EQ(stalls, 0);
    }
}
