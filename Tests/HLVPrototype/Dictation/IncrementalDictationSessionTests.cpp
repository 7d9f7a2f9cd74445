/*
 * Checks how a dictation session cuts recorded audio into segments, has them recognised and
 * refined, and joins the texts into one result. Synthetic audio goes in through append, the
 * remainder goes to finish, and the fake providers log what they were asked. With live delivery
 * on, a callback also receives each recognised text while recording continues. Time comes from a
 * virtual scheduler and slow work is held at gates, so the tests decide exactly when a request or
 * delivery ends. Diagnostics and logged requests show what the final text alone cannot: retries,
 * carried phrases and abandoned audio.
 */
#include "HLVPrototype/Dictation/IncrementalDictationSession.h"

#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPrototype/Speech/RecognitionAudioFormat.h"

#include "FakeTranscriptionProvider.h"
#include "SyntheticAudio.h"

#include <gtest/gtest.h>

#include <limits>

using namespace hlv;
using namespace hlv::test;

namespace {

// As a target duration this is never reached, so the recording is not cut and goes out as one
// request at finish.
constexpr double infinity = std::numeric_limits<double>::infinity();

// Words made at run time, so a text that is copied wrongly shows.
QString word(int i) {
    static const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo"};
    // The number keeps words apart once the list wraps round: word(0) is "alpha0" and word(5) is
    // "alpha5". The index must not be negative.
    return QString::fromLatin1(words[i % 5]) + QString::number(i);
}

// Holds all that one session needs. The session's callbacks capture this, so a fixture must stay
// where it is and live as long as its session can still call back.
struct Fixture {
    // Handed to the session by reference. Being declared first, it is destroyed after the other
    // members.
    VirtualScheduler scheduler;
    std::shared_ptr<FakeTranscriptionProvider> provider;
    std::shared_ptr<FakeRefinementProvider> refinement;
    std::shared_ptr<IncrementalDictationSession> session;
    QStringList delivered;
    // Pairs of behind and revision, in the order in which the session reported them.
    std::vector<std::pair<bool, std::int64_t>> backlogReports;

    // Without a refinement script the fake returns its input unchanged, so the final text equals
    // what was recognised.
    Fixture(FakeTranscriptionProvider::Script script, FakeRefinementProvider::Script refine = {})
        : provider(std::make_shared<FakeTranscriptionProvider>(std::move(script))),
          refinement(std::make_shared<FakeRefinementProvider>(
              QStringLiteral("fake-refinement"),
              refine ? refine : [](const QString& t, int) { return FakeRefinementProvider::Reply(t); })) {}

    // The live flag turns on two things together: delivery through onSegment and the recovery of
    // segments that came back empty. A given onSegment has no effect when live is false.
    void makeSession(double target, PauseBoundaryPolicy policy, bool live,
                     IncrementalDictationSession::SegmentCallback onSegment = {}) {
        IncrementalDictationSession::Options options;
        options.provider = provider;
        options.pipeline =
            std::make_shared<const TranscriptPipeline>(refinement, TranscriptPipeline::Cleanup{});
        options.language = QStringLiteral("en");
        options.targetDuration = target;
        options.boundaryPolicy = policy;
        options.recoverEmptyLiveSegments = live;
        options.onBacklog = [this](bool behind, std::int64_t revision) {
            backlogReports.emplace_back(behind, revision);
        };
        // With live off onSegment stays unset, so delivered remains empty and the text can be read
        // from the finish result alone.
        if (live) {
            options.onSegment = onSegment ? onSegment : [this](QString text) -> QCoro::Task<void> {
                delivered.append(text);
                co_return;
            };
        }
        session = IncrementalDictationSession::make(std::move(options), scheduler);
    }

    // Hands the signal over a second at a time, as the capture pump does, keeping back the last
    // `keep` seconds for finish().
    PendingCapturedAudio feed(const Signal& signal, double keep = 0) {
        // keep must not exceed the length of the signal: the subtraction below is unsigned and
        // would wrap round.
        const std::size_t rest = sampleCount(keep, signal.rate());
        const std::size_t fed = signal.size() - rest;
        const auto perSecond = static_cast<std::size_t>(signal.rate());
        for (std::size_t start = 0; start < fed; start += perSecond) {
            const std::size_t end = std::min(fed, start + perSecond);
            // The clock moves before the block is appended, as the audio of a second exists only
            // once that second has passed. A shorter last block also costs a full second: 0.3 s of
            // audio still advances the clock by 1 s.
            scheduler.advance(seconds(1));
            session->append(
                {std::vector<float>(signal.samples().begin() + start, signal.samples().begin() + end),
                 signal.rate()});
        }
        // This tail has not been appended. The caller must pass it to finish, or the session never
        // sees the end of the signal.
        return {std::vector<float>(signal.samples().begin() + fed, signal.samples().end()), signal.rate()};
    }

    Outcome<TranscriptionResult> finish(PendingCapturedAudio rest) {
        Outcome<TranscriptionResult> outcome;
        // Starts the task without waiting for it. If a gate holds a request or a delivery, control
        // comes back here with done still false.
        startInto(session->finish(std::move(rest)), outcome);
        return outcome;
    }
};

// Script that answers call n, counted from 0, with word(n), whatever the audio holds. The words in
// a result therefore tell which requests they came from.
FakeTranscriptionProvider::Reply words(int call, const CapturedAudio&) {
    return word(call);
}

} // namespace

TEST(IncrementalDictationSession, ShortRecordingIsNoSpeechWithoutAnyRequest) {
    Fixture f(words);
    f.makeSession(infinity, PauseBoundaryPolicy::progressive, false);
    Signal signal(48000);
    signal.tone(0.5, toneHz, speechRMS);
    // 0.3 s is appended and 0.2 s handed to finish. The sum of 0.5 s is too short for a request,
    // while the 0.8 s in the next test is enough. The duration still counts all of it.
    const auto outcome = f.finish(f.feed(signal, 0.2));
    ASSERT_TRUE(outcome.done);
    EXPECT_EQ(outcome.errorCode(), HLVError::Code::noSpeech);
    EXPECT_TRUE(f.provider->requests.empty());
    EXPECT_DOUBLE_EQ(f.session->diagnostics().duration, 0.5);
    EXPECT_TRUE(f.session->isCompleted());
}

TEST(IncrementalDictationSession, RequestsAreSixteenKilohertzPCMOfAtLeastPointThreeSeconds) {
    struct Case {
        double rate;
        double seconds;
        // One second at 16000 samples of 2 bytes is 32000 bytes, whatever the input rate: 2.0 s at
        // 44100 Hz gives 64000 and 0.8 s at 8000 Hz gives 25600.
        qsizetype bytes;
    };
    for (const Case c : {Case{16000, 1.0, 32000}, Case{48000, 1.0, 32000}, Case{44100, 2.0, 64000},
                         Case{8000, 0.8, 25600}}) {
        SCOPED_TRACE(c.rate);
        Fixture f(words);
        f.makeSession(infinity, PauseBoundaryPolicy::progressive, false);
        Signal signal(c.rate);
        signal.tone(c.seconds, toneHz, speechRMS);
        const auto outcome = f.finish(f.feed(signal));
        ASSERT_TRUE(outcome.done);
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(outcome.value->text, word(0));
        EXPECT_EQ(outcome.value->providerID, QStringLiteral("fake-speech"));
        ASSERT_EQ(f.provider->requests.size(), 1u);
        EXPECT_EQ(f.provider->requests[0].size(), c.bytes);
        EXPECT_EQ(f.provider->languages[0], QStringLiteral("en"));
    }
}

TEST(IncrementalDictationSession, ShortSegmentIsPaddedWithSilenceToPointThreeSeconds) {
    // 16 s of speech, a 0.3 s pause cut in its middle, then 0.05 s of speech: the last segment
    // is 0.15 + 0.05 = 0.2 s long.
    Fixture f(words);
    f.makeSession(15.0, PauseBoundaryPolicy::progressive, false);
    Signal signal(16000);
    signal.tone(16.0, toneHz, speechRMS).silence(0.3).tone(0.05, toneHz, speechRMS);
    // The last 0.35 s, which is the whole pause and the speech after it, reaches the session only
    // through finish, so the cut in the pause is made there.
    const auto outcome = f.finish(f.feed(signal, 0.35));
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(outcome.value->text, word(0) + " " + word(1));
    ASSERT_EQ(f.provider->requests.size(), 2u);
    EXPECT_EQ(f.provider->requests[0].size(), qsizetype{516800}); // 16.15 s
    const QByteArray& last = f.provider->requests[1];
    // 0.3 s at 32000 bytes a second. Of these, 0.2 s or 6400 bytes are audio, and the other 3200
    // bytes are silence added after it, not before.
    ASSERT_EQ(last.size(), 9600);
    const std::vector<float> tail(signal.samples().end() - sampleCount(0.2, 16000), signal.samples().end());
    EXPECT_EQ(last.left(6400), RecognitionAudioFormat::encodePCM16LE(tail));
    EXPECT_EQ(last.mid(6400), QByteArray(3200, '\0'));
}

TEST(IncrementalDictationSession, WorkerFailureIsRepeatedOnceWithTheSameRequest) {
    struct Case {
        const char* name;
        int failures; // worker failures before the provider answers
        HLVError error;
        // Empty when the recording is expected to succeed.
        std::optional<HLVError::Code> finishError;
        std::size_t requests;
    };
    const Case cases[] = {
        {"oneWorkerFailure", 1, HLVError::workerFailed(QStringLiteral("worker exited unexpectedly")),
         std::nullopt, 2},
        {"twoWorkerFailures", 2, HLVError::workerFailed(QStringLiteral("worker response timed out")),
         HLVError::Code::workerFailed, 2},
        {"otherErrorsAreNotRepeated", 1, HLVError::modelMissing(QStringLiteral("/models")),
         HLVError::Code::modelMissing, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f([&](int call, const CapturedAudio&) -> FakeTranscriptionProvider::Reply {
            // Calls count from 0. With one failure, call 0 fails and the repeat, call 1, succeeds,
            // hence word(1) below. With two, the repeat fails as well and no third request
            // follows.
            if (call < c.failures)
                return c.error;
            return word(call);
        });
        f.makeSession(infinity, PauseBoundaryPolicy::progressive, false);
        Signal signal(48000);
        signal.tone(2.0, toneHz, speechRMS);
        const auto outcome = f.finish(f.feed(signal, 0.5));
        ASSERT_TRUE(outcome.done);
        EXPECT_EQ(outcome.errorCode(), c.finishError);
        ASSERT_EQ(f.provider->requests.size(), c.requests);
        // The repeat must send the same bytes. Where there was a single request, front and back
        // are the same element and this holds by itself.
        EXPECT_EQ(f.provider->requests.front(), f.provider->requests.back());
        if (!c.finishError) {
            ASSERT_TRUE(outcome.value);
            EXPECT_EQ(outcome.value->text, word(1));
        }
    }
}

TEST(IncrementalDictationSession, BlankOrFailedRefinementKeepsTheRecognisedText) {
    struct Case {
        const char* name;
        FakeRefinementProvider::Reply reply;
        QString expected;
    };
    // Two spaces on purpose: they show that the text inside one segment is not tidied up, neither
    // on its way to the refinement nor when it falls back.
    const QString recognised = word(3) + QStringLiteral("  ") + word(4);
    const Case cases[] = {
        {"refined", FakeRefinementProvider::Reply(recognised.toUpper() + "."), recognised.toUpper() + "."},
        {"blank", FakeRefinementProvider::Reply(QStringLiteral(" \n\t ")), recognised},
        {"failed", FakeRefinementProvider::Reply(HLVError::smartRefinementFailed()), recognised},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f([&](int, const CapturedAudio&) { return FakeTranscriptionProvider::Reply(recognised); },
                  [&](const QString&, int) { return c.reply; });
        f.makeSession(infinity, PauseBoundaryPolicy::progressive, false);
        Signal signal(16000);
        signal.tone(1.0, toneHz, speechRMS);
        const auto outcome = f.finish(f.feed(signal));
        ASSERT_TRUE(outcome.value);
        // Spaces inside a piece are kept.
        EXPECT_EQ(outcome.value->text, c.expected);
        // One call with the raw text in each case. A failed or blank refinement is not tried
        // again; the recognised text is used instead.
        EXPECT_EQ(f.refinement->calls, QStringList{recognised});
    }
}

TEST(IncrementalDictationSession, SecondFinishFailsAsRecordingFailed) {
    Fixture f(words);
    f.makeSession(infinity, PauseBoundaryPolicy::progressive, false);
    Signal signal(16000);
    signal.tone(1.0, toneHz, speechRMS);
    const auto first = f.finish(f.feed(signal));
    ASSERT_TRUE(first.value);
    // The session is already completed. The call must return an error of its own rather than the
    // first result again, and must not send another request.
    const auto second = f.finish({});
    EXPECT_EQ(second.errorCode(), HLVError::Code::recordingFailed);
    EXPECT_EQ(f.provider->requests.size(), 1u);
}

TEST(IncrementalDictationSession, EmptySegmentsEndAsUnrecognisedOnlyWhenTheRecoveryKeptTrackOfThem) {
    // Every recognition comes back empty. Inserting while recording, the phrases are carried,
    // joined and retried, and what stays empty counts as unrecognised; otherwise they are
    // merely dropped and the recording had no speech.
    struct Case {
        bool live;
        HLVError::Code error;
        std::size_t requests;
        std::int64_t unresolved;
    };
    // The same three phrases run both ways. Live, the extra request is the joined retry, and all
    // three phrases end as unresolved. Otherwise there is one request for each phrase and nothing
    // is tracked.
    for (const Case c : {Case{true, HLVError::Code::unrecognizedSpeech, 4, 3},
                         Case{false, HLVError::Code::noSpeech, 3, 0}}) {
        SCOPED_TRACE(c.live);
        Fixture f(
            [](int, const CapturedAudio&) { return FakeTranscriptionProvider::Reply(HLVError::noSpeech()); });
        f.makeSession(3.0, PauseBoundaryPolicy::livePhrases, c.live);
        const Signal signal = threePhrases(16000);
        const auto outcome = f.finish(f.feed(signal, 0.3));
        ASSERT_TRUE(outcome.done);
        EXPECT_EQ(outcome.errorCode(), c.error);
        // Live: phrase 1 is carried; phrases 1+2 joined stay empty; phrase 2 alone stays
        // empty; phrase 3 is carried and flushed unresolved at the end: four requests.
        EXPECT_EQ(f.provider->requests.size(), c.requests);
        EXPECT_EQ(f.session->diagnostics().unresolved, c.unresolved);
        EXPECT_TRUE(f.delivered.isEmpty());
    }
}

TEST(IncrementalDictationSession, CarriedEmptyPhraseIsRecoveredJoinedToTheNext) {
    Fixture f([](int call, const CapturedAudio&) -> FakeTranscriptionProvider::Reply {
        // Only the first phrase comes back empty. Call 1 is then the joined audio of phrases one
        // and two, and call 2 is phrase three, which is why the result holds word(1) and word(2)
        // but no word(0).
        if (call == 0)
            return HLVError::noSpeech();
        return word(call);
    });
    f.makeSession(3.0, PauseBoundaryPolicy::livePhrases, true);
    const Signal signal = threePhrases(16000);
    const auto outcome = f.finish(f.feed(signal, 0.3));
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(outcome.value->text, word(1) + " " + word(2));
    // A phrase recovered by the joined retry no longer counts as unrecognised.
    EXPECT_EQ(outcome.value->unrecognizedParts, 0);
    ASSERT_EQ(f.provider->requests.size(), 3u);
    // The retry carries both phrases.
    EXPECT_GT(f.provider->requests[1].size(), f.provider->requests[0].size());
    // 2 * 3.5 * 32000 is 224000 bytes, or 7 s of audio: more than a single phrase could fill.
    EXPECT_GT(f.provider->requests[1].size(), 2 * 3.5 * 32000);
    EXPECT_EQ(f.delivered, (QStringList{word(1), word(2)}));
    EXPECT_EQ(f.session->diagnostics().carried, 1);
    EXPECT_EQ(f.session->diagnostics().recovered, 1);
    EXPECT_EQ(f.session->diagnostics().empty, 1);
}

TEST(IncrementalDictationSession, LiveSegmentsAreDeliveredInOrderOneAtATime) {
    Gate callbackGate;
    QStringList delivered;
    int callbacksRunning = 0;
    Fixture f(words);
    // A coroutine lambda reads its captures from the closure object, so the session has to keep
    // the callback alive until the delivery has finished, not just until it has started.
    f.makeSession(3.0, PauseBoundaryPolicy::livePhrases, true, [&](QString text) -> QCoro::Task<void> {
        ++callbacksRunning;
        // Fails if a second delivery starts while the first is still waiting at the gate.
        EXPECT_EQ(callbacksRunning, 1);
        co_await callbackGate.wait();
        delivered.append(text);
        --callbacksRunning;
    });
    const Signal signal = threePhrases(16000);
    // The first phrase is cut while recording; its delivery is held.
    const auto rest = f.feed(signal, 0.3);
    // Recognition is held back too: no request for the next phrase goes out until the text before
    // it has been delivered.
    ASSERT_EQ(f.provider->requests.size(), 1u);
    EXPECT_EQ(callbackGate.waiting(), 1u);
    // The second phrase waits for the first delivery, however much audio arrives.
    callbackGate.releaseOne();
    EXPECT_EQ(delivered, QStringList{word(0)});
    ASSERT_EQ(f.provider->requests.size(), 2u);
    ASSERT_EQ(callbackGate.waiting(), 1u);
    // The stop arrives while the second delivery is still running.
    auto outcome = f.finish(rest);
    EXPECT_FALSE(outcome.done);
    // Stopping does not overtake a running delivery. The third request goes out only after the
    // second callback has returned.
    EXPECT_EQ(f.provider->requests.size(), 2u);
    callbackGate.releaseOne();
    ASSERT_EQ(f.provider->requests.size(), 3u);
    callbackGate.releaseOne();
    ASSERT_TRUE(outcome.done);
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(delivered, (QStringList{word(0), word(1), word(2)}));
    // The result is the delivered texts in order, joined by single spaces, so a caller that
    // inserted them live has the same words.
    EXPECT_EQ(outcome.value->text, delivered.join(' '));
    // Only the first delivery returned before the stop.
    EXPECT_EQ(f.session->diagnostics().segmentsBeforeStop, 2);
    EXPECT_EQ(f.session->diagnostics().completedBeforeStop, 1);
}

TEST(IncrementalDictationSession, TextRecognisedBeforeAFinalFailureIsKeptAsAPartNotRecognised) {
    Fixture f([](int call, const CapturedAudio&) -> FakeTranscriptionProvider::Reply {
        // The first phrase succeeds. The second fails on call 1 and again on its one repeat, call
        // 2, which ends recognition for the recording.
        if (call == 0)
            return word(0);
        return HLVError::workerFailed(QStringLiteral("worker exited unexpectedly"));
    });
    f.makeSession(3.0, PauseBoundaryPolicy::livePhrases, true);
    const Signal signal = threePhrases(16000);
    const auto outcome = f.finish(f.feed(signal, 0.3));
    ASSERT_TRUE(outcome.done);
    // With some text already recognised, finish gives a result instead of the error. When nothing
    // was recognised, as in the twoWorkerFailures case above, the same error is returned.
    ASSERT_TRUE(outcome.value) << "the first phrase was thrown away";
    EXPECT_EQ(outcome.value->text, word(0));
    EXPECT_EQ(outcome.value->unrecognizedParts, 1);
    // One request for the first phrase, two for the second; the third was abandoned.
    EXPECT_EQ(f.provider->requests.size(), 3u);
    // The audio of the third phrase was never sent; it shows up here instead of as a request.
    EXPECT_GT(f.session->diagnostics().abandonedSeconds, 2.0);
}

TEST(IncrementalDictationSession, ChangingSampleRateFailsTheRecordingAndCountsTheRestAbandoned) {
    Fixture f(words);
    f.makeSession(15.0, PauseBoundaryPolicy::progressive, false);
    f.session->append(Signal(16000).tone(1.0, toneHz, speechRMS).audio());
    // The rate changes from 16000 to 48000 in mid-recording. The failure is seen at finish, and
    // further appends in between must be tolerated.
    f.session->append(Signal(48000).tone(1.0, toneHz, speechRMS).audio());
    f.session->append(Signal(48000).tone(2.0, toneHz, speechRMS).audio());
    const auto outcome = f.finish(Signal(48000).tone(0.5, toneHz, speechRMS).audio());
    EXPECT_EQ(outcome.errorCode(), HLVError::Code::recordingFailed);
    // The first second was valid audio, yet it is not sent either, since the recording as a whole
    // has failed.
    EXPECT_TRUE(f.provider->requests.empty());
    EXPECT_DOUBLE_EQ(f.session->diagnostics().duration, 1.0 + 2.0);
    // A lower bound: the 2.0 s appended last and the 0.5 s handed to finish make 2.5 s.
    EXPECT_GE(f.session->diagnostics().abandonedSeconds, 2.5);
}

TEST(IncrementalDictationSession, SlowRequestReportsBehindAndItsAnswerReportsCaughtUp) {
    // Declared before the fixture so that it is destroyed after it: the provider holds a plain
    // pointer to the gate.
    Gate requestGate;
    Fixture f(words);
    f.provider->gate = &requestGate;
    f.makeSession(3.0, PauseBoundaryPolicy::livePhrases, true);
    const Signal signal = threePhrases(16000);
    const std::size_t second = 16000;
    auto slice = [&](std::size_t from, std::size_t to) {
        return PendingCapturedAudio{
            std::vector<float>(signal.samples().begin() + from, signal.samples().begin() + to), 16000};
    };
    // Feed until the first phrase is being recognised.
    std::size_t at = 0;
    // The clock stands still in this loop, so the request has been outstanding for no time when it
    // ends. The second condition ends the loop if no phrase is ever cut, and the ASSERT below then
    // fails instead of the test hanging.
    while (requestGate.waiting() == 0 && at < signal.size()) {
        f.session->append(slice(at, std::min(signal.size(), at + second)));
        at += second;
    }
    ASSERT_EQ(requestGate.waiting(), 1u);
    EXPECT_TRUE(f.backlogReports.empty());
    // Five seconds are not yet slow; more are.
    f.scheduler.advance(seconds(5.0));
    // Appends 0.1 s, so the session also handles new audio at this point of the clock.
    f.session->append(slice(at, at + second / 10));
    EXPECT_TRUE(f.backlogReports.empty());
    f.scheduler.advance(seconds(0.5));
    // 5.5 s have now passed since the request went out, which is over the limit.
    f.session->append(slice(at + second / 10, at + second / 5));
    ASSERT_EQ(f.backlogReports.size(), 1u);
    // Revisions count up from 1, one for each report, so a receiver can put reports in order.
    EXPECT_EQ(f.backlogReports[0], std::make_pair(true, std::int64_t{1}));
    requestGate.releaseOne();
    ASSERT_EQ(f.backlogReports.size(), 2u);
    EXPECT_EQ(f.backlogReports[1], std::make_pair(false, std::int64_t{2}));
    // Releasing one request can lead to the next, so the gate is emptied in a loop rather than
    // once.
    while (requestGate.waiting() > 0)
        requestGate.releaseOne();
    auto outcome = f.finish(slice(at + second / 5, signal.size()));
    while (requestGate.waiting() > 0)
        requestGate.releaseOne();
    ASSERT_TRUE(outcome.done);
    EXPECT_TRUE(f.session->diagnostics().slowRequestObserved);
    EXPECT_TRUE(f.session->diagnostics().everBehind);
    // Reports stop once the stop has arrived.
    EXPECT_EQ(f.backlogReports.size(), 2u);
}

TEST(IncrementalDictationSession, ALongSegmentIsSlowOnlyOnceItTakesLongerThanItsAudio) {
    // A 16 s segment recognised in a few seconds keeps up with the speech; only a request
    // outstanding longer than its audio falls behind.
    Gate requestGate;
    Fixture f(words);
    f.provider->gate = &requestGate;
    f.makeSession(15.0, PauseBoundaryPolicy::progressive, false);
    Signal signal(16000);
    // A 46.5 s signal. appendSecond does not check for its end; the steps below use about 34 s of
    // it.
    signal.tone(16.0, toneHz, speechRMS).silence(0.5).tone(30.0, toneHz, speechRMS);
    const std::size_t second = 16000;
    std::size_t at = 0;
    auto appendSecond = [&] {
        f.session->append(
            {std::vector<float>(signal.samples().begin() + at, signal.samples().begin() + at + second),
             16000});
        at += second;
    };
    while (requestGate.waiting() == 0 && at + second <= signal.size())
        appendSecond();
    ASSERT_EQ(requestGate.waiting(), 1u);
    // The provider logs a request before it waits at the gate, so its size can be read while it is
    // held. Dividing by 32000 bytes a second gives the length of the segment in seconds.
    const double segment =
        f.provider->requests.empty() ? 0.0 : double(f.provider->requests[0].size()) / 32000.0;
    EXPECT_GT(segment, 15.0);
    // The whole seconds of the segment pass without a report. For a segment of 16.25 s the loop
    // brings the clock to 16 s, still within its length, and the step after it to 17 s, which is
    // beyond. A fixed limit of five seconds would already have reported inside the loop.
    for (int i = 0; i < int(segment); ++i) {
        f.scheduler.advance(seconds(1.0));
        appendSecond();
    }
    EXPECT_TRUE(f.backlogReports.empty());
    f.scheduler.advance(seconds(1.0));
    appendSecond();
    ASSERT_EQ(f.backlogReports.size(), 1u);
    EXPECT_TRUE(f.backlogReports[0].first);
    // Lets the held requests finish, so that none is still waiting when the gate is destroyed.
    while (requestGate.waiting() > 0)
        requestGate.releaseOne();
}

TEST(IncrementalDictationSession, SessionOutlivesItsOwnerWhileASegmentRuns) {
    Gate requestGate;
    Fixture f(words);
    f.provider->gate = &requestGate;
    f.makeSession(infinity, PauseBoundaryPolicy::progressive, false);
    Signal signal(16000);
    signal.tone(1.0, toneHz, speechRMS);
    // finish has sent its request and is now waiting at the gate.
    auto outcome = f.finish(f.feed(signal));
    std::weak_ptr<IncrementalDictationSession> weak = f.session;
    f.session.reset();
    // The fixture's pointer is gone, so the running finish must itself hold the session. Without
    // that, the resumed coroutine would work on a destroyed object.
    EXPECT_FALSE(weak.expired());
    requestGate.releaseOne();
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(outcome.value->text, word(0));
}
