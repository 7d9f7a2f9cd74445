#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPrototype/Shell/DirectUpdaterManager.h"
#include "HLVUpdater/ScriptedUpdateEngine.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace hlv {
namespace {

using Kind = UpdatePresentation::Status::Kind;

QVariantMap updaterInfo(const QString& edition, const QVariant& build) {
    QVariantMap info = QJsonDocument::fromJson(R"({
        "CFBundleIdentifier": "app.halvane.mac",
        "HLVDistributionChannel": "developer-id",
        "SUFeedURL": "https://updates.example.test/appcast.xml",
        "SURequireSignedFeed": true,
        "SUVerifyUpdateBeforeExtraction": true,
        "SUSignedFeedFailureExpirationInterval": 0,
        "SUEnableDownloaderService": true,
        "SUEnableInstallerLauncherService": true,
        "SUPublicEDKey": "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8="
    })")
                           .object()
                           .toVariantMap();
    info["HLVEdition"] = edition;
    if (build.isValid())
        info["CFBundleVersion"] = build;
    return info;
}

QCoro::Task<bool> ready() {
    co_return true;
}

TEST(DirectUpdaterManager, CompactUpdatesOnlyForTheCompleteEditionFromBuild115) {
    const QString setID = QStringLiteral("set-") + QString::number(0xbeef, 16);
    const auto modelSetID = [setID] { return setID; };
    struct Case {
        const char* edition;
        QVariant build;
        bool compact;
    };
    const Case cases[] = {
        {"lite", "200", false},          {"development", "200", false}, {"complete", "114", false},
        {"complete", "115", true},       {"complete", "+116", true},    {"complete", "1.2", false},
        {"complete", QVariant(), false}, {"complete", 200, false},      {"complete", "", false},
    };
    for (const Case& c : cases) {
        const auto compact = DirectUpdaterManager::compactConfiguration(updaterInfo(c.edition, c.build),
                                                                        modelSetID, [] { return ready(); });
        EXPECT_EQ(compact.channel, c.compact ? std::optional(setID) : std::nullopt)
            << c.edition << " " << c.build.toString().toStdString();
        EXPECT_EQ(static_cast<bool>(compact.eligibility), c.compact);
    }
}

class Manager : public ::testing::Test {
protected:
    std::unique_ptr<DirectUpdaterManager> make(const QVariantMap& info) {
        return DirectUpdaterManager::make({info, defaults, mainLoop,
                                           [this](UpdateEngineDelegate& d) {
                                               delegate = &d;
                                               ++enginesMade;
                                               auto made = std::make_unique<test::ScriptedUpdateEngine>();
                                               engine = made.get();
                                               return made;
                                           },
                                           [] { return QStringLiteral("set"); }, [] { return ready(); },
                                           [] { return UpdateDate(std::chrono::duration<double>(1.8e9)); }});
    }

    InMemoryUserDefaults defaults;
    VirtualScheduler mainLoop;
    UpdateEngineDelegate* delegate = nullptr;
    test::ScriptedUpdateEngine* engine = nullptr;
    int enginesMade = 0;
};

TEST_F(Manager, ARefusedConfigurationMeansNoUpdater) {
    QVariantMap info = updaterInfo("complete", "120");
    info["HLVDistributionChannel"] = "app-store";
    EXPECT_FALSE(make(info));
    info = updaterInfo("complete", "120");
    info["CFBundleIdentifier"] = "app.halvane.mac.development";
    EXPECT_FALSE(make(info));
    EXPECT_EQ(enginesMade, 0);
}

TEST_F(Manager, TheLaunchCheckReachesTheEngineOnlyWithConsent) {
    auto manager = make(updaterInfo("lite", "120"));
    ASSERT_TRUE(manager);
    manager->scheduledCheck();
    EXPECT_EQ(engine->informationChecks, 0) << "consent is off by default";
    EXPECT_EQ(manager->presentation().status(), UpdatePresentation::Status(Kind::notChecked));

    manager->presentation().setAutomaticChecksEnabled(true);
    manager->scheduledCheck();
    EXPECT_EQ(engine->informationChecks, 1);
    EXPECT_EQ(manager->presentation().status(), UpdatePresentation::Status(Kind::checking));
    delegate->didFindValidUpdate(AppcastItem{"121"});
    delegate->didFinishUpdateCycle(UpdateCheckKind::informationOnly, std::nullopt);
    EXPECT_EQ(manager->presentation().status(), UpdatePresentation::Status::available(121));
}

TEST_F(Manager, TheBackendsPostponementAndCycleEndReachThePresentation) {
    auto manager = make(updaterInfo("complete", "120"));
    ASSERT_TRUE(manager);
    auto check = manager->presentation().manualCheck();
    delegate->didFindValidUpdate(AppcastItem{"130"});
    delegate->didFinishUpdateCycle(UpdateCheckKind::informationOnly, std::nullopt);
    ASSERT_TRUE(check.isReady());
    auto install = manager->presentation().installAvailable();
    ASSERT_TRUE(install.isReady());
    ASSERT_EQ(manager->presentation().status(), UpdatePresentation::Status(Kind::downloading));
    EXPECT_EQ(engine->interactiveChecks, 1);

    const auto recording = manager->gate().begin(UpdateAdmissionGate::Activity::capture);
    EXPECT_TRUE(delegate->shouldPostponeRelaunch(AppcastItem{"130"}, [] {}));
    EXPECT_EQ(manager->presentation().status(), UpdatePresentation::Status(Kind::waitingForCurrentActivity));
    delegate->didFinishUpdateCycle(UpdateCheckKind::userInitiated, std::nullopt);
    EXPECT_EQ(manager->presentation().status(), UpdatePresentation::Status(Kind::updateCycleEnded));
    manager->gate().finish(*recording);
    mainLoop.runDue();
    EXPECT_FALSE(manager->gate().isBusy()) << "the dropped install reserved nothing";
}

} // namespace
} // namespace hlv
