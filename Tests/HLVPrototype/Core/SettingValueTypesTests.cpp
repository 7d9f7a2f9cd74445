/*
 * Checks the fixed values behind the settings: the text form of each enum, the shortcut presets,
 * language titles, overlay direction, retention times and the Dock icon switch. One template does
 * the text checks for six enums, comparing the full case list with the expected strings and
 * converting in both directions. The Dock icon test works on an in-memory defaults store, where
 * each step overwrites the same key.
 */
#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPrototype/Core/SettingValueTypes.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace hlv;

// Compares by position, so a reordered case fails as well as a renamed one. Each string must
// contain a lower-case letter, because its upper-case form is expected to be refused.
template <class E> void expectRawValues(const std::vector<const char*>& raws) {
    const auto& cases = allCases<E>();
    // A different count ends the helper here, before the loop could index past the end of the
    // cases. It returns only from this call, so the caller goes on with the next enum.
    ASSERT_EQ(cases.size(), raws.size());
    for (std::size_t i = 0; i < raws.size(); ++i) {
        EXPECT_EQ(rawValue(cases[i]), QLatin1String(raws[i]));
        EXPECT_EQ(fromRawValue<E>(QLatin1String(raws[i])), cases[i]);
        EXPECT_FALSE(fromRawValue<E>(QString::fromLatin1(raws[i]).toUpper()).has_value()) << raws[i];
    }
    EXPECT_FALSE(fromRawValue<E>(QString()).has_value());
}

TEST(SettingValueTypes, RawValuesInDeclarationOrderAndCaseSensitive) {
    expectRawValues<ShortcutChoice>({"functionKey", "optionKey", "doubleTapOption", "capsLock", "controlKey",
                                     "disabled", "commandShiftD", "optionSpace", "controlSpace"});
    expectRawValues<DictationLanguage>({"en", "es", "fr", "de", "it", "pt", "ro", "nl", "da", "sv",
                                        "fi", "hu", "et", "lv", "lt", "mt", "pl", "cs", "sk", "sl",
                                        "hr", "bs", "ru", "uk", "be", "bg", "sr", "el"});
    expectRawValues<DictationLanguageMode>({"automaticAll", "selected", "single"});
    expectRawValues<OverlayPosition>({"top", "right", "bottom", "left"});
    expectRawValues<HistoryRetention>(
        {"forever", "fiveMinutes", "oneDay", "oneWeek", "oneMonth", "threeMonths"});
    expectRawValues<SmartRefinementRoutingMode>({"automaticByLanguage", "selectedMultilingualModel"});
    // The helper tries only text that is upper-case throughout. This adds a value that differs in
    // its first letter alone.
    EXPECT_FALSE(fromRawValue<ShortcutChoice>(QStringLiteral("FunctionKey")).has_value());
}

TEST(SettingValueTypes, ShortcutPresets) {
    using Kind = ShortcutConfiguration::Kind;
    // optionKey and doubleTapOption share key code 58 and mask 0x80000, so only the kind tells
    // them apart. The mask of commandShiftD combines two bits, 0x100000 and 0x20000, into
    // 0x120000.
    const std::tuple<ShortcutChoice, Kind, int, std::uint64_t, const char*> cases[] = {
        {ShortcutChoice::functionKey, Kind::modifiersOnly, 63, 0x800000, "Fn"},
        {ShortcutChoice::optionKey, Kind::modifiersOnly, 58, 0x80000, "Option"},
        {ShortcutChoice::doubleTapOption, Kind::doubleTapModifier, 58, 0x80000, "Option"},
        {ShortcutChoice::capsLock, Kind::capsLock, 57, 0, "Caps Lock"},
        {ShortcutChoice::controlKey, Kind::modifiersOnly, 59, 0x40000, "Control"},
        {ShortcutChoice::disabled, Kind::disabled, 0, 0, ""},
        {ShortcutChoice::commandShiftD, Kind::key, 2, 0x120000, "D"},
        {ShortcutChoice::optionSpace, Kind::key, 49, 0x80000, "Space"},
        {ShortcutChoice::controlSpace, Kind::key, 49, 0x40000, "Space"},
    };
    for (const auto& [choice, kind, code, bits, label] : cases) {
        const auto c = configuration(choice);
        EXPECT_EQ(c.kind, kind);
        EXPECT_EQ(c.keyCode, code);
        EXPECT_EQ(c.modifierRawValue, bits);
        EXPECT_EQ(c.keyLabel, QString::fromUtf8(label));
    }
}

TEST(SettingValueTypes, LanguageTitlesSortAndRetention) {
    EXPECT_EQ(title(DictationLanguage::greek), QStringLiteral("Greek"));
    EXPECT_EQ(title(DictationLanguage::belarusian), QStringLiteral("Belarusian"));
    std::vector<DictationLanguage> langs{DictationLanguage::russian, DictationLanguage::english,
                                         DictationLanguage::spanish};
    // Sorting by title puts Russian before Spanish. Declaration order and raw values ("en", "es",
    // "ru") would both put Spanish first, so the result shows that the titles decide.
    std::sort(langs.begin(), langs.end(), [](auto a, auto b) { return title(a) < title(b); });
    EXPECT_EQ(langs, (std::vector<DictationLanguage>{DictationLanguage::english, DictationLanguage::russian,
                                                     DictationLanguage::spanish}));
    EXPECT_FALSE(isHorizontal(OverlayPosition::left));
    EXPECT_TRUE(isHorizontal(OverlayPosition::bottom));
    // Keeping forever is expressed as no interval at all, not as zero or a huge number.
    EXPECT_FALSE(retentionInterval(HistoryRetention::forever).has_value());
    // Months are counted as 30 days: 30 × 86400 is 2592000 seconds, and three of them make
    // 7776000.
    EXPECT_EQ(retentionInterval(HistoryRetention::oneMonth), 2592000.0);
    EXPECT_EQ(retentionInterval(HistoryRetention::threeMonths), 7776000.0);
}

// The icon is shown when the key is missing and when the value has another type. The string
// "false" and the integer 0 would both turn into false through QVariant's own conversion, so the
// stored type has to be checked before the value.
TEST(DockIconPreference, OnlyBooleanFalseHidesTheIcon) {
    InMemoryUserDefaults d;
    EXPECT_TRUE(DockIconPreference::value(d));
    d.set(QStringLiteral("settings.showInDock"), false);
    EXPECT_FALSE(DockIconPreference::value(d));
    d.set(QStringLiteral("settings.showInDock"), QStringLiteral("false"));
    EXPECT_TRUE(DockIconPreference::value(d));
    d.set(QStringLiteral("settings.showInDock"), 0);
    EXPECT_TRUE(DockIconPreference::value(d));
}
