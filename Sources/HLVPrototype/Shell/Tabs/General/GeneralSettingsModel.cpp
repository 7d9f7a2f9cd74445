/*
 * Turns settings, speech-model state and history state into the texts, menu entries and notices of
 * the General tab, and writes the user's choices back. Everything is reached through
 * SettingsViewModel, and each getter computes its answer anew, so nothing here can go stale. An
 * empty optional means that the banner, note or warning is not shown. Choices that need another
 * dialog only set a flag on the view model.
 */
#include "HLVPrototype/Shell/Tabs/General/GeneralSettingsModel.h"

#include "HLVPrototype/Settings/HistoryRepository.h"
#include "HLVPrototype/Settings/SettingsRepository.h"
#include "HLVPrototype/Shell/Kit/SettingsTitles.h"
#include "HLVPrototype/Shell/Services/RefinementAssets.h"
#include "HLVPrototype/Shell/Services/SpeechModelControl.h"
#include "HLVPrototype/Shell/Tabs/SettingsViewModel.h"

namespace hlv {

// Keeps a reference to the view model, which must outlive this object.
GeneralSettingsModel::GeneralSettingsModel(SettingsViewModel& view, DistributionEdition edition)
    : m_view(view), m_edition(edition) {}

// The first matching state wins: ready, verifying, downloading, load failure, download failure,
// not installed. The order matters because several can hold at once.
std::optional<GeneralSettingsModel::Banner> GeneralSettingsModel::banner() const {
    const SpeechModelControl& models = m_view.models();
    // Readiness hides the banner even if a failure text is still set.
    if (models.isReady())
        return std::nullopt;
    Banner banner;
    // Comes before the "not installed" texts, since until the check ends the model may well turn
    // out to be present.
    if (models.isVerifyingCore()) {
        banner.title = QStringLiteral("Verifying existing local models\u2026");
        banner.symbol = QStringLiteral("externaldrive.badge.timemachine");
        banner.text = QStringLiteral("Dictation will be available after local model verification completes.");
        banner.ending = Banner::Ending::spinner;
        return banner;
    }
    banner.title = QStringLiteral("Required speech model is not installed");
    banner.symbol = QStringLiteral("exclamationmark.triangle.fill");
    banner.text =
        QStringLiteral("The shortcut and Start Dictation cannot work until Parakeet TDT is available.");
    // Tested before the failures, so that a running download shows its progress and not the error
    // that led to it.
    if (models.isDownloading()) {
        banner.ending = Banner::Ending::progress;
        banner.progress = models.downloadProgress();
        banner.progressLabel = models.status();
        return banner;
    }
    // From here on each outcome has the download button; the failure cases below replace only the
    // texts that differ.
    banner.ending = Banner::Ending::downloadButton;
    banner.downloadTitle = QStringLiteral("Download Parakeet \u00b7 469 MB");
    // A model that could not be loaded says why and offers the repair: a download fetches
    // every file that does not verify.
    if (const QString failure = models.loadFailure(); !failure.isEmpty()) {
        banner.title = QStringLiteral("Required speech model could not be loaded");
        // This tab has no Refresh: the button beside the text is the repair.
        banner.text = failure + QStringLiteral(" \u00b7 Download it again to repair it");
        banner.downloadTitle = QStringLiteral("Download Again");
        return banner;
    }
    // A download that failed says so and why, and offers to try again.
    if (const QString failure = models.downloadFailure(); !failure.isEmpty()) {
        // Reached only without a load failure, which returns above and so takes precedence when
        // both are set.
        banner.title = QStringLiteral("Required speech model download failed");
        // The reason goes on a line of its own above the general text, which still says what does
        // not work.
        banner.text = failure + QStringLiteral("\n") + banner.text;
        banner.downloadTitle = QStringLiteral("Retry Download");
    }
    return banner;
}

// The banner names its button in three ways, but downloading, repairing and retrying are all this
// one call.
void GeneralSettingsModel::downloadModel() {
    m_view.models().downloadRecommendedModel();
}

void GeneralSettingsModel::stopDownload() {
    m_view.models().cancelDownload();
}

QString GeneralSettingsModel::editionText(DistributionEdition edition) {
    switch (edition) {
    case DistributionEdition::complete:
        return QStringLiteral("Ready offline \u00b7 Models included");
    case DistributionEdition::lite:
        return QStringLiteral("Lite \u00b7 Models on demand");
    case DistributionEdition::development:
        break;
    }
    // Serves the development edition. The switch has no default, so a compiler can warn when a new
    // edition is not handled.
    return QStringLiteral("Local development");
}

QString GeneralSettingsModel::languageSummary() const {
    return m_view.settings().languageProfileSummary();
}

// The entries are the available presets, a separator and "Custom…". The last two both carry no
// choice, so only the separator flag tells them apart.
std::vector<GeneralSettingsModel::MenuItem> GeneralSettingsModel::shortcutMenu() const {
    std::vector<MenuItem> items;
    const ShortcutConfiguration& current = m_view.settings().shortcut();
    bool preset = false;
    for (ShortcutChoice choice : availableShortcutChoices()) {
        // The settings store a configuration, not a choice, so each preset is expanded and
        // compared in full.
        const bool checked = configuration(choice) == current;
        preset = preset || checked;
        items.push_back(MenuItem{title(choice), choice, checked, false});
    }
    items.push_back(MenuItem{QString(), std::nullopt, false, true});
    // A recorded shortcut is no preset: the custom entry holds the check.
    items.push_back(MenuItem{QStringLiteral("Custom\u2026"), std::nullopt, !preset, false});
    return items;
}

// Compares as shortcutMenu() does, so the title shown and the checked entry agree. A shortcut that
// matches no preset names itself.
QString GeneralSettingsModel::shortcutDisplayTitle() const {
    const ShortcutConfiguration& current = m_view.settings().shortcut();
    for (ShortcutChoice choice : availableShortcutChoices())
        if (configuration(choice) == current)
            return title(choice);
    return current.title();
}

QString GeneralSettingsModel::shortcutHelpText() const {
    // Chosen by kind alone, so a recorded shortcut gets the same help as a preset of its kind. A
    // disabled shortcut falls through to the text about the tray menu.
    switch (m_view.settings().shortcut().kind) {
    case ShortcutConfiguration::Kind::key:
    case ShortcutConfiguration::Kind::modifiersOnly:
        return QStringLiteral("Hold the shortcut while speaking, then release it.");
    case ShortcutConfiguration::Kind::doubleTapModifier:
        return QStringLiteral("Tap Alt twice to start, then twice again to stop.");
    case ShortcutConfiguration::Kind::capsLock:
        return QStringLiteral(
            "Press Caps Lock once to start and again to stop. Its normal Caps Lock state changes too.");
    case ShortcutConfiguration::Kind::disabled:
        break;
    }
    return QStringLiteral("Use the tray menu or floating recording control to start dictation.");
}

void GeneralSettingsModel::chooseShortcut(ShortcutChoice choice) {
    m_view.settings().setShortcut(configuration(choice));
}

void GeneralSettingsModel::chooseCustomShortcut() {
    // Only opens the recorder; the stored shortcut stays as it is here.
    m_view.setShowingShortcutRecorder(true);
}

bool GeneralSettingsModel::insertWhileRecordingEnabled() const {
    return m_view.settings().processWhileRecording();
}

// The two directions differ: turning on only asks for confirmation and leaves the setting
// unchanged, while turning off is stored at once.
void GeneralSettingsModel::setSmartLocalSwitch(bool on) {
    if (on)
        m_view.setShowingSmartLocalConfirmation(true);
    else
        m_view.settings().setSmartFormatting(false);
}

bool GeneralSettingsModel::showsFillerNote() const {
    return m_view.settings().removeFillerWords();
}

std::optional<QString> GeneralSettingsModel::routingNote() const {
    const SettingsRepository& settings = m_view.settings();
    if (settings.smartRefinementRouting() != SmartRefinementRoutingMode::automaticByLanguage)
        return std::nullopt;
    // With SAGE ready the note begins "Russian → SAGE 95M"; without it, it says that Russian keeps
    // the original text. The part on English and mixed text names the model selected now.
    return QStringLiteral("Russian \u2192 ") +
           (m_view.assets().isSageReady() ? QStringLiteral("SAGE 95M")
                                          : QStringLiteral("original text (SAGE is not installed)")) +
           QStringLiteral("; English and mixed text \u2192 ") + name(settings.smartLocalModel()) +
           QStringLiteral(" in Conservative mode.");
}

std::optional<QString> GeneralSettingsModel::migrationNotice() const {
    return m_view.settings().modelMigrationNotice();
}

void GeneralSettingsModel::acknowledgeMigrationNotice() {
    m_view.settings().dismissModelMigrationNotice();
}

bool GeneralSettingsModel::showsGemmaNote() const {
    return m_view.settings().smartLocalModel() == SmartLocalModel::gemma4E2B;
}

SmartModelRecommendation GeneralSettingsModel::recommendation() const {
    return m_view.settings().smartModelRecommendation();
}

bool GeneralSettingsModel::offersRecommendation() const {
    const auto model = recommendation().model;
    // No offer without a recommended model, nor when it is already the selected one.
    return model && *model != m_view.settings().smartLocalModel();
}

void GeneralSettingsModel::useRecommendation() {
    // Asked for again at the moment of use; without a recommended model the selection stays.
    if (const auto model = recommendation().model)
        m_view.settings().setSmartLocalModel(*model);
}

void GeneralSettingsModel::setHistorySwitch(bool on) {
    m_view.settings().setHistoryEnabled(on);
    // Turning history off also erases what was saved, so turning it on again does not bring the
    // old entries back.
    if (!on)
        m_view.history().deleteAll();
    else
        // Without a keyring the first save would be the first to tell; tell now.
        m_view.history().checkStorage();
}

std::optional<SecureStorageStatus> GeneralSettingsModel::historyStorageWarning() const {
    const SecureStorageStatus status = m_view.history().storageStatus();
    // With history off nothing is to be stored, so a storage problem is not worth a warning.
    if (!m_view.settings().historyEnabled() || status == SecureStorageStatus::available)
        return std::nullopt;
    return status;
}

bool GeneralSettingsModel::showsRetentionRow() const {
    return m_view.settings().historyEnabled();
}

std::optional<QString> GeneralSettingsModel::historyEraseNotice() const {
    // Does not look at the history switch: erasing follows turning it off, which is just when a
    // failure must be seen.
    if (!m_view.history().eraseIncomplete())
        return std::nullopt;
    return QStringLiteral("Saved history could not be erased. ") + HLVAppIdentity::displayName() +
           QStringLiteral(" will try again the next time it starts.");
}

QString GeneralSettingsModel::installedVersion(const QVariantMap& info) {
    const QVariant value = info.value(QStringLiteral("CFBundleShortVersionString"));
    // Only a real string counts. QVariant would also convert a number such as 1.2 to text, but
    // that gives the dash here, as does a missing key.
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    return QStringLiteral("\u2014");
}

} // namespace hlv
