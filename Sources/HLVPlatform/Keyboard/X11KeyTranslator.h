#pragma once

#include "HLVPlatform/Keyboard/KeyboardEvent.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>

namespace hlv {

// Turns X key presses and releases into keyboard events. Modifiers are recognised by their
// symbol (Alt = Option, Super = Command, Control, Shift, Caps Lock, XF86Fn = Fn; Right Control
// also stands for Fn, which most PC keyboards never report); every other key by its position
// (evdev key code) on a US keyboard. Modifier bits come from the modifier keys held.
class X11KeyTranslator {
public:
    // `keysym` is the key's symbol at level 0 of group 0.
    std::optional<KeyboardEvent> translate(unsigned xKeycode, unsigned long keysym, bool press,
                                           bool autoRepeat,
                                           std::optional<std::uint32_t> serverTime = std::nullopt);
    // Forgets held keys (after focus loss, a new connection).
    void reset();
    void setCapsLockOn(bool on) { m_capsLockOn = on; }

    struct ModifierKey {
        std::uint16_t keyCode;
        std::uint64_t bit; // 0 for Caps Lock, which toggles
    };
    static std::optional<ModifierKey> modifierForKeysym(unsigned long keysym);
    static std::uint16_t virtualKeyForPosition(unsigned xKeycode);

private:
    std::uint64_t currentFlags() const;

    std::map<unsigned, std::uint64_t> m_heldModifiers; // X keycode -> bit
    std::set<unsigned> m_heldKeys;
    bool m_capsLockOn = false;
};

} // namespace hlv
