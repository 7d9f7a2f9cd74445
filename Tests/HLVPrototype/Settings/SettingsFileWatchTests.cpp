/*
 * Follows a settings file that cannot be read or saved up to the message a person sees.
 * JsonFileUserDefaults meets the damage or the failed save, SettingsFileWatch words it, and
 * SettingsRepository holds the text as a notice until it is dismissed. The order of set-up counts:
 * the defaults exist first, the watch is made on them before the repository is built, so that
 * failures during construction are caught, and showIn then links the watch to the repository. The
 * files are real ones in a temporary folder, while encryption keys stay in memory.
 */
#include "HLVPlatform/Defaults/JsonFileUserDefaults.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Settings/InMemoryEncryptionKeyStore.h"
#include "HLVPrototype/Settings/SettingsFileWatch.h"
#include "HLVPrototype/Settings/SettingsRepository.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hlv;

namespace {

// Members outlive the locals of a test, so the folder and the notification center are still there
// when the repository built on them is destroyed.
class SettingsFileWatchTest : public ::testing::Test {
public:
    // Each call gets its own empty key store, and no local model is reported ready. The defaults
    // are taken by reference and written to by later setters, so the caller declares them before
    // the repository.
    std::unique_ptr<SettingsRepository> make(JsonFileUserDefaults& defaults) {
        return std::make_unique<SettingsRepository>(
            defaults, dir.filePath(QStringLiteral("HLV/personal-vocabulary.sealed")),
            std::make_shared<InMemoryEncryptionKeyStore>(), false, [](SmartLocalModel) { return false; },
            center);
    }
    // ASSERT_TRUE returns from this helper only: a failed open marks the test as failed, but the
    // caller runs on. The QFile destructor closes the file, so the bytes are complete when the
    // defaults read it.
    void write(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    QTemporaryDir dir;
    NotificationCenter center;
};

// A damaged settings file: what was readable stays, and the user is told once which were reset.
TEST_F(SettingsFileWatchTest, ADamagedFileIsToldWithTheSettingsThatWereReset) {
    const QString path = dir.filePath(QStringLiteral("defaults.json"));
    // The text parses as JSON; only the null for feedbackSound is unusable. One key is reset while
    // the Boolean and the anchor survive.
    write(
        path,
        R"({"settings.historyEnabled":true,"settings.feedbackSound":null,"settings.overlayAnchor":"left"})");
    JsonFileUserDefaults defaults(path);
    SettingsFileWatch watch(defaults);
    auto settings = make(defaults);
    watch.showIn(*settings);
    EXPECT_TRUE(settings->historyEnabled());
    EXPECT_EQ(settings->overlayPosition(), OverlayPosition::left);
    ASSERT_TRUE(settings->settingsFileNotice().has_value());
    const QString notice = *settings->settingsFileNotice();
    EXPECT_TRUE(notice.startsWith(QStringLiteral("The settings file was damaged."))) << notice.toStdString();
    // Named as the General tab names it, not by its stored key.
    EXPECT_TRUE(notice.contains(QStringLiteral("\u201CPlay start/stop feedback\u201D")))
        << notice.toStdString();
    // The notice also quotes the file path, which ends in defaults.json and so does not trip this
    // check.
    EXPECT_FALSE(notice.contains(QStringLiteral("settings."))) << notice.toStdString();
    EXPECT_FALSE(notice.contains(QStringLiteral("Save local text history"))) << notice.toStdString();
    EXPECT_TRUE(notice.contains(path + QStringLiteral(".corrupt-1"))) << notice.toStdString();
    settings->dismissSettingsFileNotice();
    EXPECT_FALSE(settings->settingsFileNotice().has_value());
}

// The reset settings are named as the windows name them; values no window shows are told together.
TEST(SettingsFileWatchText, ResetSettingsAreNamedAsTheWindowsNameThem) {
    // Titles keep the order of the reset keys. Keys without a title add one closing sentence,
    // however many titles come before it; with no titled key that sentence stands alone, and with
    // no keys at all just the first sentence is left.
    const struct {
        QStringList keys;
        const char* expected;
    } cases[] = {
        {{"settings.feedbackSound", "settings.overlayAnchor"},
         "The settings file was damaged. These settings could not be read and were reset: \u201CPlay "
         "start/stop feedback\u201D, \u201CRecording indicator\u201D."},
        {{"settings.shortcutConfiguration", "settings.selectedLanguages", "settings.insertWhileRecording"},
         "The settings file was damaged. These settings could not be read and were reset: \u201CDictation "
         "shortcut\u201D, \u201CSelected languages\u201D, \u201CInsert text while recording\u201D."},
        {{"settings.historyRetention", "history.erasePending"},
         "The settings file was damaged. These settings could not be read and were reset: \u201CAuto-delete "
         "history\u201D. Some values Halvane keeps for itself were reset too."},
        {{"settings.modelMigrationPreviousSelection"},
         "The settings file was damaged. Some values Halvane keeps for itself could not be read and were "
         "reset."},
        {{}, "The settings file was damaged."},
    };
    for (const auto& c : cases) {
        JsonFileUserDefaults::Damage damage;
        damage.resetKeys = c.keys;
        // The expected texts carry a fixed app name, swapped here for the one HLVAppIdentity
        // reports, so a renamed build still passes.
        const QString expected =
            QString::fromUtf8(c.expected).replace(QStringLiteral("Halvane"), HLVAppIdentity::displayName());
        EXPECT_EQ(SettingsFileWatch::damagedText(damage), expected) << c.keys.join(',').toStdString();
    }
    // Every setting the repository keeps has a name.
    for (const char* key : {"settings.singleLanguage", "settings.languageMode", "settings.smartFormatting",
                            "settings.smartLocalModel", "settings.smartRefinementRouting",
                            "settings.historyEnabled", "settings.removeFillerWords",
                            "settings.processWhileRecording", "settings.restorePreviousClipboard"})
        EXPECT_TRUE(SettingsFileWatch::settingTitle(QString::fromLatin1(key))) << key;
}

// Saves that fail (here the first ones come while the settings are built) are told once per run.
TEST_F(SettingsFileWatchTest, SettingsThatCannotBeSavedAreToldOncePerRun) {
    // A plain file takes the name the settings folder needs, so the folder cannot be made and
    // saving fails without any change of permissions.
    write(dir.filePath(QStringLiteral("halvane")), "a file where the folder should be");
    JsonFileUserDefaults defaults(dir.filePath(QStringLiteral("halvane/defaults.json")));
    SettingsFileWatch watch(defaults);
    auto settings = make(defaults);
    // The failure has already happened, but the notice appears only once showIn hands over what
    // the watch gathered.
    EXPECT_FALSE(settings->settingsFileNotice().has_value());
    watch.showIn(*settings);
    ASSERT_TRUE(settings->settingsFileNotice().has_value());
    const QString notice = *settings->settingsFileNotice();
    EXPECT_TRUE(notice.startsWith(QStringLiteral("Settings cannot be saved to ") + defaults.path()))
        << notice.toStdString();
    settings->dismissSettingsFileNotice();
    // The spy starts after the dismissal, so it counts only what the two failing saves below
    // announce, which is nothing.
    QSignalSpy changed(settings.get(), &SettingsRepository::settingsFileNoticeChanged);
    settings->setPlayFeedbackSound(false);
    settings->setHistoryEnabled(true);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(settings->settingsFileNotice().has_value());
}

// Saving works during construction here and breaks later, so the notice has to come over the link
// showIn made, not from a failure gathered earlier.
TEST_F(SettingsFileWatchTest, AFirstFailureAfterStartIsToldAtOnce) {
    const QString folder = dir.filePath(QStringLiteral("halvane"));
    JsonFileUserDefaults defaults(folder + QStringLiteral("/defaults.json"));
    SettingsFileWatch watch(defaults);
    auto settings = make(defaults);
    watch.showIn(*settings);
    EXPECT_FALSE(settings->settingsFileNotice().has_value());
    // The folder has to go first, because a file cannot be created under a name that a directory
    // holds.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    write(folder, "a file where the folder should be");
    // The setter saves at once, so the notice is there on return, with no turn of the event loop
    // in between.
    settings->setPlayFeedbackSound(false);
    ASSERT_TRUE(settings->settingsFileNotice().has_value());
    EXPECT_TRUE(settings->settingsFileNotice()->startsWith(QStringLiteral("Settings cannot be saved")));
}

} // namespace
