/*
 * Turns setting choices into the values the app works with: a shortcut choice into a full
 * shortcut, a language into its English name, a retention choice into seconds. Each function is a
 * fixed mapping of its argument, except for the Dock setting, which is read from the defaults
 * passed in.
 */
#include "HLVPrototype/Core/SettingValueTypes.h"

#include "HLVPlatform/Defaults/UserDefaults.h"

namespace hlv {

ShortcutConfiguration configuration(ShortcutChoice choice) {
    using Kind = ShortcutConfiguration::Kind;
    using namespace ModifierFlags;
    // Choices that have a ready-made shortcut use it; the others are spelled out in the order
    // kind, key code, modifier flags, label.
    switch (choice) {
    case ShortcutChoice::functionKey:
        return ShortcutConfiguration::fnHeld();
    case ShortcutChoice::optionKey:
        return {Kind::modifiersOnly, 58, option, QStringLiteral("Option")};
    case ShortcutChoice::doubleTapOption:
        return ShortcutConfiguration::optionDoubleTap();
    case ShortcutChoice::capsLock:
        return ShortcutConfiguration::capsLockKey();
    case ShortcutChoice::controlKey:
        return {Kind::modifiersOnly, 59, control, QStringLiteral("Control")};
    case ShortcutChoice::disabled:
        return ShortcutConfiguration::noShortcut();
    case ShortcutChoice::commandShiftD:
        return ShortcutConfiguration::commandShiftD();
    case ShortcutChoice::optionSpace:
        return {Kind::key, 49, option, QStringLiteral("Space")};
    case ShortcutChoice::controlSpace:
        return {Kind::key, 49, control, QStringLiteral("Space")};
    }
    // A value outside the enumeration gets the same shortcut as functionKey.
    return ShortcutConfiguration::fnHeld();
}

QString title(DictationLanguage language) {
    static constexpr const char* titles[] = {
        "English",    "Spanish", "French",    "German",     "Italian",   "Portuguese", "Romanian",
        "Dutch",      "Danish",  "Swedish",   "Finnish",    "Hungarian", "Estonian",   "Latvian",
        "Lithuanian", "Maltese", "Polish",    "Czech",      "Slovak",    "Slovenian",  "Croatian",
        "Bosnian",    "Russian", "Ukrainian", "Belarusian", "Bulgarian", "Serbian",    "Greek",
    };
    // The enumerator's position is the index, english at 0 and greek at 27, so the list must keep
    // the enumeration's order and length.
    return QString::fromLatin1(titles[static_cast<int>(language)]);
}

std::optional<double> retentionInterval(HistoryRetention retention) {
    switch (retention) {
    case HistoryRetention::forever:
        return std::nullopt;
    case HistoryRetention::fiveMinutes:
        return 300.0;
    case HistoryRetention::oneDay:
        return 86400.0;
    case HistoryRetention::oneWeek:
        return 604800.0;
    // A month counts as 30 days, 30 * 86400 = 2592000 seconds, and three months as 90.
    case HistoryRetention::oneMonth:
        return 2592000.0;
    case HistoryRetention::threeMonths:
        return 7776000.0;
    }
    return std::nullopt;
}

bool DockIconPreference::value(const UserDefaults& defaults) {
    return defaults.boolValue(QStringLiteral("settings.showInDock")).value_or(true);
}

} // namespace hlv
