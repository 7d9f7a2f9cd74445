/*
 * Checks the value types behind dictation: the exact wording of states and errors, equality, the
 * recording and busy predicates, and the numbering that tells a current operation from a
 * superseded one. The wording tests are tables of a value and its expected string, so a change of
 * text has to be made here too. The tracker hands out a new number with each begin(), and a guard
 * ties one such number to the tracker's lifetime, so resumed work can learn both whether it is
 * still the newest and whether its owner exists.
 */
#include "HLVPrototype/Core/HLVError.h"
#include "HLVPrototype/Dictation/DictationState.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <tuple>

using namespace hlv;

TEST(DictationState, TitlesExactly) {
    // Non-ASCII characters are spelled as UTF-8 bytes. A hex escape swallows the hex digits that
    // follow it, so a letter such as "a" must not come directly after one.
    const std::pair<DictationState, const char*> cases[] = {
        {DictationState::ready(), "Ready"},
        {DictationState::listening(), "Listening\xE2\x80\xA6 release shortcut"},
        {DictationState::listeningBehind(), "Listening \xC2\xB7 recognition is catching up\xE2\x80\xA6"},
        {DictationState::transcribing(), "Transcribing locally\xE2\x80\xA6"},
        {DictationState::success(), "Inserted"},
        {DictationState::insertedAndClipboardRestored(), "Inserted \xC2\xB7 clipboard restored"},
        {DictationState::insertedAndTranscriptKept(), "Inserted \xC2\xB7 transcript kept"},
        {DictationState::insertionSentClipboardChanged(), "Insertion sent \xC2\xB7 clipboard changed"},
        {DictationState::copied(), "Copied \xE2\x80\x94 press Ctrl+V"},
        {DictationState::copied(PasteKeystroke::controlShiftV), "Copied \xE2\x80\x94 press Ctrl+Shift+V"},
        {DictationState::copied(PasteKeystroke::shiftInsert), "Copied \xE2\x80\x94 press Shift+Insert"},
        {DictationState::warning(QStringLiteral("Verifying existing local models\u2026")),
         "Verifying existing local models\xE2\x80\xA6"},
        {DictationState::error(QString()), ""},
    };
    // An error made from a null QString must have an empty title; Qt treats null and empty byte
    // arrays as equal, so either passes.
    for (const auto& [state, title] : cases)
        EXPECT_EQ(state.title().toUtf8(), QByteArray(title));
}

TEST(DictationState, Equality) {
    EXPECT_EQ(DictationState(), DictationState::ready());
    EXPECT_NE(DictationState::listening(), DictationState::listeningBehind());
    EXPECT_EQ(DictationState::error(QStringLiteral("x")), DictationState::error(QStringLiteral("x")));
    EXPECT_NE(DictationState::error(QStringLiteral("x")), DictationState::error(QStringLiteral("y")));
    // The message is the same, so the kind of state alone has to make these two differ.
    EXPECT_NE(DictationState::error(QStringLiteral("x")), DictationState::warning(QStringLiteral("x")));
}

TEST(HLVError, Descriptions) {
    const std::pair<HLVError, const char*> cases[] = {
        {HLVError::modelMissing(QStringLiteral("/a b/c")), "Local model is missing: /a b/c"},
        {HLVError::workerFailed(QStringLiteral("exit 3")), "Local transcription failed: exit 3"},
        {HLVError::microphoneDenied(), "Microphone permission is required"},
        {HLVError::workerMissing(), "Local ASR worker is missing from the app"},
        {HLVError::recordingFailed(), "Could not start microphone recording"},
        {HLVError::noSpeech(), "No speech was detected"},
        {HLVError::unrecognizedSpeech(), "The recording could not be recognized. Please try again."},
        {HLVError::smartModelMissing(), "Smart Local model or runtime is not installed"},
        {HLVError::smartRefinementFailed(), "Smart Local formatting failed; using the raw transcript"},
        {HLVError::noSoundServer(), "No sound server is running"},
        {HLVError::noMicrophone(), "No microphone found"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.errorDescription().toStdString(), text);
        EXPECT_STREQ(error.what(), text);
    }
}

TEST(DictationOperationTracker, LateResultOfOlderOperationIsRecognised) {
    DictationOperationTracker tracker;
    EXPECT_EQ(tracker.current, 0u);
    const auto first = tracker.begin();
    EXPECT_EQ(first, 1u);
    EXPECT_TRUE(tracker.isCurrent(first));
    // The new number is dropped on purpose: what matters is that current moves from 1 to 2 and
    // makes the first operation stale.
    tracker.begin();
    EXPECT_FALSE(tracker.isCurrent(first));
    // The counter is an unsigned 64-bit value, so the operation after the maximum wraps round to
    // 0.
    tracker.current = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(tracker.begin(), 0u);
}

// Work resumed after an await acts only while its operation is the newest and the owner lives.
TEST(DictationOperationGuard, TellsWhetherAnOperationMayStillAct) {
    auto tracker = std::make_shared<DictationOperationTracker>();
    const DictationOperationGuard older(tracker, tracker->begin());
    const DictationOperationGuard newer(tracker, tracker->begin());
    EXPECT_EQ(newer.operation(), 2u);
    EXPECT_FALSE(older.isCurrent());
    EXPECT_TRUE(older.ownerAlive());
    EXPECT_TRUE(newer.isCurrent());

    // This drops the test's reference to the tracker. The newer guard still holds the latest
    // number, yet must report false: a guard neither keeps the owner alive nor counts as current
    // without it.
    tracker.reset();
    EXPECT_FALSE(newer.ownerAlive());
    EXPECT_FALSE(newer.isCurrent());
}

TEST(DictationState, BusyWhileRecordingOrTranscribing) {
    // The columns are state, recording, busy. Transcribing is the row where they differ: recording
    // is over but work is still going on.
    const std::tuple<DictationState, bool, bool> cases[] = {
        {DictationState::listening(), true, true},
        {DictationState::listeningBehind(), true, true},
        {DictationState::transcribing(), false, true},
        {DictationState::ready(), false, false},
        {DictationState::success(), false, false},
        {DictationState::copied(), false, false},
        {DictationState::warning(QStringLiteral("w")), false, false},
        {DictationState::error(QStringLiteral("e")), false, false},
    };
    for (const auto& [state, recording, busy] : cases) {
        EXPECT_EQ(state.isRecording(), recording) << state.title().toStdString();
        EXPECT_EQ(state.isBusy(), busy) << state.title().toStdString();
    }
}
