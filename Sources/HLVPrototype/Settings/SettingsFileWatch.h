#pragma once

#include "HLVPlatform/Defaults/JsonFileUserDefaults.h"

#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace hlv {

class SettingsRepository;

// Tells the user, through the settings' notice, that the settings file was damaged (once, at the
// load) and that settings cannot be saved (once per run, at the first save that fails). Saves
// that fail before the settings exist are told when they are shown.
class SettingsFileWatch {
public:
    // Installs itself as the store's save-failure handler; the store must outlive it.
    explicit SettingsFileWatch(JsonFileUserDefaults& defaults);
    ~SettingsFileWatch();

    void showIn(SettingsRepository& settings);

    static QString damagedText(const JsonFileUserDefaults::Damage& damage);
    // The name the settings window gives the setting stored under `key`; none for a value the
    // app keeps for itself.
    static std::optional<QString> settingTitle(const QString& key);
    static QString cannotSaveText(const QString& path, const QString& reason);

private:
    struct State {
        QPointer<SettingsRepository> settings;
        QString path;
        QString firstFailure;
        bool told = false;
    };
    JsonFileUserDefaults& m_defaults;
    std::shared_ptr<State> m_state;
};

} // namespace hlv
