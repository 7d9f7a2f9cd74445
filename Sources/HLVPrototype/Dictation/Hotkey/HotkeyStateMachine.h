#pragma once

#include "HLVPrototype/Core/ShortcutConfiguration.h"

#include <cstdint>
#include <optional>

namespace hlv {

// One keyboard event in the form both event sources share.
struct HLVHotkeyEvent {
    enum Type : std::uint32_t { keyDown = 10, keyUp = 11, flagsChanged = 12 };

    std::uint32_t type = keyDown;
    std::uint64_t modifierFlags = 0;
    std::uint16_t keyCode = 0;
    bool isRepeat = false;
    double timestamp = 0; // seconds on a monotonic clock

    bool operator==(const HLVHotkeyEvent&) const = default;

    // Keeps only the Command, Shift, Control, Option and Fn bits; nothing for other types.
    static std::optional<HLVHotkeyEvent> make(std::uint32_t type, std::uint64_t rawFlags,
                                              std::uint16_t keyCode, bool isRepeat, double timestamp);
};

enum class HotkeyTransition { none, press, release, toggle };

// Virtual key codes the gestures refer to.
namespace HotkeyKeyCode {
inline constexpr std::uint16_t capsLock = 57;
inline constexpr std::uint16_t leftOption = 58;
inline constexpr std::uint16_t rightOption = 61;
inline constexpr std::uint16_t function = 63;
} // namespace HotkeyKeyCode

// Decides what each keyboard event means for the configured shortcut.
struct HotkeyStateMachine {
    // Longest gap between the two releases of an Option double tap.
    static constexpr double doubleTapWindow = 0.45;
    // Caps Lock events closer than this to the last accepted one are the same gesture.
    static constexpr double capsLockDebounce = 0.12;

    bool isPressed = false;
    std::optional<ShortcutConfiguration> activeShortcut;
    bool optionTapIsDown = false;
    bool optionTapIsEligible = false;
    std::optional<double> lastOptionTapRelease;
    std::optional<double> lastCapsLockEvent;

    HotkeyTransition consume(const HLVHotkeyEvent& event, const ShortcutConfiguration& shortcut);

private:
    HotkeyTransition consumeKey(const HLVHotkeyEvent& event, const ShortcutConfiguration& shortcut);
    HotkeyTransition consumeModifiersOnly(const HLVHotkeyEvent& event, const ShortcutConfiguration& shortcut);
    HotkeyTransition consumeDoubleTap(const HLVHotkeyEvent& event, const ShortcutConfiguration& shortcut);
    HotkeyTransition consumeCapsLock(const HLVHotkeyEvent& event, const ShortcutConfiguration& shortcut);
};

} // namespace hlv
