#pragma once

#include "HLVPrototype/Core/SettingValueTypes.h"
#include "HLVPrototype/Core/ShortcutConfiguration.h"
#include "HLVPrototype/Core/SmartLocalModel.h"
#include "HLVPrototype/Settings/SecureStorageStatus.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace hlv {

class SecureLocalFile;
class UserDefaults;

// Copies the preferences of the app's earlier identity ("app.hlv.prototype") into the current
// user defaults, once.
struct LegacyPreferenceMigration {
    static constexpr const char* markerKey = "migration.productionBundleIdentity.v1";

    // <config>/halvane/app.hlv.prototype.json, the defaults file of the earlier identity.
    static QString legacyFilePath();
    // The legacy file's values, or nothing when it is absent or unreadable. The file is
    // never changed.
    static std::optional<QVariantMap> migratedLegacyPreferences();
    // Copies every "settings." entry the store does not hold yet; never overwrites.
    static void copy(const QVariantMap& legacy, UserDefaults& into);
    // The whole rule: skipped once the marker is set; sets the marker in any case.
    static void run(UserDefaults& defaults);
};

// The rules that carry older settings into the current form while the settings repository
// is built. Each reads and writes only the store it is given.
namespace SettingsMigrations {

// The shortcut from the legacy preset key ("settings.shortcut"), Fn held by default; marks
// "settings.fnDefaultMigration".
ShortcutConfiguration legacyShortcut(UserDefaults& defaults);

// The legacy primary and secondary languages (English and Russian by default).
struct LegacyLanguages {
    DictationLanguage primary;
    DictationLanguage secondary;
};
LegacyLanguages legacyLanguages(const UserDefaults& defaults);

// The Smart Local model to use and, while the previous selection is remembered, the notice
// that tells the user it was replaced.
struct SmartModelChoice {
    SmartLocalModel model;
    std::optional<QString> notice;
};
SmartModelChoice chooseSmartLocalModel(UserDefaults& defaults, bool fullGemmaCatalog,
                                       const std::function<bool(SmartLocalModel)>& modelIsReady);
QString modelMigrationNotice(SmartLocalModel previous);

// Smart formatting switched off once for the move to the new model catalogue. True when it
// applied (the setting is then off).
bool switchOffSmartFormattingOnce(UserDefaults& defaults);

// A vocabulary kept as text in the user defaults is moved into the encrypted file, only when the
// file and its legacy file are both absent: the text is read from the defaults (main thread),
// sealed into the file (storage worker), and, once sealed, forgotten in the defaults.
std::optional<QString> plainTextVocabulary(const UserDefaults& defaults);
// True when the file now holds `text` (an empty text leaves no file).
bool sealPlainTextVocabulary(const QString& text, SecureLocalFile& storage);
void forgetPlainTextVocabulary(UserDefaults& defaults);

} // namespace SettingsMigrations

} // namespace hlv
