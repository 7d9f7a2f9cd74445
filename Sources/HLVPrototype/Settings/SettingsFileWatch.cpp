#include "HLVPrototype/Settings/SettingsFileWatch.h"

#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Settings/SettingsRepository.h"

namespace hlv {

SettingsFileWatch::SettingsFileWatch(JsonFileUserDefaults& defaults)
    : m_defaults(defaults), m_state(std::make_shared<State>()) {
    m_state->path = defaults.path();
    std::weak_ptr<State> weak = m_state;
    m_defaults.setSaveFailureHandler([weak](const QString& reason) {
        const std::shared_ptr<State> state = weak.lock();
        if (!state || state->told)
            return;
        if (!state->settings) {
            if (state->firstFailure.isEmpty())
                state->firstFailure = reason;
            return;
        }
        state->told = true;
        state->settings->addSettingsFileNotice(cannotSaveText(state->path, reason));
    });
}

SettingsFileWatch::~SettingsFileWatch() {
    m_defaults.setSaveFailureHandler(nullptr);
}

void SettingsFileWatch::showIn(SettingsRepository& settings) {
    m_state->settings = &settings;
    if (const std::optional<JsonFileUserDefaults::Damage>& damage = m_defaults.damage())
        settings.addSettingsFileNotice(damagedText(*damage));
    if (!m_state->firstFailure.isEmpty() && !m_state->told) {
        m_state->told = true;
        settings.addSettingsFileNotice(cannotSaveText(m_state->path, m_state->firstFailure));
    }
}

QString SettingsFileWatch::damagedText(const JsonFileUserDefaults::Damage& damage) {
    QString text = QStringLiteral("The settings file was damaged.");
    if (!damage.resetKeys.isEmpty())
        text += QStringLiteral(" These settings could not be read and were reset: ") +
                damage.resetKeys.join(QStringLiteral(", ")) + QLatin1Char('.');
    if (damage.restUnreadable)
        text += QStringLiteral(" Settings stored after the damaged part were reset to their defaults.");
    if (!damage.keptCopy.isEmpty())
        text +=
            QStringLiteral(" A copy of the damaged file was kept at ") + damage.keptCopy + QLatin1Char('.');
    return text;
}

QString SettingsFileWatch::cannotSaveText(const QString& path, const QString& reason) {
    return QStringLiteral("Settings cannot be saved to ") + path + QStringLiteral(" (") + reason +
           QStringLiteral("). Changes made now are lost when ") + HLVAppIdentity::displayName() +
           QStringLiteral(" quits.");
}

} // namespace hlv
