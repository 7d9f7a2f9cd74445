/*
 * Tells the user that the settings file was damaged or cannot be saved. The constructor hooks into
 * the save failures of the defaults, so one that comes before there is a repository to show it is
 * held in the shared state. Once showIn has supplied the repository, it passes on the damage and
 * any held failure, and later failures reach the repository straight from the handler. Both routes
 * check and set the same flag, so a watch gives at most one save notice.
 */
#include "HLVPrototype/Settings/SettingsFileWatch.h"

#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Settings/SettingKey.h"
#include "HLVPrototype/Settings/SettingsRepository.h"

#include <utility>

namespace hlv {

namespace {

// Each stored setting as the settings window names it. A key not listed is a value the app keeps
// for itself, which no window shows.
const std::pair<const char*, const char*> kSettingTitles[] = {
    {SettingKeys::singleLanguage.name, "Single language"},
    {SettingKeys::languageMode.name, "Recognition mode"},
    {SettingKeys::selectedLanguages, "Selected languages"},
    {SettingKeys::feedbackSound.name, "Play start/stop feedback"},
    {SettingKeys::smartFormatting.name, "Smart Local punctuation and capitalization"},
    {SettingKeys::smartLocalModel.name, "Smart Local model"},
    {SettingKeys::smartRefinementRouting.name, "Correction routing"},
    {SettingKeys::historyEnabled.name, "Save local text history"},
    {SettingKeys::historyRetention.name, "Auto-delete history"},
    {SettingKeys::removeFillerWords.name, "Remove filler words"},
    {SettingKeys::processWhileRecording.name, "Process long dictations while recording"},
    {SettingKeys::insertWhileRecording.name, "Insert text while recording"},
    {SettingKeys::restorePreviousClipboard.name, "Restore previous clipboard after automatic paste"},
    {SettingKeys::overlayAnchor.name, "Recording indicator"},
    {SettingKeys::shortcutConfiguration, "Dictation shortcut"},
};

} // namespace

// Scans the title table for an exact match; no result marks the key as internal, which damagedText
// relies on to keep raw keys out of its message.
std::optional<QString> SettingsFileWatch::settingTitle(const QString& key) {
    for (const auto& [name, title] : kSettingTitles)
        if (key == QLatin1String(name))
            return QString::fromUtf8(title);
    return std::nullopt;
}

SettingsFileWatch::SettingsFileWatch(JsonFileUserDefaults& defaults)
    : m_defaults(defaults), m_state(std::make_shared<State>()) {
    m_state->path = defaults.path();
    // The handler holds the state weakly, so a call after the watch is gone finds nothing and
    // returns.
    std::weak_ptr<State> weak = m_state;
    m_defaults.setSaveFailureHandler([weak](const QString& reason) {
        const std::shared_ptr<State> state = weak.lock();
        if (!state || state->told)
            return;
        // Until showIn runs, only the first reason is kept; an empty string means none is held
        // yet.
        if (!state->settings) {
            if (state->firstFailure.isEmpty())
                state->firstFailure = reason;
            return;
        }
        // Set before the notice is added, so a save that fails while adding it returns early
        // instead of adding a second one.
        state->told = true;
        state->settings->addSettingsFileNotice(cannotSaveText(state->path, reason));
    });
}

SettingsFileWatch::~SettingsFileWatch() {
    // The defaults are held by reference and must outlive the watch, since they are used here.
    m_defaults.setSaveFailureHandler(nullptr);
}

// Keeps only the address of the repository, which must therefore stay alive while saves can still
// fail.
void SettingsFileWatch::showIn(SettingsRepository& settings) {
    m_state->settings = &settings;
    if (const std::optional<JsonFileUserDefaults::Damage>& damage = m_defaults.damage())
        settings.addSettingsFileNotice(damagedText(*damage));
    // Adding the damage notice may itself have led to a failed save that the handler already
    // reported; the flag then stops a repeat.
    if (!m_state->firstFailure.isEmpty() && !m_state->told) {
        m_state->told = true;
        settings.addSettingsFileNotice(cannotSaveText(m_state->path, m_state->firstFailure));
    }
}

QString SettingsFileWatch::damagedText(const JsonFileUserDefaults::Damage& damage) {
    QString text = QStringLiteral("The settings file was damaged.");
    // Named as the window names them; the stored keys mean nothing to the user.
    QStringList titles;
    bool internalValues = false;
    for (const QString& key : damage.resetKeys) {
        if (const std::optional<QString> title = settingTitle(key)) {
            const QString quoted = QStringLiteral("\u201C") + *title + QStringLiteral("\u201D");
            if (!titles.contains(quoted))
                titles.append(quoted);
        } else {
            internalValues = true;
        }
    }
    // With settings.feedbackSound and settings.modelMigrationPreviousSelection reset, the first is
    // listed by its title and the second only turns on the internal sentence, in its "were reset
    // too" form because a title came before it.
    if (!titles.isEmpty())
        text += QStringLiteral(" These settings could not be read and were reset: ") +
                titles.join(QStringLiteral(", ")) + QLatin1Char('.');
    if (internalValues)
        text += QStringLiteral(" Some values ") + HLVAppIdentity::displayName() +
                (titles.isEmpty() ? QStringLiteral(" keeps for itself could not be read and were reset.")
                                  : QStringLiteral(" keeps for itself were reset too."));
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
