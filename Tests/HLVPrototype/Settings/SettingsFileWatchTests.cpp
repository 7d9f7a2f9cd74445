#include "HLVPlatform/Defaults/JsonFileUserDefaults.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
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

class SettingsFileWatchTest : public ::testing::Test {
public:
    std::unique_ptr<SettingsRepository> make(JsonFileUserDefaults& defaults) {
        return std::make_unique<SettingsRepository>(
            defaults, dir.filePath(QStringLiteral("HLV/personal-vocabulary.sealed")),
            std::make_shared<InMemoryEncryptionKeyStore>(), false, [](SmartLocalModel) { return false; },
            center);
    }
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
    EXPECT_TRUE(notice.contains(QStringLiteral("settings.feedbackSound"))) << notice.toStdString();
    EXPECT_FALSE(notice.contains(QStringLiteral("settings.historyEnabled"))) << notice.toStdString();
    EXPECT_TRUE(notice.contains(path + QStringLiteral(".corrupt-1"))) << notice.toStdString();
    settings->dismissSettingsFileNotice();
    EXPECT_FALSE(settings->settingsFileNotice().has_value());
}

// Saves that fail (here the first ones come while the settings are built) are told once per run.
TEST_F(SettingsFileWatchTest, SettingsThatCannotBeSavedAreToldOncePerRun) {
    write(dir.filePath(QStringLiteral("halvane")), "a file where the folder should be");
    JsonFileUserDefaults defaults(dir.filePath(QStringLiteral("halvane/defaults.json")));
    SettingsFileWatch watch(defaults);
    auto settings = make(defaults);
    EXPECT_FALSE(settings->settingsFileNotice().has_value());
    watch.showIn(*settings);
    ASSERT_TRUE(settings->settingsFileNotice().has_value());
    const QString notice = *settings->settingsFileNotice();
    EXPECT_TRUE(notice.startsWith(QStringLiteral("Settings cannot be saved to ") + defaults.path()))
        << notice.toStdString();
    settings->dismissSettingsFileNotice();
    QSignalSpy changed(settings.get(), &SettingsRepository::settingsFileNoticeChanged);
    settings->setPlayFeedbackSound(false);
    settings->setHistoryEnabled(true);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(settings->settingsFileNotice().has_value());
}

TEST_F(SettingsFileWatchTest, AFirstFailureAfterStartIsToldAtOnce) {
    const QString folder = dir.filePath(QStringLiteral("halvane"));
    JsonFileUserDefaults defaults(folder + QStringLiteral("/defaults.json"));
    SettingsFileWatch watch(defaults);
    auto settings = make(defaults);
    watch.showIn(*settings);
    EXPECT_FALSE(settings->settingsFileNotice().has_value());
    ASSERT_TRUE(QDir(folder).removeRecursively());
    write(folder, "a file where the folder should be");
    settings->setPlayFeedbackSound(false);
    ASSERT_TRUE(settings->settingsFileNotice().has_value());
    EXPECT_TRUE(settings->settingsFileNotice()->startsWith(QStringLiteral("Settings cannot be saved")));
}

} // namespace
