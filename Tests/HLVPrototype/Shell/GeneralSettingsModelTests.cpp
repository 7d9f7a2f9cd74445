#include "HLVPrototype/Shell/Kit/SettingsTitles.h"
#include "HLVPrototype/Shell/Tabs/General/GeneralSettingsModel.h"
#include "SettingsRig.h"

#include "HLVPlatform/Keychain/SecretServiceKeychain.h"

#include <QFileInfo>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace hlv;
using namespace hlv::test;

namespace {

using Kind = ShortcutConfiguration::Kind;
using Ending = GeneralSettingsModel::Banner::Ending;

// The order of the members matters: the model is built from `*view`, so the view model has to come
// first and is destroyed last. The edition is lite, which the texts of the fixed rows depend on.
struct GeneralRig : SettingsRig {
    std::unique_ptr<SettingsViewModel> view = makeViewModel();
    GeneralSettingsModel model{*view, DistributionEdition::lite};
};

} // namespace

TEST(GeneralSettingsModel, BannerFollowsTheSpeechModel) {
    // An empty `ending` means that no banner is expected; the texts of such a row are then not
    // looked at.
    struct Case {
        const char* name;
        bool ready, verifying, downloading;
        std::optional<Ending> ending;
        const char* title;
        const char* symbol;
        const char* text;
    };
    const char* missing = "Required speech model is not installed";
    const char* missingText = "The shortcut and Start Dictation cannot work until Parakeet TDT is available.";
    // The order of precedence shows in the mixed rows: a ready model hides the banner even while a
    // download is still running, and verifying comes before downloading. Missing and downloading
    // share their texts and differ only in how the banner ends.
    const Case cases[] = {
        {"ready", true, false, false, std::nullopt, "", "", ""},
        {"ready while a download winds down", true, false, true, std::nullopt, "", "", ""},
        {"missing", false, false, false, Ending::downloadButton, missing, "exclamationmark.triangle.fill",
         missingText},
        {"downloading", false, false, true, Ending::progress, missing, "exclamationmark.triangle.fill",
         missingText},
        {"verifying", false, true, false, Ending::spinner, "Verifying existing local models\u2026",
         "externaldrive.badge.timemachine",
         "Dictation will be available after local model verification completes."},
        {"verifying wins over downloading", false, true, true, Ending::spinner,
         "Verifying existing local models\u2026", "externaldrive.badge.timemachine",
         "Dictation will be available after local model verification completes."},
    };
    for (const Case& c : cases) {
        GeneralRig rig;
        rig.models.ready = c.ready;
        rig.models.verifying = c.verifying;
        rig.models.downloading = c.downloading;
        // Progress and status text are set for every row, although only the progress ending shows
        // them, so the other endings are tested with these values present.
        rig.models.progress = 0.42;
        rig.models.statusText =
            QStringLiteral("Downloading Parakeet TDT \u00b7 High priority \u00b7 about 469 MB\u2026");
        const auto banner = rig.model.banner();
        // Has to stop the test on a mismatch, since the lines below dereference both the banner
        // and the expected ending.
        ASSERT_EQ(banner.has_value(), c.ending.has_value()) << c.name;
        if (!banner)
            continue;
        EXPECT_EQ(banner->ending, *c.ending) << c.name;
        EXPECT_EQ(banner->title, QString::fromUtf8(c.title)) << c.name;
        EXPECT_EQ(banner->symbol, c.symbol) << c.name;
        EXPECT_EQ(banner->text, c.text) << c.name;
        if (banner->ending == Ending::progress) {
            EXPECT_DOUBLE_EQ(banner->progress, 0.42);
            EXPECT_EQ(banner->progressLabel, rig.models.statusText);
        }
    }
}

// After a failed download the banner says so and why, and its button retries; a download that
// runs again or a model that became ready leave the failure behind.
TEST(GeneralSettingsModel, BannerTellsOfAFailedDownloadAndOffersTheRetry) {
    const QString failure =
        QStringLiteral("Download failed: A server with the specified hostname could not be found.");
    GeneralRig rig;
    rig.models.ready = false;
    auto banner = rig.model.banner();
    ASSERT_TRUE(banner);
    // Without a failure the button names the model and its size; after one, it changes to a retry.
    EXPECT_EQ(banner->downloadTitle, QStringLiteral("Download Parakeet \u00b7 469 MB"));

    rig.models.failure = failure;
    banner = rig.model.banner();
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->ending, Ending::downloadButton);
    EXPECT_EQ(banner->title, QStringLiteral("Required speech model download failed"));
    // Only the beginning is compared: the banner puts the reason first and may add its own advice
    // after it.
    EXPECT_TRUE(banner->text.startsWith(failure)) << banner->text.toStdString();
    EXPECT_EQ(banner->downloadTitle, QStringLiteral("Retry Download"));
    rig.model.downloadModel();
    // take() hands over the logged calls and empties the log, so each comparison covers only what
    // happened since the last one.
    EXPECT_EQ(rig.take(), QStringList{"models.download"});

    // The failure text is still set from here on. The banner has to leave it out because a
    // download runs, and later because the model is ready, not because someone cleared it.
    rig.models.downloading = true;
    banner = rig.model.banner();
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->title, QStringLiteral("Required speech model is not installed"));
    rig.models.downloading = false;
    rig.models.ready = true;
    EXPECT_FALSE(rig.model.banner());
}

// A model that could not be loaded: the banner says why and offers the download that repairs it.
TEST(GeneralSettingsModel, BannerTellsOfAModelThatCouldNotBeLoaded) {
    GeneralRig rig;
    rig.models.ready = false;
    rig.models.unloadable = QStringLiteral("Parakeet TDT model could not be loaded \u00b7 model integrity "
                                           "verification failed");
    const auto banner = rig.model.banner();
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->title, QStringLiteral("Required speech model could not be loaded"));
    // The repair named is the button beside it: the General tab has no Refresh.
    EXPECT_EQ(banner->text, rig.models.unloadable + QStringLiteral(" \u00b7 Download it again to repair it"));
    // Guards the wording by itself, so that a changed reason text cannot bring in a button which
    // this tab does not have.
    EXPECT_FALSE(banner->text.contains(QStringLiteral("Refresh")));
    EXPECT_EQ(banner->ending, Ending::downloadButton);
    EXPECT_EQ(banner->downloadTitle, QStringLiteral("Download Again"));
}

TEST(GeneralSettingsModel, BannerButtonsCallTheModelManager) {
    GeneralRig rig;
    rig.model.downloadModel();
    rig.model.stopDownload();
    // Both buttons pass straight to the model manager, in the order pressed, and the model adds no
    // checks of its own in between.
    EXPECT_EQ(rig.take(), (QStringList{"models.download", "models.cancel"}));
}

TEST(GeneralSettingsModel, FixedRowTexts) {
    EXPECT_EQ(GeneralSettingsModel::editionText(DistributionEdition::complete),
              "Ready offline \u00b7 Models included");
    EXPECT_EQ(GeneralSettingsModel::editionText(DistributionEdition::lite), "Lite \u00b7 Models on demand");
    EXPECT_EQ(GeneralSettingsModel::editionText(DistributionEdition::development), "Local development");
    // An unknown edition value in the bundle is a development build.
    EXPECT_EQ(GeneralSettingsModel::editionText(distributionEdition({{"HLVEdition", "Complete"}})),
              "Local development");
    // The edition is matched by exact case: "complete" is the full edition, while "Complete" above
    // is unknown and falls back to development.
    EXPECT_EQ(GeneralSettingsModel::editionText(distributionEdition({{"HLVEdition", "complete"}})),
              "Ready offline \u00b7 Models included");

    GeneralRig rig;
    EXPECT_EQ(rig.model.editionText(), "Lite \u00b7 Models on demand");
    // A new rig has no language settings stored, so this is the summary for the default mode,
    // which accepts all languages.
    EXPECT_EQ(rig.model.languageSummary(), "All 28 supported languages");
    // The single language counts only in this mode, so both settings are needed before the summary
    // names Greek.
    rig.settings.setLanguageMode(DictationLanguageMode::single);
    rig.settings.setSingleLanguage(DictationLanguage::greek);
    EXPECT_EQ(rig.model.languageSummary(), "Greek");
}

TEST(GeneralSettingsModel, ShortcutMenuHasSixPresetsADividerAndCustomWithOneCheckmark) {
    GeneralRig rig;
    // The two arrays run in parallel and in menu order, so a preset that moves in the menu has to
    // move in both.
    const char* titles[] = {"Right Ctrl", "Alt", "Double tap Alt", "Caps Lock", "Ctrl", "No shortcut"};
    const ShortcutChoice choices[] = {ShortcutChoice::functionKey,     ShortcutChoice::optionKey,
                                      ShortcutChoice::doubleTapOption, ShortcutChoice::capsLock,
                                      ShortcutChoice::controlKey,      ShortcutChoice::disabled};
    // Every preset is chosen in turn on one rig, which also shows that the check leaves the entry
    // chosen before.
    for (ShortcutChoice chosen : choices) {
        rig.model.chooseShortcut(chosen);
        EXPECT_EQ(rig.settings.shortcut(), configuration(chosen));
        const auto items = rig.model.shortcutMenu();
        // Six presets, a divider at index 6 and the custom entry at index 7 make eight. The size
        // is asserted first because the lines below index up to 7.
        ASSERT_EQ(items.size(), 8u);
        for (std::size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(items[i].title, QString::fromUtf8(titles[i]));
            EXPECT_EQ(items[i].choice, choices[i]);
            EXPECT_EQ(items[i].checked, choices[i] == chosen) << titles[i];
        }
        EXPECT_TRUE(items[6].divider);
        EXPECT_EQ(items[7].title, "Custom\u2026");
        // The custom entry has no choice attached, which is how it differs from a preset, and it
        // stays unchecked as long as a preset is active.
        EXPECT_FALSE(items[7].choice || items[7].checked || items[7].divider);
        EXPECT_EQ(rig.model.shortcutDisplayTitle(), title(chosen));
    }
}

TEST(GeneralSettingsModel, ShortcutTitleAndHelpForPresetsAndOtherValues) {
    struct Case {
        ShortcutConfiguration shortcut;
        const char* title;
        const char* help;
        bool preset;
    };
    const char* hold = "Hold the shortcut while speaking, then release it.";
    // The help text follows the way the shortcut works and not its title: held shortcuts share one
    // sentence, while double tap, Caps Lock and no shortcut each have their own. The last three
    // rows are valid shortcuts that the menu does not offer.
    const Case cases[] = {
        {configuration(ShortcutChoice::functionKey), "Right Ctrl", hold, true},
        {configuration(ShortcutChoice::controlKey), "Ctrl", hold, true},
        {configuration(ShortcutChoice::doubleTapOption), "Double tap Alt",
         "Tap Alt twice to start, then twice again to stop.", true},
        {configuration(ShortcutChoice::capsLock), "Caps Lock",
         "Press Caps Lock once to start and again to stop. Its normal Caps Lock state changes too.", true},
        {configuration(ShortcutChoice::disabled), "No shortcut",
         "Use the tray menu or floating recording control to start dictation.", true},
        // Not among the offered presets: the shortcut's own title, the check on "Custom…".
        {configuration(ShortcutChoice::commandShiftD), "Shift+Super+D", hold, false},
        {{Kind::key, 40, KeyModifier::control | KeyModifier::option, QStringLiteral("K")},
         "Ctrl+Alt+K",
         hold,
         false},
        // Right Control differs from the Control preset in its key code only.
        {{Kind::modifiersOnly, 62, KeyModifier::control, QString()}, "Ctrl", hold, false},
    };
    for (const Case& c : cases) {
        GeneralRig rig;
        rig.settings.setShortcut(c.shortcut);
        // Makes sure that the settings store the value as given. If they replaced it by a preset,
        // the title and the check would be tested for the wrong shortcut.
        ASSERT_EQ(rig.settings.shortcut(), c.shortcut) << c.title;
        EXPECT_EQ(rig.model.shortcutDisplayTitle(), QString::fromUtf8(c.title));
        EXPECT_EQ(rig.model.shortcutHelpText(), QString::fromUtf8(c.help)) << c.title;
        // One entry holds the check: the preset's, else "Custom…".
        int checked = 0;
        // The menu is kept in a variable because it is read twice: once to count the checks and
        // once for its last entry.
        const auto menu = rig.model.shortcutMenu();
        for (const auto& item : menu)
            checked += item.checked ? 1 : 0;
        EXPECT_EQ(checked, 1) << c.title;
        // Key code 62 with the Control modifier has the same title as the Control preset, which
        // uses 59, yet the check goes to the custom entry. The comparison is thus on the whole
        // configuration and not on what the user reads.
        EXPECT_EQ(menu.back().checked, !c.preset) << c.title;
    }
}

TEST(GeneralSettingsModel, CustomOpensTheRecorderAndTouchesNoSetting) {
    GeneralRig rig;
    const auto before = rig.settings.shortcut();
    // Only opens the recorder. The shortcut in use stays valid until another one has been
    // recorded, so closing the recorder loses nothing.
    rig.model.chooseCustomShortcut();
    EXPECT_TRUE(rig.view->showingShortcutRecorder());
    EXPECT_EQ(rig.settings.shortcut(), before);
}

TEST(GeneralSettingsModel, InsertWhileRecordingIsDisabledWithoutProcessingAndKeepsItsValue) {
    GeneralRig rig;
    rig.settings.setInsertWhileRecording(true);
    EXPECT_TRUE(rig.model.insertWhileRecordingEnabled());
    // Inserting during a recording needs text that is processed during the recording, so this
    // setting takes the other one's control away.
    rig.settings.setProcessWhileRecording(false);
    EXPECT_FALSE(rig.model.insertWhileRecordingEnabled());
    // Only the control is disabled. The stored choice is left alone, so it is still there when
    // processing is switched on again.
    EXPECT_TRUE(rig.settings.insertWhileRecording());
}

TEST(GeneralSettingsModel, SmartLocalSwitchAsksBeforeOnAndTurnsOffAtOnce) {
    GeneralRig rig;
    // The confirmation belongs to a visible settings window, so the view is marked as shown before
    // the switch is used.
    rig.view->setShown(true);
    rig.model.setSmartLocalSwitch(true);
    EXPECT_TRUE(rig.view->showingSmartLocalConfirmation());
    // Asking is not agreeing: until the user answers, the setting stays off and nothing has been
    // called.
    EXPECT_FALSE(rig.settings.smartFormatting());
    EXPECT_TRUE(rig.take().isEmpty());

    // Not installed: the alert offers only "OK", and the setting stays off.
    ASSERT_FALSE(rig.view->smartLocalConfirmation().offersEnable);
    rig.view->answerSmartLocalConfirmation(false);
    EXPECT_FALSE(rig.settings.smartFormatting());
    EXPECT_FALSE(rig.view->showingSmartLocalConfirmation());

    rig.settings.setSmartFormatting(true);
    // Drops whatever switching the setting on directly has logged, so that the comparison at the
    // end sees only the calls of the switch.
    rig.take();
    rig.model.setSmartLocalSwitch(false);
    EXPECT_FALSE(rig.settings.smartFormatting());
    EXPECT_FALSE(rig.view->showingSmartLocalConfirmation());
    // Switching off needs no question, but it also has to stop the local models that may be
    // running, hence the one logged call.
    EXPECT_EQ(rig.take(), QStringList{"shutdownAll"});
}

TEST(GeneralSettingsModel, RoutingNoteTable) {
    struct Case {
        SmartRefinementRoutingMode routing;
        bool sage;
        SmartLocalModel model;
        const char* note; // null: no note
    };
    // The note has two halves. Whether SAGE is installed changes only the Russian half, and the
    // selected model changes only the other. With a fixed model there is no routing to explain, so
    // the last two rows expect no note whatever is installed.
    const Case cases[] = {
        {SmartRefinementRoutingMode::automaticByLanguage, false, SmartLocalModel::gemma4E2B,
         "Russian \u2192 original text (SAGE is not installed); English and mixed text \u2192 Gemma 4 E2B Q4 "
         "in Conservative mode."},
        {SmartRefinementRoutingMode::automaticByLanguage, true, SmartLocalModel::gemma4E2B,
         "Russian \u2192 SAGE 95M; English and mixed text \u2192 Gemma 4 E2B Q4 in Conservative mode."},
        {SmartRefinementRoutingMode::automaticByLanguage, true, SmartLocalModel::qwen17,
         "Russian \u2192 SAGE 95M; English and mixed text \u2192 Qwen3 1.7B Q8 in Conservative mode."},
        {SmartRefinementRoutingMode::selectedMultilingualModel, true, SmartLocalModel::qwen17, nullptr},
        {SmartRefinementRoutingMode::selectedMultilingualModel, false, SmartLocalModel::gemma4E2B, nullptr},
    };
    for (const Case& c : cases) {
        GeneralRig rig;
        rig.settings.setSmartRefinementRouting(c.routing);
        rig.settings.setSmartLocalModel(c.model);
        rig.assets.sage = c.sage;
        const auto note = rig.model.routingNote();
        // A null `note` in the table means none is expected. The assertion ties the two together,
        // so the comparison below never reads a null text.
        ASSERT_EQ(note.has_value(), c.note != nullptr) << rawValue(c.routing).toStdString();
        if (note) {
            EXPECT_EQ(*note, QString::fromUtf8(c.note));
        }
    }
}

TEST(GeneralSettingsModel, ConditionalNotes) {
    GeneralRig rig;
    EXPECT_FALSE(rig.model.showsFillerNote());
    rig.settings.setRemoveFillerWords(true);
    EXPECT_TRUE(rig.model.showsFillerNote());

    // No model has been chosen yet, so this also pins the default model as the one that the note
    // is about.
    EXPECT_TRUE(rig.model.showsGemmaNote());
    // Each of the smaller set of other models hides the note, so it depends on the kind of model
    // and not on one particular value.
    for (SmartLocalModel qwen : {SmartLocalModel::qwen06, SmartLocalModel::qwen17, SmartLocalModel::qwen4}) {
        rig.settings.setSmartLocalModel(qwen);
        EXPECT_FALSE(rig.model.showsGemmaNote());
    }
}

TEST(GeneralSettingsModel, GotItHidesTheMigrationNoticeAndForgetsThePreviousSelection) {
    GeneralRig rig;
    EXPECT_FALSE(rig.model.migrationNotice());
    const QString key = QStringLiteral("settings.modelMigrationPreviousSelection");
    // The previous selection and the notice are stored separately. Both are set here, since the
    // acknowledgement has to clear the two together.
    rig.defaults.set(key, QStringLiteral("qwen4"));
    rig.defaults.set(QStringLiteral("settings.other"), true);
    rig.settings.setModelMigrationNotice(QStringLiteral("Your previous model is no longer available."));
    EXPECT_EQ(rig.model.migrationNotice(), QStringLiteral("Your previous model is no longer available."));
    rig.model.acknowledgeMigrationNotice();
    EXPECT_FALSE(rig.model.migrationNotice());
    EXPECT_FALSE(rig.defaults.object(key).isValid());
    // An unrelated key survives, which shows that the acknowledgement removes its own key and does
    // not clear the settings.
    EXPECT_TRUE(rig.defaults.object(QStringLiteral("settings.other")).isValid());
}

TEST(GeneralSettingsModel, RecommendationButtonPresence) {
    using L = DictationLanguage;
    struct Case {
        const char* name;
        DictationLanguageMode mode;
        L single;
        std::vector<L> selected;
        SmartLocalModel current;
        bool button;
    };
    // The rows pair a language choice with the model in use. Russian as the single language offers
    // no button for either model tried, while Russian as the only entry of the selected languages
    // does: the mode counts, not just the set of languages.
    const Case cases[] = {
        {"all languages, Gemma selected",
         DictationLanguageMode::automaticAll,
         L::english,
         {},
         SmartLocalModel::gemma4E2B,
         false},
        {"all languages, Qwen selected",
         DictationLanguageMode::automaticAll,
         L::english,
         {},
         SmartLocalModel::qwen4,
         true},
        {"single Russian", DictationLanguageMode::single, L::russian, {}, SmartLocalModel::qwen4, false},
        {"single Russian, Gemma",
         DictationLanguageMode::single,
         L::russian,
         {},
         SmartLocalModel::gemma4E2B,
         false},
        {"single English", DictationLanguageMode::single, L::english, {}, SmartLocalModel::qwen06, true},
        {"Russian alone among selected",
         DictationLanguageMode::selected,
         L::english,
         {L::russian},
         SmartLocalModel::qwen06,
         true},
    };
    for (const Case& c : cases) {
        GeneralRig rig;
        rig.settings.setLanguageMode(c.mode);
        rig.settings.setSingleLanguage(c.single);
        // Rows without a list leave the selected languages as they are. In the row that has one,
        // the single language is English and plays no part, since the mode is `selected`.
        if (!c.selected.empty())
            rig.settings.setSelectedLanguages(c.selected);
        rig.settings.setSmartLocalModel(c.current);
        const auto recommendation = rig.model.recommendation();
        EXPECT_EQ(recommendation, rig.settings.smartModelRecommendation()) << c.name;
        EXPECT_EQ(rig.model.offersRecommendation(), c.button) << c.name;
        rig.model.useRecommendation();
        // A recommendation may name no model. value_or then expects the current one to stay, so
        // using such a recommendation changes nothing.
        EXPECT_EQ(rig.settings.smartLocalModel(), recommendation.model.value_or(c.current)) << c.name;
        // Holds for all rows: after the recommendation is used, or where there was none to use,
        // nothing remains to be offered.
        EXPECT_FALSE(rig.model.offersRecommendation()) << c.name;
    }
}

TEST(GeneralSettingsModel, HistoryOffErasesOnceAndOnShowsThePreviousRetention) {
    GeneralRig rig;
    rig.view->setShown(true);
    rig.model.setHistorySwitch(true);
    // One month is picked so that the end of the test can tell a remembered choice from one that
    // was set anew.
    rig.settings.setHistoryRetention(HistoryRetention::oneMonth);
    rig.addHistoryEntry(1, 10);
    rig.addHistoryEntry(2, 20);
    EXPECT_TRUE(rig.model.showsRetentionRow());
    // Attached after the two entries were added, so their own signals are not counted and the
    // count starts at 0 for the erase.
    QSignalSpy erased(&rig.history, &HistoryRepository::entriesChanged);

    rig.model.setHistorySwitch(false);
    EXPECT_FALSE(rig.settings.historyEnabled());
    EXPECT_TRUE(rig.history.entries().isEmpty());
    // Both entries go in one step: one signal for the whole erase and not one for each entry.
    EXPECT_EQ(erased.count(), 1);
    EXPECT_FALSE(rig.model.showsRetentionRow());
    // The sealed file has to go as well; an empty list in memory alone would leave the old entries
    // on disk.
    EXPECT_FALSE(QFileInfo::exists(rig.dir.filePath(QStringLiteral("history.sealed"))));

    rig.model.setHistorySwitch(true);
    EXPECT_EQ(erased.count(), 1) << "switching on erases nothing";
    EXPECT_TRUE(rig.model.showsRetentionRow());
    EXPECT_EQ(rig.settings.historyRetention(), HistoryRetention::oneMonth);
    // The retention comes back with the switch, the entries do not.
    EXPECT_TRUE(rig.history.entries().isEmpty());
}

TEST(GeneralSettingsModel, HistoryOffWhileTheKeyringRefusesSaysTheEraseDidNotFinish) {
    GeneralRig rig;
    rig.view->setShown(true);
    rig.model.setHistorySwitch(true);
    rig.addHistoryEntry(1, 10);
    EXPECT_EQ(rig.model.historyEraseNotice(), std::nullopt);
    // Makes the key store refuse to delete the history key, which is the part of an erase that can
    // fail here.
    rig.historyKeys->deleteFailure = -25293;
    rig.model.setHistorySwitch(false);
    // The entries leave the list even though the erase did not finish, so the notice is the only
    // sign that something remains.
    EXPECT_TRUE(rig.history.entries().isEmpty());
    ASSERT_TRUE(rig.model.historyEraseNotice().has_value());
    EXPECT_EQ(*rig.model.historyEraseNotice(),
              QStringLiteral("Saved history could not be erased. ") + HLVAppIdentity::displayName() +
                  QStringLiteral(" will try again the next time it starts."));
    // Once a later save finishes the erase, the note goes.
    rig.historyKeys->deleteFailure.reset();
    // Failing deletes are over from here, but the notice does not vanish by itself: it takes the
    // save of the next entry to complete the erase.
    rig.model.setHistorySwitch(true);
    rig.addHistoryEntry(2, 5);
    EXPECT_EQ(rig.model.historyEraseNotice(), std::nullopt);
}

// Without a keyring, history switched on warns at once instead of at the first lost save; with
// one, it says nothing, and off it says nothing either way.
TEST(GeneralSettingsModel, HistorySwitchedOnWithoutAKeyringWarnsBeforeAnythingIsSaved) {
    GeneralRig rig;
    rig.view->setShown(true);
    rig.model.setHistorySwitch(true);
    EXPECT_EQ(rig.model.historyStorageWarning(), std::nullopt) << "a keyring that answers";
    rig.model.setHistorySwitch(false);

    // Set while history is off, so that the switch below is the first to meet the keyring that
    // does not answer.
    rig.historyKeys->lookupFailure = KeychainStatus::notAvailable;
    rig.model.setHistorySwitch(true);
    EXPECT_TRUE(rig.history.entries().isEmpty());
    // No entry was added, so the warning comes from the switch itself having tried the keyring and
    // not from a failed save.
    EXPECT_EQ(rig.model.historyStorageWarning(), SecureStorageStatus::unavailable);
    rig.model.setHistorySwitch(false);
    EXPECT_EQ(rig.model.historyStorageWarning(), std::nullopt) << "history off keeps nothing to warn of";
}

TEST(GeneralSettingsModel, InstalledVersionOfTheUpdateSection) {
    EXPECT_EQ(GeneralSettingsModel::installedVersion({{"CFBundleShortVersionString", "1.4.2"}}), "1.4.2");
    EXPECT_EQ(GeneralSettingsModel::installedVersion({}), "\u2014");
    // The version has to be a string. The number 14 is treated like a missing value and shown as a
    // dash.
    EXPECT_EQ(GeneralSettingsModel::installedVersion({{"CFBundleShortVersionString", 14}}), "\u2014");
}

TEST(SettingsTitles, ValueTitles) {
    const char* positions[] = {"12 o\u2019clock", "3 o\u2019clock", "6 o\u2019clock", "9 o\u2019clock"};
    // Walks the enumeration by position, so the test fixes the order of the values as well as
    // their titles.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(title(allCases<OverlayPosition>()[i]), QString::fromUtf8(positions[i]));
    const char* retentions[] = {"Never delete automatically",
                                "After 5 minutes",
                                "After 1 day",
                                "After 1 week",
                                "After 1 month",
                                "After 3 months"};
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(title(allCases<HistoryRetention>()[i]), retentions[i]);
    EXPECT_EQ(title(SmartRefinementRoutingMode::automaticByLanguage), "Automatic by language");
    EXPECT_EQ(title(SmartRefinementRoutingMode::selectedMultilingualModel), "Always use selected model");
}

// Settings stored before the keys took their PC names load to the same presets, are not
// rewritten, and show under the new names.
TEST(GeneralSettingsModel, StoredPresetsLoadUnchangedUnderTheirPcNames) {
    // Each row is the JSON as it was stored, with the old key label in it, next to the preset it
    // has to match and the title shown now. The first row holds the label "Fn" and is shown as
    // "Right Ctrl", so titles do not come from the stored label.
    const struct {
        const char* stored;
        ShortcutChoice choice;
        const char* shown;
    } cases[] = {
        {R"({"kind":"modifiersOnly","keyCode":63,"modifierRawValue":8388608,"keyLabel":"Fn"})",
         ShortcutChoice::functionKey, "Right Ctrl"},
        {R"({"kind":"modifiersOnly","keyCode":58,"modifierRawValue":524288,"keyLabel":"Option"})",
         ShortcutChoice::optionKey, "Alt"},
        {R"({"kind":"doubleTapModifier","keyCode":58,"modifierRawValue":524288,"keyLabel":"Option"})",
         ShortcutChoice::doubleTapOption, "Double tap Alt"},
        {R"({"kind":"modifiersOnly","keyCode":59,"modifierRawValue":262144,"keyLabel":"Control"})",
         ShortcutChoice::controlKey, "Ctrl"},
    };
    for (const auto& c : cases) {
        GeneralRig rig;
        const QString key = QStringLiteral("settings.shortcutConfiguration");
        rig.defaults.set(key, QByteArray(c.stored));
        // A second repository on the same defaults acts as a fresh start that reads the stored
        // value. It gets a file of its own, so that it does not share one with the rig's settings.
        SettingsRepository reloaded{rig.defaults,
                                    rig.dir.filePath(QStringLiteral("reloaded.sealed")),
                                    rig.vocabularyKeys,
                                    true,
                                    [](SmartLocalModel) { return true; },
                                    rig.notifications};
        EXPECT_EQ(reloaded.shortcut(), configuration(c.choice)) << c.shown;
        // Compares bytes, so the old label and the order of the fields have to survive the round
        // trip.
        EXPECT_EQ(reloaded.shortcut().toJson(), QByteArray(c.stored)) << c.shown;
        // Loading must not write either: the stored bytes are still those put there before the
        // repository was made.
        EXPECT_EQ(rig.defaults.dataValue(key), QByteArray(c.stored)) << c.shown;
        // The model reads the rig's settings and not the second repository, so the loaded shortcut
        // is handed over before its title is checked.
        rig.settings.setShortcut(reloaded.shortcut());
        EXPECT_EQ(rig.model.shortcutDisplayTitle(), QString::fromUtf8(c.shown));
    }
}
