/*
 * Checks what the app concludes about itself from its bundle's info map: the downloader service it
 * may use, its display name, its version fields and its edition. Most tests pass a map straight to
 * the function under test. The edition test instead goes through a bundle on disk, which the
 * identity code reads through shared state that is set while the bundle object lives. Values of
 * the wrong type or in the wrong letter case are treated like missing or unknown ones, not
 * converted.
 */
#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "IdentityBundle.h"

#include <gtest/gtest.h>

using namespace hlv;

namespace {

// Values stay QVariants of the type written in the test, so the number 5 remains a number and can
// stand for a wrongly typed entry. If a key is repeated, the last one wins.
QVariantMap info(std::initializer_list<std::pair<const char*, QVariant>> pairs) {
    QVariantMap m;
    for (const auto& [k, v] : pairs)
        m.insert(QString::fromLatin1(k), v);
    return m;
}

QString s(const char* text) {
    return QString::fromUtf8(text);
}

} // namespace

// A service name is returned only when it equals the bundle identifier plus ".model-downloader",
// letter for letter, and the identifier is a known one. The lite and development identifiers need
// no channel, while "app.halvane.mac" also needs the "developer-id" channel. In the row with
// identifier 5 the service name would match if the number were turned into text, so the empty
// result shows that the type is checked.
TEST(HLVAppIdentity, DownloaderServiceNameDecisionTable) {
    struct Case {
        const char* name;
        QVariantMap info;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"lite without channel",
         info({{"CFBundleIdentifier", s("app.halvane.mac.lite")},
               {"HLVModelDownloaderServiceName", s("app.halvane.mac.lite.model-downloader")}}),
         s("app.halvane.mac.lite.model-downloader")},
        {"development",
         info({{"CFBundleIdentifier", s("app.halvane.mac.development")},
               {"HLVModelDownloaderServiceName", s("app.halvane.mac.development.model-downloader")}}),
         s("app.halvane.mac.development.model-downloader")},
        {"complete without channel",
         info({{"CFBundleIdentifier", s("app.halvane.mac")},
               {"HLVModelDownloaderServiceName", s("app.halvane.mac.model-downloader")}}),
         std::nullopt},
        {"complete developer-id",
         info({{"CFBundleIdentifier", s("app.halvane.mac")},
               {"HLVModelDownloaderServiceName", s("app.halvane.mac.model-downloader")},
               {"HLVDistributionChannel", s("developer-id")}}),
         s("app.halvane.mac.model-downloader")},
        {"complete app store",
         info({{"CFBundleIdentifier", s("app.halvane.mac")},
               {"HLVModelDownloaderServiceName", s("app.halvane.mac.model-downloader")},
               {"HLVDistributionChannel", s("app-store")}}),
         std::nullopt},
        {"unknown identifier",
         info({{"CFBundleIdentifier", s("com.example.app")},
               {"HLVModelDownloaderServiceName", s("com.example.app.model-downloader")}}),
         std::nullopt},
        {"case differs",
         info({{"CFBundleIdentifier", s("app.halvane.mac.lite")},
               {"HLVModelDownloaderServiceName", s("app.halvane.mac.lite.Model-Downloader")}}),
         std::nullopt},
        {"identifier not a string",
         info({{"CFBundleIdentifier", 5}, {"HLVModelDownloaderServiceName", s("5.model-downloader")}}),
         std::nullopt},
        {"no service name", info({{"CFBundleIdentifier", s("app.halvane.mac.lite")}}), std::nullopt},
        {"empty", QVariantMap{}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HLVAppIdentity::downloaderServiceName(c.info), c.expected) << c.name;
}

TEST(HLVAppIdentity, DisplayNameFallbacks) {
    // With no display name the bundle name is used.
    EXPECT_EQ(HLVAppIdentity::displayName(info({{"CFBundleName", s("Name")}})), s("Name"));
    // An empty display name is still a string that is present, so it wins over the bundle name.
    // Only a missing or wrongly typed value moves on to the next choice.
    EXPECT_EQ(
        HLVAppIdentity::displayName(info({{"CFBundleDisplayName", s("")}, {"CFBundleName", s("Name")}})),
        s(""));
    // The number 3 is not accepted as a name, and with no bundle name either the built-in
    // "Halvane" remains.
    EXPECT_EQ(HLVAppIdentity::displayName(info({{"CFBundleDisplayName", 3}})), s("Halvane"));
    EXPECT_EQ(HLVAppIdentity::displayName(QVariantMap{}), s("Halvane"));
}

TEST(HLVBuildIdentity, FieldsAndFallbacks) {
    const HLVBuildIdentity full(info({{"CFBundleName", s("Halvane")},
                                      {"CFBundleShortVersionString", s("1.2")},
                                      {"CFBundleVersion", s("77")},
                                      {"HLVEdition", s("complete")}}));
    // The same name is supplied under the other key here. Equality compares the resolved fields,
    // so the key a name came from makes no difference.
    EXPECT_EQ(full, (HLVBuildIdentity(info({{"CFBundleDisplayName", s("Halvane")},
                                            {"CFBundleShortVersionString", s("1.2")},
                                            {"CFBundleVersion", s("77")},
                                            {"HLVEdition", s("complete")}}))));
    EXPECT_EQ(full.editionName, s("Full edition"));
    // Build number 12 is an integer and not a string, so it reads as "Unknown", just like the
    // version that is missing altogether. "Complete" with a capital is no known edition and gives
    // the development name.
    const HLVBuildIdentity sparse(info({{"CFBundleVersion", 12}, {"HLVEdition", s("Complete")}}));
    EXPECT_EQ(sparse.version, s("Unknown"));
    EXPECT_EQ(sparse.buildNumber, s("Unknown"));
    EXPECT_EQ(sparse.editionName, s("Development build"));
    EXPECT_EQ(HLVBuildIdentity(info({{"HLVEdition", s("lite")}})).editionName, s("Lite edition"));
}

TEST(DistributionEdition, ReadFromTheAppBundleOnEveryUse) {
    // The constructor makes this bundle the one the identity reads and the destructor withdraws
    // it, so it must stay alive for all the calls below.
    test::IdentityBundle bundle(info({{"HLVEdition", s("complete")}}));
    EXPECT_EQ(currentDistributionEdition(), DistributionEdition::complete);
    const std::pair<QVariant, DistributionEdition> cases[] = {
        {s("lite"), DistributionEdition::lite},
        {s("Complete"), DistributionEdition::development},
        {s("development"), DistributionEdition::development},
        {QVariant(true), DistributionEdition::development},
        {QVariant(), DistributionEdition::development},
    };
    // The info is rewritten under the bundle already in use. The first row goes from complete to
    // lite and the second from lite to development, so an edition remembered from an earlier call
    // would fail.
    for (const auto& [value, edition] : cases) {
        QVariantMap m;
        // An invalid QVariant in the table means that the key is left out entirely.
        if (value.isValid())
            m.insert(s("HLVEdition"), value);
        bundle.writeInfo(m);
        EXPECT_EQ(currentDistributionEdition(), edition);
    }
}
