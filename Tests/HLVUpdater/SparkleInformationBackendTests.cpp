#include "FakeUpdateBackend.h"
#include "HLVDirectUpdater/SparkleInformationBackend.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "ScriptedUpdateEngine.h"
#include "TestSupport/TestHelpers.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace hlv {
namespace {

using Failure = UpdateBackendFailure;
using Activity = UpdateAdmissionGate::Activity;

QString base64Key(int bytes) {
    QByteArray key;
    for (int i = 0; i < bytes; ++i)
        key.append(char(0x40 + i));
    return QString::fromLatin1(key.toBase64());
}

// A complete configuration as it comes out of Info.json.
QVariantMap validInfo() {
    const QByteArray json = QStringLiteral(R"({
        "CFBundleIdentifier": "app.halvane.mac",
        "HLVDistributionChannel": "developer-id",
        "SUFeedURL": "https://updates.example.test/halvane/appcast.xml",
        "SURequireSignedFeed": true,
        "SUVerifyUpdateBeforeExtraction": true,
        "SUSignedFeedFailureExpirationInterval": 0,
        "SUEnableDownloaderService": true,
        "SUEnableInstallerLauncherService": true,
        "SUPublicEDKey": "%1"
    })")
                                .arg(base64Key(32))
                                .toUtf8();
    return QJsonDocument::fromJson(json).object().toVariantMap();
}

TEST(SparkleInformationBackendConfiguration, EachRuleRefuses) {
    ASSERT_EQ(SparkleInformationBackend::validateConfiguration(validInfo()), std::nullopt);
    QVariantMap lite = validInfo();
    lite["CFBundleIdentifier"] = "app.halvane.mac.lite";
    EXPECT_EQ(SparkleInformationBackend::validateConfiguration(lite), std::nullopt);

    const QVariant absent;
    const std::vector<std::pair<QString, QVariant>> refusals = {
        {"CFBundleIdentifier", absent},
        {"CFBundleIdentifier", "app.halvane.mac.development"},
        {"CFBundleIdentifier", "APP.halvane.mac"},
        {"HLVDistributionChannel", "app-store"},
        {"HLVDistributionChannel", absent},
        {"SUFeedURL", "http://updates.example.test/appcast.xml"},
        {"SUFeedURL", "HTTPS://updates.example.test/appcast.xml"},
        {"SUFeedURL", "ftp://updates.example.test/appcast.xml"},
        {"SUFeedURL", "https://user@updates.example.test/appcast.xml"},
        {"SUFeedURL", "https://user:secret@updates.example.test/appcast.xml"},
        {"SUFeedURL", "https://updates.example.test/appcast.xml?"},
        {"SUFeedURL", "https://updates.example.test/appcast.xml?channel=beta"},
        {"SUFeedURL", "https://updates.example.test/appcast.xml#top"},
        {"SUFeedURL", "https:///appcast.xml"},
        {"SUFeedURL", "not a url"},
        {"SUFeedURL", QUrl("https://updates.example.test/appcast.xml")},
        {"SURequireSignedFeed", false},
        {"SURequireSignedFeed", "true"},
        {"SURequireSignedFeed", 1},
        {"SUVerifyUpdateBeforeExtraction", false},
        {"SUVerifyUpdateBeforeExtraction", absent},
        {"SUSignedFeedFailureExpirationInterval", 1},
        {"SUSignedFeedFailureExpirationInterval", "0"},
        {"SUSignedFeedFailureExpirationInterval", 0.5},
        {"SUSignedFeedFailureExpirationInterval", absent},
        {"SUEnableDownloaderService", false},
        {"SUEnableInstallerLauncherService", absent},
        {"SUPublicEDKey", base64Key(31)},
        {"SUPublicEDKey", base64Key(33)},
        {"SUPublicEDKey", base64Key(32).insert(20, '\n')},
        {"SUPublicEDKey", base64Key(32) + " "},
        {"SUPublicEDKey", base64Key(32).chopped(1)},
        {"SUPublicEDKey", base64Key(32).replace('Q', '-')},
        {"SUPublicEDKey", QByteArray::fromBase64(base64Key(32).toLatin1())},
    };
    for (const auto& [key, value] : refusals) {
        QVariantMap info = validInfo();
        if (value.isValid())
            info[key] = value;
        else
            info.remove(key);
        EXPECT_EQ(SparkleInformationBackend::validateConfiguration(info), Failure::configuration)
            << key.toStdString() << " = " << value.toString().toStdString();
    }
}

QCoro::Task<bool> answer(bool eligible) {
    co_return eligible;
}

class Backend : public ::testing::Test {
protected:
    void make(std::optional<QString> channel = std::nullopt, std::optional<bool> eligible = std::nullopt) {
        SparkleInformationBackend::Eligibility predicate;
        if (eligible)
            predicate = [value = *eligible] { return answer(value); };
        makeWith(std::move(channel), std::move(predicate));
    }

    void makeWith(std::optional<QString> channel, SparkleInformationBackend::Eligibility predicate) {
        backend = SparkleInformationBackend::create(validInfo(), gate, mainLoop, std::move(channel),
                                                    std::move(predicate), [this](UpdateEngineDelegate&) {
                                                        auto made =
                                                            std::make_unique<test::ScriptedUpdateEngine>();
                                                        engine = made.get();
                                                        return made;
                                                    });
        ASSERT_TRUE(backend);
    }

    QCoro::Task<UpdateCheckOutcome> startCheck() {
        auto task = backend->check();
        EXPECT_FALSE(task.isReady());
        return task;
    }

    static UpdateCheckOutcome outcome(QCoro::Task<UpdateCheckOutcome>& task) {
        EXPECT_TRUE(task.isReady());
        return test::await(std::move(task));
    }

    std::optional<Failure> startInteractive(std::function<void()> onFinish = [] {}) {
        auto task = backend->startInteractiveUpdate(std::move(onFinish));
        EXPECT_TRUE(task.isReady());
        return test::await(std::move(task));
    }

    // A check whose cycle found `version`.
    UpdateCheckOutcome checkFinding(const QString& version) {
        auto task = startCheck();
        EXPECT_TRUE(backend->mayPerformUpdateCheck(UpdateCheckKind::informationOnly));
        backend->didFindValidUpdate(AppcastItem{version});
        backend->didFinishUpdateCycle(UpdateCheckKind::informationOnly, std::nullopt);
        return outcome(task);
    }

    VirtualScheduler mainLoop;
    UpdateAdmissionGate gate;
    test::ScriptedUpdateEngine* engine = nullptr;
    std::unique_ptr<SparkleInformationBackend> backend;
};

TEST_F(Backend, SwitchesEveryAutomaticBehaviourOffAndStartsLazily) {
    make();
    EXPECT_EQ(engine->automaticChecks, false);
    EXPECT_EQ(engine->automaticDownloads, false);
    EXPECT_EQ(engine->systemProfile, false);
    EXPECT_EQ(engine->userAgent, "HLV-Direct-Updater");
    EXPECT_EQ(backend->feedURLString(), "https://updates.example.test/halvane/appcast.xml");
    EXPECT_FALSE(backend->shouldPromptForPermissionToCheckForUpdates());
    EXPECT_TRUE(backend->allowedSystemProfileKeys().isEmpty());
    EXPECT_FALSE(backend->shouldDownloadReleaseNotes(AppcastItem{"120"}));
    EXPECT_EQ(engine->startCalls, 0) << "not started at creation";

    engine->failStart = true;
    auto failed = backend->check();
    EXPECT_EQ(outcome(failed), UpdateCheckOutcome(Failure::configuration));
    EXPECT_FALSE(backend->isCycleActive()) << "left idle for a later try";
    EXPECT_EQ(engine->informationChecks, 0);

    engine->failStart = false;
    EXPECT_EQ(checkFinding("+120"), UpdateCheckOutcome(UpdateCheckResult::available(120)));
    EXPECT_EQ(engine->startCalls, 2);
    EXPECT_EQ(checkFinding("121"), UpdateCheckOutcome(UpdateCheckResult::available(121)));
    EXPECT_EQ(engine->startCalls, 2) << "stays started";
}

TEST_F(Backend, OneCheckAtATime) {
    make();
    auto first = startCheck();
    auto second = backend->check();
    EXPECT_EQ(outcome(second), UpdateCheckOutcome(Failure::busy));
    EXPECT_EQ(engine->informationChecks, 1);
    backend->didNotFindUpdate();
    backend->didFinishUpdateCycle(UpdateCheckKind::informationOnly, std::nullopt);
    EXPECT_EQ(outcome(first), UpdateCheckOutcome(UpdateCheckResult::upToDate()));

    engine->inSession = true; // the engine runs a cycle of its own
    auto refused = backend->check();
    EXPECT_EQ(outcome(refused), UpdateCheckOutcome(Failure::busy));
}

struct CycleEndCase {
    const char* name;
    std::optional<QString> foundVersion; // didFindValidUpdate with this text
    bool reportedNothingNewer;           // didNotFindUpdate
    std::optional<UpdateEngineError> error;
    UpdateCheckOutcome expected;
    QString reason = {}; // what the failed check says of its cause
};

TEST_F(Backend, TheCycleEndDecidesTheOutcome) {
    const UpdateEngineError noUpdate{UpdateEngineError::engineDomain, UpdateEngineError::noUpdateFound, {}};
    const UpdateEngineError otherDomain{QStringLiteral("network"), UpdateEngineError::noUpdateFound, {}};
    const UpdateEngineError failure{UpdateEngineError::engineDomain, 3, QStringLiteral("bad signature")};
    const CycleEndCase cases[] = {
        {"nothing newer", std::nullopt, true, noUpdate, UpdateCheckResult::upToDate()},
        {"nothing newer, no error", std::nullopt, true, std::nullopt, UpdateCheckResult::upToDate()},
        {"1001 without the report", std::nullopt, false, noUpdate, Failure::unavailable},
        {"1001 of another domain", std::nullopt, true, otherDomain, Failure::unavailable},
        {"error after nothing newer", std::nullopt, true, failure, Failure::unavailable, failure.message},
        {"found, then an error", QStringLiteral("120"), false, failure, Failure::unavailable,
         failure.message},
        {"no result at all", std::nullopt, false, std::nullopt, Failure::unavailable},
        {"dotted build", QStringLiteral("1.2"), false, std::nullopt, Failure::unavailable},
        {"plus build", QStringLiteral("+121"), false, std::nullopt, UpdateCheckResult::available(121)},
        {"largest build", QStringLiteral("18446744073709551615"), false, std::nullopt,
         UpdateCheckResult::available(18446744073709551615ull)},
    };
    make();
    for (const CycleEndCase& c : cases) {
        auto task = startCheck();
        if (c.reportedNothingNewer)
            backend->didNotFindUpdate();
        if (c.foundVersion)
            backend->didFindValidUpdate(AppcastItem{*c.foundVersion});
        backend->didFinishUpdateCycle(UpdateCheckKind::informationOnly, c.error);
        EXPECT_EQ(outcome(task), c.expected) << c.name;
        EXPECT_EQ(backend->failureReason(), c.reason) << c.name;
        EXPECT_FALSE(backend->isCycleActive()) << c.name;
    }
}

TEST_F(Backend, ACheckWithoutAnEndTimesOutAfterSixtySecondsAndAbortsTheCycle) {
    make();
    auto task = startCheck();
    mainLoop.advance(seconds(59.9));
    EXPECT_FALSE(task.isReady());
    mainLoop.advance(seconds(0.1));
    EXPECT_EQ(outcome(task), UpdateCheckOutcome(Failure::timedOut));
    EXPECT_EQ(engine->aborts, 1);
    EXPECT_TRUE(backend->isCycleActive()) << "busy until the engine reports the end";
    auto refused = backend->check();
    EXPECT_EQ(outcome(refused), UpdateCheckOutcome(Failure::busy));

    // The late end only clears the busy flag.
    backend->didNotFindUpdate();
    backend->didFinishUpdateCycle(UpdateCheckKind::informationOnly, std::nullopt);
    EXPECT_FALSE(backend->isCycleActive());
    EXPECT_EQ(checkFinding("130"), UpdateCheckOutcome(UpdateCheckResult::available(130)));
    mainLoop.advance(seconds(120));
    EXPECT_EQ(engine->aborts, 1) << "an answered check's deadline is cancelled";
}

TEST_F(Backend, OnlyChecksItStartedItselfArePermitted) {
    make();
    EXPECT_FALSE(backend->mayPerformUpdateCheck(UpdateCheckKind::background));
    EXPECT_FALSE(backend->mayPerformUpdateCheck(UpdateCheckKind::informationOnly));
    EXPECT_FALSE(backend->mayPerformUpdateCheck(UpdateCheckKind::userInitiated));
    auto task = startCheck();
    EXPECT_TRUE(backend->mayPerformUpdateCheck(UpdateCheckKind::informationOnly));
    EXPECT_FALSE(backend->mayPerformUpdateCheck(UpdateCheckKind::background));
    EXPECT_FALSE(backend->mayPerformUpdateCheck(UpdateCheckKind::userInitiated));
    backend->didFindValidUpdate(AppcastItem{"120"});
    backend->didFinishUpdateCycle(UpdateCheckKind::informationOnly, std::nullopt);
    (void)outcome(task);

    ASSERT_EQ(startInteractive(), std::nullopt);
    EXPECT_TRUE(backend->mayPerformUpdateCheck(UpdateCheckKind::userInitiated));
    EXPECT_FALSE(backend->mayPerformUpdateCheck(UpdateCheckKind::background));
}

TEST_F(Backend, TheInteractiveUpdateNeedsAnAvailableBuildFromTheLatestCheck) {
    make();
    EXPECT_EQ(startInteractive(), Failure::busy) << "before any check";
    auto upToDate = startCheck();
    backend->didNotFindUpdate();
    backend->didFinishUpdateCycle(UpdateCheckKind::informationOnly, std::nullopt);
    (void)outcome(upToDate);
    EXPECT_EQ(startInteractive(), Failure::busy) << "after up to date";
    EXPECT_EQ(engine->interactiveChecks, 0);

    ASSERT_EQ(checkFinding("120"), UpdateCheckOutcome(UpdateCheckResult::available(120)));
    int finished = 0;
    int told = 0;
    int downloads = 0;
    backend->onInteractiveCycleFinished = [&](const QString&) { ++told; };
    int installs = 0;
    backend->onDownloadStarted = [&] { ++downloads; };
    backend->onInstallStarted = [&] { ++installs; };
    backend->willDownloadUpdate(AppcastItem{"120"});
    backend->willInstallUpdate(AppcastItem{"120"});
    EXPECT_EQ(downloads, 0) << "only the interactive update downloads";
    EXPECT_EQ(installs, 0) << "and installs";
    EXPECT_EQ(startInteractive([&] { ++finished; }), std::nullopt);
    EXPECT_EQ(engine->interactiveChecks, 1);
    EXPECT_EQ(downloads, 0) << "the feed is read first";
    backend->willDownloadUpdate(AppcastItem{"120"});
    EXPECT_EQ(downloads, 1);
    backend->willInstallUpdate(AppcastItem{"120"});
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(startInteractive(), Failure::busy) << "a cycle runs";
    auto during = backend->check();
    EXPECT_EQ(outcome(during), UpdateCheckOutcome(Failure::busy));

    backend->didFinishUpdateCycle(UpdateCheckKind::userInitiated, UpdateEngineError{});
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(told, 1);
    EXPECT_FALSE(backend->isCycleActive());
    EXPECT_FALSE(backend->mayPerformUpdateCheck(UpdateCheckKind::userInitiated));
}

TEST_F(Backend, AnInstallDuringARecordingIsPostponedOnceAndRunsWhenTheGateIsIdle) {
    make();
    ASSERT_EQ(checkFinding("120"), UpdateCheckOutcome(UpdateCheckResult::available(120)));
    ASSERT_EQ(startInteractive(), std::nullopt);
    int deferred = 0;
    backend->onInstallDeferred = [&] { ++deferred; };
    const auto recording = gate.begin(Activity::capture);
    int installs = 0;
    EXPECT_TRUE(backend->shouldPostponeRelaunch(AppcastItem{"120"}, [&] { ++installs; }));
    EXPECT_EQ(deferred, 1);
    EXPECT_TRUE(backend->shouldPostponeRelaunch(AppcastItem{"120"}, [&] { ++installs; }));
    EXPECT_EQ(deferred, 2) << "told once per postponement";

    gate.finish(*recording);
    mainLoop.runDue();
    EXPECT_EQ(installs, 1);
    EXPECT_FALSE(gate.begin(Activity::capture)) << "the installation is reserved";

    backend->didFinishUpdateCycle(UpdateCheckKind::userInitiated, std::nullopt);
    EXPECT_FALSE(gate.begin(Activity::capture))
        << "the installer runs and the app quits next: the reservation holds past the cycle's end";
}

TEST_F(Backend, AnInstallThatFailsFreesTheGateAtTheCyclesEnd) {
    make();
    ASSERT_EQ(checkFinding("120"), UpdateCheckOutcome(UpdateCheckResult::available(120)));
    ASSERT_EQ(startInteractive(), std::nullopt);
    EXPECT_FALSE(backend->shouldPostponeRelaunch(AppcastItem{"120"}, [] {}));
    EXPECT_FALSE(gate.begin(Activity::capture));
    backend->didFinishUpdateCycle(UpdateCheckKind::userInitiated,
                                  UpdateEngineError{UpdateEngineError::engineDomain, 9,
                                                    QStringLiteral("The installer could not be started.")});
    EXPECT_TRUE(gate.begin(Activity::capture)) << "the app keeps running: recordings go on";
}

TEST_F(Backend, AnIdleGateLetsTheInstallGoOnAtOnce) {
    make();
    ASSERT_EQ(checkFinding("120"), UpdateCheckOutcome(UpdateCheckResult::available(120)));
    ASSERT_EQ(startInteractive(), std::nullopt);
    int deferred = 0;
    backend->onInstallDeferred = [&] { ++deferred; };
    EXPECT_FALSE(backend->shouldPostponeRelaunch(AppcastItem{"120"}, [] {}));
    EXPECT_EQ(deferred, 0);
    EXPECT_TRUE(gate.installation());
}

TEST_F(Backend, ChannelsFollowTheCompactConfigurationAndTheCyclesEligibility) {
    const QString channel = QStringLiteral("models-") + QString::number(42);
    const std::vector<AppcastItem> feed{AppcastItem{"120"}, AppcastItem{"120", "", channel}};
    struct Case {
        std::optional<QString> channel;
        std::optional<bool> eligible;
        QSet<QString> allowed;
        std::optional<std::size_t> best;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, {}, std::nullopt},
        {std::nullopt, true, {}, std::nullopt},
        {channel, std::nullopt, {}, std::nullopt},
        {channel, false, {}, std::nullopt},
        {channel, true, {channel}, 1},
    };
    for (const Case& c : cases) {
        make(c.channel, c.eligible);
        auto task = startCheck();
        EXPECT_EQ(backend->allowedChannels(), c.allowed);
        EXPECT_EQ(backend->bestValidUpdate(feed), c.best);
        backend->didNotFindUpdate();
        backend->didFinishUpdateCycle(UpdateCheckKind::informationOnly, std::nullopt);
        (void)outcome(task);
    }
}

QCoro::Task<bool> awaitAnswer(test::ManualReply<bool>* reply) {
    co_return co_await *reply;
}

TEST_F(Backend, CancelEndsTheRunningCheckOrUpdate) {
    make();
    // A waiting check fails as cancelled at once, and the engine's cycle is aborted.
    auto task = startCheck();
    backend->cancel();
    EXPECT_EQ(outcome(task), UpdateCheckOutcome(Failure::cancelled));
    EXPECT_EQ(engine->aborts, 1);
    EXPECT_TRUE(backend->isCycleActive()) << "busy until the engine reports the end";
    const UpdateEngineError aborted{UpdateEngineError::engineDomain, 5, QString()};
    backend->didFinishUpdateCycle(UpdateCheckKind::informationOnly, aborted);
    EXPECT_FALSE(backend->isCycleActive());
    mainLoop.advance(seconds(120));
    EXPECT_EQ(engine->aborts, 1) << "the cancelled check's deadline is gone";

    // The interactive update: a failure is told in the user's words; a cancel aborts the
    // engine's cycle, whose end comes as usual and tells no failure.
    QStringList told;
    backend->onInteractiveCycleFinished = [&](const QString& failure) { told << failure; };
    const QString reason = QStringLiteral("The update server answered with status %1.").arg(503);
    ASSERT_EQ(checkFinding("120"), UpdateCheckOutcome(UpdateCheckResult::available(120)));
    ASSERT_EQ(startInteractive(), std::nullopt);
    backend->didFinishUpdateCycle(UpdateCheckKind::userInitiated,
                                  UpdateEngineError{UpdateEngineError::engineDomain, 2, reason});
    ASSERT_EQ(checkFinding("120"), UpdateCheckOutcome(UpdateCheckResult::available(120)));
    int finished = 0;
    ASSERT_EQ(startInteractive([&] { ++finished; }), std::nullopt);
    backend->cancel();
    EXPECT_EQ(engine->aborts, 2);
    backend->didFinishUpdateCycle(UpdateCheckKind::userInitiated, aborted);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(told, (QStringList{reason, QString()}));

    backend->cancel(); // nothing runs
    EXPECT_EQ(engine->aborts, 2);
}

TEST_F(Backend, CancelledWhileTheModelsAreVerifiedTheEngineIsNeverAsked) {
    test::ManualReply<bool> eligibility;
    makeWith(QStringLiteral("models-1"), [reply = &eligibility] { return awaitAnswer(reply); });
    auto check = backend->check();
    ASSERT_TRUE(eligibility.isWaiting());
    backend->cancel();
    eligibility.reply(true);
    EXPECT_EQ(outcome(check), UpdateCheckOutcome(Failure::cancelled));
    EXPECT_EQ(engine->informationChecks, 0);
    EXPECT_FALSE(backend->isCycleActive());

    auto found = backend->check();
    eligibility.reply(true);
    backend->didFindValidUpdate(AppcastItem{"120"});
    backend->didFinishUpdateCycle(UpdateCheckKind::informationOnly, std::nullopt);
    ASSERT_EQ(outcome(found), UpdateCheckOutcome(UpdateCheckResult::available(120)));
    auto start = backend->startInteractiveUpdate([] {});
    ASSERT_TRUE(eligibility.isWaiting());
    backend->cancel();
    eligibility.reply(true);
    ASSERT_TRUE(start.isReady());
    EXPECT_EQ(test::await(std::move(start)), Failure::cancelled);
    EXPECT_EQ(engine->interactiveChecks, 0);
    EXPECT_FALSE(backend->isCycleActive());
    EXPECT_EQ(engine->aborts, 0);
}

TEST(SparkleInformationBackendCreation, ARefusedConfigurationMakesNoEngine) {
    VirtualScheduler mainLoop;
    UpdateAdmissionGate gate;
    QVariantMap info = validInfo();
    info["SUSignedFeedFailureExpirationInterval"] = 1;
    int made = 0;
    auto backend =
        SparkleInformationBackend::create(info, gate, mainLoop, std::nullopt, nullptr,
                                          [&](UpdateEngineDelegate&) -> std::unique_ptr<UpdateEngine> {
                                              ++made;
                                              return std::make_unique<test::ScriptedUpdateEngine>();
                                          });
    EXPECT_FALSE(backend);
    EXPECT_EQ(made, 0);
}

} // namespace
} // namespace hlv
