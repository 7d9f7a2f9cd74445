/*
 * Supplies the texts that settings show for their values, and the list of shortcut presets on
 * offer. Each title overload holds a constant table of value and text pairs and searches it
 * through one shared helper. A value without a row yields an empty string, which only the shortcut
 * overload replaces with another text.
 */
#include "HLVPrototype/Shell/Kit/SettingsTitles.h"

namespace hlv {

namespace {

// Scans the table in order and returns the first match. The array length is deduced, so a table
// can grow without a count to keep in step.
template <class E, std::size_t N> QString lookUp(const std::pair<E, const char*> (&table)[N], E value) {
    for (const auto& [v, text] : table)
        if (v == value)
            return QString::fromUtf8(text);
    return {};
}

} // namespace

QString title(ShortcutChoice choice) {
    static constexpr std::pair<ShortcutChoice, const char*> titles[] = {
        // The PC keyboard's names: the Fn preset is Right Ctrl unless the keyboard sends XF86Fn.
        {ShortcutChoice::functionKey, "Right Ctrl"},
        {ShortcutChoice::optionKey, "Alt"},
        {ShortcutChoice::doubleTapOption, "Double tap Alt"},
        {ShortcutChoice::capsLock, "Caps Lock"},
        {ShortcutChoice::controlKey, "Ctrl"},
        {ShortcutChoice::disabled, "No shortcut"},
    };
    // The presets that are not offered read as their shortcut.
    const QString text = lookUp(titles, choice);
    // An empty lookup means the preset has no row above, so the title comes from its configuration
    // instead.
    return text.isEmpty() ? configuration(choice).title() : text;
}

QString title(OverlayPosition position) {
    static constexpr std::pair<OverlayPosition, const char*> titles[] = {
        {OverlayPosition::top, "12 o\u2019clock"},
        {OverlayPosition::right, "3 o\u2019clock"},
        {OverlayPosition::bottom, "6 o\u2019clock"},
        {OverlayPosition::left, "9 o\u2019clock"},
    };
    return lookUp(titles, position);
}

QString title(HistoryRetention retention) {
    static constexpr std::pair<HistoryRetention, const char*> titles[] = {
        {HistoryRetention::forever, "Never delete automatically"},
        {HistoryRetention::fiveMinutes, "After 5 minutes"},
        {HistoryRetention::oneDay, "After 1 day"},
        {HistoryRetention::oneWeek, "After 1 week"},
        {HistoryRetention::oneMonth, "After 1 month"},
        {HistoryRetention::threeMonths, "After 3 months"},
    };
    return lookUp(titles, retention);
}

QString title(SmartRefinementRoutingMode mode) {
    static constexpr std::pair<SmartRefinementRoutingMode, const char*> titles[] = {
        {SmartRefinementRoutingMode::automaticByLanguage, "Automatic by language"},
        {SmartRefinementRoutingMode::selectedMultilingualModel, "Always use selected model"},
    };
    return lookUp(titles, mode);
}

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. Its six presets are the ones with a row in the shortcut title table; one added only
// here would show its configuration's title.
const std::vector<ShortcutChoice>& availableShortcutChoices() {
    static const std::vector<ShortcutChoice> choices{
        ShortcutChoice::functionKey, ShortcutChoice::optionKey,  ShortcutChoice::doubleTapOption,
        ShortcutChoice::capsLock,    ShortcutChoice::controlKey, ShortcutChoice::disabled};
    return choices;
}

} // namespace hlv
