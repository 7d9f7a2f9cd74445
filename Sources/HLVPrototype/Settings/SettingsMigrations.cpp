/*
 * Brings settings stored by earlier forms of the app into the keys and values in use now. One part
 * reads an older defaults file from disk and fills the gaps in the store it is given; the others
 * are separate steps that SettingsRepository calls while it is built. They share no state except
 * the store, where marker keys record that a one-time step has been done. The vocabulary step is
 * split in three, so that the plain text is dropped from the defaults only after sealing has
 * succeeded.
 */
#include "HLVPrototype/Settings/SettingsMigrations.h"

#include "HLVPrototype/Settings/SettingKey.h"

#include "HLVPlatform/Defaults/JsonFileUserDefaults.h"
#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Paths/XdgPaths.h"
#include "HLVPlatform/Util/AtomicFile.h"
#include "HLVPrototype/Settings/SecureLocalFile.h"

namespace hlv {

namespace {

constexpr const char* kQwenMigrationKey = "settings.smartLocalQwenMigration";
constexpr const char* kLegacyVocabularyKey = "settings.personalVocabulary";

constexpr const char* logCategory = "Settings";
// A defaults file is small; anything larger is not one.
constexpr qint64 maximumLegacyFileBytes = 16 * 1024 * 1024;

QString key(const char* name) {
    return QString::fromLatin1(name);
}

} // namespace

QString LegacyPreferenceMigration::legacyFilePath() {
    return XdgPaths::configHome() + QStringLiteral("/halvane/app.hlv.prototype.json");
}

std::optional<QVariantMap> LegacyPreferenceMigration::migratedLegacyPreferences() {
    // Decoded here rather than opened as a store, which would move an unreadable file aside.
    const FileReadResult file = readWholeFile(legacyFilePath(), maximumLegacyFileBytes);
    // A read that is not ok and data that does not decode both end as no values; run() then still
    // sets its marker, so the file is not tried again at a later start.
    if (file.status != FileReadResult::Status::ok)
        return std::nullopt;
    const std::optional<QHash<QString, QVariant>> values = JsonFileUserDefaults::decode(file.data);
    if (!values)
        return std::nullopt;
    QVariantMap map;
    for (auto it = values->constBegin(); it != values->constEnd(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

void LegacyPreferenceMigration::copy(const QVariantMap& legacy, UserDefaults& into) {
    for (auto it = legacy.constBegin(); it != legacy.constEnd(); ++it) {
        // Keys outside "settings." stay behind, and a value already in the store wins over the
        // legacy one.
        if (!it.key().startsWith(QLatin1String("settings.")) || into.contains(it.key()))
            continue;
        into.set(it.key(), it.value());
    }
}

void LegacyPreferenceMigration::run(UserDefaults& defaults) {
    if (defaults.boolValue(key(markerKey)).value_or(false))
        return;
    if (const std::optional<QVariantMap> legacy = migratedLegacyPreferences())
        copy(*legacy, defaults);
    // Set after the copy: if the app stops in between, the next start copies again and skips the
    // keys that already arrived.
    defaults.set(key(markerKey), true);
}

namespace SettingsMigrations {

ShortcutConfiguration legacyShortcut(UserDefaults& defaults) {
    ShortcutChoice choice = ShortcutChoice::functionKey;
    // An absent preset and an unknown one both end as the function key. The preset itself is left
    // in the store.
    if (const std::optional<QString> stored = defaults.stringValue(key("settings.shortcut")))
        choice = fromRawValue<ShortcutChoice>(*stored).value_or(ShortcutChoice::functionKey);
    defaults.set(key("settings.fnDefaultMigration"), true);
    return configuration(choice);
}

LegacyLanguages legacyLanguages(const UserDefaults& defaults) {
    const auto language = [&](const char* name, DictationLanguage fallback) {
        if (const std::optional<QString> code = defaults.stringValue(key(name)))
            return fromRawValue<DictationLanguage>(*code).value_or(fallback);
        return fallback;
    };
    return {language("settings.primaryLanguage", DictationLanguage::english),
            language("settings.secondaryLanguage", DictationLanguage::russian)};
}

QString modelMigrationNotice(SmartLocalModel previous) {
    return QStringLiteral("Your previous model, ") + title(previous) +
           QStringLiteral(
               ", is unavailable. Gemma was selected so you can stay offline. You can download and "
               "select your previous model in Speech Models.");
}

SmartModelChoice chooseSmartLocalModel(UserDefaults& defaults, bool fullGemmaCatalog,
                                       const std::function<bool(SmartLocalModel)>& modelIsReady) {
    std::optional<SmartLocalModel> stored;
    // An unknown raw value leaves `stored` empty, so it counts as no selection: Gemma is used and
    // no replacement is recorded.
    if (const std::optional<QString> raw = defaults.stringValue(SettingKeys::smartLocalModel.key()))
        stored = fromRawValue<SmartLocalModel>(*raw);
    // A selection of the old catalogue: Smart formatting on meant the balanced Qwen model.
    if (!stored && fullGemmaCatalog &&
        defaults.boolValue(key(kQwenMigrationKey)).value_or(false) &&
        defaults.boolValue(SettingKeys::smartFormatting.key()).value_or(false))
        stored = SmartLocalModel::qwen17;

    SmartLocalModel chosen = stored.value_or(SmartLocalModel::gemma4E2B);
    // The selection is replaced only when it is not ready and Gemma is. If neither is ready, the
    // user's choice stands.
    if (fullGemmaCatalog && stored && !modelIsReady(chosen) && modelIsReady(SmartLocalModel::gemma4E2B))
        chosen = SmartLocalModel::gemma4E2B;
    // Example: Qwen is stored but not ready, and Gemma is ready. Qwen is remembered as the
    // previous selection and Gemma is stored, so the next start finds Gemma and changes nothing.
    if (stored && chosen != *stored) {
        defaults.set(key(SettingKeys::modelMigrationPreviousSelection), rawValue(*stored));
        defaults.set(SettingKeys::smartLocalModel.key(), rawValue(chosen));
    }

    SmartModelChoice choice{chosen, std::nullopt};
    // Built from the remembered key rather than from this run's replacement, so the notice returns
    // at each start until dismissModelMigrationNotice() removes the key.
    if (const std::optional<QString> raw =
            defaults.stringValue(key(SettingKeys::modelMigrationPreviousSelection)))
        if (const std::optional<SmartLocalModel> previous = fromRawValue<SmartLocalModel>(*raw))
            choice.notice = modelMigrationNotice(*previous);
    return choice;
}

bool switchOffSmartFormattingOnce(UserDefaults& defaults) {
    if (defaults.boolValue(key(kQwenMigrationKey)).value_or(false))
        return false;
    // The setting goes first and the marker last, so a run cut short between the two switches off
    // again next time.
    defaults.set(SettingKeys::smartFormatting.key(), false);
    defaults.set(key(kQwenMigrationKey), true);
    return true;
}

std::optional<QString> plainTextVocabulary(const UserDefaults& defaults) {
    return defaults.stringValue(key(kLegacyVocabularyKey));
}

bool sealPlainTextVocabulary(const QString& text, SecureLocalFile& storage) {
    // On failure the caller gets false and the plain text must stay in the defaults, as it may be
    // the only copy.
    const SecureResult<void> moved =
        text.isEmpty() ? storage.deleteCryptographically() : storage.write(text.toUtf8());
    if (!moved) {
        Log::warning(
            logCategory,
            QStringLiteral("event=vocabulary_move_failed error=\"%1\"").arg(moved.error().description()));
        return false;
    }
    return true;
}

void forgetPlainTextVocabulary(UserDefaults& defaults) {
    defaults.remove(key(kLegacyVocabularyKey));
}

} // namespace SettingsMigrations

} // namespace hlv
