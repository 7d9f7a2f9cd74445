#include "HLVPrototype/UpdateWiring.h"
#include "HLVUpdater/ScriptedUpdateEngine.h"

#include "../Shell/DirectUpdaterInfo.h"
#include "CoordinatorRig.h"

#include <gtest/gtest.h>

#include <limits>

using namespace hlv;
using namespace hlv::coordinator_test;
using test::FakeRefinementProvider;
using test::FakeTranscriptionProvider;
using test::Signal;
using Kind = DictationState::Kind;

namespace {

// A message or outcome the pill told, and how long it stayed.
struct Told {
    QString title;
    Duration shown;
};

// What the pill told from the indicator's `from`th state on: every message and outcome, not the
// busy looks, Ready or the success mark; one still on show counts until now.
std::vector<Told> toldSince(const Rig& rig, std::size_t from) {
    std::vector<Told> told;
    const auto& states = rig.indicator.states;
    for (std::size_t i = from; i < states.size(); ++i) {
        const Kind kind = states[i].kind();
        if (states[i].isBusy() || kind == Kind::ready || kind == Kind::success)
            continue;
        const auto until = i + 1 < states.size() ? rig.indicator.shownAt[i + 1] : rig.scheduler.now();
        told.push_back({states[i].title(), until - rig.indicator.shownAt[i]});
    }
    return told;
}

} // namespace

TEST(DictationCoordinatorConstruction, ShowsWhetherTheSpeechProviderCouldBeMade) {
    struct Case {
        const char* name;
        bool present;
        bool verifying;
        std::optional<HLVError> providerError;
        DictationState expected;
    };
    const Case cases[] = {
        {"ready", true, false, std::nullopt, DictationState::ready()},
        {"modelMissing", false, false, std::nullopt,
         DictationState::error(QStringLiteral("Required Parakeet speech model is not installed"))},
        {"stillVerifying", false, true, std::nullopt,
         DictationState::warning(QStringLiteral("Verifying existing local models\u2026"))},
        // A missing worker says so instead of blaming the model.
        {"workerMissing", true, false, HLVError::workerMissing(),
         DictationState::error(QStringLiteral("Local ASR worker is missing from the app"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.models.present = c.present;
        rig.models.verifying = c.verifying;
        rig.providerError = c.providerError;
        auto& coordinator = rig.make();
        EXPECT_EQ(coordinator.state(), c.expected);
        EXPECT_EQ(rig.shell.states.back(), c.expected);
        EXPECT_EQ(rig.indicator.states.back(), c.expected);
        // The warm-up counts as runtime work until it ends; a failed construction gives it back.
        EXPECT_EQ(rig.runtimeWork(), coordinator.hasProvider() ? 1 : 0);
        // Errors of the construction stay: nothing returns them to Ready.
        rig.scheduler.advance(seconds(10));
        EXPECT_EQ(coordinator.state(), c.expected);
    }
}

TEST(DictationCoordinatorConstruction, InventoryChangeRetriesTheProvider) {
    Rig rig;
    rig.models.present = false;
    rig.models.verifying = true;
    auto& coordinator = rig.make();
    // Still verifying: nothing changes.
    rig.models.inventoryChanged();
    EXPECT_EQ(coordinator.state().kind(), Kind::warning);
    // Verification failed: the persistent error.
    rig.models.verifying = false;
    rig.models.inventoryChanged();
    EXPECT_EQ(coordinator.state(), DictationState::error(DictationCoordinator::modelNotInstalledMessage));
    // The model arrived.
    rig.models.present = true;
    rig.models.inventoryChanged();
    EXPECT_EQ(coordinator.state(), DictationState::ready());
    EXPECT_TRUE(coordinator.hasProvider());
    rig.models.inventoryChanged();
    EXPECT_EQ(rig.providersMade, 1);
}

TEST(DictationCoordinatorConstruction, WarmupGivesBackItsWorkAndActivatesTheLocalServerOnce) {
    struct Case {
        bool smartFormatting;
        bool warmedUp;
        std::size_t activations;
        int coreLaunches;
    };
    for (const Case c : {Case{true, true, 1, 1}, Case{false, true, 0, 1}, Case{true, false, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.smartFormatting << c.warmedUp);
        Rig rig;
        rig.settings.setSmartFormatting(c.smartFormatting);
        rig.settings.setSmartLocalModel(SmartLocalModel::qwen17);
        rig.make();
        EXPECT_EQ(rig.runtimeWork(), 1);
        rig.warmup(c.warmedUp);
        EXPECT_EQ(rig.runtimeWork(), 0);
        // The rest runs on the main thread.
        EXPECT_TRUE(rig.activated.empty());
        for (auto& fn : rig.posted)
            fn();
        EXPECT_EQ(rig.activated.size(), c.activations);
        if (c.activations) {
            EXPECT_EQ(rig.activated[0], SmartLocalModel::qwen17);
        }
        EXPECT_EQ(rig.models.coreLaunches, c.coreLaunches);
        if (!c.warmedUp)
            continue;
        // A second warm-up report does not activate the server again.
        rig.posted.clear();
        rig.warmup(true);
        for (auto& fn : rig.posted)
            fn();
        EXPECT_EQ(rig.activated.size(), c.activations);
    }
}

// A press the microphone refused says why and what to do in words, held as long as a warning;
// the other refusals are errors.
TEST(DictationCoordinatorStart, FailedStartsShowWhyAndGiveBackWhatTheyTook) {
    const Duration errorHold = DictationCoordinator::transientErrorHold;
    const Duration warningHold = DictationCoordinator::warningHold;
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        DictationState shown;
        std::optional<Duration> hold; // none: stays
        int tokensIssued;
    };
    const Case cases[] = {
        {"updateReserved", [](Rig& r) { r.admission.reserved = true; },
         DictationState::error(QStringLiteral("Finish the app update before recording.")), errorHold, 0},
        {"modelMissing", [](Rig& r) { r.models.present = false; },
         DictationState::error(
             QStringLiteral("Download the required Parakeet speech model to use dictation")),
         std::nullopt, 1},
        {"noSoundServer", [](Rig& r) { r.input->opens = AudioInputStatus::noSoundServer; },
         DictationState::warning(
             QStringLiteral("No sound server is running. Start PulseAudio or PipeWire, then try again.")),
         warningHold, 1},
        {"noMicrophone", [](Rig& r) { r.input->opens = AudioInputStatus::noMicrophone; },
         DictationState::warning(QStringLiteral("No microphone found. Connect one, then try again.")),
         warningHold, 1},
        {"microphoneTooSlow", [](Rig& r) { r.input->opens = AudioInputStatus::timedOut; },
         DictationState::warning(
             QStringLiteral("The microphone did not open in time. Try again in a moment.")),
         warningHold, 1},
        {"microphoneUnanswered", [](Rig& r) { r.input->opens = AudioInputStatus::failed; },
         DictationState::warning(
             QStringLiteral("Could not start microphone recording. Try again in a moment.")),
         warningHold, 1},
        // The microphone opened and went before the capture started (its helper was lost).
        {"captureFails", [](Rig& r) { r.input->startSucceeds = false; },
         DictationState::warning(
             QStringLiteral("Could not start microphone recording. Try again in a moment.")),
         warningHold, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.make();
        rig.warmup(true);
        int missingCalls = 0;
        rig.coordinator->onRequiredModelMissing = [&] { ++missingCalls; };
        c.arrange(rig);
        rig.coordinator->toggle();
        EXPECT_EQ(rig.coordinator->state(), c.shown);
        EXPECT_EQ(rig.shell.states.back(), c.shown);
        EXPECT_EQ(rig.admission.issued, c.tokensIssued);
        EXPECT_TRUE(rig.admission.open.empty());
        EXPECT_EQ(rig.runtimeWork(), 0);
        EXPECT_FALSE(rig.coordinator->isStartRequestInFlight());
        EXPECT_FALSE(rig.coordinator->isRecording());
        EXPECT_FALSE(rig.audio->isRecording());
        EXPECT_FALSE(rig.insertion->applicationAtRecordingStart());
        EXPECT_EQ(missingCalls, c.name == std::string("modelMissing") ? 1 : 0);
        const Duration hold = c.hold.value_or(seconds(60));
        rig.scheduler.advance(hold - seconds(0.01));
        EXPECT_EQ(rig.coordinator->state(), c.shown);
        rig.scheduler.advance(seconds(0.01));
        EXPECT_EQ(rig.coordinator->state().kind(), c.hold ? Kind::ready : Kind::error);
    }
}

// A message the user must read shows its full time whatever showed before it: the hold of an
// earlier outcome or message ends only its own state, never a newer one.
TEST(DictationCoordinatorStart, AMessageRaisedDuringAnOlderHoldShowsItsFullTime) {
    const DictationState noMicrophone =
        DictationState::warning(QStringLiteral("No microphone found. Connect one, then try again."));
    const DictationState stopped = DictationState::warning(
        QStringLiteral("The microphone stopped sending audio. Recording stopped; no speech was recognized."));
    // The check mark of a dictation shows (its clipboard back), or "Copied" from the menu does.
    const auto checkMark = [](Rig& r) {
        r.dictate();
        r.scheduler.advance(seconds(0.9));
        ASSERT_EQ(r.coordinator->state().kind(), Kind::insertedAndClipboardRestored);
    };
    const auto copied = [](Rig& r) {
        r.dictate();
        r.scheduler.advance(seconds(5));
        r.coordinator->copyLastTranscript();
        ASSERT_EQ(r.coordinator->state().kind(), Kind::copied);
    };
    const struct {
        const char* name;
        std::function<void(Rig&)> before;
        Duration after; // into the earlier hold
        std::function<void(Rig&)> raise;
        DictationState shown;
        Duration hold;
    } cases[] = {
        {"a microphone gone, pressed 1 s into the check mark", checkMark, seconds(1.0),
         [](Rig& r) {
             r.input->opens = AudioInputStatus::noMicrophone;
             r.coordinator->handlePress();
         },
         noMicrophone, DictationCoordinator::warningHold},
        {"an update in the way, 1 s into the check mark", checkMark, seconds(1.0),
         [](Rig& r) {
             r.admission.reserved = true;
             r.coordinator->toggle();
         },
         DictationState::error(QStringLiteral("Finish the app update before recording.")),
         DictationCoordinator::transientErrorHold},
        {"Copy Last Dictation 1 s into the check mark", checkMark, seconds(1.0),
         [](Rig& r) { r.coordinator->copyLastTranscript(); }, DictationState::copied(),
         DictationCoordinator::copiedHold},
        {"a microphone gone, pressed late in Copied", copied, seconds(5.0),
         [](Rig& r) {
             r.input->opens = AudioInputStatus::noMicrophone;
             r.coordinator->toggle();
         },
         noMicrophone, DictationCoordinator::warningHold},
        // The press starts as the check mark shows; its microphone sends nothing for a second.
        {"a microphone that sent nothing, told during the check mark", checkMark, Duration::zero(),
         [](Rig& r) {
             r.input->live = true;
             r.coordinator->handlePress();
             ASSERT_EQ(r.coordinator->state().kind(), Kind::listening);
             r.scheduler.advance(seconds(1.0));
             r.coordinator->handleRelease();
             r.scheduler.advance(seconds(0.1));
         },
         stopped, DictationCoordinator::warningHold},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.script = [](int call, const CapturedAudio&) -> FakeTranscriptionProvider::Reply {
            if (call == 0)
                return QStringLiteral("spoken words");
            return HLVError::noSpeech();
        };
        rig.make();
        rig.warmup(true);
        ASSERT_NO_FATAL_FAILURE(c.before(rig));
        rig.scheduler.advance(c.after);
        ASSERT_NO_FATAL_FAILURE(c.raise(rig));
        EXPECT_EQ(rig.coordinator->state(), c.shown);
        // Shown by now at the latest; it stays its whole hold from then.
        rig.scheduler.advance(c.hold - seconds(0.11));
        EXPECT_EQ(rig.coordinator->state(), c.shown);
        EXPECT_EQ(rig.indicator.states.back(), c.shown);
        rig.scheduler.advance(seconds(0.12));
        EXPECT_EQ(rig.coordinator->state(), DictationState::ready());
        EXPECT_TRUE(rig.admission.open.empty());
        EXPECT_EQ(rig.runtimeWork(), 0);
    }
}

// A push-to-talk key that goes up while the microphone opens no longer wants it, and the input
// hears so at once; a toggle still wants it. A press released after its open failed (the audio
// helper was lost) is told, as every failed open is. One whose open went well after the release
// ends silently when the microphone was prompt (a quick tap), and is told when the open took so
// long that what was said was lost. A press again before the open ended wants it again and
// records.
TEST(DictationCoordinatorStart, APressReleasedWhileTheMicrophoneOpensNoLongerWantsIt) {
    const QString failed = QStringLiteral("Could not start microphone recording. Try again in a moment.");
    const QString tooSlow = QStringLiteral("The microphone did not open in time. Try again in a moment.");
    const Duration prompt = DictationCoordinator::lateMicrophoneOpen;
    const struct {
        const char* name;
        bool pushToTalk;
        bool released;
        bool pressedAgain;
        Duration openTakes; // the key goes up halfway, and down again at three quarters
        std::optional<AudioInputStatus> opensUnwanted;
        bool wanted;
        std::optional<DictationState> shown; // none: ready, nothing said
        bool listening;
    } cases[] = {
        {"held through the open", true, false, false, prompt, AudioInputStatus::failed, true, std::nullopt,
         true},
        {"released, a prompt open went well", true, true, false, prompt, std::nullopt, false, std::nullopt,
         false},
        {"released, a slow open went well", true, true, false, seconds(1.5), std::nullopt, false,
         DictationState::warning(tooSlow), false},
        {"released, the open failed", true, true, false, prompt, AudioInputStatus::failed, false,
         DictationState::warning(failed), false},
        {"released and pressed again, a slow open", true, true, true, seconds(1.5), AudioInputStatus::failed,
         true, std::nullopt, true},
        {"a toggle, a key released", false, true, false, prompt, AudioInputStatus::failed, true, std::nullopt,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.make();
        rig.warmup(true);
        rig.input->scheduler = &rig.scheduler;
        rig.input->openTakes = c.openTakes;
        rig.input->opensUnwanted = c.opensUnwanted;
        if (c.pushToTalk)
            rig.coordinator->handlePress();
        else
            rig.coordinator->toggle();
        rig.scheduler.advance(c.openTakes / 2);
        if (c.released)
            rig.coordinator->handleRelease();
        EXPECT_EQ(rig.input->withdrawals, c.released && c.pushToTalk ? 1 : 0);
        if (c.pressedAgain) {
            rig.scheduler.advance(c.openTakes / 4);
            rig.coordinator->handlePress();
        }
        rig.scheduler.advance(c.openTakes);
        ASSERT_TRUE(rig.input->wantedAtTheEnd.has_value());
        EXPECT_EQ(*rig.input->wantedAtTheEnd, c.wanted);
        EXPECT_EQ(rig.coordinator->isRecording(), c.listening);
        if (!c.listening) {
            EXPECT_EQ(rig.coordinator->state(), c.shown.value_or(DictationState::ready()));
        }
        EXPECT_FALSE(rig.coordinator->isStartRequestInFlight());
        EXPECT_EQ(rig.runtimeWork(), c.listening ? 1 : 0);
    }
}

// A quit finishes its pastes while events are still handled, an X connection's and the audio
// helper's among them: from its start, a key, the indicator's click or a microphone opening for an
// earlier press starts no recording, whose new session would take the fields the quit still uses.
TEST(DictationCoordinatorStart, AQuitStopsTheShortcutAndAMicrophoneStillOpening) {
    for (const bool opening : {false, true}) {
        SCOPED_TRACE(opening ? "a microphone opening for a press" : "nothing under way");
        Rig rig;
        rig.make();
        rig.warmup(true);
        rig.input->scheduler = &rig.scheduler;
        rig.input->openTakes = seconds(0.5);
        if (opening) {
            ASSERT_TRUE(rig.hotkey->onPress);
            rig.hotkey->onPress();
        }
        rig.coordinator->stopInputForQuit();
        EXPECT_EQ(rig.input->withdrawals, opening ? 1 : 0);
        const auto run = [](const std::function<void()>& hook) {
            if (hook)
                hook();
        };
        run(rig.hotkey->onPress);
        run(rig.hotkey->onToggle);
        run(rig.indicator.toggle);
        rig.scheduler.advance(seconds(1));
        EXPECT_FALSE(rig.coordinator->isRecording());
        EXPECT_FALSE(rig.coordinator->isStartRequestInFlight());
        // No dictation session began under the quit.
        EXPECT_FALSE(rig.insertion->applicationAtRecordingStart().has_value());
        EXPECT_EQ(rig.runtimeWork(), 0);
    }
}

TEST(DictationCoordinatorStart, ProviderThatCannotBeMadeShowsItsOwnErrorAndGivesBackWhatItTook) {
    Rig rig;
    rig.providerError = HLVError::modelMissing(QStringLiteral("/models/parakeet"));
    rig.make();
    rig.coordinator->toggle();
    EXPECT_EQ(rig.coordinator->state(),
              DictationState::error(QStringLiteral("Local model is missing: /models/parakeet")));
    EXPECT_TRUE(rig.admission.open.empty());
    EXPECT_EQ(rig.runtimeWork(), 0);
    EXPECT_FALSE(rig.audio->isRecording());
}

TEST(DictationCoordinatorStart, WithoutAnUpdaterARecordingTakesNoToken) {
    Rig rig;
    rig.withAdmission = false;
    rig.make();
    rig.coordinator->toggle();
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::listening);
    EXPECT_EQ(rig.admission.issued, 0);
}

TEST_F(Coordinator, TheStartAndStopSoundsPlayOnlyWithFeedbackOn) {
    for (const bool feedback : {true, false}) {
        SCOPED_TRACE(feedback);
        rig.sounds.played.clear();
        rig.settings.setPlayFeedbackSound(feedback);
        rig.coordinator->toggle();
        ASSERT_EQ(rig.coordinator->state().kind(), Kind::listening);
        EXPECT_EQ(rig.sounds.played, feedback ? QStringList{QStringLiteral("Tink")} : QStringList{});
        rig.input->speak(2.0);
        rig.scheduler.advance(seconds(1.0));
        rig.coordinator->toggle();
        EXPECT_EQ(rig.sounds.played,
                  feedback ? (QStringList{QStringLiteral("Tink"), QStringLiteral("Pop")}) : QStringList{});
        rig.scheduler.advance(seconds(10));
        for (auto& fn : rig.posted)
            fn();
        rig.posted.clear();
        ASSERT_FALSE(rig.coordinator->state().kind() == Kind::listening ||
                     rig.coordinator->state().kind() == Kind::transcribing);
    }
}

TEST_F(Coordinator, SegmentTargetFollowsTheProcessingSettings) {
    struct Case {
        bool process;
        bool insert;
        double target;
        PauseBoundaryPolicy policy;
        bool live;
    };
    const double whole = std::numeric_limits<double>::infinity();
    for (const Case c : {Case{true, true, 3.0, PauseBoundaryPolicy::livePhrases, true},
                         Case{true, false, 15.0, PauseBoundaryPolicy::progressive, false},
                         Case{false, true, whole, PauseBoundaryPolicy::progressive, false},
                         Case{false, false, whole, PauseBoundaryPolicy::progressive, false}}) {
        SCOPED_TRACE(testing::Message() << c.process << c.insert);
        rig.settings.setProcessWhileRecording(c.process);
        rig.settings.setInsertWhileRecording(c.insert);
        rig.coordinator->toggle();
        ASSERT_EQ(rig.coordinator->state().kind(), Kind::listening);
        const auto* session = rig.coordinator->incrementalSession();
        ASSERT_TRUE(session);
        EXPECT_EQ(session->targetDuration(), c.target);
        EXPECT_EQ(session->boundaryPolicy(), c.policy);
        EXPECT_EQ(session->hasSegmentCallback(), c.live);
        EXPECT_EQ(rig.coordinator->hasLiveDelivery(), c.live);
        EXPECT_EQ(rig.runtimeWork(), 1);
        EXPECT_EQ(rig.admission.open.size(), 1u);
        // A silent stop ends the recording and gives everything back.
        rig.coordinator->toggle();
        EXPECT_EQ(rig.coordinator->state().kind(), Kind::ready);
        EXPECT_EQ(rig.runtimeWork(), 0);
        EXPECT_TRUE(rig.admission.open.empty());
    }
}

TEST_F(Coordinator, CommandsActOnlyWhereTheyMakeSense) {
    // Press and release: push-to-talk.
    rig.coordinator->handlePress();
    EXPECT_TRUE(rig.coordinator->isHotkeyHeld());
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::listening);
    // A second press while listening is ignored; so is a toggle's second start.
    rig.coordinator->handlePress();
    EXPECT_EQ(rig.admission.issued, 1);
    rig.input->speak(1.5);
    rig.coordinator->handleRelease();
    EXPECT_FALSE(rig.coordinator->isHotkeyHeld());
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::transcribing);
    // Toggle and press while transcribing do nothing.
    rig.coordinator->toggle();
    rig.coordinator->handlePress();
    EXPECT_FALSE(rig.coordinator->isHotkeyHeld());
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::transcribing);
    EXPECT_EQ(rig.admission.issued, 1);
    // Let the delivery finish; a release while idle only clears the held flag.
    rig.scheduler.advance(seconds(10));
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::ready);
    rig.coordinator->handleRelease();
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::ready);
    // The indicator's own command toggles.
    rig.indicator.toggle();
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::listening);
    // A configuration change during the recording stops it and marks it.
    rig.audio->onConfigurationChange();
    EXPECT_TRUE(rig.coordinator->recordingDeviceChanged());
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::warning); // nothing was said
    const auto issued = rig.admission.issued;
    rig.audio->onConfigurationChange();
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::warning);
    EXPECT_EQ(rig.admission.issued, issued);
}

TEST(DictationCoordinatorStop, DeliveryOutcomeShowsThenReturnsToReady) {
    enum class Reader { target, clipboardManager, nobody };
    struct Case {
        const char* name;
        bool restore;
        bool focus;
        std::vector<Kind> shown; // after the paste, then after the clean-up
        QByteArray clipboard;
        Duration outcomeFrom; // after the stop
        Reader reads = Reader::target;
        // Copied text waits for the user's paste: its keystroke stays as long as a warning.
        Duration hold = DictationCoordinator::outcomeHold;
        // Another program takes the clipboard this long after the stop (zero: nobody does).
        Duration takenAt = Duration::zero();
        // The recording ends with a device change, which the user is told of beside the outcome.
        bool deviceChanged = false;
        const char* told = nullptr;
    };
    const char* const changed = " Audio configuration changed. Recording stopped; captured audio processed.";
    const Duration copiedHold = DictationCoordinator::warningHold;
    const Case cases[] = {
        {"restored",
         true,
         true,
         {Kind::success, Kind::insertedAndClipboardRestored},
         "user's words",
         seconds(0.9)},
        {"kept",
         false,
         true,
         {Kind::insertedAndTranscriptKept, Kind::insertedAndTranscriptKept},
         "spoken words 0",
         seconds(0.1)},
        {"copied",
         true,
         false,
         {Kind::copied, Kind::copied},
         "spoken words 0",
         seconds(0.1),
         Reader::target,
         copiedHold},
        // The window took the keystroke for something else and never read the transcript: not
        // pasted, and the transcript stays on the clipboard as a copy does. Until the read no
        // outcome shows, and nothing is busy; with restoring off, and when only a clipboard manager
        // reads, the same.
        {"unread",
         true,
         true,
         {Kind::ready, Kind::copied},
         "spoken words 0",
         seconds(3.1),
         Reader::nobody,
         copiedHold},
        {"kept, unread",
         false,
         true,
         {Kind::ready, Kind::copied},
         "spoken words 0",
         seconds(3.1),
         Reader::nobody,
         copiedHold},
        {"read by a clipboard manager only",
         true,
         true,
         {Kind::ready, Kind::copied},
         "spoken words 0",
         seconds(3.1),
         Reader::clipboardManager,
         copiedHold},
        // Another program's copy took the clipboard before the window read it: the window got
        // that copy, not the dictation. No success shows; the user is told where the dictation is.
        {"clipboard taken before the read",
         true,
         true,
         {Kind::ready, Kind::warning},
         "another program's copy",
         seconds(1.05), // the watch's next look after the copy
         Reader::nobody,
         DictationCoordinator::warningHold,
         seconds(1.0)},
        // A note adds to the outcome; it never hides whether the text went in.
        {"restored, with a note",
         true,
         true,
         {Kind::warning, Kind::warning},
         "user's words",
         seconds(0.9),
         Reader::target,
         DictationCoordinator::warningHold,
         Duration::zero(),
         true,
         "Inserted \u00B7 clipboard restored."},
        {"unread, with a note",
         true,
         true,
         {Kind::warning, Kind::warning},
         "spoken words 0",
         seconds(3.1),
         Reader::nobody,
         DictationCoordinator::warningHold,
         Duration::zero(),
         true,
         "Copied \u2014 press that window\u2019s own paste key."},
        {"clipboard taken before the read, with a note",
         true,
         true,
         {Kind::warning, Kind::warning},
         "another program's copy",
         seconds(1.05),
         Reader::nobody,
         DictationCoordinator::warningHold,
         seconds(1.0),
         true,
         "Not inserted: the clipboard changed before the window read the dictation. It is in Copy Last "
         "Dictation and History."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.make();
        rig.warmup(true);
        rig.settings.setHistoryEnabled(true);
        rig.settings.setRestorePreviousClipboard(c.restore);
        rig.poster.targetHasFocus = c.focus;
        if (c.reads == Reader::nobody)
            rig.poster.onPost = nullptr;
        if (c.reads == Reader::clipboardManager)
            rig.poster.onPost = [&rig](const RunningApplication&) {
                rig.pasteboard.simulateExternalRead("text/plain", 99);
            };
        if (c.deviceChanged) {
            rig.coordinator->toggle();
            rig.input->speak(2.0);
            rig.scheduler.advance(seconds(1.0));
            rig.audio->onConfigurationChange();
        } else {
            rig.dictate();
        }
        EXPECT_EQ(rig.coordinator->state().kind(), Kind::transcribing);
        // The paste lands 100 ms later (activation polling and settling); a window that reads at
        // once is given a moment before Ready shows.
        const Duration firstLook =
            std::min<Duration>(seconds(0.1) + DictationOutcomes::readGrace, c.outcomeFrom);
        rig.scheduler.advance(firstLook);
        EXPECT_EQ(rig.coordinator->state().kind(), c.shown[0]);
        EXPECT_EQ(rig.coordinator->lastTranscript().text(), QStringLiteral("spoken words 0"));
        if (c.takenAt > Duration::zero()) {
            rig.scheduler.advance(c.takenAt - firstLook);
            rig.pasteboard.simulateExternalWrite(
                {PasteboardItem{{{"text/plain", "another program's copy"}}}});
            rig.scheduler.advance(c.outcomeFrom - c.takenAt);
        } else {
            rig.scheduler.advance(c.outcomeFrom - firstLook);
        }
        EXPECT_EQ(rig.coordinator->state().kind(), c.shown[1]);
        EXPECT_EQ(rig.pasteboard.dataForType("text/plain"), c.clipboard);
        // Ctrl+V did nothing in that window: the user is not told to press it, and no success
        // mark ever showed.
        if (c.told) {
            EXPECT_EQ(rig.coordinator->state().title(),
                      QString::fromUtf8(c.told) + QString::fromUtf8(changed));
        } else if (c.reads != Reader::target) {
            EXPECT_EQ(rig.coordinator->state().title(),
                      c.takenAt > Duration::zero()
                          ? QStringLiteral("Not inserted: the clipboard changed before the window read the "
                                           "dictation. It is in Copy Last Dictation and History.")
                          : QStringLiteral("Copied \u2014 press that window\u2019s own paste key"));
        }
        if (c.reads != Reader::target) {
            for (const DictationState& shown : rig.indicator.states)
                EXPECT_TRUE(shown.kind() == Kind::listening || shown.kind() == Kind::transcribing ||
                            shown.kind() == Kind::copied || shown.kind() == Kind::ready ||
                            shown.kind() == Kind::warning)
                    << shown.title().toStdString();
        }
        rig.scheduler.advance(c.hold - seconds(0.01));
        EXPECT_EQ(rig.coordinator->state().kind(), c.shown[1]);
        rig.scheduler.advance(seconds(0.01));
        EXPECT_EQ(rig.coordinator->state().kind(), Kind::ready);
        // History, summary line, and everything given back.
        ASSERT_EQ(rig.history.entries().size(), 1);
        EXPECT_EQ(rig.history.entries()[0].text, QStringLiteral("spoken words 0"));
        EXPECT_EQ(rig.history.entries()[0].providerID, QStringLiteral("fake-speech"));
        EXPECT_EQ(rig.history.entries()[0].language, rig.settings.historyLanguageLabel());
        EXPECT_FALSE(rig.history.entries()[0].unrecognizedParts);
        ASSERT_EQ(rig.summaries.size(), 1);
        EXPECT_TRUE(rig.summaries[0].startsWith(QStringLiteral("dictation_stop duration_seconds=2.0 ")));
        EXPECT_TRUE(rig.summaries[0].endsWith(
            c.deviceChanged ? QStringLiteral(" live_blocked=none device_changed=true")
                            : QStringLiteral(" live_blocked=none device_changed=false")));
        EXPECT_EQ(rig.runtimeWork(), 0);
        EXPECT_TRUE(rig.admission.open.empty());
        EXPECT_FALSE(rig.insertion->applicationAtRecordingStart());
    }
}

// A window that reads the transcript late gets the success mark at its read, not at the keystroke;
// the outcome follows once the clipboard is back, the restore delay after the read.
TEST_F(Coordinator, TheSuccessMarkShowsWhenTheWindowReadsTheTranscript) {
    rig.poster.onPost = nullptr;
    rig.dictate();
    // The paste lands 100 ms after the stop; the window reads 300 ms later. Recognition is over
    // meanwhile: nothing shows, and nothing is busy.
    rig.scheduler.advance(seconds(0.4));
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::ready);
    ASSERT_EQ(rig.poster.posted.size(), 1u);
    EXPECT_EQ(rig.pasteboard.simulateExternalRead("text/plain", rig.poster.posted[0].window),
              QByteArray("spoken words 0"));
    rig.scheduler.advance(TextInsertionService::transcriptRequestPollInterval);
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::success);
    EXPECT_EQ(rig.indicator.states.back().kind(), Kind::success);
    // The clipboard comes back 0.8 s after the read (the window may still be reading).
    rig.scheduler.advance(seconds(0.7));
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::success);
    EXPECT_EQ(rig.pasteboard.dataForType("text/plain"), QByteArray("spoken words 0"));
    rig.scheduler.advance(seconds(0.1));
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::insertedAndClipboardRestored);
    EXPECT_EQ(rig.pasteboard.dataForType("text/plain"), QByteArray("user's words"));
}

// A window that reads the paste at once takes the pill from the busy look straight to the check
// mark, with no Ready between them; one slower than that is waited for in Ready.
TEST(DictationCoordinatorStop, AWindowThatReadsAtOnceGoesFromBusyStraightToTheCheckMark) {
    const struct {
        const char* name;
        Duration readAfter; // the keystroke
        std::vector<Kind> shown;
    } cases[] = {
        {"read at once",
         seconds(0.02),
         {Kind::transcribing, Kind::success, Kind::insertedAndClipboardRestored, Kind::ready}},
        {"read after a while",
         seconds(0.5),
         {Kind::transcribing, Kind::ready, Kind::success, Kind::insertedAndClipboardRestored, Kind::ready}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.make();
        rig.warmup(true);
        rig.poster.onPost = nullptr;
        rig.dictate();
        const std::size_t fromTheStop = rig.indicator.states.size() - 1;
        // The paste lands 100 ms after the stop.
        rig.scheduler.advance(seconds(0.1) + c.readAfter);
        ASSERT_EQ(rig.poster.posted.size(), 1u);
        rig.pasteboard.simulateExternalRead("text/plain", rig.poster.posted[0].window);
        rig.scheduler.advance(seconds(5));
        std::vector<Kind> shown;
        for (std::size_t i = fromTheStop; i < rig.indicator.states.size(); ++i)
            if (shown.empty() || shown.back() != rig.indicator.states[i].kind())
                shown.push_back(rig.indicator.states[i].kind());
        EXPECT_EQ(shown, c.shown);
    }
}

// Recognition is over while the window has not read the paste yet: a press, or the menu's Start,
// records at once. The first dictation is not lost: it waits on the clipboard meanwhile, and its
// outcome is told after the newer one's.
TEST(DictationCoordinatorStop, APressWhileTheWindowHasNotReadThePasteRecordsAtOnce) {
    for (const auto& [viaPress, restore] : {std::pair{true, true}, {false, true}, {true, false}}) {
        SCOPED_TRACE(viaPress ? "press" : "menu");
        SCOPED_TRACE(restore ? "restoring" : "kept");
        Rig rig;
        rig.make();
        rig.warmup(true);
        // With restoring off too, the first dictation left to paste comes back after the second's.
        rig.settings.setRestorePreviousClipboard(restore);
        for (auto& fn : std::exchange(rig.posted, {}))
            fn();
        // The first window lets the keystroke go; the one in front at the second paste reads it.
        rig.poster.onPost = nullptr;
        rig.dictate();
        rig.scheduler.advance(seconds(0.1) + DictationOutcomes::readGrace);
        ASSERT_EQ(rig.poster.posted.size(), 1u);
        EXPECT_EQ(rig.coordinator->state(), DictationState::ready());
        EXPECT_EQ(rig.pasteboard.dataForType("text/plain"), QByteArray("spoken words 0"));
        QStringList pasted;
        rig.poster.onPost = [&](const RunningApplication& app) {
            pasted << QString::fromUtf8(
                rig.pasteboard.simulateExternalRead("text/plain", app.window).value_or(""));
        };
        rig.scheduler.advance(seconds(0.4) - DictationOutcomes::readGrace);
        if (viaPress)
            rig.coordinator->handlePress();
        else
            rig.coordinator->toggle();
        EXPECT_EQ(rig.coordinator->state().kind(), Kind::listening);
        EXPECT_EQ(rig.admission.issued, 2);
        rig.input->speak(1.0);
        rig.scheduler.advance(seconds(1.0));
        if (viaPress)
            rig.coordinator->handleRelease();
        else
            rig.coordinator->toggle();
        EXPECT_EQ(rig.coordinator->state().kind(), Kind::transcribing);

        // The first paste's watch gives up 3 s after its keystroke; the second paste follows it.
        // Its read shows no success mark: the first dictation's outcome is told first, once the
        // second paste gave its copy back.
        rig.scheduler.advance(seconds(1.7));
        EXPECT_EQ(pasted, QStringList{QStringLiteral("spoken words 1")});
        EXPECT_EQ(rig.coordinator->state(), DictationState::ready());
        rig.scheduler.advance(seconds(0.8));
        EXPECT_EQ(rig.coordinator->state().title(),
                  QStringLiteral("Copied \u2014 press that window\u2019s own paste key"));
        // What the second paste gave back is the first dictation, left there to paste.
        EXPECT_EQ(rig.pasteboard.dataForType("text/plain"), QByteArray("spoken words 0"));
        rig.scheduler.advance(DictationCoordinator::copiedHold - seconds(0.01));
        EXPECT_EQ(rig.coordinator->state().kind(), Kind::copied);
        rig.scheduler.advance(seconds(0.01));
        EXPECT_EQ(rig.coordinator->state().kind(), Kind::insertedAndClipboardRestored);
        rig.scheduler.advance(DictationCoordinator::outcomeHold);
        EXPECT_EQ(rig.coordinator->state(), DictationState::ready());
        EXPECT_EQ(rig.poster.posted.size(), 2u);
        // No success mark came before the older outcome, nor after it.
        for (const DictationState& shown : rig.indicator.states)
            EXPECT_NE(shown.kind(), Kind::success);
        EXPECT_EQ(rig.runtimeWork(), 0);
        EXPECT_TRUE(rig.admission.open.empty());
    }
}

// A second dictation whose text waits for the first paste's watch (its window let the keystroke
// go) only waits on a paste: a third press then records, as the second did, and every one of the
// three is pasted and told.
TEST(DictationCoordinatorStop, AThirdPressDuringASecondDictationsWaitForAnOlderPasteRecords) {
    Rig rig;
    rig.make();
    rig.warmup(true);
    for (auto& fn : std::exchange(rig.posted, {}))
        fn();
    rig.poster.onPost = nullptr;
    rig.dictate();
    rig.scheduler.advance(seconds(0.5));
    QStringList pasted;
    rig.poster.onPost = [&](const RunningApplication& app) {
        pasted << QString::fromUtf8(
            rig.pasteboard.simulateExternalRead("text/plain", app.window).value_or(""));
    };
    const auto speakAPress = [&rig] {
        rig.coordinator->handlePress();
        ASSERT_EQ(rig.coordinator->state().kind(), Kind::listening);
        rig.input->speak(1.0);
        rig.scheduler.advance(seconds(1.0));
        rig.coordinator->handleRelease();
    };
    ASSERT_NO_FATAL_FAILURE(speakAPress());
    // Recognised, and waiting for the first paste's watch, which gives up 3 s after its keystroke.
    rig.scheduler.advance(seconds(0.3));
    EXPECT_EQ(rig.poster.posted.size(), 1u);
    test::Gate gate;
    rig.provider->gate = &gate;
    ASSERT_NO_FATAL_FAILURE(speakAPress());
    EXPECT_EQ(rig.admission.issued, 3);
    const std::size_t fromTheThirdStop = rig.shell.states.size();
    // While the third is still recognised a press is dropped, though the second still waits.
    ASSERT_GT(gate.waiting(), 0u);
    rig.coordinator->handlePress();
    rig.coordinator->toggle();
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::transcribing);
    EXPECT_EQ(rig.admission.issued, 3);
    while (gate.waiting() > 0)
        gate.releaseOne();

    rig.scheduler.advance(seconds(30));
    EXPECT_EQ(pasted, (QStringList{QStringLiteral("spoken words 1"), QStringLiteral("spoken words 2")}));
    // In the order they were recorded.
    QStringList told;
    for (std::size_t i = fromTheThirdStop; i < rig.shell.states.size(); ++i)
        if (rig.shell.states[i].kind() != Kind::transcribing && rig.shell.states[i].kind() != Kind::success &&
            rig.shell.states[i].kind() != Kind::ready)
            told << rig.shell.states[i].title();
    EXPECT_EQ(told, (QStringList{QStringLiteral("Copied \u2014 press that window\u2019s own paste key"),
                                 QStringLiteral("Inserted \u00B7 clipboard restored"),
                                 QStringLiteral("Inserted \u00B7 clipboard restored")}));
    EXPECT_EQ(rig.coordinator->state(), DictationState::ready());
    EXPECT_EQ(rig.pasteboard.dataForType("text/plain"), QByteArray("spoken words 0"));
    EXPECT_EQ(rig.runtimeWork(), 0);
    EXPECT_TRUE(rig.admission.open.empty());
}

// Three dictations whose watches overlap, the first into a window that lets its keystroke go: each
// outcome is told once, for its full time, in the order the dictations were recorded, and no
// success mark shows before an older outcome. The first is not told while a newer recording's
// microphone opens (it would be cut at once), nor before the newer ones' outcomes.
TEST(DictationCoordinatorStop, OverlappingDictationsAreEachToldOnceInOrder) {
    const struct {
        const char* name;
        Duration secondAfter; // the first stop
        Duration thirdAfter;  // the second stop
        Duration microphoneOpens;
    } cases[] = {
        {"half a second apart", seconds(0.5), seconds(0.5), Duration::zero()},
        // The third comes once both are told: a press during an outcome cuts it, as it should.
        {"the first told as the second's microphone opens", seconds(3.0), seconds(10.0), seconds(0.3)},
        {"the first told as the third's microphone opens", seconds(0.5), seconds(1.1), seconds(0.3)},
    };
    const QString copied = QStringLiteral("Copied \u2014 press that window\u2019s own paste key");
    const QString inserted = QStringLiteral("Inserted \u00B7 clipboard restored");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.make();
        rig.warmup(true);
        for (auto& fn : std::exchange(rig.posted, {}))
            fn();
        rig.input->scheduler = &rig.scheduler;
        rig.input->openTakes = c.microphoneOpens;
        rig.poster.onPost = nullptr;
        const std::size_t from = rig.indicator.states.size();
        rig.coordinator->handlePress();
        rig.scheduler.advance(c.microphoneOpens);
        ASSERT_EQ(rig.coordinator->state().kind(), Kind::listening);
        rig.input->speak(1.0);
        rig.scheduler.advance(seconds(1.0));
        rig.coordinator->handleRelease();
        rig.scheduler.advance(seconds(0.1));
        rig.poster.onPost = [&rig](const RunningApplication& app) {
            rig.pasteboard.simulateExternalRead("text/plain", app.window);
        };
        for (const Duration after : {c.secondAfter, c.thirdAfter}) {
            rig.scheduler.advance(after - seconds(0.1));
            rig.coordinator->handlePress();
            rig.scheduler.advance(c.microphoneOpens);
            ASSERT_EQ(rig.coordinator->state().kind(), Kind::listening);
            rig.input->speak(1.0);
            rig.scheduler.advance(seconds(1.0));
            rig.coordinator->handleRelease();
            rig.scheduler.advance(seconds(0.1));
        }
        rig.scheduler.advance(seconds(30));
        const std::vector<Told> told = toldSince(rig, from);
        QStringList titles;
        for (const Told& one : told)
            titles << one.title;
        EXPECT_EQ(titles, (QStringList{copied, inserted, inserted}));
        for (const Told& one : told)
            EXPECT_EQ(one.shown, one.title == copied ? DictationCoordinator::copiedHold
                                                     : DictationCoordinator::outcomeHold)
                << one.title.toStdString();
        // No success mark before the first dictation's outcome.
        for (const DictationState& shown : rig.indicator.states) {
            if (shown.title() == copied)
                break;
            EXPECT_NE(shown.kind(), Kind::success);
        }
        EXPECT_EQ(rig.poster.posted.size(), 3u);
        EXPECT_EQ(rig.coordinator->state(), DictationState::ready());
        EXPECT_EQ(rig.runtimeWork(), 0);
        EXPECT_TRUE(rig.admission.open.empty());
    }
}

// An outcome due while a press's microphone opens waits for the recording; a quick tap that
// records nothing tells it at the end of the open, for its full time.
TEST(DictationCoordinatorStop, AnOutcomeDueDuringAQuickTapIsToldAfterIt) {
    Rig rig;
    rig.make();
    rig.warmup(true);
    for (auto& fn : std::exchange(rig.posted, {}))
        fn();
    rig.poster.onPost = nullptr;
    rig.dictate();
    rig.input->scheduler = &rig.scheduler;
    rig.input->openTakes = seconds(0.2);
    // The watch gives up 3.1 s after the stop, while the tap's microphone opens.
    rig.scheduler.advance(seconds(3.0));
    const std::size_t from = rig.indicator.states.size();
    rig.coordinator->handlePress();
    rig.scheduler.advance(seconds(0.05));
    rig.coordinator->handleRelease();
    rig.scheduler.advance(seconds(0.15));
    rig.scheduler.advance(seconds(10));
    const std::vector<Told> told = toldSince(rig, from);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].title, QStringLiteral("Copied \u2014 press that window\u2019s own paste key"));
    EXPECT_EQ(told[0].shown, DictationCoordinator::copiedHold);
    EXPECT_EQ(rig.coordinator->state(), DictationState::ready());
    EXPECT_EQ(rig.runtimeWork(), 0);
    EXPECT_TRUE(rig.admission.open.empty());
}

// The first dictation's window lets its keystroke go; a second dictation, started during the
// wait, cannot be pasted and goes on the clipboard over the first one's copy. The first one's
// outcome, told after the second's, must not send the user to a paste key that would paste the
// second: it says the first did not go in and where it still is.
TEST(DictationCoordinatorStop, AnUnreadDictationWhoseCopyANewerOneCoveredIsNotToldAsCopied) {
    for (const bool history : {true, false}) {
        SCOPED_TRACE(history ? "history" : "no history");
        Rig rig;
        rig.make();
        rig.warmup(true);
        for (auto& fn : std::exchange(rig.posted, {}))
            fn();
        rig.settings.setHistoryEnabled(history);
        rig.poster.onPost = nullptr;
        rig.dictate();
        rig.scheduler.advance(seconds(0.5));
        rig.coordinator->handlePress();
        ASSERT_EQ(rig.coordinator->state().kind(), Kind::listening);
        rig.input->speak(1.0);
        rig.scheduler.advance(seconds(1.0));
        rig.poster.eventsAvailable = false;
        rig.coordinator->handleRelease();
        // The first paste's watch gives up; the second dictation is copied over its copy. The
        // first is told first.
        rig.scheduler.advance(seconds(2.0));
        EXPECT_EQ(rig.pasteboard.dataForType("text/plain"), QByteArray("spoken words 1"));
        const QString told = QStringLiteral(
            "Not inserted: the window did not read the dictation, and the clipboard no longer holds it.");
        EXPECT_EQ(rig.coordinator->state(),
                  DictationState::warning(history ? told + QStringLiteral(" It is in History.") : told));
        rig.scheduler.advance(DictationCoordinator::warningHold);
        EXPECT_EQ(rig.coordinator->state().kind(), Kind::copied);
        rig.scheduler.advance(DictationCoordinator::copiedHold);
        EXPECT_EQ(rig.coordinator->state(), DictationState::ready());
        EXPECT_EQ(rig.poster.posted.size(), 1u);
    }
}

// A window busy for longer than the watch reads the dictation late: while the copy still waits on
// the clipboard that read is the paste's, so the copy's words give way to the check mark and the
// user's clipboard comes back, the restore delay after the read as after a prompt one (the window
// may still be reading); following the words could only paste it twice. A window that lets itself
// be asked and does not answer is told busy: the words ask for no key at all, as the window still
// holds the one it was sent.
TEST(DictationCoordinatorStop, AWindowThatReadsLateEndsWithTheCheckMark) {
    const struct {
        bool restore;
        bool asked; // the window lets itself be asked whether it is busy, and does not answer
    } cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
    for (const auto& [restore, asked] : cases) {
        SCOPED_TRACE(std::string(restore ? "restoring" : "kept") + (asked ? ", asked" : ""));
        Rig rig;
        rig.make();
        rig.warmup(true);
        rig.settings.setRestorePreviousClipboard(restore);
        rig.poster.onPost = nullptr;
        if (asked)
            rig.ping.askable.insert(11);
        rig.dictate();
        rig.scheduler.advance(seconds(3.1) +
                              (asked ? TextInsertionService::pingAnswerLimit : Duration::zero()));
        EXPECT_EQ(rig.coordinator->state().title(),
                  asked
                      ? QStringLiteral(
                            "Not inserted yet: the window is busy. It pastes the dictation once it responds.")
                      : QStringLiteral("Copied \u2014 press that window\u2019s own paste key"));
        EXPECT_EQ(rig.ping.asked.size(), asked ? 1u : 0u);
        rig.scheduler.advance(seconds(0.9));
        ASSERT_EQ(rig.poster.posted.size(), 1u);
        EXPECT_EQ(rig.pasteboard.simulateExternalRead("text/plain", rig.poster.posted[0].window),
                  QByteArray("spoken words 0"));
        rig.scheduler.advance(TextInsertionService::transcriptRequestPollInterval);
        if (restore) {
            // The window may still be reading: the dictation stays the restore delay after the read.
            EXPECT_EQ(rig.coordinator->state().kind(), asked ? Kind::warning : Kind::copied);
            EXPECT_EQ(rig.pasteboard.dataForType("text/plain"), QByteArray("spoken words 0"));
            rig.scheduler.advance(TextInsertionService::clipboardRestoreDelay);
        }
        EXPECT_EQ(rig.coordinator->state().kind(),
                  restore ? Kind::insertedAndClipboardRestored : Kind::insertedAndTranscriptKept);
        EXPECT_EQ(rig.pasteboard.dataForType("text/plain"),
                  restore ? QByteArray("user's words") : QByteArray("spoken words 0"));
        rig.scheduler.advance(DictationCoordinator::outcomeHold);
        EXPECT_EQ(rig.coordinator->state(), DictationState::ready());
        rig.scheduler.advance(seconds(10));
        EXPECT_EQ(rig.coordinator->state(), DictationState::ready());
        EXPECT_EQ(rig.poster.posted.size(), 1u);
    }
}

// The window in front at a stop is the one its dictation goes to. A dictation whose paste waits for
// an earlier one's watch (that window let its key go) sends its key only if its own window is still
// in front when it can go; a window the user turned to meanwhile never gets it: the text is copied,
// the copy logged, and the user told which window it was meant for.
TEST(DictationCoordinatorStop, ADictationThatWaitsForAnEarlierPasteGoesOnlyIntoItsOwnWindow) {
    const RunningApplication second{4343, QStringLiteral("org.example.Notes"), 12};
    const struct {
        const char* name;
        RunningApplication third;
        Duration thirdForward; // after the second stop
        std::optional<Duration> secondBack;
        const char* told; // the second dictation's words; none: pasted into its window
    } cases[] = {
        {"another program comes forward",
         {4444, QStringLiteral("org.example.Mail"), 13},
         seconds(0.3),
         std::nullopt,
         "Copied for org.example.Notes \u2014 press Ctrl+V"},
        {"another program comes forward just before it can go",
         {4444, QStringLiteral("org.example.Mail"), 13},
         seconds(1.5),
         std::nullopt,
         "Copied for org.example.Notes \u2014 press Ctrl+V"},
        {"another window of the same program comes forward",
         {4343, QStringLiteral("org.example.Notes"), 14},
         seconds(0.3),
         std::nullopt,
         "Copied for Shopping list \u2014 press Ctrl+V"},
        {"its window is back in front when it can go",
         {4444, QStringLiteral("org.example.Mail"), 13},
         seconds(0.3),
         seconds(1.0),
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.make();
        rig.warmup(true);
        for (auto& fn : std::exchange(rig.posted, {}))
            fn();
        rig.workspace.setWindowTitle(12, QStringLiteral("Shopping list"));
        // The first window lets its key go: its watch runs 3 s from its paste.
        rig.poster.onPost = nullptr;
        rig.dictate();
        rig.scheduler.advance(seconds(0.5));
        QStringList pastedInto;
        rig.poster.onPost = [&](const RunningApplication& app) {
            pastedInto << app.bundleIdentifier + QLatin1Char('/') + QString::number(app.window);
            rig.pasteboard.simulateExternalRead("text/plain", app.window);
        };
        rig.workspace.simulateActivation(second);
        rig.coordinator->handlePress();
        ASSERT_EQ(rig.coordinator->state().kind(), Kind::listening);
        rig.input->speak(1.0);
        rig.scheduler.advance(seconds(1.0));
        rig.coordinator->handleRelease();
        const std::size_t fromTheSecondStop = rig.indicator.states.size();
        rig.scheduler.advance(c.thirdForward);
        rig.workspace.simulateActivation(c.third);
        if (c.secondBack) {
            rig.scheduler.advance(*c.secondBack - c.thirdForward);
            rig.workspace.simulateActivation(second);
        }
        rig.scheduler.advance(seconds(30));

        const std::vector<Told> told = toldSince(rig, fromTheSecondStop);
        QStringList titles;
        for (const Told& one : told)
            titles << one.title;
        ASSERT_EQ(titles.size(), 2) << titles.join(QLatin1Char('\n')).toStdString();
        if (c.told) {
            EXPECT_TRUE(pastedInto.isEmpty()) << pastedInto.join(QLatin1Char(' ')).toStdString();
            EXPECT_EQ(titles[1], QString::fromUtf8(c.told));
            EXPECT_EQ(rig.pasteboard.dataForType("text/plain"), QByteArray("spoken words 1"));
            EXPECT_TRUE(rig.insertionLog.contains(
                QStringLiteral("event=copied_instead_of_pasted reason=target_not_active")))
                << rig.insertionLog.join(QLatin1Char('\n')).toStdString();
        } else {
            EXPECT_EQ(pastedInto, QStringList{QStringLiteral("org.example.Notes/12")});
            EXPECT_EQ(titles[1], QStringLiteral("Inserted \u00B7 clipboard restored"));
        }
        // Nothing was taken from the window the user turned to.
        for (const RunningApplication& activated : rig.workspace.activations())
            EXPECT_NE(activated, c.third);
        EXPECT_EQ(rig.coordinator->state(), DictationState::ready());
        EXPECT_EQ(rig.runtimeWork(), 0);
        EXPECT_TRUE(rig.admission.open.empty());
    }
}

// An outcome cut before the user could read it (by the next press, or by a message the press
// raised) is told again after what cut it, for its full time; one shown long enough to be read is
// not. Each telling is logged once.
TEST(DictationCoordinatorStop, AnOutcomeCutBeforeItCouldBeReadIsToldAgain) {
    const QString copied = QStringLiteral("Copied \u2014 press that window\u2019s own paste key");
    const QString inserted = QStringLiteral("Inserted \u00B7 clipboard restored");
    const QString noMicrophone =
        HLVError::noMicrophone().errorDescription() + QStringLiteral(". Connect one, then try again.");
    const struct {
        const char* name;
        Duration pressAfter; // the copy's words showing
        AudioInputStatus microphone;
        QStringList told;
        QStringList logged;
    } cases[] = {
        {"a press at once",
         seconds(0.02),
         AudioInputStatus::ready,
         {copied, copied, inserted},
         {QStringLiteral("copied"), QStringLiteral("copied"),
          QStringLiteral("inserted_and_clipboard_restored")}},
        {"a press a second later",
         seconds(1.1),
         AudioInputStatus::ready,
         {copied, copied, inserted},
         {QStringLiteral("copied"), QStringLiteral("copied"),
          QStringLiteral("inserted_and_clipboard_restored")}},
        {"a press once it was read",
         DictationOutcomes::seenAfter,
         AudioInputStatus::ready,
         {copied, inserted},
         {QStringLiteral("copied"), QStringLiteral("inserted_and_clipboard_restored")}},
        {"a press without a microphone",
         seconds(0.7),
         AudioInputStatus::noMicrophone,
         {copied, noMicrophone, copied},
         {QStringLiteral("copied"), QStringLiteral("copied")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.make();
        rig.warmup(true);
        for (auto& fn : std::exchange(rig.posted, {}))
            fn();
        rig.poster.onPost = nullptr;
        rig.dictate();
        // The watch gives up 3.1 s after the stop: the copy is told.
        rig.scheduler.advance(seconds(3.1));
        ASSERT_EQ(rig.coordinator->state().title(), copied);
        const std::size_t from = rig.indicator.states.size() - 1;
        rig.scheduler.advance(c.pressAfter);
        rig.poster.onPost = [&rig](const RunningApplication& app) {
            rig.pasteboard.simulateExternalRead("text/plain", app.window);
        };
        rig.input->opens = c.microphone;
        rig.coordinator->handlePress();
        if (c.microphone == AudioInputStatus::ready) {
            ASSERT_EQ(rig.coordinator->state().kind(), Kind::listening);
            rig.input->speak(1.0);
            rig.scheduler.advance(seconds(1.0));
        }
        rig.coordinator->handleRelease();
        rig.scheduler.advance(seconds(30));

        const std::vector<Told> told = toldSince(rig, from);
        QStringList titles;
        for (const Told& one : told)
            titles << one.title;
        EXPECT_EQ(titles, c.told);
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.front().shown, c.pressAfter);
        // What is told again gets its full time.
        EXPECT_EQ(told.back().shown, told.back().title == copied ? DictationCoordinator::copiedHold
                                                                 : DictationCoordinator::outcomeHold);
        QStringList logged;
        for (const QString& line : rig.outcomesTold)
            logged << line.section(QStringLiteral("kind="), 1);
        EXPECT_EQ(logged, c.logged);
        EXPECT_EQ(rig.coordinator->state(), DictationState::ready());
        EXPECT_EQ(rig.runtimeWork(), 0);
        EXPECT_TRUE(rig.admission.open.empty());
    }
}

// A message about a dictation whose window is not the one in front names that window, so that it
// is not followed in the window in front: by its program's class, or, beside another window of the
// same class, by its title, cut short when long, and told apart from the other's where the two
// share their start. A window closed meanwhile is not named.
TEST(DictationCoordinatorStop, AMessageAboutAnotherWindowNamesIt) {
    const QString ownKey = QStringLiteral(" \u2014 press that window\u2019s own paste key");
    const struct {
        const char* name;
        std::optional<RunningApplication> front; // when the copy is told; none: the same
        QString title;                           // of the dictation's window
        QString told;
        QString frontTitle = {};
        bool closed = false; // the dictation's window, before the copy is told
    } cases[] = {
        {"its own window in front", std::nullopt, QString(), QStringLiteral("Copied") + ownKey},
        {"another program in front", RunningApplication{4444, QStringLiteral("org.example.Mail"), 13},
         QStringLiteral("Draft"), QStringLiteral("Copied for org.example.Editor") + ownKey},
        {"another window of its program in front",
         RunningApplication{4242, QStringLiteral("org.example.Editor"), 14}, QStringLiteral("Letter to Ann"),
         QStringLiteral("Copied for Letter to Ann") + ownKey},
        {"another window of its program in front, with a long title",
         RunningApplication{4242, QStringLiteral("org.example.Editor"), 14},
         QStringLiteral("Minutes of the annual general meeting 2026.odt"),
         QStringLiteral("Copied for Minutes of the annual general\u2026") + ownKey},
        // Titles of one program share their start: the part that differs names the window.
        {"another window of its class in front, both titles at a prompt",
         RunningApplication{4343, QStringLiteral("org.example.Editor"), 14},
         QStringLiteral("user@host: ~/projects/beta-service"),
         QStringLiteral("Copied for \u2026beta-service") + ownKey,
         QStringLiteral("user@host: ~/projects/alpha-service")},
        {"another window of its class in front, both titles at a prompt, the other way",
         RunningApplication{4343, QStringLiteral("org.example.Editor"), 14},
         QStringLiteral("user@host: ~/projects/alpha-service"),
         QStringLiteral("Copied for \u2026alpha-service") + ownKey,
         QStringLiteral("user@host: ~/projects/beta-service")},
        {"another window of its program in front, both on files of one folder",
         RunningApplication{4242, QStringLiteral("org.example.Editor"), 14},
         QStringLiteral("/home/user/projects/notes/2026/ideas.txt - Editor"),
         QStringLiteral("Copied for \u2026ideas.txt - Editor") + ownKey,
         QStringLiteral("/home/user/projects/notes/2026/todo.txt - Editor")},
        {"its window closed, another program in front",
         RunningApplication{4444, QStringLiteral("org.example.Mail"), 13}, QStringLiteral("Draft"),
         QStringLiteral("Copied") + ownKey, QString(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.make();
        rig.warmup(true);
        rig.workspace.setWindowTitle(11, c.title);
        if (c.front)
            rig.workspace.setWindowTitle(c.front->window, c.frontTitle);
        rig.poster.onPost = nullptr;
        rig.dictate();
        rig.scheduler.advance(seconds(1.0));
        if (c.front)
            rig.workspace.simulateActivation(*c.front);
        if (c.closed)
            rig.workspace.terminate(4242);
        rig.scheduler.advance(seconds(2.1));
        EXPECT_EQ(rig.coordinator->state().title(), c.told);
        EXPECT_EQ(rig.outcomesTold, QStringList{QStringLiteral("event=outcome_told kind=copied")});
    }
}

TEST_F(Coordinator, HistoryIsWrittenOnlyWhenEnabled) {
    rig.settings.setHistoryEnabled(false);
    rig.dictate();
    rig.scheduler.advance(seconds(5));
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::ready);
    EXPECT_TRUE(rig.history.entries().isEmpty());
}

// Quitting while the outcome shows: the timed return is never resumed, yet the speech provider
// (whose destruction ends the speech worker) goes with the coordinator.
TEST_F(Coordinator, ProviderIsReleasedWithTheCoordinatorDuringTheOutcomeDisplay) {
    rig.dictate();
    rig.scheduler.advance(seconds(0.9));
    ASSERT_EQ(rig.coordinator->state().kind(), Kind::insertedAndClipboardRestored);
    const std::weak_ptr<FakeTranscriptionProvider> provider = rig.provider;
    rig.provider.reset();
    rig.coordinator.reset();
    EXPECT_TRUE(provider.expired());
}

TEST_F(Coordinator, NewRecordingDuringTheOutcomeDisplayKeepsItsState) {
    rig.dictate();
    rig.scheduler.advance(seconds(0.9));
    ASSERT_EQ(rig.coordinator->state().kind(), Kind::insertedAndClipboardRestored);
    rig.coordinator->toggle();
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::listening);
    rig.scheduler.advance(seconds(5));
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::listening);
    EXPECT_EQ(rig.runtimeWork(), 1);
    EXPECT_EQ(rig.admission.open.size(), 1u);
}

TEST_F(Coordinator, NewRecordingDuringTheClipboardCleanUpKeepsItsStateAndItsSession) {
    rig.dictate();
    rig.scheduler.advance(seconds(0.1));
    ASSERT_EQ(rig.coordinator->state().kind(), Kind::success);
    // The clipboard restore is still pending when the user starts again.
    rig.coordinator->toggle();
    ASSERT_EQ(rig.coordinator->state().kind(), Kind::listening);
    rig.scheduler.advance(seconds(10));
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::listening);
    // The older recording's token is still given back; the newer keeps its own.
    EXPECT_EQ(rig.admission.open.size(), 1u);
    EXPECT_TRUE(rig.insertion->applicationAtRecordingStart());
    EXPECT_EQ(rig.runtimeWork(), 1);
    ASSERT_EQ(rig.history.entries().size(), 0); // history is off by default
}

TEST(DictationCoordinatorStop, FinishFailuresShowTheirMessageOrReturnToReady) {
    struct Case {
        const char* name;
        std::optional<HLVError> error;
        double seconds;
        bool deviceChanged;
        DictationState shown;
        Duration hold;
        bool serverWent = false; // the change is the sound server stopping or restarting
    };
    const Case cases[] = {
        {"silentRecording", std::nullopt, 0.5, false, DictationState::ready(), {}},
        {"silentAfterDeviceChange", std::nullopt, 0.5, true,
         DictationState::warning(
             QStringLiteral("Audio configuration changed. Recording stopped; no speech was recognized.")),
         seconds(6)},
        {"silentAfterTheServerWent", std::nullopt, 0.5, true,
         DictationState::warning(QStringLiteral(
             "The sound server stopped or restarted. Recording stopped; no speech was recognized.")),
         seconds(6), true},
        {"workerFailed", HLVError::workerFailed(QStringLiteral("worker exited unexpectedly")), 2.0, false,
         DictationState::error(QStringLiteral("Local transcription failed: worker exited unexpectedly")),
         seconds(4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.error)
            rig.script = [e = *c.error](int, const CapturedAudio&) {
                return FakeTranscriptionProvider::Reply(e);
            };
        rig.make();
        rig.warmup(true);
        rig.coordinator->toggle();
        rig.input->speak(c.seconds);
        if (c.deviceChanged) {
            // As the input tells it: on the notification centre, the change's kind in its info.
            rig.center.post(QString::fromLatin1(audioInputConfigurationDidChange),
                            static_cast<const AudioInput*>(rig.input),
                            {{QString::fromLatin1(audioInputServerWentKey), c.serverWent}});
            rig.scheduler.runDue();
        } else {
            rig.coordinator->toggle();
        }
        EXPECT_EQ(rig.coordinator->state(), c.shown);
        EXPECT_EQ(rig.summaries.size(), 1);
        EXPECT_FALSE(rig.coordinator->lastTranscript().text());
        EXPECT_TRUE(rig.admission.open.empty());
        EXPECT_EQ(rig.runtimeWork(), 0);
        if (c.hold != Duration{}) {
            rig.scheduler.advance(c.hold - seconds(0.01));
            EXPECT_EQ(rig.coordinator->state(), c.shown);
            rig.scheduler.advance(seconds(0.01));
            EXPECT_EQ(rig.coordinator->state(), DictationState::ready());
        }
    }
}

// A recognition that failed because the model could not be loaded ends in a message that says
// so and stays; the next press is refused with it at once instead of recording into nothing.
TEST(DictationCoordinatorStop, AModelThatCouldNotBeLoadedIsToldAndStays) {
    Rig rig;
    const HLVError failure = HLVError::workerFailed(QStringLiteral("model integrity verification failed"));
    Rig* self = &rig;
    rig.script = [self, failure](int, const CapturedAudio&) {
        self->models.reportModelUnusable(QStringLiteral("/models/parakeet"), failure.errorDescription());
        return FakeTranscriptionProvider::Reply(failure);
    };
    rig.make();
    rig.warmup(true);
    rig.coordinator->toggle();
    rig.input->speak(2.0);
    rig.coordinator->toggle();
    const DictationState told = DictationState::error(DictationCoordinator::modelUnusableMessage);
    EXPECT_EQ(rig.coordinator->state(), told);
    rig.scheduler.advance(seconds(30));
    EXPECT_EQ(rig.coordinator->state(), told);
    rig.coordinator->toggle();
    EXPECT_EQ(rig.coordinator->state(), told);
    EXPECT_EQ(rig.runtimeWork(), 0);

    // Downloaded again and verified: the error, the pill's dot and the tray's warning go at once,
    // without waiting for a press.
    rig.models.unusable = false;
    rig.models.present = true;
    rig.models.inventoryChanged();
    EXPECT_EQ(rig.coordinator->state(), DictationState::ready());
    EXPECT_EQ(rig.indicator.states.back(), DictationState::ready());
    EXPECT_EQ(rig.shell.states.back(), DictationState::ready());
    EXPECT_EQ(rig.providersMade, 1);
}

// An inventory change that repairs nothing leaves an error or a warning about something else alone.
TEST(DictationCoordinatorStart, AnInventoryChangeKeepsAMessageThatIsNotAboutTheModel) {
    for (const bool updateReserved : {true, false}) {
        SCOPED_TRACE(updateReserved);
        Rig rig;
        rig.make();
        rig.warmup(true);
        if (updateReserved)
            rig.admission.reserved = true;
        else
            rig.input->opens = AudioInputStatus::noMicrophone;
        rig.coordinator->toggle();
        const DictationState shown = rig.coordinator->state();
        ASSERT_EQ(shown.kind(), updateReserved ? Kind::error : Kind::warning);
        rig.models.inventoryChanged();
        EXPECT_EQ(rig.coordinator->state(), shown);
    }
}

TEST_F(Coordinator, ErrorDisplayStaysWhileTheModelIsMissing) {
    rig.admission.reserved = true;
    rig.coordinator->toggle();
    ASSERT_EQ(rig.coordinator->state().kind(), Kind::error);
    rig.models.present = false;
    rig.scheduler.advance(seconds(10));
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::error);
}

// A microphone that stops sending audio ends the recording: what came is transcribed and
// delivered, and the user reads that the rest was not heard; with nothing recognised, says so.
TEST(DictationCoordinatorStop, AStalledRecordingIsTranscribedAndSaysSo) {
    const struct {
        const char* name;
        bool recognised;
        QString warning;
    } cases[] = {
        {"speech", true,
         QStringLiteral(
             "The microphone stopped sending audio. Recording stopped; captured audio processed.")},
        {"no speech", false,
         QStringLiteral(
             "The microphone stopped sending audio. Recording stopped; no speech was recognized.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.recognised)
            rig.script = [](int, const CapturedAudio&) -> FakeTranscriptionProvider::Reply {
                return QStringLiteral("what was heard");
            };
        else
            rig.script = [](int, const CapturedAudio&) -> FakeTranscriptionProvider::Reply {
                return HLVError::noSpeech();
            };
        rig.make();
        rig.input->live = true;
        rig.warmup(true);
        rig.coordinator->toggle();
        rig.input->speak(1.0);
        // The audio keeps pace for a second, then none comes.
        rig.scheduler.advance(seconds(1.0));
        ASSERT_EQ(rig.coordinator->state().kind(), Kind::listening);
        rig.scheduler.advance(seconds(0.7));
        rig.scheduler.advance(seconds(0.1));
        EXPECT_EQ(rig.coordinator->state(), DictationState::warning(c.warning));
        EXPECT_TRUE(rig.coordinator->recordingStalled());
        EXPECT_EQ(rig.poster.posted.size(), c.recognised ? 1u : 0u);
        rig.scheduler.advance(seconds(7));
        EXPECT_EQ(rig.coordinator->state(), DictationState::ready());
        EXPECT_TRUE(rig.admission.open.empty());
    }
}

// A microphone that sent no audio, or next to none, from the start to the stop of a recording
// stalled before the stall watch could see it: the user is told, as of a microphone that stopped
// sending audio, not handed a recording without speech. A quiet recording that did receive audio,
// and a tap too short to hear from a prompt microphone, stay silent.
TEST(DictationCoordinatorStop, ARecordingWhoseMicrophoneSentNothingIsTold) {
    const DictationState stopped = DictationState::warning(
        QStringLiteral("The microphone stopped sending audio. Recording stopped; no speech was recognized."));
    const struct {
        const char* name;
        double spoken; // seconds of quiet audio that arrived
        Duration held;
        std::optional<DictationState> shown; // none: ready, nothing said
    } cases[] = {
        {"nothing arrived in a second", 0, seconds(1.0), stopped},
        {"nothing arrived in the stall limit", 0, AudioCaptureService::stallLimit, stopped},
        // Released before the stall watch could judge the stall after that buffer.
        {"one 5 ms buffer, then nothing, in a short press", 0.005, seconds(0.65), stopped},
        {"quiet audio arrived", 1.0, seconds(1.0), std::nullopt},
        {"a tenth of a second arrived in a short press", 0.1, seconds(0.6), std::nullopt},
        {"a tap, nothing arrived yet", 0, AudioCaptureService::stallLimit - seconds(0.01), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.script = [](int, const CapturedAudio&) -> FakeTranscriptionProvider::Reply {
            return HLVError::noSpeech();
        };
        rig.make();
        rig.input->live = true;
        rig.warmup(true);
        rig.coordinator->handlePress();
        ASSERT_EQ(rig.coordinator->state().kind(), Kind::listening);
        if (c.spoken > 0) {
            Signal quiet(rate);
            quiet.silence(c.spoken);
            rig.input->tap(quiet.samples().data(), quiet.size(), 1);
        }
        rig.scheduler.advance(c.held);
        rig.coordinator->handleRelease();
        rig.scheduler.advance(seconds(0.1));
        EXPECT_EQ(rig.coordinator->state(), c.shown.value_or(DictationState::ready()));
        EXPECT_TRUE(rig.admission.open.empty());
        EXPECT_EQ(rig.runtimeWork(), 0);
    }
}

// A microphone that took longer than the late limit to open after the press missed the start of
// what was said: the user is told, beside the text or in place of it. One on time says nothing.
// For a press released and pressed again while the microphone opened, the press that records is
// the second one.
TEST(DictationCoordinatorStop, AMicrophoneThatOpenedLateIsTold) {
    const QString late =
        QStringLiteral("The microphone opened late; the start of what you said may be missing.");
    const Duration tap = seconds(0.05);
    const struct {
        const char* name;
        Duration openTakes;
        double spoken;
        bool told;
        // A push-to-talk press released after a tap and pressed again this long before the open
        // ended; none: a toggle.
        std::optional<Duration> pressedAgainBefore = std::nullopt;
    } cases[] = {
        {"on time", DictationCoordinator::lateMicrophoneOpen, 2.0, false},
        {"late, with text", DictationCoordinator::lateMicrophoneOpen + seconds(0.01), 2.0, true},
        {"late, nothing recognised", seconds(0.6), 0.5, true},
        {"late for the first press, on time for the press again", seconds(0.6), 2.0, false, seconds(0.1)},
        {"late for the press again", seconds(1.5), 2.0, true, seconds(0.5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.script = [](int, const CapturedAudio&) -> FakeTranscriptionProvider::Reply {
            return QStringLiteral("hello there");
        };
        rig.make();
        rig.warmup(true);
        rig.input->scheduler = &rig.scheduler;
        rig.input->openTakes = c.openTakes;
        if (c.pressedAgainBefore) {
            rig.coordinator->handlePress();
            rig.scheduler.advance(tap);
            rig.coordinator->handleRelease();
            rig.scheduler.advance(c.openTakes - tap - *c.pressedAgainBefore);
            rig.coordinator->handlePress();
            rig.scheduler.advance(*c.pressedAgainBefore);
        } else {
            rig.coordinator->toggle();
            rig.scheduler.advance(c.openTakes);
        }
        ASSERT_EQ(rig.coordinator->state().kind(), Kind::listening);
        rig.input->speak(c.spoken);
        if (c.pressedAgainBefore)
            rig.coordinator->handleRelease();
        else
            rig.coordinator->toggle();
        rig.scheduler.advance(seconds(1));
        // Told after the outcome of the text, where some was delivered.
        const QString told =
            rig.poster.posted.empty() ? late : QStringLiteral("Inserted \u00B7 clipboard restored. ") + late;
        if (c.told) {
            EXPECT_EQ(rig.coordinator->state(), DictationState::warning(told));
        } else {
            EXPECT_NE(rig.coordinator->state().kind(), Kind::warning);
        }
    }
}

TEST(DictationCoordinatorStop, UnrecognisedPartsAndDeviceChangeShowOneWarningForSixSeconds) {
    // After one recognised segment the worker fails for good: the text is still delivered.
    Rig rig;
    rig.script = [](int call, const CapturedAudio&) -> FakeTranscriptionProvider::Reply {
        if (call == 0)
            return QStringLiteral("first part");
        return HLVError::workerFailed(QStringLiteral("worker exited unexpectedly"));
    };
    rig.settings.setHistoryEnabled(true);
    rig.make();
    rig.warmup(true);
    rig.coordinator->toggle();
    // The first 16.15 s are cut at the pause and recognised while recording.
    Signal signal(rate);
    signal.tone(16.0, 200, 0.1).silence(0.5).tone(2.0, 200, 0.1);
    for (std::size_t start = 0; start < signal.size(); start += 16000) {
        const std::size_t end = std::min(signal.size(), start + 16000);
        rig.input->tap(signal.samples().data() + start, end - start, 1);
        rig.scheduler.advance(seconds(1));
    }
    ASSERT_EQ(rig.provider->requests.size(), 1u);
    rig.audio->onConfigurationChange();
    const QString warning =
        QStringLiteral("Part of the recording was not recognized. Audio configuration changed. "
                       "Recording stopped; captured audio processed.");
    rig.scheduler.advance(seconds(0.1));
    EXPECT_EQ(rig.coordinator->state(), DictationState::warning(warning));
    EXPECT_EQ(rig.poster.posted.size(), 1u);
    ASSERT_EQ(rig.history.entries().size(), 1);
    EXPECT_EQ(rig.history.entries()[0].text, QStringLiteral("first part"));
    EXPECT_EQ(rig.history.entries()[0].unrecognizedParts, 1);
    // Once the clipboard is back, the outcome of the text is told with them.
    rig.scheduler.advance(seconds(0.8) + seconds(5.99));
    EXPECT_EQ(rig.coordinator->state(),
              DictationState::warning(QStringLiteral("Inserted \u00B7 clipboard restored. ") + warning));
    rig.scheduler.advance(seconds(0.01));
    EXPECT_EQ(rig.coordinator->state(), DictationState::ready());
}

namespace {

// Speaks a phrase that ends at a pause, so that it goes out while recording.
void speakAPhrase(Rig& rig) {
    Signal phrase(rate);
    phrase.noise(1.0, test::amplitudeForDB(-60))
        .voiceOverNoise(3.5, 150, test::amplitudeForDB(-30), test::amplitudeForDB(-60))
        .noise(1.0, test::amplitudeForDB(-60));
    const std::size_t chunk = static_cast<std::size_t>(0.3 * rate);
    for (std::size_t start = 0; start < phrase.size(); start += chunk) {
        rig.input->tap(phrase.samples().data() + start, std::min(chunk, phrase.size() - start), 1);
        rig.scheduler.advance(seconds(0.3));
    }
}

// Starts a recording that pastes while it records, and speaks a first phrase that goes in while
// recording.
void pasteAPhraseWhileRecording(Rig& rig) {
    rig.settings.setInsertWhileRecording(true);
    rig.settings.setProcessWhileRecording(true);
    rig.coordinator->toggle();
    ASSERT_TRUE(rig.coordinator->hasLiveDelivery());
    speakAPhrase(rig);
    ASSERT_EQ(rig.poster.posted.size(), 1u);
}

} // namespace

TEST_F(Coordinator, LiveRecordingBlockedAfterAnAppSwitchCopiesTheRest) {
    ASSERT_NO_FATAL_FAILURE(pasteAPhraseWhileRecording(rig));
    rig.workspace.simulateActivation(RunningApplication{5151, QStringLiteral("org.example.Browser"), 22});
    rig.input->speak(2.0);
    rig.scheduler.advance(seconds(1));
    rig.coordinator->toggle();
    rig.scheduler.advance(seconds(0.5));
    // The browser is in front: the message names the window whose key pastes the rest.
    const QString expected =
        QStringLiteral("Insertion stopped: you switched applications. Remaining text copied "
                       "for org.example.Editor \u2014 press Ctrl+V.");
    EXPECT_EQ(rig.coordinator->state().title(), expected);
    EXPECT_EQ(rig.pasteboard.dataForType("text/plain").value_or(QByteArray()).trimmed(),
              QByteArray("spoken words 1"));
    // Ctrl+V pastes the clipboard only: the selection stays the user's.
    EXPECT_TRUE(rig.primary.itemTypes().empty());
    EXPECT_EQ(rig.poster.posted.size(), 1u);
    ASSERT_EQ(rig.summaries.size(), 1);
    EXPECT_TRUE(rig.summaries[0].contains(QStringLiteral(" live_blocked=app_changed ")));
    rig.scheduler.advance(seconds(6));
    EXPECT_EQ(rig.coordinator->state(), DictationState::ready());
}

// Another window of the same program comes in front while recording: the next phrase's key would
// go there, so live insertion stops, and the message says the window changed, not the application,
// naming the window the rest is for by its title.
TEST_F(Coordinator, LiveRecordingBlockedByAnotherWindowOfItsProgramSaysTheWindowChanged) {
    rig.workspace.setWindowTitle(11, QStringLiteral("Letter to Ann"));
    rig.workspace.setWindowTitle(14, QStringLiteral("Letter to Bob"));
    ASSERT_NO_FATAL_FAILURE(pasteAPhraseWhileRecording(rig));
    rig.workspace.simulateActivation(RunningApplication{4242, QStringLiteral("org.example.Editor"), 14});
    // The focus is in the other window: the key is not sent.
    rig.poster.targetHasFocus = false;
    rig.input->speak(2.0);
    rig.scheduler.advance(seconds(1));
    rig.coordinator->toggle();
    rig.scheduler.advance(seconds(0.5));
    EXPECT_EQ(rig.coordinator->state().title(),
              QStringLiteral("Insertion stopped: the original window is not active. Remaining text copied "
                             "for Letter to Ann \u2014 press Ctrl+V."));
    EXPECT_EQ(rig.poster.posted.size(), 1u);
    ASSERT_EQ(rig.summaries.size(), 1);
    EXPECT_TRUE(rig.summaries[0].contains(QStringLiteral(" live_blocked=target_not_active ")));
}

// The window never read the phrase pasted while recording (it took the keystroke for something
// else): nothing more is pasted, all of the dictation is left to paste in order, with restoring on
// or off, and the keystroke that did nothing there is not named, neither now nor by "Copy Last
// Dictation". The log names the cause.
TEST(DictationCoordinatorStop, LiveRecordingWhoseWindowDidNotReadThePasteLeavesAllOfItToPaste) {
    for (const bool restore : {true, false}) {
        SCOPED_TRACE(restore ? "restoring" : "kept");
        Rig rig;
        rig.make();
        rig.warmup(true);
        for (auto& fn : std::exchange(rig.posted, {}))
            fn();
        rig.settings.setRestorePreviousClipboard(restore);
        rig.poster.onPost = nullptr;
        ASSERT_NO_FATAL_FAILURE(pasteAPhraseWhileRecording(rig));
        rig.input->speak(2.0);
        rig.scheduler.advance(seconds(1));
        rig.coordinator->toggle();
        rig.scheduler.advance(TextInsertionService::transcriptRequestTimeout);
        const QString copied = QStringLiteral("Copied \u2014 press that window\u2019s own paste key");
        EXPECT_EQ(rig.coordinator->state().title(), copied);
        EXPECT_EQ(rig.pasteboard.dataForType("text/plain"), QByteArray("spoken words 0 spoken words 1"));
        EXPECT_EQ(rig.pasteboard.dataForType(ClipboardTransaction::ownershipType()), std::nullopt);
        EXPECT_EQ(rig.poster.posted.size(), 1u);
        ASSERT_EQ(rig.summaries.size(), 1);
        EXPECT_TRUE(rig.summaries[0].contains(QStringLiteral(" live_blocked=paste_unread ")));
        rig.scheduler.advance(seconds(6));
        EXPECT_EQ(rig.coordinator->state(), DictationState::ready());
        rig.coordinator->copyLastTranscript();
        EXPECT_EQ(rig.coordinator->state().title(), copied);
    }
}

namespace {

// A live dictation into a window of `windowClass` whose phrases (`phrases` of them, then a pause
// that holds no speech) are recognised as "spoken words N"; the first goes in while recording.
void startLiveDictationInto(Rig& rig, int phrases, const char* windowClass) {
    rig.script = [phrases](int call, const CapturedAudio&) -> FakeTranscriptionProvider::Reply {
        if (call < phrases)
            return QStringLiteral("spoken words ") + QString::number(call);
        return HLVError::noSpeech();
    };
    rig.make();
    rig.warmup(true);
    for (auto& fn : std::exchange(rig.posted, {}))
        fn();
    rig.workspace.setFrontmost(RunningApplication{4343, QString::fromLatin1(windowClass), 12});
    rig.primary.simulateExternalWrite({PasteboardItem{{{"text/plain", "user's selection"}}}});
    ASSERT_NO_FATAL_FAILURE(pasteAPhraseWhileRecording(rig));
}

// The window of the second keystroke reads `text` now (from PRIMARY or the clipboard): both
// selections keep it, and `told` stays, for the restore delay after the read; then the check mark
// shows and the user's clipboard and selection are back.
void expectReadThenGivenBack(Rig& rig, bool fromPrimary, const QByteArray& text, const QString& told) {
    InMemoryPasteboard& reads = fromPrimary ? rig.primary : rig.pasteboard;
    EXPECT_EQ(reads.simulateExternalRead("text/plain", rig.poster.posted[1].window), text);
    rig.scheduler.advance(TextInsertionService::transcriptRequestPollInterval);
    EXPECT_EQ(rig.coordinator->state().title(), told);
    EXPECT_EQ(rig.pasteboard.dataForType("text/plain"), text);
    rig.scheduler.advance(TextInsertionService::clipboardRestoreDelay);
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::insertedAndClipboardRestored);
    EXPECT_EQ(rig.pasteboard.dataForType("text/plain"), QByteArray("user's words"));
    EXPECT_EQ(rig.primary.dataForType("text/plain"), QByteArray("user's selection"));
}

} // namespace

// The last phrase of a live recording is a paste like any other: a window busy then has it
// watched for its read, whether it went out at the stop or before it (its copy is not written
// again). No success mark shows before the read; one that reads late, from the clipboard or from
// PRIMARY, ends with the check mark and the user's clipboard and selection back; one that never
// reads is told as a copy, the phrase left where its key reads it.
TEST(DictationCoordinatorStop, TheLastLivePhraseIsWatchedForItsReadAsAnyPaste) {
    const QString copied = QStringLiteral("Copied \u2014 press that window\u2019s own paste key");
    const QString stopped = QStringLiteral("Insertion stopped. Remaining text copied \u2014 press that "
                                           "window\u2019s own paste key.");
    const struct {
        const char* name;
        const char* windowClass;
        bool beforeTheStop;             // the last phrase went out, and was let go, before the stop
        std::optional<Duration> readAt; // after the stop; none: never
        bool fromPrimary;
        QString toldFirst;
        // The window lets itself be asked whether it is busy, and does not answer: no key is asked for.
        bool asked = false;
    } cases[] = {
        {"an editor reads late", "org.example.Editor", false, seconds(4.0), false, copied},
        {"a terminal reads late from PRIMARY", "XTerm", false, seconds(4.0), true, copied},
        {"never read", "org.example.Editor", false, std::nullopt, false, copied},
        {"let go before the stop, read after it", "org.example.Editor", true, seconds(1.0), false, stopped},
        {"an editor asked, reads late", "org.example.Editor", false, seconds(5.0), false,
         QStringLiteral("Not inserted yet: the window is busy. It pastes the dictation once it responds."),
         true},
        {"let go before the stop, asked, read after it", "org.example.Editor", true, seconds(1.0), false,
         QStringLiteral("Insertion stopped: the window is busy. The rest goes in once it responds."), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_NO_FATAL_FAILURE(startLiveDictationInto(rig, 2, c.windowClass));
        // The window is busy for the last phrase.
        rig.poster.onPost = nullptr;
        const Duration asking = c.asked ? TextInsertionService::pingAnswerLimit : Duration::zero();
        if (c.asked)
            rig.ping.askable.insert(12);
        if (c.beforeTheStop) {
            speakAPhrase(rig);
            ASSERT_EQ(rig.poster.posted.size(), 2u);
            rig.scheduler.advance(TextInsertionService::transcriptRequestTimeout + asking);
        } else {
            rig.input->speak(2.0);
            rig.scheduler.advance(seconds(1));
        }
        const std::size_t fromTheStop = rig.indicator.states.size();
        const Scheduler::TimePoint stop = rig.scheduler.now();
        rig.coordinator->toggle();
        rig.scheduler.advance(c.beforeTheStop
                                  ? seconds(0.5)
                                  : TextInsertionService::transcriptRequestTimeout + asking + seconds(0.1));
        ASSERT_EQ(rig.poster.posted.size(), 2u);
        EXPECT_EQ(rig.coordinator->state().title(), c.toldFirst);
        EXPECT_EQ(rig.ping.asked.size(), c.asked ? 1u : 0u);
        EXPECT_EQ(rig.pasteboard.dataForType("text/plain"), QByteArray(" spoken words 1"));
        if (c.readAt) {
            rig.scheduler.advance(*c.readAt - (rig.scheduler.now() - stop));
            expectReadThenGivenBack(rig, c.fromPrimary, QByteArray(" spoken words 1"), c.toldFirst);
        }
        // No success mark before the read; after it, the check mark only.
        for (std::size_t i = fromTheStop; i < rig.indicator.states.size(); ++i)
            EXPECT_NE(rig.indicator.states[i].kind(), Kind::success) << i;
        rig.scheduler.advance(seconds(12));
        EXPECT_EQ(rig.coordinator->state(), DictationState::ready());
        if (!c.readAt) {
            EXPECT_EQ(rig.pasteboard.dataForType("text/plain"), QByteArray(" spoken words 1"));
        }
        EXPECT_EQ(rig.poster.posted.size(), 2u);
        EXPECT_EQ(rig.runtimeWork(), 0);
        EXPECT_TRUE(rig.admission.open.empty());
    }
}

// A middle phrase the window let go stops live insertion; what is left (that phrase and the next)
// is copied at the stop for the user to paste. That copy is watched as a paste's is: the window
// reading it late, from the clipboard or from PRIMARY, ends the dictation with the check mark and
// the user's clipboard and selection back, the restore delay after the read, so following the
// message cannot paste the rest twice; no keystroke more is sent.
TEST(DictationCoordinatorStop, TheRestCopiedAtTheStopIsWatchedForItsReadAsAnyPaste) {
    const QString stopped = QStringLiteral("Insertion stopped. Remaining text copied \u2014 press that "
                                           "window\u2019s own paste key.");
    const struct {
        const char* name;
        const char* windowClass;
        bool fromPrimary;
        // The window lets itself be asked whether it is busy, and does not answer: it still holds the
        // key that pastes the rest, and no key is asked for.
        bool asked = false;
    } cases[] = {
        {"an editor reads the clipboard", "org.example.Editor", false},
        {"a terminal reads PRIMARY", "XTerm", true},
        {"an editor asked", "org.example.Editor", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_NO_FATAL_FAILURE(startLiveDictationInto(rig, 3, c.windowClass));
        // The window is busy from the second phrase on: it is let go, and the third only collected.
        rig.poster.onPost = nullptr;
        if (c.asked)
            rig.ping.askable.insert(12);
        const QString told =
            c.asked
                ? QStringLiteral("Insertion stopped: the window is busy. The rest goes in once it responds.")
                : stopped;
        speakAPhrase(rig);
        ASSERT_EQ(rig.poster.posted.size(), 2u);
        rig.scheduler.advance(TextInsertionService::transcriptRequestTimeout);
        speakAPhrase(rig);
        const std::size_t fromTheStop = rig.indicator.states.size();
        rig.coordinator->toggle();
        rig.scheduler.advance(seconds(0.5));
        EXPECT_EQ(rig.coordinator->state().title(), told);
        EXPECT_EQ(rig.ping.asked.size(), c.asked ? 1u : 0u);
        const QByteArray rest(" spoken words 1 spoken words 2");
        EXPECT_EQ(rig.pasteboard.dataForType("text/plain"), rest);
        EXPECT_EQ(rig.primary.dataForType("text/plain"), rest);

        rig.scheduler.advance(seconds(0.5));
        expectReadThenGivenBack(rig, c.fromPrimary, rest, told);
        // No success mark before the read.
        for (std::size_t i = fromTheStop; i < rig.indicator.states.size(); ++i)
            EXPECT_NE(rig.indicator.states[i].kind(), Kind::success) << i;
        rig.scheduler.advance(seconds(12));
        EXPECT_EQ(rig.coordinator->state(), DictationState::ready());
        EXPECT_EQ(rig.pasteboard.dataForType("text/plain"), QByteArray("user's words"));
        EXPECT_EQ(rig.poster.posted.size(), 2u);
        EXPECT_EQ(rig.runtimeWork(), 0);
    }
}

// With restoring off the setting promises the transcript on the clipboard: all of it, the phrases
// inserted while recording included, in order.
TEST(DictationCoordinatorStop, WithRestoringOffALiveDictationLeavesAllOfItOnTheClipboard) {
    Rig rig;
    rig.make();
    rig.warmup(true);
    for (auto& fn : std::exchange(rig.posted, {}))
        fn();
    rig.settings.setRestorePreviousClipboard(false);
    ASSERT_NO_FATAL_FAILURE(pasteAPhraseWhileRecording(rig));
    rig.input->speak(2.0);
    rig.scheduler.advance(seconds(1));
    rig.coordinator->toggle();
    rig.scheduler.advance(seconds(2));
    EXPECT_EQ(rig.poster.posted.size(), 2u);
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::insertedAndTranscriptKept);
    EXPECT_EQ(rig.pasteboard.dataForType("text/plain"), QByteArray("spoken words 0 spoken words 1"));
}

// A live recording that put nothing in ends as a dictation copied at the stop does: "Copied",
// naming the keystroke that pastes in the window the text was meant for, for 6 s.
TEST(DictationCoordinatorStop, ALiveRecordingThatInsertedNothingSaysCopied) {
    struct Case {
        const char* name;
        const char* windowClass;
        std::function<void(Rig&)> block;
        const char* blocked;
        const char* title;
        bool primary;
    };
    const auto withoutXTest = [](Rig& rig) { rig.poster.postEventAccess = false; };
    const auto switchAway = [](Rig& rig) {
        rig.workspace.simulateActivation(RunningApplication{5151, QStringLiteral("org.example.Browser"), 22});
    };
    const Case cases[] = {
        {"no XTEST in a terminal", "XTerm", withoutXTest, "no_permission", "Copied \u2014 press Shift+Insert",
         true},
        {"no XTEST in an editor", "org.example.Editor", withoutXTest, "no_permission",
         "Copied \u2014 press Ctrl+V", false},
        // The key named is the recording's window's, which is no longer in front: it is named too.
        {"switched away", "XTerm", switchAway, "app_changed", "Copied for XTerm \u2014 press Shift+Insert",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.make();
        rig.warmup(true);
        rig.workspace.setFrontmost(RunningApplication{4343, QString::fromLatin1(c.windowClass), 12});
        rig.settings.setInsertWhileRecording(true);
        rig.settings.setProcessWhileRecording(true);
        rig.coordinator->toggle();
        ASSERT_TRUE(rig.coordinator->hasLiveDelivery());
        c.block(rig);
        rig.input->speak(2.0);
        rig.scheduler.advance(seconds(1));
        rig.coordinator->toggle();
        rig.scheduler.advance(seconds(0.5));
        EXPECT_EQ(rig.coordinator->state().kind(), Kind::copied);
        EXPECT_EQ(rig.coordinator->state().title(), QString::fromUtf8(c.title));
        EXPECT_TRUE(rig.poster.posted.empty());
        EXPECT_EQ(rig.pasteboard.dataForType("text/plain"), QByteArray("spoken words 0"));
        // The keystroke named pastes the PRIMARY selection: the text is there as well.
        if (c.primary)
            EXPECT_EQ(rig.primary.dataForType("text/plain"), QByteArray("spoken words 0"));
        else
            EXPECT_TRUE(rig.primary.itemTypes().empty());
        ASSERT_EQ(rig.summaries.size(), 1);
        EXPECT_TRUE(rig.summaries[0].contains(QStringLiteral(" live_blocked=%1 ").arg(c.blocked)));
        rig.scheduler.advance(seconds(5.4));
        EXPECT_EQ(rig.coordinator->state().kind(), Kind::copied);
        rig.scheduler.advance(seconds(0.2));
        EXPECT_EQ(rig.coordinator->state(), DictationState::ready());
    }
}

// The copied texts name the keystroke that pastes in the window the text was meant for.
TEST_F(Coordinator, CopiedTextsNameTheTerminalsPasteKeystroke) {
    rig.workspace.setFrontmost(RunningApplication{4343, QStringLiteral("Gnome-terminal"), 12});
    rig.poster.postEventAccess = false;
    rig.dictate();
    rig.scheduler.advance(seconds(0.5));
    EXPECT_EQ(rig.coordinator->state().title(), "Copied \u2014 press Ctrl+Shift+V");
    EXPECT_EQ(rig.pasteboard.dataForType("text/plain"), QByteArray("spoken words 0"));
    rig.scheduler.advance(seconds(10));
    EXPECT_EQ(rig.coordinator->state(), DictationState::ready());

    rig.coordinator->copyLastTranscript();
    EXPECT_EQ(rig.coordinator->state().title(), "Copied \u2014 press Ctrl+Shift+V");
    rig.scheduler.advance(seconds(6));
    EXPECT_EQ(rig.coordinator->state(), DictationState::ready());
}

// Filler removal and the vocabulary reach the delivered text once, whether it is inserted while
// recording or delivered at the stop. The vocabulary line doubles a word, so a second pass shows.
TEST(DictationCoordinatorStop, TheDeliveredTextIsCleanedOnceLiveOrAtTheStop) {
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "atTheStop");
        Rig rig;
        rig.script = [](int, const CapturedAudio&) {
            return FakeTranscriptionProvider::Reply(QStringLiteral("um, spoken words"));
        };
        rig.make();
        rig.warmup(true);
        rig.settings.setHistoryEnabled(true);
        rig.settings.setProcessWhileRecording(live);
        rig.settings.setInsertWhileRecording(live);
        rig.settings.setRemoveFillerWords(true);
        rig.settings.setPersonalVocabulary(QStringLiteral("words = words words"));
        rig.dictate();
        rig.scheduler.advance(seconds(5));
        EXPECT_EQ(rig.coordinator->state().kind(), Kind::ready);
        const QString expected = QStringLiteral("Spoken words words");
        EXPECT_EQ(rig.coordinator->lastTranscript().text(), expected);
        ASSERT_EQ(rig.history.entries().size(), 1);
        EXPECT_EQ(rig.history.entries()[0].text, expected);
        EXPECT_EQ(rig.poster.posted.size(), 1u);
    }
}

TEST_F(Coordinator, BacklogReportsMoveBetweenListeningStatesInRevisionOrder) {
    // A request that takes long makes the session report that it is behind.
    test::Gate gate;
    rig.provider->gate = &gate;
    rig.settings.setProcessWhileRecording(true);
    rig.coordinator->toggle();
    Signal signal(rate);
    signal.tone(16.0, 200, 0.1).silence(0.5).tone(1.0, 200, 0.1);
    for (std::size_t start = 0; start < signal.size(); start += 16000) {
        const std::size_t end = std::min(signal.size(), start + 16000);
        rig.input->tap(signal.samples().data() + start, end - start, 1);
        rig.scheduler.advance(seconds(1));
    }
    ASSERT_EQ(gate.waiting(), 1u);
    // Every second brings audio; the request, started at the 17th second for the 15 s and a
    // little the segment holds, is slow once it has taken longer than that.
    for (int i = 0; i < 15; ++i) {
        rig.input->speak(0.5);
        rig.scheduler.advance(seconds(1));
        EXPECT_EQ(rig.coordinator->state().kind(), Kind::listening);
    }
    rig.input->speak(0.5);
    rig.scheduler.advance(seconds(1));
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::listeningBehind);
    // A press while behind is ignored.
    rig.coordinator->handlePress();
    EXPECT_FALSE(rig.coordinator->isHotkeyHeld());
    gate.releaseOne();
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::listening);
}

TEST_F(Coordinator, MeterFeedsTheIndicatorWhileRecording) {
    rig.coordinator->toggle();
    rig.indicator.levels.clear();
    rig.input->speak(0.1);
    rig.scheduler.advance(seconds(1.0 / 30.0));
    ASSERT_EQ(rig.indicator.levels.size(), 1u);
    EXPECT_GT(rig.indicator.levels[0], 0.0);
    rig.coordinator->toggle();
    EXPECT_EQ(rig.indicator.levels.back(), 0.0);
    const auto count = rig.indicator.levels.size();
    rig.scheduler.advance(seconds(1));
    EXPECT_EQ(rig.indicator.levels.size(), count);
}

TEST_F(Coordinator, CopyLastTranscriptCopiesOnlyWhileADictationIsKept) {
    rig.dictate();
    rig.scheduler.advance(seconds(5));
    ASSERT_EQ(rig.coordinator->state().kind(), Kind::ready);
    EXPECT_TRUE(rig.coordinator->hasLastTranscript());
    EXPECT_EQ(rig.shell.availability.back(), true);
    rig.pasteboard.simulateExternalWrite({PasteboardItem{{{"text/plain", "something else"}}}});

    rig.coordinator->copyLastTranscript();
    EXPECT_EQ(rig.pasteboard.dataForType("text/plain"), QByteArray("spoken words 0"));
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::copied);
    rig.scheduler.advance(DictationCoordinator::warningHold - seconds(0.01));
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::copied);
    rig.scheduler.advance(seconds(0.01));
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::ready);

    // A new recording drops the transcript: nothing to copy, nothing changes.
    rig.coordinator->toggle();
    EXPECT_FALSE(rig.coordinator->hasLastTranscript());
    EXPECT_EQ(rig.shell.availability.back(), false);
    rig.pasteboard.simulateExternalWrite({PasteboardItem{{{"text/plain", "untouched"}}}});
    rig.coordinator->copyLastTranscript();
    EXPECT_EQ(rig.pasteboard.dataForType("text/plain"), QByteArray("untouched"));
    EXPECT_EQ(rig.coordinator->state().kind(), Kind::listening);
}

// "Copy Last Dictation" always answers with "Copied" for its full time, whatever shows: the busy
// look while the text goes out, the check mark of the window's read. The outcome it interrupts is
// told once after it (the user's copy changed the clipboard before its restore), and nothing else
// shows between the two.
TEST(DictationCoordinatorStop, CopyLastDictationShowsCopiedForItsFullTimeWhateverShows) {
    const struct {
        const char* name;
        Duration after; // the stop
        Kind showing;
        QString then;
        Duration thenHold;
    } cases[] = {
        {"during the busy look, before the paste", Duration::zero(), Kind::transcribing,
         QStringLiteral("Inserted \u00B7 clipboard restored"), DictationCoordinator::outcomeHold},
        {"during the check mark of the read", seconds(0.3), Kind::success,
         QStringLiteral("Insertion sent \u00B7 clipboard changed"), DictationCoordinator::outcomeHold},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.make();
        rig.warmup(true);
        rig.dictate();
        rig.scheduler.advance(c.after);
        ASSERT_EQ(rig.coordinator->state().kind(), c.showing);
        const std::size_t from = rig.indicator.states.size();
        rig.coordinator->copyLastTranscript();
        EXPECT_EQ(rig.pasteboard.dataForType("text/plain"), QByteArray("spoken words 0"));
        EXPECT_EQ(rig.coordinator->state(), DictationState::copied());
        rig.scheduler.advance(DictationCoordinator::copiedHold + c.thenHold + seconds(1));
        const std::vector<Told> told = toldSince(rig, from);
        EXPECT_EQ(told.size(), 2u);
        if (told.size() == 2u) {
            EXPECT_EQ(told[0].title, DictationState::copied().title());
            EXPECT_EQ(told[0].shown, DictationCoordinator::copiedHold);
            EXPECT_EQ(told[1].title, c.then);
            EXPECT_EQ(told[1].shown, c.thenHold);
        }
        EXPECT_EQ(rig.indicator.states.size(), from + 3); // Copied, the outcome, Ready
        EXPECT_EQ(rig.coordinator->state(), DictationState::ready());
        EXPECT_EQ(rig.runtimeWork(), 0);
        EXPECT_TRUE(rig.admission.open.empty());
    }
}

namespace {

QVariantMap updaterInfo() {
    QVariantMap info = test::directUpdaterInfo();
    info[QStringLiteral("CFBundleVersion")] = QStringLiteral("120");
    return info;
}

QCoro::Task<bool> eligible() {
    co_return false;
}

// The application's update wiring with a scripted engine, over the coordinator's rig.
struct UpdaterRig {
    explicit UpdaterRig(Rig& rig, QVariantMap info = updaterInfo())
        : updates({std::move(info), defaults, rig.scheduler,
                   [this](UpdateEngineDelegate& d) {
                       delegate = &d;
                       return std::make_unique<test::ScriptedUpdateEngine>();
                   },
                   [] { return QStringLiteral("set"); }, [] { return eligible(); }}) {}

    // The user checks, finds build 130 and starts its download.
    void startInstall() {
        auto& presentation = updates.updater()->presentation();
        auto check = presentation.manualCheck();
        delegate->didFindValidUpdate(AppcastItem{"130"});
        delegate->didFinishUpdateCycle(UpdateCheckKind::informationOnly, std::nullopt);
        auto install = presentation.installAvailable();
        delegate->willDownloadUpdate(AppcastItem{"130"});
        ASSERT_EQ(presentation.status(),
                  UpdatePresentation::Status(UpdatePresentation::Status::Kind::downloading));
    }

    InMemoryUserDefaults defaults;
    UpdateEngineDelegate* delegate = nullptr;
    UpdateWiring updates;
};

} // namespace

TEST(DictationWithTheUpdater, ARecordingKeepsTheInstallWaitingAndAReservedInstallRefusesTheNext) {
    Rig rig;
    UpdaterRig updater(rig);
    ASSERT_TRUE(updater.updates.updater());
    EXPECT_EQ(updater.updates.gate(), &updater.updates.updater()->gate()) << "one gate per process";
    rig.appAdmission = updater.updates.captureAdmission();
    rig.make();
    rig.warmup(true);
    for (auto& fn : rig.posted)
        fn();
    updater.startInstall();

    // A recording begins while the update downloads; the downloaded update waits for it.
    rig.coordinator->toggle();
    ASSERT_EQ(rig.coordinator->state().kind(), Kind::listening);
    int installs = 0;
    // As the engine does: it starts the installer, ends its cycle well, then asks the app to quit.
    const auto install = [&] {
        ++installs;
        updater.delegate->didFinishUpdateCycle(UpdateCheckKind::userInitiated, std::nullopt);
    };
    EXPECT_TRUE(updater.delegate->shouldPostponeRelaunch(AppcastItem{"130"}, install));
    rig.scheduler.advance(seconds(1.0));
    EXPECT_EQ(installs, 0) << "the recording keeps the install waiting";
    rig.input->speak(2.0);
    rig.scheduler.advance(seconds(1.0));
    rig.coordinator->toggle();
    rig.scheduler.advance(seconds(10));
    EXPECT_EQ(rig.coordinator->lastTranscript().text(), QStringLiteral("spoken words 0")) << "delivered";
    EXPECT_EQ(installs, 1) << "the install runs once the recording has ended";

    // The installer runs and the app is about to quit: the reservation holds past the end of
    // the cycle, and a new recording is refused.
    rig.coordinator->toggle();
    EXPECT_EQ(rig.coordinator->state(),
              DictationState::error(QStringLiteral("Finish the app update before recording.")));
    EXPECT_FALSE(rig.audio->isRecording());
}

TEST(DictationWithTheUpdater, ABuildWithoutAnUpdaterHasNoGateAndRecordsWithoutAsking) {
    Rig rig;
    QVariantMap info = updaterInfo();
    info.remove(QStringLiteral("SUFeedURL"));
    UpdaterRig updater(rig, info);
    EXPECT_FALSE(updater.updates.updater());
    EXPECT_FALSE(updater.updates.gate());
    EXPECT_FALSE(updater.updates.captureAdmission());
}

// A quit does not wait for a dictation under way; the log says what was lost, and only then.
TEST(DictationCoordinatorQuit, ARecordingOrTranscriptionCutShortByAQuitIsLogged) {
    struct Case {
        const char* name;
        bool stopRecording;
        Kind expectedState;
        const char* expectedRecord;
    };
    const std::vector<Case> cases{
        {"recording", false, Kind::listening, "event=dictation_dropped reason=quit stage=recording"},
        {"transcribing", true, Kind::transcribing, "event=dictation_dropped reason=quit stage=transcribing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.make();
        rig.warmup(true);
        for (auto& fn : rig.posted)
            fn();
        rig.posted.clear();
        // The speech worker has not answered when the quit comes.
        test::Gate gate;
        rig.provider->gate = &gate;
        rig.coordinator->toggle();
        rig.input->speak(2.0);
        rig.scheduler.advance(seconds(1.0));
        if (c.stopRecording)
            rig.coordinator->toggle();
        ASSERT_EQ(rig.coordinator->state().kind(), c.expectedState);
        rig.summaries.clear();
        rig.coordinator.reset();
        EXPECT_EQ(rig.summaries, QStringList{QString::fromLatin1(c.expectedRecord)});
        // The late answer finds the coordinator gone.
        while (gate.waiting() > 0)
            gate.releaseOne();
    }
}

TEST_F(Coordinator, AQuitAfterTheDictationEndedLogsNothingAsDropped) {
    rig.dictate();
    rig.scheduler.advance(seconds(2));
    rig.summaries.clear();
    rig.coordinator.reset();
    EXPECT_TRUE(rig.summaries.isEmpty()) << rig.summaries.join(QLatin1Char('\n')).toStdString();
}
