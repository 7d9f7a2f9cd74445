/*
 * Defines the setting enumerations and, beside each, the table of strings under which its cases
 * are stored. rawValue(), fromRawValue() and allCases() work from these tables, so a case missing
 * from its table would be written as an empty string, never read back and not listed. The free
 * functions turn a case into what the app uses, such as a shortcut, a title or a number of
 * seconds.
 */
#pragma once

#include "HLVPrototype/Core/RawValues.h"
#include "HLVPrototype/Core/ShortcutConfiguration.h"

#include <QHashFunctions>
#include <QString>

#include <optional>
#include <span>

namespace hlv {

// Only a reference is passed here, so this declaration is enough and users of the header don't
// pull in the defaults class.
class UserDefaults;

// Names a shortcut without its details; configuration() supplies the kind, key code, modifiers and
// label.
enum class ShortcutChoice {
    functionKey,
    optionKey,
    doubleTapOption,
    capsLock,
    controlKey,
    disabled,
    commandShiftD,
    optionSpace,
    controlSpace,
};
// These strings are what gets stored, so changing one makes values saved under the old string
// unreadable: fromRawValue() returns nothing for them. Renaming an enumerator alone leaves stored
// values readable.
template <> struct RawValues<ShortcutChoice> {
    static constexpr std::pair<ShortcutChoice, const char*> table[] = {
        {ShortcutChoice::functionKey, "functionKey"},         {ShortcutChoice::optionKey, "optionKey"},
        {ShortcutChoice::doubleTapOption, "doubleTapOption"}, {ShortcutChoice::capsLock, "capsLock"},
        {ShortcutChoice::controlKey, "controlKey"},           {ShortcutChoice::disabled, "disabled"},
        {ShortcutChoice::commandShiftD, "commandShiftD"},     {ShortcutChoice::optionSpace, "optionSpace"},
        {ShortcutChoice::controlSpace, "controlSpace"},
    };
};
ShortcutConfiguration configuration(ShortcutChoice choice);

// The order is shared with the list in title(), which uses the case's position as its index;
// insert or move a case in both places.
enum class DictationLanguage {
    english,
    spanish,
    french,
    german,
    italian,
    portuguese,
    romanian,
    dutch,
    danish,
    swedish,
    finnish,
    hungarian,
    estonian,
    latvian,
    lithuanian,
    maltese,
    polish,
    czech,
    slovak,
    slovenian,
    croatian,
    bosnian,
    russian,
    ukrainian,
    belarusian,
    bulgarian,
    serbian,
    greek,
};
// The stored form is a two-letter language code, not the case name: "de" is read as german, while
// "german" or "DE" gives nothing.
template <> struct RawValues<DictationLanguage> {
    static constexpr std::pair<DictationLanguage, const char*> table[] = {
        {DictationLanguage::english, "en"},    {DictationLanguage::spanish, "es"},
        {DictationLanguage::french, "fr"},     {DictationLanguage::german, "de"},
        {DictationLanguage::italian, "it"},    {DictationLanguage::portuguese, "pt"},
        {DictationLanguage::romanian, "ro"},   {DictationLanguage::dutch, "nl"},
        {DictationLanguage::danish, "da"},     {DictationLanguage::swedish, "sv"},
        {DictationLanguage::finnish, "fi"},    {DictationLanguage::hungarian, "hu"},
        {DictationLanguage::estonian, "et"},   {DictationLanguage::latvian, "lv"},
        {DictationLanguage::lithuanian, "lt"}, {DictationLanguage::maltese, "mt"},
        {DictationLanguage::polish, "pl"},     {DictationLanguage::czech, "cs"},
        {DictationLanguage::slovak, "sk"},     {DictationLanguage::slovenian, "sl"},
        {DictationLanguage::croatian, "hr"},   {DictationLanguage::bosnian, "bs"},
        {DictationLanguage::russian, "ru"},    {DictationLanguage::ukrainian, "uk"},
        {DictationLanguage::belarusian, "be"}, {DictationLanguage::bulgarian, "bg"},
        {DictationLanguage::serbian, "sr"},    {DictationLanguage::greek, "el"},
    };
};
// The English display name ("English", "Greek", …); not localised.
QString title(DictationLanguage language);

// The cases carry no languages themselves: which ones are selected, or which single one, has to be
// kept elsewhere.
enum class DictationLanguageMode { automaticAll, selected, single };
template <> struct RawValues<DictationLanguageMode> {
    static constexpr std::pair<DictationLanguageMode, const char*> table[] = {
        {DictationLanguageMode::automaticAll, "automaticAll"},
        {DictationLanguageMode::selected, "selected"},
        {DictationLanguageMode::single, "single"},
    };
};

enum class OverlayPosition { top, right, bottom, left };
template <> struct RawValues<OverlayPosition> {
    static constexpr std::pair<OverlayPosition, const char*> table[] = {
        {OverlayPosition::top, "top"},
        {OverlayPosition::right, "right"},
        {OverlayPosition::bottom, "bottom"},
        {OverlayPosition::left, "left"},
    };
};
constexpr bool isHorizontal(OverlayPosition p) {
    return p == OverlayPosition::top || p == OverlayPosition::bottom;
}

// The lengths are not held here but in retentionInterval(), so a new case needs an entry there as
// well; otherwise it would count as forever.
enum class HistoryRetention { forever, fiveMinutes, oneDay, oneWeek, oneMonth, threeMonths };
template <> struct RawValues<HistoryRetention> {
    static constexpr std::pair<HistoryRetention, const char*> table[] = {
        {HistoryRetention::forever, "forever"},   {HistoryRetention::fiveMinutes, "fiveMinutes"},
        {HistoryRetention::oneDay, "oneDay"},     {HistoryRetention::oneWeek, "oneWeek"},
        {HistoryRetention::oneMonth, "oneMonth"}, {HistoryRetention::threeMonths, "threeMonths"},
    };
};
// Seconds an entry is kept; nothing for `forever`.
std::optional<double> retentionInterval(HistoryRetention retention);

enum class SmartRefinementRoutingMode { automaticByLanguage, selectedMultilingualModel };
template <> struct RawValues<SmartRefinementRoutingMode> {
    static constexpr std::pair<SmartRefinementRoutingMode, const char*> table[] = {
        {SmartRefinementRoutingMode::automaticByLanguage, "automaticByLanguage"},
        {SmartRefinementRoutingMode::selectedMultilingualModel, "selectedMultilingualModel"},
    };
};

// Reads the one setting that is only ever read: "settings.showInDock", true unless it holds
// the Boolean false.
struct DockIconPreference {
    // Each call asks the defaults passed in; nothing is kept here between calls.
    static bool value(const UserDefaults& defaults);
};

} // namespace hlv
