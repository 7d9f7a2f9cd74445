/*
 * Checks that a stream of keyboard events turns into the right press, release, toggle or none for
 * one shortcut. Raw values pass through HLVHotkeyEvent::make, which filters them, and the
 * resulting event goes to HotkeyStateMachine::consume together with the shortcut in force. The
 * machine keeps state between calls, so the steps of a gesture must run in order on one machine. A
 * table covers the gestures of the shortcut kinds, and separate tests cover a change of shortcut
 * in mid-gesture and the filtering done by make.
 */
#include "HLVPrototype/Dictation/Hotkey/HotkeyStateMachine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace hlv;
using Kind = ShortcutConfiguration::Kind;
using T = HotkeyTransition;
namespace M = ModifierFlags;

namespace {

// Short names keep the table rows readable. make accepts just three event types and returns an
// empty optional for others, so a row with another type would stop the Gestures test at its
// ASSERT.
constexpr std::uint32_t down = HLVHotkeyEvent::keyDown;
constexpr std::uint32_t up = HLVHotkeyEvent::keyUp;
constexpr std::uint32_t flags = HLVHotkeyEvent::flagsChanged;
constexpr std::uint16_t keyD = 2, keyK = 40, keyA = 0, leftShift = 56, leftControl = 59, leftCommand = 55;

// One input event and the transition that consume must return for it. Rows are filled by position,
// so the order of the members matters; isRepeat stands last with a default so that ordinary rows
// can leave it out.
struct Step {
    std::uint32_t type;
    std::uint64_t modifiers;
    std::uint16_t keyCode;
    double time;
    T expected;
    bool isRepeat = false;
};

// The steps share one machine and one shortcut. The name is printed with the step index when an
// expectation fails, so it should stay unique.
struct Case {
    const char* name;
    ShortcutConfiguration shortcut;
    std::vector<Step> steps;
};

// For a modifiers-only shortcut, extra modifiers do no harm: Control with Command still gives
// press, and Shift going down and up while Control is held changes nothing. Release comes when the
// Control bit disappears.
const ShortcutConfiguration controlHeld{Kind::modifiersOnly, leftControl, M::control, QStringLiteral("")};
// Both bits are required. Control alone gives none at 1, Control with Option gives press at 1.1,
// and losing Control at 1.2 gives release although Option is still down.
const ShortcutConfiguration controlOptionHeld{Kind::modifiersOnly, 0, M::control | M::option,
                                              QStringLiteral("")};
// Its row ends with an up event that carries no modifiers at all, and still expects release.
const ShortcutConfiguration fnCommandK{Kind::key, keyK, M::function | M::command, QStringLiteral("K")};

// Builds the table afresh on each call. Times are in seconds and matter for the double tap and
// caps lock rows; elsewhere they just rise.
std::vector<Case> cases() {
    // A key shortcut presses on its key code with exactly its modifiers, apart from caps lock and
    // device bits, but releases on the key code alone. In the first row Command goes up at 1.2
    // without effect, and the key's own up event at 1.3, with Shift left, gives release; the one
    // at 1.4 finds nothing held. A down event marked as a repeat cannot start a press.
    const auto cmdShiftD = ShortcutConfiguration::commandShiftD();
    // Fn may arrive as flagsChanged events or as a down and up pair of key 63 without modifier
    // bits, and the preset accepts both. The key pair counts only when the modifiers are exactly
    // function: for function with shift, the down event gives none and the flags event at 1.1
    // gives press.
    const auto fn = ShortcutConfiguration::fnHeld();
    // The 0.45 s limit runs from release to release. Releases at 1.1 and 1.55 toggle; 1.1 and 1.56
    // do not, but the late tap opens a new pair, so the release at 1.8, 0.24 s later, toggles.
    // Another modifier during a tap, or a letter during or between taps, spoils the pair. A toggle
    // uses up both taps, so a third one gives none. If the clock jumps back, the next tap counts
    // as a first one.
    const auto dbl = ShortcutConfiguration::optionDoubleTap();
    // Caps lock has no press and release here: a flags event toggles unless it comes too soon
    // after the last accepted one. Events 0.1 s apart toggle once, 0.12 s apart twice. An ignored
    // event does not move the window: after 1.0 and the ignored 1.1, the event at 1.13 is measured
    // from 1.0 and toggles. A time before the last one, 4.99 after 5.0, toggles too, so a clock
    // set back cannot block the key.
    const auto caps = ShortcutConfiguration::capsLockKey();
    const std::uint64_t cs = M::command | M::shift;
    return {
        {"KeyPressWithCapsLockOnReleaseAfterCommandUp",
         cmdShiftD,
         {{down, cs | M::capsLock, keyD, 1.0, T::press},
          {down, cs | M::capsLock, keyD, 1.1, T::none, true},
          {flags, M::shift | M::capsLock, leftCommand, 1.2, T::none},
          {up, M::shift, keyD, 1.3, T::release},
          {up, M::shift, keyD, 1.4, T::none}}},
        {"KeyWithExtraOptionDoesNotPress",
         cmdShiftD,
         {{down, cs | M::option, keyD, 1, T::none}, {up, cs, keyD, 1.1, T::none}}},
        {"KeyWithMissingModifierDoesNotPress", cmdShiftD, {{down, M::command, keyD, 1, T::none}}},
        {"OtherKeyDoesNothing", cmdShiftD, {{down, cs, keyK, 1, T::none}, {up, cs, keyK, 1.1, T::none}}},
        {"RepeatBeforePressDoesNotPress", cmdShiftD, {{down, cs, keyD, 1, T::none, true}}},
        {"FlagsChangedForKeyShortcutDoNothing", cmdShiftD, {{flags, cs, leftCommand, 1, T::none}}},
        {"SecondPressWhileHeldIsIgnored",
         cmdShiftD,
         {{down, cs, keyD, 1, T::press}, {down, cs, keyD, 1.1, T::none}}},
        {"DeviceDependentBitsAreIgnored", cmdShiftD, {{down, cs | 0x8 | 0x100, keyD, 1, T::press}}},
        {"FnCommandKey",
         fnCommandK,
         {{down, M::function | M::command, keyK, 1, T::press}, {up, 0, keyK, 2, T::release}}},

        {"ModifierControlShiftWhileHeldChangesNothing",
         controlHeld,
         {{flags, M::control, leftControl, 1, T::press},
          {flags, M::control | M::shift, leftShift, 1.1, T::none},
          {flags, M::control, leftShift, 1.2, T::none},
          {flags, 0, leftControl, 1.3, T::release},
          {flags, 0, leftShift, 1.4, T::none}}},
        {"ModifierExtraBitsAllowedAtPress",
         controlHeld,
         {{flags, M::control | M::command, leftControl, 1, T::press},
          {flags, M::command, leftControl, 2, T::release}}},
        {"ModifierKeyDownOfOtherShortcutKeyDoesNothing",
         controlHeld,
         {{down, 0, leftControl, 1, T::none}, {up, 0, leftControl, 1.1, T::none}}},
        {"TwoModifiersNeedBoth",
         controlOptionHeld,
         {{flags, M::control, leftControl, 1, T::none},
          {flags, M::control | M::option, 58, 1.1, T::press},
          {flags, M::option, leftControl, 1.2, T::release}}},
        {"FnPresetFlagsPair",
         fn,
         {{flags, M::function, 63, 1, T::press},
          {flags, M::function, 63, 1.1, T::none},
          {flags, 0, 63, 1.2, T::release}}},
        {"FnPresetKeyPair",
         fn,
         {{down, 0, 63, 1, T::press},
          {down, 0, 63, 1.1, T::none, true},
          {up, 0, 63, 1.2, T::release},
          {up, 0, 63, 1.3, T::none}}},
        {"FnPresetRepeatedKeyDownDoesNotPress", fn, {{down, 0, 63, 1, T::none, true}}},
        {"KeyPairOnlyForExactlyFn",
         ShortcutConfiguration{Kind::modifiersOnly, 63, M::function | M::shift, QString()},
         {{down, 0, 63, 1, T::none}, {flags, M::function | M::shift, 63, 1.1, T::press}}},

        {"DoubleTapWithin045",
         dbl,
         {{flags, M::option, 58, 1.0, T::none},
          {flags, 0, 58, 1.1, T::none},
          {flags, M::option, 58, 1.3, T::none},
          {flags, 0, 58, 1.55, T::toggle}}},
        {"DoubleTapEitherOptionKey",
         dbl,
         {{flags, M::option, 58, 1.0, T::none},
          {flags, 0, 58, 1.1, T::none},
          {flags, M::option, 61, 1.2, T::none},
          {flags, 0, 61, 1.3, T::toggle}}},
        {"DoubleTapExactly045Between",
         dbl,
         {{flags, M::option, 58, 0.3, T::none},
          {flags, 0, 58, 0.4, T::none},
          {flags, M::option, 58, 0.7, T::none},
          {flags, 0, 58, 0.85, T::toggle}}},
        {"DoubleTap046StartsANewPair",
         dbl,
         {{flags, M::option, 58, 1.0, T::none},
          {flags, 0, 58, 1.1, T::none},
          {flags, M::option, 58, 1.4, T::none},
          {flags, 0, 58, 1.56, T::none},
          {flags, M::option, 58, 1.7, T::none},
          {flags, 0, 58, 1.8, T::toggle}}},
        {"DoubleTapOptionShiftFirstTapDoesNotCount",
         dbl,
         {{flags, M::option | M::shift, 58, 1.0, T::none},
          {flags, M::shift, 58, 1.1, T::none},
          {flags, M::option, 58, 1.2, T::none},
          {flags, 0, 58, 1.3, T::none}}},
        {"DoubleTapShiftPressedDuringTapSpoilsIt",
         dbl,
         {{flags, M::option, 58, 1.0, T::none},
          {flags, M::option | M::shift, leftShift, 1.05, T::none},
          {flags, M::option, leftShift, 1.07, T::none},
          {flags, 0, 58, 1.1, T::none},
          {flags, M::option, 58, 1.2, T::none},
          {flags, 0, 58, 1.3, T::none}}},
        {"DoubleTapLetterBetweenTapsCancels",
         dbl,
         {{flags, M::option, 58, 1.0, T::none},
          {flags, 0, 58, 1.1, T::none},
          {down, 0, keyA, 1.15, T::none},
          {up, 0, keyA, 1.17, T::none},
          {flags, M::option, 58, 1.2, T::none},
          {flags, 0, 58, 1.3, T::none}}},
        {"DoubleTapLetterDuringSecondTapCancels",
         dbl,
         {{flags, M::option, 58, 1.0, T::none},
          {flags, 0, 58, 1.1, T::none},
          {flags, M::option, 58, 1.2, T::none},
          {down, M::option, keyA, 1.25, T::none},
          {flags, 0, 58, 1.3, T::none}}},
        {"DoubleTapClockGoingBackStartsOver",
         dbl,
         {{flags, M::option, 58, 5.0, T::none},
          {flags, 0, 58, 5.1, T::none},
          {flags, M::option, 58, 1.0, T::none},
          {flags, 0, 58, 1.1, T::none},
          {flags, M::option, 58, 1.2, T::none},
          {flags, 0, 58, 1.3, T::toggle}}},
        {"DoubleTapRepeatedOptionDownKeepsTap",
         dbl,
         {{flags, M::option, 58, 1.0, T::none},
          {flags, M::option, 58, 1.05, T::none},
          {flags, 0, 58, 1.1, T::none},
          {flags, M::option, 58, 1.2, T::none},
          {flags, 0, 58, 1.3, T::toggle}}},
        {"ThreeTapsToggleOnce",
         dbl,
         {{flags, M::option, 58, 1.0, T::none},
          {flags, 0, 58, 1.1, T::none},
          {flags, M::option, 58, 1.2, T::none},
          {flags, 0, 58, 1.3, T::toggle},
          {flags, M::option, 58, 1.4, T::none},
          {flags, 0, 58, 1.5, T::none}}},
        {"DoubleTapOfOtherModifierShortcutNeverToggles",
         ShortcutConfiguration{Kind::doubleTapModifier, 58, M::option | M::shift, QString()},
         {{flags, M::option, 58, 1.0, T::none},
          {flags, 0, 58, 1.1, T::none},
          {flags, M::option, 58, 1.2, T::none},
          {flags, 0, 58, 1.3, T::none}}},

        {"CapsLock01ApartTogglesOnce",
         caps,
         {{flags, M::capsLock, 57, 1.0, T::toggle}, {flags, 0, 57, 1.1, T::none}}},
        {"CapsLock012ApartTogglesTwice",
         caps,
         {{flags, M::capsLock, 57, 0.3, T::toggle}, {flags, 0, 57, 0.42, T::toggle}}},
        {"CapsLockIgnoredEventDoesNotMoveTheWindow",
         caps,
         {{flags, M::capsLock, 57, 1.0, T::toggle},
          {flags, 0, 57, 1.1, T::none},
          {flags, M::capsLock, 57, 1.13, T::toggle}}},
        {"CapsLockEarlierTimeToggles",
         caps,
         {{flags, M::capsLock, 57, 5.0, T::toggle}, {flags, 0, 57, 4.99, T::toggle}}},
        {"CapsLockOtherEventsNothing",
         caps,
         {{down, 0, 57, 1.0, T::none},
          {flags, M::shift, leftShift, 2.0, T::none},
          {up, 0, 57, 3.0, T::none}}},
        {"CapsLockKindWithOtherKeyCodeNever",
         ShortcutConfiguration{Kind::capsLock, 58, 0, QString()},
         {{flags, M::capsLock, 57, 1.0, T::none}}},

        {"DisabledNeverFires",
         ShortcutConfiguration::noShortcut(),
         {{down, 0, 0, 1, T::none},
          {flags, M::capsLock, 57, 2, T::none},
          {flags, M::function, 63, 3, T::none}}},
    };
}

} // namespace

// A new machine for each case keeps held keys and remembered taps from leaking into the next one.
TEST(HotkeyStateMachine, Gestures) {
    for (const auto& c : cases()) {
        HotkeyStateMachine machine;
        int index = 0;
        for (const auto& step : c.steps) {
            const auto event =
                HLVHotkeyEvent::make(step.type, step.modifiers, step.keyCode, step.isRepeat, step.time);
            // A failed ASSERT leaves the whole test, so later cases do not run; it also guards the
            // dereference below. The EXPECT after it lets the remaining steps go on.
            ASSERT_TRUE(event.has_value());
            EXPECT_EQ(machine.consume(*event, c.shortcut), step.expected) << c.name << " step " << index;
            ++index;
        }
    }
}

// The shortcut is passed with each event, and consume drops its held state when it differs from
// the one of the call before.
TEST(HotkeyStateMachine, ChangingTheShortcutForgetsTheHeldKey) {
    HotkeyStateMachine machine;
    const auto cmdShiftD = ShortcutConfiguration::commandShiftD();
    const std::uint64_t cs = M::command | M::shift;
    EXPECT_EQ(machine.consume(*HLVHotkeyEvent::make(down, cs, keyD, false, 1), cmdShiftD), T::press);
    EXPECT_TRUE(machine.isPressed);
    const auto cmdShiftK = ShortcutConfiguration{Kind::key, keyK, cs, QStringLiteral("K")};
    // The key that was held belongs to the old shortcut. Its up event yields none rather than
    // release, so a caller gets no release for a press cut short by a change of shortcut.
    EXPECT_EQ(machine.consume(*HLVHotkeyEvent::make(up, cs, keyD, false, 2), cmdShiftK), T::none);
    EXPECT_FALSE(machine.isPressed);
    EXPECT_EQ(machine.activeShortcut, cmdShiftK);
    // Only the label differs: still another shortcut.
    EXPECT_EQ(machine.consume(*HLVHotkeyEvent::make(down, cs, keyK, false, 3), cmdShiftK), T::press);
    auto relabelled = cmdShiftK;
    relabelled.keyLabel = QStringLiteral("k");
    // This would be a release if the key label did not take part in comparing shortcuts.
    EXPECT_EQ(machine.consume(*HLVHotkeyEvent::make(up, cs, keyK, false, 4), relabelled), T::none);
}

TEST(HotkeyStateMachine, ChangingTheShortcutResetsTapAndCapsLockState) {
    HotkeyStateMachine machine;
    const auto dbl = ShortcutConfiguration::optionDoubleTap();
    machine.consume(*HLVHotkeyEvent::make(flags, M::option, 58, false, 1.0), dbl);
    machine.consume(*HLVHotkeyEvent::make(flags, 0, 58, false, 1.1), dbl);
    // The time of the first tap's release is what a second tap is measured against.
    EXPECT_EQ(machine.lastOptionTapRelease, 1.1);
    const auto caps = ShortcutConfiguration::capsLockKey();
    // With no earlier caps lock event remembered, the first one toggles at once, even with no
    // modifier bits set.
    EXPECT_EQ(machine.consume(*HLVHotkeyEvent::make(flags, 0, 57, false, 1.15), caps), T::toggle);
    EXPECT_FALSE(machine.lastOptionTapRelease.has_value());
    // Back to the double tap: the first tap was forgotten.
    machine.consume(*HLVHotkeyEvent::make(flags, M::option, 58, false, 1.2), dbl);
    // The release at 1.3 is just 0.2 s after the one at 1.1, so it would toggle if the first tap
    // had survived the two changes of shortcut.
    EXPECT_EQ(machine.consume(*HLVHotkeyEvent::make(flags, 0, 58, false, 1.3), dbl), T::none);
    EXPECT_FALSE(machine.lastCapsLockEvent.has_value());
}

// make is the gate in front of the machine: it clears modifier bits outside its mask and refuses
// other event types, while key code, repeat mark and time pass unchanged.
TEST(HLVHotkeyEvent, KeepsOnlyTheMaskedBitsAndTheThreeTypes) {
    const auto event = HLVHotkeyEvent::make(10, 0xFFFFFFFFull, 2, true, 3.5);
    ASSERT_TRUE(event.has_value());
    // Of the 32 bits set in the input, five survive: bits 17 to 20 and bit 23. Low bits such as
    // the 0x8 and 0x100 in the table are cleared.
    EXPECT_EQ(event->modifierFlags, 0x9E0000u);
    EXPECT_EQ(event->keyCode, 2);
    EXPECT_TRUE(event->isRepeat);
    EXPECT_EQ(event->timestamp, 3.5);
    // 9 and 13 lie directly outside the accepted range of 10 to 12; the two largest values check
    // that high numbers are refused as well.
    for (std::uint32_t type : {0u, 1u, 9u, 13u, 14u, 0xFFFFFFFEu, 0xFFFFFFFFu})
        EXPECT_FALSE(HLVHotkeyEvent::make(type, 0, 0, false, 0).has_value()) << type;
    for (std::uint32_t type : {10u, 11u, 12u})
        EXPECT_TRUE(HLVHotkeyEvent::make(type, 0, 0, false, 0).has_value()) << type;
}
