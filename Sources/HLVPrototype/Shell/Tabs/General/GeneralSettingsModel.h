#pragma once

#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Core/SettingValueTypes.h"
#include "HLVPrototype/Core/SmartModelRecommendation.h"
#include "HLVPrototype/Settings/SecureStorageStatus.h"

#include <QString>
#include <QVariantMap>

#include <optional>
#include <vector>

namespace hlv {

class SettingsViewModel;

// The General tab's texts, visibility and enabled rules, and its actions. It keeps nothing:
// every answer is read from the settings and the model managers when asked. Main thread only.
class GeneralSettingsModel {
public:
    GeneralSettingsModel(SettingsViewModel& view, DistributionEdition edition);

    // The warning while the speech model is missing or being verified.
    struct Banner {
        enum class Ending { spinner, progress, downloadButton };
        QString title;
        QString symbol;
        QString text;
        Ending ending = Ending::downloadButton;
        double progress = 0;   // with the progress bar
        QString progressLabel; // with the progress bar
        QString downloadTitle; // with the download button
    };
    std::optional<Banner> banner() const;
    void downloadModel();
    void stopDownload();

    static QString editionText(DistributionEdition edition);
    QString editionText() const { return editionText(m_edition); }
    QString languageSummary() const;

    struct MenuItem {
        QString title;
        std::optional<ShortcutChoice> choice; // none for "Custom…" and the divider
        bool checked = false;
        bool divider = false;
    };
    // The presets, a divider and "Custom…".
    std::vector<MenuItem> shortcutMenu() const;
    QString shortcutDisplayTitle() const;
    QString shortcutHelpText() const;
    void chooseShortcut(ShortcutChoice choice);
    // Opens the recorder.
    void chooseCustomShortcut();

    // Row of "Insert text while recording".
    bool insertWhileRecordingEnabled() const;

    // The switch asks before turning Smart Local on and turns it off at once.
    void setSmartLocalSwitch(bool on);
    bool showsFillerNote() const;
    std::optional<QString> routingNote() const;
    std::optional<QString> migrationNotice() const;
    // "Got it".
    void acknowledgeMigrationNotice();
    bool showsGemmaNote() const;
    SmartModelRecommendation recommendation() const;
    bool offersRecommendation() const;
    void useRecommendation();

    // Switching history off erases it.
    void setHistorySwitch(bool on);
    bool showsRetentionRow() const;
    // The history's storage state, worth a warning under the switch while history is on and
    // cannot be kept (or waits for the keyring); nothing otherwise.
    std::optional<SecureStorageStatus> historyStorageWarning() const;
    // Shown while an erase of the history could not finish.
    std::optional<QString> historyEraseNotice() const;

    // The installed version the update section shows.
    static QString installedVersion(const QVariantMap& info);

    static constexpr const char* restoreClipboardHelp =
        "Keeps your existing text, image, file or formatted clipboard content available for the next "
        "Ctrl+V. "
        "Turn this off to leave each transcript on the clipboard.";
    static constexpr const char* processWhileRecordingHelp =
        "Processes local audio in pause-aligned segments of about 15 seconds. Can reduce the wait after "
        "Stop; "
        "uninterrupted speech may take longer. Wording and punctuation may differ. By default, text is "
        "delivered after Stop.";
    static constexpr const char* insertWhileRecordingHelp =
        "Requires processing while recording and Automatic Paste permission. Looks for a phrase pause after "
        "at "
        "least 3 seconds, then inserts recognized and formatted phrases\u2014not individual words. This is "
        "not a "
        "fixed insertion interval. Continuous speech, noise or model startup can take longer. Keep the same "
        "app, "
        "text field and cursor selected; do not type or edit until Stop. Changing apps pauses insertion for "
        "this "
        "recording; only the remaining text is copied at Stop. Pasted text cannot be automatically undone or "
        "verified.";
    static constexpr const char* fillerNote =
        "Optional cleanup for common Russian and English fillers. Unlike Conservative punctuation, this "
        "intentionally removes spoken words.";
    static constexpr const char* gemmaNote =
        "Gemma \u00b7 2.84 GB. Automatic routing may use SAGE for Russian. Choose Always use selected model "
        "to use "
        "Gemma for every language. Conservative word-preservation checks remain active.";
    static constexpr const char* updatesUnavailable =
        "Updates are unavailable in this build: it does not look for newer versions.";

private:
    SettingsViewModel& m_view;
    DistributionEdition m_edition;
};

} // namespace hlv
