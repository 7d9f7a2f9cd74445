/*
 * Runs the update engine against a loopback HTTPS server that serves a feed and its detached
 * signature. The Engine fixture owns the server, the signing keys, a delegate that records what
 * the engine reports and a user driver that answers its dialogs. A test publishes a feed, starts a
 * check and pumps the main loop until the delegate has counted an end, then looks at the recorded
 * offer, error and dialogs. The delegate must be reset between cycles, because the waiting loops
 * go by that count. The last test calls the feed parser directly.
 */
#include "HLVDirectUpdater/AppcastFeed.h"
#include "HLVDirectUpdater/DirectUpdateEngine.h"
#include "HLVDirectUpdater/SparkleInformationBackend.h"
#include "HLVDownloadManifest/LoopbackHttpServer.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "TestCertificate.h"
#include "TestSupport/TestHelpers.h"

#include <QThread>

#include <gtest/gtest.h>
#include <sodium.h>

namespace hlv {
namespace {

// A key pair made for the test run.
struct KeyPair {
    KeyPair() {
        // sodium_init returns 0 the first time, 1 when it has already run and -1 on failure.
        // Several key pairs are made in one run, so 1 has to pass too.
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(publicKey, secretKey);
    }
    QString publicBase64() const {
        return QString::fromLatin1(
            QByteArray(reinterpret_cast<const char*>(publicKey), sizeof publicKey).toBase64());
    }
    // Makes a detached Ed25519 signature over the exact bytes of the data and returns its 64 bytes
    // as Base64 text. A single added space or newline in the served feed no longer matches it.
    std::string sign(const std::string& data) const {
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                             data.size(), secretKey);
        return QByteArray(reinterpret_cast<const char*>(signature), sizeof signature)
            .toBase64()
            .toStdString();
    }
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
};

// Builds a feed from pairs of version and channel, where an empty channel leaves the element out.
// The pair {"121", ""} becomes an item with version 121, short version 1.121 and an archive of
// 4096 bytes. The strings go in without XML escaping, so they must not hold markup characters.
std::string feedWith(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<appcast version=\"1\">\n";
    for (const auto& [version, channel] : items) {
        xml += "  <item>\n    <version>" + version + "</version>\n    <shortVersion>1." + version +
               "</shortVersion>\n";
        if (!channel.empty())
            xml += "    <channel>" + channel + "</channel>\n";
        xml += "    <enclosure url=\"https://updates.example.test/Halvane-" + version +
               ".tar\" length=\"4096\" signature=\"c2ln\"/>\n  </item>\n";
    }
    return xml + "</appcast>\n";
}

// Records what the engine reports; answers like the backend does.
class RecordingDelegate : public UpdateEngineDelegate {
public:
    bool mayPerformUpdateCheck(UpdateCheckKind) override {
        ++checksAsked;
        return permit;
    }
    QString feedURLString() override { return feed; }
    QSet<QString> allowedChannels() override { return channels; }
    // Keeps the candidates for the test to inspect and returns no choice unless the test has set
    // one. With nullopt the engine picks by itself, which the tests on the highest build rely on.
    std::optional<std::size_t> bestValidUpdate(const std::vector<AppcastItem>& items) override {
        offered = items;
        return best;
    }
    bool shouldPromptForPermissionToCheckForUpdates() override { return false; }
    QStringList allowedSystemProfileKeys() override { return {}; }
    bool shouldDownloadReleaseNotes(const AppcastItem&) override { return false; }
    void didFindValidUpdate(const AppcastItem& item) override { found = item; }
    void didNotFindUpdate() override { ++notFound; }
    // The count is what the tests wait on. It goes up for every ending, with or without an update,
    // so a test must look at the error and the offer to tell endings apart.
    void didFinishUpdateCycle(UpdateCheckKind kind, const std::optional<UpdateEngineError>& e) override {
        ++ends;
        endedKind = kind;
        error = e;
    }
    bool shouldPostponeRelaunch(const AppcastItem&, std::function<void()> install) override {
        ++postponeQuestions;
        if (postpone)
            keptInstall = std::move(install);
        return postpone;
    }

    bool permit = true;
    int checksAsked = 0;
    QString feed;
    QSet<QString> channels;
    std::optional<std::size_t> best;
    std::vector<AppcastItem> offered;
    std::optional<AppcastItem> found;
    int notFound = 0;
    int ends = 0;
    std::optional<UpdateCheckKind> endedKind;
    std::optional<UpdateEngineError> error;
    bool postpone = false;
    int postponeQuestions = 0;
    std::function<void()> keptInstall;
};

// Answers the update dialogs as a person would, and remembers what was shown.
class ScriptedUserDriver : public UpdateUserDriver {
public:
    // Replies before it returns, so the engine must cope with an answer that arrives inside its
    // own call.
    void showUpdateFound(const AppcastItem& item, std::function<void(bool)> reply) override {
        shown << QStringLiteral("found ") + item.versionString;
        reply(approve);
    }
    void showUpToDate() override { shown << QStringLiteral("up to date"); }
    void showProgress(qint64 received, qint64 total, std::function<void()>) override {
        // Progress reports in a row make a single entry, which keeps the list of shown dialogs
        // independent of how many pieces a download arrives in. The latest numbers are kept
        // separately.
        if (shown.isEmpty() || !shown.back().startsWith(QStringLiteral("progress")))
            shown << QStringLiteral("progress");
        lastProgress = {received, total};
    }
    void showReadyToInstall() override { shown << QStringLiteral("ready"); }
    void showError(const QString& message) override { shown << QStringLiteral("error ") + message; }
    void dismiss() override { shown << QStringLiteral("dismissed"); }

    bool approve = true;
    QStringList shown;
    std::pair<qint64, qint64> lastProgress;
};

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(certificate.isValid());
        ASSERT_TRUE(server.isRunning());
        delegate.feed = QString::fromStdString(server.baseAddress()) + QStringLiteral("halvane/appcast.xml");
    }

    // A delegate that has seen nothing yet.
    void fresh(QSet<QString> channels = {}) {
        // Saves the feed address, the one setting that has to outlive the reset. The new state is
        // assigned into the same object, because an engine already made goes on reporting to it.
        // Resetting ends to 0 matters most: with an old count the next wait would return at once.
        const QString feed = delegate.feed;
        delegate = RecordingDelegate();
        delegate.feed = feed;
        delegate.channels = std::move(channels);
    }

    // Takes the served feed and the signed text separately, so that a test can sign other bytes
    // than it serves. Passing the same string twice gives a feed that verifies.
    void publish(const std::string& feed, const std::string& signedText) {
        server.putFile("halvane/appcast.xml", feed);
        server.putFile("halvane/appcast.xml.sig", keys.sign(signedText) + "\n");
    }

    std::unique_ptr<DirectUpdateEngine>
    engine(const QString& hostBuild, std::chrono::milliseconds transfer = std::chrono::seconds(10),
           const std::function<void(DirectUpdateEngine::Configuration&)>& adjust = {}) {
        DirectUpdateEngine::Configuration configuration;
        configuration.publicKeyBase64 = keys.publicBase64();
        configuration.hostBuild = hostBuild;
        // The loopback server uses a certificate made for the test, which the engine accepts only
        // when it is named here as an extra authority.
        configuration.extraCertificateAuthorities = {certificate.certificate()};
        configuration.transferTimeout = transfer;
        // Runs after the defaults are set, so a test can override any of them before the engine is
        // made.
        if (adjust)
            adjust(configuration);
        auto made = std::make_unique<DirectUpdateEngine>(delegate, driver, mainLoop, configuration);
        made->setUserAgentString(QStringLiteral("HLV-Direct-Updater"));
        EXPECT_EQ(made->startUpdater(), std::nullopt);
        return made;
    }

    // Starts the interactive update or an information check and runs until it ends.
    bool runCheck(DirectUpdateEngine& e, bool interactive) {
        if (interactive)
            e.checkForUpdates();
        else
            e.checkForUpdateInformation();
        return test::pumpUntil([&] { return delegate.ends > 0; }, 30'000);
    }

    // Runs one information check and holds the engine to its timing: the session is open when the
    // call returns, the end is reported only later from the main loop, and the session is closed
    // by then. The delegate's count must be 0 on entry, so call fresh() before a second cycle.
    void runCycle(DirectUpdateEngine& e) {
        e.checkForUpdateInformation();
        EXPECT_TRUE(e.sessionInProgress());
        EXPECT_EQ(delegate.ends, 0) << "never inside the call that started it";
        EXPECT_TRUE(test::pumpUntil([&] { return delegate.ends > 0; }, 30'000));
        EXPECT_FALSE(e.sessionInProgress());
    }

    // Must stay above the server, which takes its identity from the certificate when it is
    // constructed; members are built in the order they are declared. The loop, delegate and driver
    // live in the fixture and so outlast the engines that the tests hold as locals.
    test::TestCertificate certificate;
    test::LoopbackHttpServer server{certificate.serverIdentity()};
    KeyPair keys;
    QtScheduler mainLoop;
    RecordingDelegate delegate;
    ScriptedUserDriver driver;
};

TEST_F(Engine, ASignedFeedOffersTheHighestBuildOnAllowedChannels) {
    // The host has build 120. Without channels, 119, 121 and "1.2" are offered and 121 wins, since
    // 119 is older and "1.2" is no build number. Once beta is allowed, 125 is the highest.
    const std::string feed = feedWith({{"119", ""}, {"125", "beta"}, {"121", ""}, {"1.2", ""}});
    publish(feed, feed);
    auto e = engine(QStringLiteral("120"));
    runCycle(*e);
    EXPECT_EQ(delegate.error, std::nullopt);
    ASSERT_TRUE(delegate.found);
    EXPECT_EQ(delegate.found->versionString, "121");
    EXPECT_EQ(delegate.found->shortVersionString, "1.121");
    EXPECT_EQ(delegate.found->archiveLength, 4096u);
    EXPECT_EQ(delegate.offered.size(), 3u) << "the beta item is left out";

    fresh({QStringLiteral("beta")});
    runCycle(*e);
    ASSERT_TRUE(delegate.found);
    EXPECT_EQ(delegate.found->versionString, "125");
}

TEST_F(Engine, NothingNewerEndsWithTheNoUpdateCode) {
    // The highest build equals the host's, and equal is not newer. Such a cycle still ends with an
    // error object, whose code tells this normal result from a failure.
    const std::string feed = feedWith({{"119", ""}, {"121", ""}});
    publish(feed, feed);
    auto e = engine(QStringLiteral("121"));
    runCycle(*e);
    EXPECT_EQ(delegate.notFound, 1);
    EXPECT_FALSE(delegate.found);
    ASSERT_TRUE(delegate.error);
    EXPECT_EQ(delegate.error->code, UpdateEngineError::noUpdateFound);
}

TEST_F(Engine, AFeedThatDoesNotMatchItsSignatureIsRefused) {
    const std::string feed = feedWith({{"130", ""}});
    std::string changed = feed;
    // Turns 130 into 930, so the altered feed is still well formed and offers an even higher
    // build. Only the signature check can stop it.
    changed[changed.find("130")] = '9'; // one byte
    struct Case {
        const char* name;
        std::string served;
        std::optional<std::string> signature; // none: no signature file
    };
    const Case cases[] = {
        {"one byte changed", changed, keys.sign(feed)},
        {"signature of another key", feed, KeyPair().sign(feed)},
        {"garbled signature", feed, std::string("bm90IGEgc2lnbmF0dXJl")},
        {"missing signature", feed, std::nullopt},
    };
    auto e = engine(QStringLiteral("100"));
    for (const Case& c : cases) {
        fresh();
        // Removes the signature left by the case before. Without this, the "missing signature"
        // case would find the garbled one and test the same thing twice.
        QFile::remove(QString::fromStdString(server.root() + "/halvane/appcast.xml.sig"));
        server.putFile("halvane/appcast.xml", c.served);
        if (c.signature)
            server.putFile("halvane/appcast.xml.sig", *c.signature);
        runCycle(*e);
        ASSERT_TRUE(delegate.error) << c.name;
        EXPECT_NE(delegate.error->code, UpdateEngineError::noUpdateFound) << c.name;
        EXPECT_FALSE(delegate.found) << c.name;
        EXPECT_EQ(delegate.notFound, 0) << c.name;
        EXPECT_TRUE(delegate.offered.empty()) << c.name << ": nothing of the feed is read";
    }
}

TEST_F(Engine, AServerThatStopsAnsweringEndsTheCycle) {
    const std::string feed = feedWith({{"130", ""}});
    publish(feed, feed);
    // The script holds back the feed while the engine allows 300 ms for a transfer. The timeout is
    // reported with the same code as other network failures.
    server.setScript({{"routes", {{"/halvane/appcast.xml", {{"default", {{"hold", 5}}}}}}}});
    auto e = engine(QStringLiteral("100"), std::chrono::milliseconds(300));
    runCycle(*e);
    ASSERT_TRUE(delegate.error);
    EXPECT_EQ(delegate.error->code, DirectUpdateEngine::network);
}

TEST_F(Engine, ARefusedOrAbortedCycleEndsWithAnError) {
    auto e = engine(QStringLiteral("100"));
    // A refusal by the delegate still goes through the whole cycle: runCycle checks that it ends
    // later from the main loop and not inside the call.
    delegate.permit = false;
    runCycle(*e);
    ASSERT_TRUE(delegate.error);
    EXPECT_EQ(delegate.error->code, DirectUpdateEngine::refused);

    fresh();
    server.setScript({{"routes", {{"/halvane/appcast.xml", {{"default", {{"hold", 5}}}}}}}});
    e->checkForUpdateInformation();
    // Aborted while the feed's request is under way.
    ASSERT_TRUE(test::pumpUntil([&] { return delegate.checksAsked > 0; }, 15'000));
    // Aborting does not report inside its own call either. The count stays 0 until the loop is
    // pumped, and then the cycle ends with its own code.
    e->abortCycle();
    EXPECT_EQ(delegate.ends, 0);
    EXPECT_TRUE(test::pumpUntil([&] { return delegate.ends > 0; }, 15'000));
    ASSERT_TRUE(delegate.error);
    EXPECT_EQ(delegate.error->code, DirectUpdateEngine::aborted);
}

TEST_F(Engine, TheBackendOverTheRealEngineReportsTheOfferedBuild) {
    const std::string feed = feedWith({{"140", ""}});
    publish(feed, feed);
    UpdateAdmissionGate gate;
    // Describes an app whose settings the backend accepts. Its feed address is not the loopback
    // server's, which is why the class below replaces that one answer.
    QVariantMap info{{"CFBundleIdentifier", "app.halvane.mac"},
                     {"HLVDistributionChannel", "developer-id"},
                     {"SUFeedURL", "https://updates.example.test/halvane/appcast.xml"},
                     {"SURequireSignedFeed", true},
                     {"SUVerifyUpdateBeforeExtraction", true},
                     {"SUSignedFeedFailureExpirationInterval", 0},
                     {"SUEnableDownloaderService", true},
                     {"SUEnableInstallerLauncherService", true},
                     {"SUPublicEDKey", keys.publicBase64()}};
    const QString loopbackFeed = delegate.feed;
    // The engine asks the backend for the feed; point it at the loopback copy of it.
    class LoopbackFeed : public UpdateEngineDelegate {
    public:
        // Forwards the checks, channels, choices and results to the backend's delegate and
        // replaces only the feed address. The reference is not owned, so the inner delegate has to
        // outlive this object.
        LoopbackFeed(UpdateEngineDelegate& inner, QString feed) : m_inner(inner), m_feed(std::move(feed)) {}
        bool mayPerformUpdateCheck(UpdateCheckKind k) override { return m_inner.mayPerformUpdateCheck(k); }
        QString feedURLString() override { return m_feed; }
        QSet<QString> allowedChannels() override { return m_inner.allowedChannels(); }
        std::optional<std::size_t> bestValidUpdate(const std::vector<AppcastItem>& i) override {
            return m_inner.bestValidUpdate(i);
        }
        bool shouldPromptForPermissionToCheckForUpdates() override { return false; }
        QStringList allowedSystemProfileKeys() override { return {}; }
        bool shouldDownloadReleaseNotes(const AppcastItem&) override { return false; }
        void didFindValidUpdate(const AppcastItem& i) override { m_inner.didFindValidUpdate(i); }
        void didNotFindUpdate() override { m_inner.didNotFindUpdate(); }
        void didFinishUpdateCycle(UpdateCheckKind k, const std::optional<UpdateEngineError>& e) override {
            m_inner.didFinishUpdateCycle(k, e);
        }
        bool shouldPostponeRelaunch(const AppcastItem& i, std::function<void()> b) override {
            return m_inner.shouldPostponeRelaunch(i, std::move(b));
        }

    private:
        UpdateEngineDelegate& m_inner;
        QString m_feed;
    };
    // Declared before the backend so that it is destroyed after it: the engine made in the factory
    // below keeps using this object through a reference.
    std::unique_ptr<LoopbackFeed> redirect;
    const QString publicKey = keys.publicBase64();
    auto backend = SparkleInformationBackend::create(
        info, gate, mainLoop, std::nullopt, nullptr,
        [&](UpdateEngineDelegate& d) -> std::unique_ptr<UpdateEngine> {
            redirect = std::make_unique<LoopbackFeed>(d, loopbackFeed);
            DirectUpdateEngine::Configuration configuration;
            configuration.publicKeyBase64 = publicKey;
            configuration.hostBuild = QStringLiteral("120");
            configuration.extraCertificateAuthorities = {certificate.certificate()};
            return std::make_unique<DirectUpdateEngine>(*redirect, driver, mainLoop, configuration);
        });
    ASSERT_TRUE(backend);
    // The whole path is covered here: the backend starts the engine, the engine reads the signed
    // feed through the redirecting delegate, and build 140 against host build 120 comes back as an
    // available update.
    const UpdateCheckOutcome outcome = test::await(backend->check());
    EXPECT_EQ(outcome, UpdateCheckOutcome(UpdateCheckResult::available(140)));
}

TEST_F(Engine, OnlyAnHttpsFeedWithATrustedCertificateIsRead) {
    const std::string feed = feedWith({{"130", ""}});
    publish(feed, feed);
    // Made without an identity, this server speaks plain http. It holds the same feed with a valid
    // signature, so the address alone can be the reason for the refusal.
    test::LoopbackHttpServer plain;
    plain.putFile("halvane/appcast.xml", feed);
    plain.putFile("halvane/appcast.xml.sig", keys.sign(feed));
    struct Case {
        const char* name;
        QString feed;
        bool trusted;
        int code;
    };
    const Case cases[] = {
        {"plain http", QString::fromStdString(plain.baseAddress()) + QStringLiteral("halvane/appcast.xml"),
         true, DirectUpdateEngine::badFeed},
        {"a certificate nobody trusts", delegate.feed, false, DirectUpdateEngine::network},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        delegate.feed = c.feed;
        // Configured by hand, because engine() adds the test certificate every time and the second
        // case needs an engine without it.
        DirectUpdateEngine::Configuration configuration;
        configuration.publicKeyBase64 = keys.publicBase64();
        configuration.hostBuild = QStringLiteral("100");
        if (c.trusted)
            configuration.extraCertificateAuthorities = {certificate.certificate()};
        DirectUpdateEngine e(delegate, driver, mainLoop, configuration);
        ASSERT_EQ(e.startUpdater(), std::nullopt);
        runCycle(e);
        ASSERT_TRUE(delegate.error);
        EXPECT_EQ(delegate.error->code, c.code) << delegate.error->message.toStdString();
        EXPECT_FALSE(delegate.found);
    }
    EXPECT_TRUE(plain.requests().empty()) << "nothing is asked of a plain http address";
}

TEST_F(Engine, AnArchiveAtAPlainHttpAddressIsNotDownloaded) {
    test::LoopbackHttpServer plain;
    std::string feed = feedWith({{"130", ""}});
    const std::string from = "https://updates.example.test/";
    // Changes the archive's address before the feed is signed, so the signature verifies and the
    // check gets as far as the archive. The feed itself still comes over https.
    feed.replace(feed.find(from), from.size(), plain.baseAddress());
    publish(feed, feed);
    auto e = engine(QStringLiteral("100"));
    // Starts the interactive update, since an information check would end with the offer and never
    // reach the archive.
    e->checkForUpdates();
    ASSERT_TRUE(test::pumpUntil([&] { return delegate.ends > 0; }));
    ASSERT_TRUE(delegate.error);
    EXPECT_EQ(delegate.error->code, DirectUpdateEngine::badArchive);
    EXPECT_EQ(driver.shown.back(), QStringLiteral("error The update's address is not https."));
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(Engine, AFeedRedirectedToPlainHttpSaysTheServerMustUseHttps) {
    test::LoopbackHttpServer plain;
    const std::string feed = feedWith({{"130", ""}});
    publish(feed, feed);
    // The plain server has a copy of the feed, so following the redirect would succeed. The empty
    // request list at the end therefore shows that the engine stopped before asking.
    plain.putFile("halvane/appcast.xml", feed);
    server.setScript({{"routes",
                       {{"/halvane/appcast.xml",
                         {{"default", {{"redirect", plain.baseAddress() + "halvane/appcast.xml"}}}}}}}});
    auto e = engine(QStringLiteral("100"));
    runCycle(*e);
    ASSERT_TRUE(delegate.error);
    EXPECT_EQ(delegate.error->code, DirectUpdateEngine::network);
    EXPECT_EQ(delegate.error->message, QStringLiteral("The update server must use https."));
    EXPECT_TRUE(plain.requests().empty()) << "nothing is asked over plain http";
}

TEST_F(Engine, AFeedThatCannotBeHadSaysWhatFailed) {
    const std::string feed = feedWith({{"130", ""}});
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString message; // a prefix when it ends with "("
    };
    const Case cases[] = {
        {"the feed is not there",
         [&] {
             server.setScript({{"routes", {{"/halvane/appcast.xml", {{"default", {{"status", 404}}}}}}}});
         },
         QStringLiteral("The update server answered with status 404.")},
        {"its signature fails on the server",
         [&] {
             server.setScript({{"routes", {{"/halvane/appcast.xml.sig", {{"default", {{"status", 503}}}}}}}});
         },
         QStringLiteral("The update server answered with status 503.")},
        {"a feed of other bytes than signed", [&] { publish(feed, feed + " "); },
         QStringLiteral("The update feed's signature does not verify.")},
        {"signed bytes that are no feed", [&] { publish("not a feed", "not a feed"); },
         QStringLiteral("The update feed cannot be read.")},
        {"no server at the address",
         [&] {
             test::LoopbackHttpServer gone;
             // Changes the scheme to https, so that the address passes the engine's check and the
             // failure comes from the connection itself.
             delegate.feed = QString::fromStdString(gone.baseAddress()).replace("http:", "https:") +
                             QStringLiteral("appcast.xml");
         }, // the server ends with this scope: nothing listens there any more
         QStringLiteral("The update server could not be reached (")},
    };
    // The last case points the delegate at another address, and fresh() would carry that over. The
    // original is put back before each run.
    const QString feedAddress = delegate.feed;
    auto e = engine(QStringLiteral("100"));
    for (const Case& c : cases) {
        for (const bool interactive : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (interactive ? ", interactive" : ", information only"));
            fresh();
            driver.shown.clear();
            delegate.feed = feedAddress;
            // Each run starts from a valid feed and an empty server script, and only then does
            // arrange() break one thing. The other way round, publish() would undo the cases that
            // serve other bytes.
            publish(feed, feed);
            server.setScript(nlohmann::json::object());
            c.arrange();
            ASSERT_TRUE(runCheck(*e, interactive));
            ASSERT_TRUE(delegate.error);
            const QString said = delegate.error->message;
            // The table fixes the message only up to the opening bracket; the detail behind it is
            // left open, so the start alone is compared.
            if (c.message.endsWith(u'('))
                EXPECT_TRUE(said.startsWith(c.message)) << said.toStdString();
            else
                EXPECT_EQ(said, c.message);
            if (interactive)
                EXPECT_EQ(driver.shown.back(), QStringLiteral("error ") + said) << "the window says it too";
            else
                EXPECT_TRUE(driver.shown.isEmpty()) << "an information check shows nothing";
        }
    }
}

TEST_F(Engine, AnOfferWhoseVersionCannotBeReadIsAFailureNotUpToDate) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> items;
        bool fails; // otherwise nothing newer
    };
    // The host has build 120. With no readable version on an allowed channel the feed counts as
    // unreadable. One readable version is enough for a normal answer: in the third case 119 is
    // older, so the result is "nothing newer" despite the "1.2" beside it.
    const Case cases[] = {
        {"the only version has dots", {{"1.2", ""}}, true},
        {"the only version is a word", {{"next", ""}}, true},
        {"an unreadable version beside an older readable one", {{"1.2", ""}, {"119", ""}}, false},
        {"an unreadable version on a channel not offered here", {{"1.2", "beta"}, {"119", ""}}, false},
    };
    auto e = engine(QStringLiteral("120"));
    for (const Case& c : cases) {
        for (const bool interactive : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (interactive ? ", interactive" : ", information only"));
            fresh();
            driver.shown.clear();
            const std::string feed = feedWith(c.items);
            publish(feed, feed);
            ASSERT_TRUE(runCheck(*e, interactive));
            ASSERT_TRUE(delegate.error);
            EXPECT_FALSE(delegate.found);
            if (c.fails) {
                EXPECT_EQ(delegate.error->code, DirectUpdateEngine::badFeed);
                EXPECT_EQ(delegate.error->message, QStringLiteral("The update feed cannot be read."));
                EXPECT_EQ(delegate.notFound, 0) << "never \"up to date\"";
                if (interactive) {
                    // Compares the whole list and not just its last entry, so no other dialog may
                    // have come before the error.
                    EXPECT_EQ(driver.shown, QStringList{"error The update feed cannot be read."});
                }
            } else {
                EXPECT_EQ(delegate.error->code, UpdateEngineError::noUpdateFound);
                EXPECT_EQ(delegate.notFound, 1);
                if (interactive) {
                    EXPECT_EQ(driver.shown, QStringList{"up to date"});
                }
            }
        }
    }
}

TEST_F(Engine, AnItemWithoutAnArchiveIsNotOffered) {
    // Takes the enclosure as raw text, so a case can leave out one attribute or the whole element.
    const auto item = [](const char* version, const char* enclosure) {
        return std::string("<item><version>") + version + "</version>" + enclosure + "</item>";
    };
    const char* whole =
        R"(<enclosure url="https://updates.example.test/a.tar" length="10" signature="c2ln"/>)";
    struct Case {
        const char* name;
        std::string items;
        std::optional<QString> offered; // none: nothing newer
    };
    // Each incomplete item has build 130, above the host's 120, so it would win if its archive
    // were not checked. In the first case the whole item with 125 has to be found behind it.
    const Case cases[] = {
        {"no enclosure beside a whole older item", item("130", "") + item("125", whole),
         QStringLiteral("125")},
        {"no signature", item("130", R"(<enclosure url="https://updates.example.test/a.tar" length="10"/>)"),
         std::nullopt},
        {"no length",
         item("130", R"(<enclosure url="https://updates.example.test/a.tar" signature="c2ln"/>)"),
         std::nullopt},
        {"no address", item("130", R"(<enclosure length="10" signature="c2ln"/>)"), std::nullopt},
        {"only a version", item("130", ""), std::nullopt},
    };
    auto e = engine(QStringLiteral("120"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        const std::string feed = "<appcast>" + c.items + "</appcast>";
        publish(feed, feed);
        runCycle(*e);
        if (c.offered) {
            ASSERT_TRUE(delegate.found);
            EXPECT_EQ(delegate.found->versionString, *c.offered);
        } else {
            EXPECT_FALSE(delegate.found);
            EXPECT_EQ(delegate.notFound, 1);
        }
        for (const AppcastItem& offered : delegate.offered)
            EXPECT_NE(offered.versionString, "130") << "never even a candidate";
    }
}

TEST_F(Engine, TheFeedIsVerifiedAndReadOffTheMainThread) {
    std::string feed = "<appcast>";
    // The builds run from 100 to 2099, so the last item is the highest. The host has 100.
    for (int i = 0; i < 2000; ++i)
        feed += "<item><version>" + std::to_string(100 + i) +
                "</version><enclosure url=\"https://updates.example.test/a.tar\" length=\"10\" "
                "signature=\"c2ln\"/></item>";
    feed += "</appcast>";
    publish(feed, feed);
    // Atomic because the hook may run on a worker thread while the test reads the counts on the
    // main thread.
    std::atomic<int> onMainThread{0}, elsewhere{0};
    auto e =
        engine(QStringLiteral("100"), std::chrono::seconds(10), [&](DirectUpdateEngine::Configuration& c) {
            c.feedReading = [&] {
                if (QThread::currentThread() == QCoreApplication::instance()->thread())
                    ++onMainThread;
                else
                    ++elsewhere;
            };
        });
    runCycle(*e);
    EXPECT_EQ(onMainThread, 0);
    // Exactly one reading for one cycle, and not on the application's thread, where a long feed
    // would hold up the main loop.
    EXPECT_EQ(elsewhere, 1);
    ASSERT_TRUE(delegate.found);
    EXPECT_EQ(delegate.found->versionString, "2099");
}

TEST(DirectUpdateEngineFeed, ReadsOnlyOurFeedFormat) {
    EXPECT_FALSE(AppcastFeed::parse("not xml"));
    EXPECT_FALSE(AppcastFeed::parse("<rss><item><version>1</version></item></rss>"));
    // The root element is never closed, so the complete item inside it does not count: a cut-off
    // feed gives nothing instead of its first part.
    EXPECT_FALSE(AppcastFeed::parse("<appcast><item><version>1</version></item>"));
    // The parser is lenient within an item. It passes over the unknown element, keeps "+7" as
    // text, reads the length -3 as 0 and keeps the item although its enclosure has no signature.
    // Leaving out items without a usable archive is done later, before the delegate sees the
    // candidates.
    const auto items = AppcastFeed::parse(
        "<appcast><item><shortVersion>x</shortVersion></item><item><version>+7</version><unknown/>"
        "<enclosure url=\"https://h/a\" length=\"-3\"/></item></appcast>");
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u) << "an item without a version is skipped";
    EXPECT_EQ(items->front().versionString, "+7");
    EXPECT_EQ(items->front().archiveLength, 0u);
    EXPECT_FALSE(items->front().channel);
}

} // namespace
} // namespace hlv
