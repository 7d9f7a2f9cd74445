#include "HLVPlatform/Keyboard/X11KeyTranslator.h"

#include <X11/keysym.h>

#include <array>
#include <utility>

namespace hlv {

namespace {

// XF86XK_Fn: the keysym the evdev rules give KEY_FN (the header hides it behind a macro of its own).
constexpr unsigned long fnKeysym = 0x100811D0;

// evdev key code (Linux input code + 8) -> virtual key code, by position on a US keyboard.
constexpr std::pair<unsigned, std::uint16_t> positionTable[] = {
    {9, 53}, // Escape
    {10, 18},   {11, 19},   {12, 20},   {13, 21},   {14, 23},  {15, 22},  {16, 26},  {17, 28},
    {18, 25},   {19, 29}, // 1..0
    {20, 27},             // minus
    {21, 24},             // equal
    {22, 51},             // BackSpace
    {23, 48},             // Tab
    {24, 12},   {25, 13},   {26, 14},   {27, 15},   {28, 17},  {29, 16},  {30, 32},  {31, 34},
    {32, 31},   {33, 35}, // q..p
    {34, 33},             // bracketleft
    {35, 30},             // bracketright
    {36, 36},             // Return
    {38, 0},    {39, 1},    {40, 2},    {41, 3},    {42, 5},   {43, 4},   {44, 38},  {45, 40},
    {46, 37},                                                                       // a..l
    {47, 41},                                                                       // semicolon
    {48, 39},                                                                       // apostrophe
    {49, 50},                                                                       // grave
    {51, 42},                                                                       // backslash
    {52, 6},    {53, 7},    {54, 8},    {55, 9},    {56, 11},  {57, 45},  {58, 46}, // z..m
    {59, 43},                                                                       // comma
    {60, 47},                                                                       // period
    {61, 44},                                                                       // slash
    {63, 67},                                                                       // KP_Multiply
    {65, 49},                                                                       // space
    {67, 122},  {68, 120},  {69, 99},   {70, 118},  {71, 96},  {72, 97},  {73, 98},  {74, 100},
    {75, 101},  {76, 109},            // F1..F10
    {77, 71},                         // Num_Lock as keypad Clear
    {79, 89},   {80, 91},   {81, 92}, // KP 7 8 9
    {82, 78},                         // KP_Subtract
    {83, 86},   {84, 87},   {85, 88}, // KP 4 5 6
    {86, 69},                         // KP_Add
    {87, 83},   {88, 84},   {89, 85}, // KP 1 2 3
    {90, 82},                         // KP 0
    {91, 65},                         // KP_Decimal
    {94, 10},                         // the extra ISO key beside left Shift
    {95, 103},                        // F11
    {96, 111},                        // F12
    {104, 76},                        // KP_Enter
    {106, 75},                        // KP_Divide
    {110, 115},                       // Home
    {111, 126},                       // Up
    {112, 116},                       // Prior
    {113, 123},                       // Left
    {114, 124},                       // Right
    {115, 119},                       // End
    {116, 125},                       // Down
    {117, 121},                       // Next
    {118, 114},                       // Insert as Help
    {119, 117},                       // Delete
    {121, 74},                        // mute
    {122, 73},                        // volume down
    {123, 72},                        // volume up
    {125, 81},                        // KP_Equal
    {191, 105}, {192, 107}, {193, 113}, {194, 106}, {195, 64}, {196, 79}, {197, 80}, {198, 90}, // F13..F20
};

} // namespace

std::optional<X11KeyTranslator::ModifierKey> X11KeyTranslator::modifierForKeysym(unsigned long keysym) {
    switch (keysym) {
    case XK_Shift_L:
        return ModifierKey{VirtualKey::shift, KeyModifier::shift};
    case XK_Shift_R:
        return ModifierKey{VirtualKey::rightShift, KeyModifier::shift};
    case XK_Control_L:
        return ModifierKey{VirtualKey::control, KeyModifier::control};
    // Most PC keyboards have no Fn key the system sees; Right Control takes its place.
    case XK_Control_R:
    case fnKeysym:
        return ModifierKey{VirtualKey::function, KeyModifier::function};
    case XK_Alt_L:
    case XK_Meta_L:
        return ModifierKey{VirtualKey::option, KeyModifier::option};
    case XK_Alt_R:
    case XK_Meta_R:
    case XK_ISO_Level3_Shift:
        return ModifierKey{VirtualKey::rightOption, KeyModifier::option};
    case XK_Super_L:
        return ModifierKey{VirtualKey::command, KeyModifier::command};
    case XK_Super_R:
        return ModifierKey{VirtualKey::rightCommand, KeyModifier::command};
    case XK_Caps_Lock:
        return ModifierKey{VirtualKey::capsLock, 0};
    default:
        return std::nullopt;
    }
}

std::uint16_t X11KeyTranslator::virtualKeyForPosition(unsigned xKeycode) {
    for (const auto& [code, virtualKey] : positionTable)
        if (code == xKeycode)
            return virtualKey;
    return VirtualKey::unmapped;
}

std::uint64_t X11KeyTranslator::currentFlags() const {
    std::uint64_t flags = m_capsLockOn ? KeyModifier::capsLock : 0;
    for (const auto& [code, bit] : m_heldModifiers)
        flags |= bit;
    return flags;
}

void X11KeyTranslator::reset() {
    m_heldModifiers.clear();
    m_heldKeys.clear();
}

std::optional<KeyboardEvent> X11KeyTranslator::translate(unsigned xKeycode, unsigned long keysym, bool press,
                                                         bool autoRepeat,
                                                         std::optional<std::uint32_t> serverTime) {
    if (const auto modifier = modifierForKeysym(keysym)) {
        if (modifier->bit == 0) {
            // The lock changes state on the press; the release changes nothing.
            if (!press) {
                m_heldKeys.erase(xKeycode);
                return std::nullopt;
            }
            if (autoRepeat || !m_heldKeys.insert(xKeycode).second)
                return std::nullopt;
            m_capsLockOn = !m_capsLockOn;
            return KeyboardEvent{KeyboardEvent::flagsChanged, currentFlags(), modifier->keyCode, false,
                                 serverTime};
        }
        if (press) {
            // A held modifier that repeats changes no flags.
            if (autoRepeat || m_heldModifiers.contains(xKeycode))
                return std::nullopt;
            m_heldModifiers[xKeycode] = modifier->bit;
        } else {
            if (!m_heldModifiers.erase(xKeycode))
                return std::nullopt;
        }
        return KeyboardEvent{KeyboardEvent::flagsChanged, currentFlags(), modifier->keyCode, false,
                             serverTime};
    }

    const std::uint16_t keyCode = virtualKeyForPosition(xKeycode);
    if (press) {
        const bool repeat = autoRepeat || !m_heldKeys.insert(xKeycode).second;
        return KeyboardEvent{KeyboardEvent::keyDown, currentFlags(), keyCode, repeat, serverTime};
    }
    m_heldKeys.erase(xKeycode);
    return KeyboardEvent{KeyboardEvent::keyUp, currentFlags(), keyCode, false, serverTime};
}

} // namespace hlv
