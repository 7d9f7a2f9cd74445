#pragma once

#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPrototype/Core/SettingValueTypes.h"
#include "HLVPrototype/Core/SmartLocalModel.h"

#include <QString>

#include <type_traits>

namespace hlv {

// One stored setting: its defaults key and the value used when nothing valid is stored.
// Booleans are stored as Booleans, enumerations as their raw-value strings.
template <class T> struct SettingKey {
    const char* name;
    T fallback;

    QString key() const { return QString::fromLatin1(name); }

    T read(const UserDefaults& defaults) const {
        if constexpr (std::is_same_v<T, bool>) {
            return defaults.boolValue(key()).value_or(fallback);
        } else {
            if (const std::optional<QString> raw = defaults.stringValue(key()))
                return fromRawValue<T>(*raw).value_or(fallback);
            return fallback;
        }
    }

    void write(UserDefaults& defaults, const T& value) const {
        if constexpr (std::is_same_v<T, bool>)
            defaults.set(key(), value);
        else
            defaults.set(key(), rawValue(value));
    }
};

// Every setting the repository keeps in the defaults, each key written once.
namespace SettingKeys {
inline constexpr SettingKey<DictationLanguage> singleLanguage{"settings.singleLanguage", DictationLanguage::english};
inline constexpr SettingKey<DictationLanguageMode> languageMode{"settings.languageMode",
                                                                DictationLanguageMode::automaticAll};
inline constexpr SettingKey<bool> feedbackSound{"settings.feedbackSound", true};
inline constexpr SettingKey<bool> smartFormatting{"settings.smartFormatting", false};
inline constexpr SettingKey<SmartLocalModel> smartLocalModel{"settings.smartLocalModel", SmartLocalModel::gemma4E2B};
inline constexpr SettingKey<SmartRefinementRoutingMode> smartRefinementRouting{
    "settings.smartRefinementRouting", SmartRefinementRoutingMode::automaticByLanguage};
inline constexpr SettingKey<bool> historyEnabled{"settings.historyEnabled", false};
inline constexpr SettingKey<HistoryRetention> historyRetention{"settings.historyRetention",
                                                               HistoryRetention::forever};
inline constexpr SettingKey<bool> removeFillerWords{"settings.removeFillerWords", false};
inline constexpr SettingKey<bool> processWhileRecording{"settings.processWhileRecording", true};
inline constexpr SettingKey<bool> insertWhileRecording{"settings.insertWhileRecording", false};
inline constexpr SettingKey<bool> restorePreviousClipboard{"settings.restorePreviousClipboard", true};
inline constexpr SettingKey<OverlayPosition> overlayAnchor{"settings.overlayAnchor", OverlayPosition::right};
// Stored in formats of their own: a JSON document and an array of raw values.
inline constexpr const char* shortcutConfiguration = "settings.shortcutConfiguration";
inline constexpr const char* selectedLanguages = "settings.selectedLanguages";
// The selection a model migration replaced, kept for its notice.
inline constexpr const char* modelMigrationPreviousSelection = "settings.modelMigrationPreviousSelection";
} // namespace SettingKeys

} // namespace hlv
