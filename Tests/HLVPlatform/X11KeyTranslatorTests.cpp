/*
 * Feeds raw X11 key presses and releases to X11KeyTranslator and checks the keyboard events that
 * come out. Ordinary keys are identified by their position and modifiers by their symbol, and the
 * two kinds produce different event types. The translator remembers held keys and the Caps Lock
 * state between calls, so the order of calls within a test matters. Table tests build a new
 * translator for each row to keep that state apart, while the later tests run one translator
 * through a sequence.
 */
#include "HLVPlatform/Keyboard/X11KeyTranslator.h"

#include <gtest/gtest.h>

// After gtest: Xlib defines None, which gtest uses as a name.
#include <X11/keysym.h>

using namespace hlv;
namespace K = KeyModifier;

namespace {
// evdev key codes of a PC keyboard.
constexpr unsigned evA = 38, evD = 40, evQ = 24, evZ = 52, evOne = 10, evSpace = 65, evEsc = 9, evF1 = 67,
                   evLeftShift = 50, evRightShift = 62, evLeftCtrl = 37, evRightCtrl = 105, evLeftAlt = 64,
                   evRightAlt = 108, evLeftSuper = 133, evRightSuper = 134, evCaps = 66, evFn = 151;
constexpr unsigned long fnKeysym = 0x100811D0;
} // namespace

TEST(X11KeyTranslator, KeysByUsPositionWhateverTheirSymbol) {
    // The last two codes have no counterpart, yet they still give a key down and a key up, both
    // carrying VirtualKey::unmapped rather than being dropped.
    const std::pair<unsigned, std::uint16_t> table[] = {{evA, 0},
                                                        {evD, 2},
                                                        {evQ, 12},
                                                        {evZ, 6},
                                                        {evOne, 18},
                                                        {evSpace, 49},
                                                        {evEsc, 53},
                                                        {evF1, 122},
                                                        {36, 36},
                                                        {22, 51},
                                                        {23, 48},
                                                        {111, 126},
                                                        {116, 125},
                                                        {113, 123},
                                                        {114, 124},
                                                        {47, 41},
                                                        {48, 39},
                                                        {61, 44},
                                                        {94, 10},
                                                        {255, VirtualKey::unmapped},
                                                        {8, VirtualKey::unmapped}};
    for (const auto& [xcode, expected] : table) {
        // A new translator per row, so that no key held in an earlier row can mark this press as a
        // repeat or add flags.
        X11KeyTranslator t;
        // The symbol of an ordinary key does not matter: a French layout's 'q' at the 'a' place is still 'a'.
        const auto down = t.translate(xcode, XK_q, true, false);
        ASSERT_TRUE(down) << xcode;
        EXPECT_EQ(down->type, KeyboardEvent::keyDown);
        EXPECT_EQ(down->keyCode, expected) << xcode;
        const auto up = t.translate(xcode, XK_q, false, false);
        ASSERT_TRUE(up);
        EXPECT_EQ(up->type, KeyboardEvent::keyUp);
        EXPECT_EQ(up->keyCode, expected);
    }
}

TEST(X11KeyTranslator, ModifiersBySymbol) {
    struct Case {
        unsigned xcode;
        unsigned long keysym;
        std::uint16_t keyCode;
        std::uint64_t bit;
    };
    // Right Control is the odd one: it reports the function bit with key code 63, just like the
    // evFn row, and not the control bit. The key code also follows the symbol, so Super on the
    // left Control key gives 55, not 59.
    const Case cases[] = {
        {evLeftShift, XK_Shift_L, 56, K::shift},
        {evRightShift, XK_Shift_R, 60, K::shift},
        {evLeftCtrl, XK_Control_L, 59, K::control},
        {evRightCtrl, XK_Control_R, 63, K::function},
        {evLeftAlt, XK_Alt_L, 58, K::option},
        {evLeftAlt, XK_Meta_L, 58, K::option},
        {evRightAlt, XK_Alt_R, 61, K::option},
        {evRightAlt, XK_ISO_Level3_Shift, 61, K::option},
        {evLeftSuper, XK_Super_L, 55, K::command},
        {evRightSuper, XK_Super_R, 54, K::command},
        {evFn, fnKeysym, 63, K::function},
        // Swapped keys follow their symbol, not their place.
        {evLeftCtrl, XK_Super_L, 55, K::command},
    };
    for (const auto& c : cases) {
        X11KeyTranslator t;
        const auto down = t.translate(c.xcode, c.keysym, true, false, 77);
        ASSERT_TRUE(down) << c.keysym;
        // The last argument of translate() comes back unchanged as the last field, which is why
        // press and release pass different numbers.
        EXPECT_EQ(*down, (KeyboardEvent{KeyboardEvent::flagsChanged, c.bit, c.keyCode, false, 77}))
            << c.keysym;
        const auto up = t.translate(c.xcode, c.keysym, false, false, 78);
        ASSERT_TRUE(up);
        // Letting go of a modifier is again a flagsChanged event, not a keyUp. What tells it from
        // the press is the cleared bit.
        EXPECT_EQ(*up, (KeyboardEvent{KeyboardEvent::flagsChanged, 0, c.keyCode, false, 78})) << c.keysym;
    }
}

TEST(X11KeyTranslator, FlagsFollowTheHeldModifiers) {
    // One translator runs through the whole sequence, and each expectation builds on the keys
    // still held from the lines before.
    X11KeyTranslator t;
    t.translate(evLeftSuper, XK_Super_L, true, false);
    EXPECT_EQ(t.translate(evLeftShift, XK_Shift_L, true, false)->modifierFlags, K::command | K::shift);
    // Both Shift keys down, one up: Shift is still held.
    t.translate(evRightShift, XK_Shift_R, true, false);
    EXPECT_EQ(t.translate(evLeftShift, XK_Shift_L, false, false)->modifierFlags, K::command | K::shift);
    const auto d = t.translate(evD, XK_d, true, false);
    EXPECT_EQ(d->modifierFlags, K::command | K::shift);
    // Command goes up while D is still down. The later release of D carries the flags of that
    // moment, only Shift, and not those D was pressed with.
    EXPECT_EQ(t.translate(evLeftSuper, XK_Super_L, false, false)->modifierFlags, K::shift);
    EXPECT_EQ(t.translate(evD, XK_d, false, false)->modifierFlags, K::shift);
}

TEST(X11KeyTranslator, RepeatsAreMarkedAndModifierRepeatsDropped) {
    X11KeyTranslator t;
    EXPECT_FALSE(t.translate(evD, XK_d, true, false)->isAutoRepeat);
    // A second press without a release is a repeat even when the source does not say so.
    EXPECT_TRUE(t.translate(evD, XK_d, true, false)->isAutoRepeat);
    // The source's own repeat mark is honoured as well. Only the release that follows makes the
    // next press of D count as a new one.
    EXPECT_TRUE(t.translate(evD, XK_d, true, true)->isAutoRepeat);
    t.translate(evD, XK_d, false, false);
    EXPECT_FALSE(t.translate(evD, XK_d, true, false)->isAutoRepeat);

    ASSERT_TRUE(t.translate(evLeftShift, XK_Shift_L, true, false));
    // For a modifier already held, a further press gives no event at all, with or without the
    // repeat mark, because the flags do not change.
    EXPECT_FALSE(t.translate(evLeftShift, XK_Shift_L, true, false));
    EXPECT_FALSE(t.translate(evLeftShift, XK_Shift_L, true, true));
    // A release of a modifier pressed before we listened changes nothing.
    EXPECT_FALSE(t.translate(evLeftCtrl, XK_Control_L, false, false));
}

// Caps Lock is a toggle, unlike the other modifiers: a press flips the bit, and a release neither
// clears it nor gives an event.
TEST(X11KeyTranslator, CapsLockReportsEachPressAsAFlagsChange) {
    X11KeyTranslator t;
    const auto on = t.translate(evCaps, XK_Caps_Lock, true, false, 5);
    ASSERT_TRUE(on);
    EXPECT_EQ(*on, (KeyboardEvent{KeyboardEvent::flagsChanged, K::capsLock, 57, false, 5}));
    // A repeated press must not flip the state, or holding the key down would switch the lock on
    // and off.
    EXPECT_FALSE(t.translate(evCaps, XK_Caps_Lock, true, true));
    EXPECT_FALSE(t.translate(evCaps, XK_Caps_Lock, false, false));
    // The lock still shows in the flags of other keys after Caps Lock itself was let go.
    EXPECT_EQ(t.translate(evD, XK_d, true, false)->modifierFlags, K::capsLock);
    // The release above makes this a new press, so it flips the lock back off and reports flags of
    // 0.
    const auto off = t.translate(evCaps, XK_Caps_Lock, true, false);
    ASSERT_TRUE(off);
    EXPECT_EQ(off->modifierFlags, 0u);
    EXPECT_EQ(off->keyCode, 57);
}

TEST(X11KeyTranslator, ResetForgetsHeldKeys) {
    X11KeyTranslator t;
    t.translate(evLeftShift, XK_Shift_L, true, false);
    t.translate(evD, XK_d, true, false);
    // Neither key was released, so without this call A would carry the Shift flag and the next
    // press of D would count as a repeat.
    t.reset();
    EXPECT_EQ(t.translate(evA, XK_a, true, false)->modifierFlags, 0u);
    EXPECT_FALSE(t.translate(evD, XK_d, true, false)->isAutoRepeat);
}
