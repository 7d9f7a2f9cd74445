/*
 * Turns a stream of keyboard events into press, release and toggle for one configured shortcut.
 * consume() is given each event with the current shortcut and hands it to the routine for that
 * shortcut's kind. Plain keys and held modifiers share isPressed, which pairs each release with an
 * earlier press; the Option double tap and Caps Lock yield only toggles and compare event
 * timestamps with stored ones. The stored state belongs to activeShortcut and is dropped when the
 * shortcut changes.
 */
#include "HLVPrototype/Dictation/Hotkey/HotkeyStateMachine.h"

namespace hlv {

namespace {
// Timestamps are differences of binary fractions: 0.42 - 0.30 is a hair below 0.12. A gap that
// is the limit to the microsecond counts as the limit.
constexpr double timeTolerance = 1e-6;
} // namespace

std::optional<HLVHotkeyEvent> HLVHotkeyEvent::make(std::uint32_t type, std::uint64_t rawFlags,
                                                   std::uint16_t keyCode, bool isRepeat, double timestamp) {
    if (type != keyDown && type != keyUp && type != flagsChanged)
        return std::nullopt;
    // Foreign bits are dropped here because the key and double-tap gestures compare the flags for
    // equality; one stray bit would stop a match.
    return HLVHotkeyEvent{type, rawFlags & shortcutModifierMask, keyCode, isRepeat, timestamp};
}

HotkeyTransition HotkeyStateMachine::consume(const HLVHotkeyEvent& event,
                                             const ShortcutConfiguration& shortcut) {
    // State gathered under another shortcut would be misread under this one. The reset also
    // forgets a key still held, so its later key-up yields no release.
    if (!activeShortcut || *activeShortcut != shortcut) {
        *this = HotkeyStateMachine{};
        activeShortcut = shortcut;
    }
    switch (shortcut.kind) {
    case ShortcutConfiguration::Kind::key:
        return consumeKey(event, shortcut);
    case ShortcutConfiguration::Kind::modifiersOnly:
        return consumeModifiersOnly(event, shortcut);
    case ShortcutConfiguration::Kind::doubleTapModifier:
        return consumeDoubleTap(event, shortcut);
    case ShortcutConfiguration::Kind::capsLock:
        return consumeCapsLock(event, shortcut);
    case ShortcutConfiguration::Kind::disabled:
        break;
    }
    return HotkeyTransition::none;
}

HotkeyTransition HotkeyStateMachine::consumeKey(const HLVHotkeyEvent& event,
                                                const ShortcutConfiguration& shortcut) {
    const std::uint64_t bits = event.modifierFlags & shortcutModifierMask;
    // The modifiers must match exactly, so an extra Shift prevents the press. isPressed also
    // blocks a second key-down that is not marked as a repeat.
    if (event.type == HLVHotkeyEvent::keyDown && event.keyCode == shortcut.keyCode &&
        bits == shortcut.modifierRawValue && !event.isRepeat && !isPressed) {
        isPressed = true;
        return HotkeyTransition::press;
    }
    // The modifiers are not checked here: with Control+Space, letting go of Control before Space
    // must still end the press.
    if (event.type == HLVHotkeyEvent::keyUp && event.keyCode == shortcut.keyCode && isPressed) {
        isPressed = false;
        return HotkeyTransition::release;
    }
    return HotkeyTransition::none;
}

HotkeyTransition HotkeyStateMachine::consumeModifiersOnly(const HLVHotkeyEvent& event,
                                                          const ShortcutConfiguration& shortcut) {
    const std::uint64_t bits = event.modifierFlags & shortcutModifierMask;
    const std::uint64_t wanted = shortcut.modifierRawValue;
    if (event.type == HLVHotkeyEvent::flagsChanged) {
        // Extra modifiers are tolerated: when Control is wanted, Control+Shift counts as present.
        // The release comes as soon as one wanted modifier is missing.
        const bool allPresent = (bits & wanted) == wanted;
        if (allPresent && !isPressed) {
            isPressed = true;
            return HotkeyTransition::press;
        }
        if (!allPresent && isPressed) {
            isPressed = false;
            return HotkeyTransition::release;
        }
        return HotkeyTransition::none;
    }
    // Some keyboards report Fn as an ordinary key.
    if (wanted == ModifierFlags::function && event.keyCode == shortcut.keyCode) {
        if (event.type == HLVHotkeyEvent::keyDown && !event.isRepeat && !isPressed) {
            isPressed = true;
            return HotkeyTransition::press;
        }
        if (event.type == HLVHotkeyEvent::keyUp && isPressed) {
            isPressed = false;
            return HotkeyTransition::release;
        }
    }
    return HotkeyTransition::none;
}

HotkeyTransition HotkeyStateMachine::consumeDoubleTap(const HLVHotkeyEvent& event,
                                                      const ShortcutConfiguration& shortcut) {
    if (shortcut.modifierRawValue != ModifierFlags::option)
        return HotkeyTransition::none;
    if (event.type != HLVHotkeyEvent::keyDown && event.type != HLVHotkeyEvent::keyUp &&
        event.type != HLVHotkeyEvent::flagsChanged)
        return HotkeyTransition::none;

    const std::uint64_t bits = event.modifierFlags & shortcutModifierMask;
    const bool isOptionKey =
        event.keyCode == HotkeyKeyCode::leftOption || event.keyCode == HotkeyKeyCode::rightOption;
    if (event.type == HLVHotkeyEvent::flagsChanged && isOptionKey) {
        // The flag tells whether Option is still held on either side. With both Option keys down,
        // letting go of one leaves it set, so the tap ends only when the second goes up.
        if (event.modifierFlags & ModifierFlags::option) {
            if (bits != ModifierFlags::option)
                optionTapIsEligible = false;
            if (optionTapIsDown)
                return HotkeyTransition::none;
            optionTapIsDown = true;
            // A tap that begins with another modifier already held is spoiled from the start.
            optionTapIsEligible = bits == ModifierFlags::option;
            return HotkeyTransition::none;
        }
        if (!optionTapIsDown)
            return HotkeyTransition::none;
        const bool eligible = optionTapIsEligible;
        optionTapIsDown = false;
        optionTapIsEligible = false;
        // A spoiled tap also cancels the tap before it, so tap, Option+Tab, tap does not toggle.
        if (!eligible) {
            lastOptionTapRelease.reset();
            return HotkeyTransition::none;
        }
        const double now = event.timestamp;
        // The gap runs from release to release. Releases at 1.00 and 1.40 toggle; at 1.00 and 1.50
        // the second becomes the first tap of a new pair, as does one whose timestamp runs
        // backwards.
        if (!lastOptionTapRelease || now < *lastOptionTapRelease ||
            now - *lastOptionTapRelease > doubleTapWindow + timeTolerance) {
            lastOptionTapRelease = now;
            return HotkeyTransition::none;
        }
        // Forgetting the release keeps a quick third tap from toggling again; it opens a new pair.
        lastOptionTapRelease.reset();
        return HotkeyTransition::toggle;
    }
    // Any other key event breaks the gesture: during a tap it spoils that tap, between two taps it
    // discards the first.
    if (optionTapIsDown)
        optionTapIsEligible = false;
    else
        lastOptionTapRelease.reset();
    return HotkeyTransition::none;
}

HotkeyTransition HotkeyStateMachine::consumeCapsLock(const HLVHotkeyEvent& event,
                                                     const ShortcutConfiguration& shortcut) {
    if (shortcut.keyCode != HotkeyKeyCode::capsLock)
        return HotkeyTransition::none;
    if (event.type != HLVHotkeyEvent::flagsChanged || event.keyCode != HotkeyKeyCode::capsLock)
        return HotkeyTransition::none;
    const double now = event.timestamp;
    // Ignored events do not move lastCapsLockEvent, so a burst cannot extend the quiet time. After
    // a toggle at 10.00, an event at 10.05 is dropped and one at 10.12 toggles.
    if (lastCapsLockEvent && now >= *lastCapsLockEvent &&
        now - *lastCapsLockEvent < capsLockDebounce - timeTolerance)
        return HotkeyTransition::none;
    lastCapsLockEvent = now;
    return HotkeyTransition::toggle;
}

} // namespace hlv
