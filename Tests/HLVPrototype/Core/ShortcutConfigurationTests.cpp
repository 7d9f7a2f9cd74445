/*
 * Checks how a shortcut is written to and read from JSON, how it is shown to the user, and how a
 * distribution channel restricts it. Decoding yields either a complete configuration or nothing,
 * so a bad field rejects the whole object. The channel policy always yields a usable
 * configuration: it keeps the shortcut, strips extra modifier bits, or replaces it with a preset
 * that depends on the channel.
 */
#include "HLVPrototype/Core/ShortcutConfiguration.h"

#include <gtest/gtest.h>

using namespace hlv;
using Kind = ShortcutConfiguration::Kind;
namespace M = ModifierFlags;

TEST(ShortcutConfiguration, JsonHasKeyOrderAndRoundTrips) {
    // The bytes are compared, so the order of the keys on output is fixed. The last check of this
    // test shows that input may have them in another order.
    EXPECT_EQ(ShortcutConfiguration::commandShiftD().toJson(),
              QByteArray(R"({"kind":"key","keyCode":2,"modifierRawValue":1179648,"keyLabel":"D"})"));
    // The last value covers the limits: 65535 is the largest key code accepted, and the mask with
    // all 64 bits set would lose digits if it passed through a double. Its label needs non-ASCII
    // text, a quote and a backslash to survive the round trip.
    const ShortcutConfiguration values[] = {
        ShortcutConfiguration::fnHeld(),
        ShortcutConfiguration::optionDoubleTap(),
        ShortcutConfiguration::capsLockKey(),
        ShortcutConfiguration::noShortcut(),
        {Kind::key, 65535, 0xFFFFFFFFFFFFFFFFull, QStringLiteral("Ä\"\\")}};
    for (const auto& v : values)
        EXPECT_EQ(ShortcutConfiguration::fromJson(v.toJson()), v) << v.toJson().toStdString();
    EXPECT_EQ(ShortcutConfiguration::fromJson(
                  R"({"keyLabel":"D","modifierRawValue":1179648,"keyCode":2,"kind":"key"})"),
              ShortcutConfiguration::commandShiftD());
}

TEST(ShortcutConfiguration, DecodingRejects) {
    // Nearly every row breaks a valid object in one place. A kind must match exactly, a field may
    // not be missing or null, and numbers must be whole, in range and not quoted, so 65536, -1,
    // 2.5 and "2" all fail for the key code. The last two rows are an array and text that is no
    // JSON.
    const char* bad[] = {
        R"({"kind":"Key","keyCode":2,"modifierRawValue":0,"keyLabel":"D"})",
        R"({"kind":"hyper","keyCode":2,"modifierRawValue":0,"keyLabel":"D"})",
        R"({"kind":"key","keyCode":2,"modifierRawValue":0})",
        R"({"kind":"key","keyCode":65536,"modifierRawValue":0,"keyLabel":"D"})",
        R"({"kind":"key","keyCode":-1,"modifierRawValue":0,"keyLabel":"D"})",
        R"({"kind":"key","keyCode":2.5,"modifierRawValue":0,"keyLabel":"D"})",
        R"({"kind":"key","keyCode":"2","modifierRawValue":0,"keyLabel":"D"})",
        R"({"kind":"key","keyCode":2,"modifierRawValue":-1,"keyLabel":"D"})",
        R"({"kind":"key","keyCode":2,"modifierRawValue":1e30,"keyLabel":"D"})",
        R"({"kind":"key","keyCode":2,"modifierRawValue":0,"keyLabel":null})",
        R"({"kind":1,"keyCode":2,"modifierRawValue":0,"keyLabel":"D"})",
        R"([1,2])",
        R"(not json)",
    };
    for (const char* json : bad)
        EXPECT_FALSE(ShortcutConfiguration::fromJson(json).has_value()) << json;
}

TEST(ShortcutConfiguration, Titles) {
    // Modifiers come from the mask, not the key code, in the fixed order Ctrl, Alt, Shift, Super,
    // Right Ctrl, with the key label last. A double tap reads "Double tap Alt" even when the mask
    // holds control. With no modifier and no usable label the title is "Not configured".
    const std::pair<ShortcutConfiguration, const char*> cases[] = {
        {ShortcutConfiguration::commandShiftD(), "Shift+Super+D"},
        {{Kind::modifiersOnly, 59, M::control | M::option, QString()}, "Ctrl+Alt"},
        {ShortcutConfiguration::fnHeld(), "Right Ctrl"},
        {{Kind::key, 1, M::control | M::option | M::shift | M::command | M::function, QStringLiteral("S")},
         "Ctrl+Alt+Shift+Super+Right Ctrl+S"},
        // The stored key label shows only with a key.
        {{Kind::modifiersOnly, 58, M::option, QStringLiteral("Option")}, "Alt"},
        {{Kind::modifiersOnly, 0, 0, QStringLiteral("X")}, "Not configured"},
        {{Kind::key, 0, 0, QString()}, "Not configured"},
        {{Kind::doubleTapModifier, 59, M::control, QString()}, "Double tap Alt"},
        {ShortcutConfiguration::capsLockKey(), "Caps Lock"},
        {ShortcutConfiguration::noShortcut(), "No shortcut"},
    };
    for (const auto& [value, title] : cases)
        EXPECT_EQ(value.title().toStdString(), title);
}

// A key with shift alone, or shift or command held alone, falls back to the Fn preset, while shift
// with command is kept. Bits outside the five modifiers are removed first: control, shift, caps
// lock and 0x100 become control and shift. A double tap must be option only, so an added shift
// falls back but a stray 0x20 does not. Caps lock and disabled shortcuts become their presets,
// whatever code, mask and label came in.
TEST(ShortcutDistributionPolicy, Direct) {
    const auto fn = ShortcutConfiguration::fnHeld();
    struct Case {
        ShortcutConfiguration in;
        ShortcutConfiguration out;
    };
    const Case cases[] = {
        {{Kind::key, 0, M::shift, QStringLiteral("A")}, fn},
        {{Kind::key, 0, M::control | M::shift | M::capsLock | 0x100, QStringLiteral("A")},
         {Kind::key, 0, M::control | M::shift, QStringLiteral("A")}},
        {{Kind::key, 40, M::function | M::command, QStringLiteral("K")},
         {Kind::key, 40, M::function | M::command, QStringLiteral("K")}},
        {{Kind::modifiersOnly, 56, M::shift, QStringLiteral("Shift")}, fn},
        {{Kind::modifiersOnly, 55, M::command, QStringLiteral("Command")}, fn},
        {{Kind::modifiersOnly, 55, 0, QString()}, fn},
        {{Kind::modifiersOnly, 55, M::shift | M::command, QStringLiteral("x")},
         {Kind::modifiersOnly, 55, M::shift | M::command, QStringLiteral("x")}},
        {{Kind::modifiersOnly, 63, M::shift | M::function, QStringLiteral("x")},
         {Kind::modifiersOnly, 63, M::shift | M::function, QStringLiteral("x")}},
        {{Kind::modifiersOnly, 58, M::option | M::capsLock, QStringLiteral("Option")},
         {Kind::modifiersOnly, 58, M::option, QStringLiteral("Option")}},
        {{Kind::doubleTapModifier, 58, M::option | M::shift, QStringLiteral("Option")}, fn},
        {{Kind::doubleTapModifier, 61, M::option | 0x20, QStringLiteral("x")},
         ShortcutConfiguration::optionDoubleTap()},
        {{Kind::capsLock, 3, M::command, QStringLiteral("x")}, ShortcutConfiguration::capsLockKey()},
        {{Kind::disabled, 3, M::command, QStringLiteral("x")}, ShortcutConfiguration::noShortcut()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ShortcutDistributionPolicy::sanitize(c.in, HLVDistributionChannel::direct), c.out)
            << c.in.toJson().toStdString();
}

TEST(ShortcutDistributionPolicy, AppStore) {
    const auto csd = ShortcutConfiguration::commandShiftD();
    // The fallback here is Command-Shift-D. A shortcut using the function modifier is replaced as
    // a whole and not reduced to its other modifiers, so K with function and command does not
    // become K with command. Having no shortcut is not allowed in this channel either, though the
    // direct channel keeps it.
    const std::pair<ShortcutConfiguration, ShortcutConfiguration> cases[] = {
        {{Kind::key, 40, M::function | M::command, QStringLiteral("K")}, csd},
        {{Kind::key, 40, M::control | M::capsLock, QStringLiteral("K")},
         {Kind::key, 40, M::control, QStringLiteral("K")}},
        {{Kind::key, 40, M::shift, QStringLiteral("K")}, csd},
        {ShortcutConfiguration::noShortcut(), csd},
        {ShortcutConfiguration::fnHeld(), csd},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(ShortcutDistributionPolicy::sanitize(in, HLVDistributionChannel::appStore), out);
}
