/*
 * Checks the catalogue of local models, which copy of a model file is used, when a model is ready
 * to run, and which model is recommended for a language profile. The fixture supplies a temporary
 * home and a temporary bundle, and tests create files of chosen sizes there before asking for a
 * path or readiness. A model's path is chosen among a bundle copy, a verified shipped copy and the
 * download location. The shipped copy depends on a runtime object that is installed globally, so
 * it is cleared after each test. The SAGE assets follow a similar choice between a bundled and a
 * downloaded folder.
 */
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPrototype/Core/SmartLocalModel.h"
#include "HLVPrototype/Core/SmartModelRecommendation.h"
#include "HLVPrototype/Models/DirectCoreModelRuntime.h"
#include "HLVPrototype/Models/SageNativeAssets.h"
#include "HLVPrototype/Models/SmartLocalAssets.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <optional>

#include <unistd.h>

using namespace hlv;

namespace {

// A file of `size` bytes without writing them (sparse).
void makeFile(const QString& path, qint64 size = 1, bool executable = false) {
    // QFile does not create missing parent folders when it opens a file for writing.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // Opening for writing truncates an existing file, so a second call with the same path replaces
    // its size. A failed assertion returns only from this helper, and the calling test continues.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(size));
    f.close();
    if (executable)
        f.setPermissions(f.permissions() | QFile::ExeOwner);
}

class SmartLocalAssetsTest : public ::testing::Test {
protected:
    // Tests install a runtime that is a local variable of the test body. Clearing the pointer
    // keeps the next test from reaching one that no longer exists.
    void TearDown() override { DirectCoreModelRuntime::install(nullptr); }
    // The path is spelled out here and not taken from the class under test, so a change of the
    // download location makes the tests fail.
    QString appSupportModel(SmartLocalModel m) {
        return home.root() + QStringLiteral("/data/HLV/Models/") + QLatin1String(info(m).folder) +
               QLatin1Char('/') + QLatin1String(info(m).file);
    }
    QString bundleModel(SmartLocalModel m) {
        return bundle.root() + QStringLiteral("/Resources/Models/") + QLatin1String(info(m).folder) +
               QLatin1Char('/') + QLatin1String(info(m).file);
    }
    // Ten bytes are enough, since the tests need the server only to exist and be executable.
    void installServer() { makeFile(assets.serverURL(), 10, true); }

    // The order matters: members are built from top to bottom, and the two asset objects call
    // bundle.root() in their initialisers, so the bundle has to come before them.
    test::TemporaryHome home;
    test::TemporaryBundle bundle;
    const SmartLocalAssets assets{Bundle(bundle.root())};
    const SageNativeAssets sage{Bundle(bundle.root())};
};

} // namespace

TEST(SmartLocalModel, RawValuesTitlesAndCatalogueOrder) {
    EXPECT_EQ(allCases<SmartLocalModel>(),
              (std::vector<SmartLocalModel>{SmartLocalModel::gemma4E2B, SmartLocalModel::qwen06,
                                            SmartLocalModel::qwen17, SmartLocalModel::qwen4}));
    EXPECT_EQ(fromRawValue<SmartLocalModel>(QStringLiteral("qwen06")), SmartLocalModel::qwen06);
    EXPECT_FALSE(fromRawValue<SmartLocalModel>(QStringLiteral("Qwen06")).has_value());
    EXPECT_FALSE(fromRawValue<SmartLocalModel>(QString()).has_value());
    // The bytes C2 B7 are the UTF-8 form of the middle dot, written as U+00B7 in the next check.
    // The space after them ends the hex escape.
    EXPECT_EQ(title(SmartLocalModel::gemma4E2B).toUtf8(), QByteArray("Gemma 4 E2B Q4 \xC2\xB7 Recommended"));
    EXPECT_EQ(title(SmartLocalModel::qwen4), QStringLiteral("Qwen3 4B Q4 \u00B7 Best quality"));
}

// The first argument leads, the models of the second follow, and the rest keep catalogue order.
// For qwen4 with {qwen06} the rest is gemma4E2B and then qwen17. A model named in both arguments
// appears once, at the front.
TEST(SmartLocalModel, DisplayOrder) {
    EXPECT_EQ(orderedForDisplay(SmartLocalModel::qwen4, {SmartLocalModel::qwen06}),
              (std::vector<SmartLocalModel>{SmartLocalModel::qwen4, SmartLocalModel::qwen06,
                                            SmartLocalModel::gemma4E2B, SmartLocalModel::qwen17}));
    EXPECT_EQ(orderedForDisplay(SmartLocalModel::gemma4E2B, {}), allCases<SmartLocalModel>());
    EXPECT_EQ(orderedForDisplay(SmartLocalModel::qwen17, {SmartLocalModel::qwen17, SmartLocalModel::qwen4}),
              (std::vector<SmartLocalModel>{SmartLocalModel::qwen17, SmartLocalModel::qwen4,
                                            SmartLocalModel::gemma4E2B, SmartLocalModel::qwen06}));
}

TEST_F(SmartLocalAssetsTest, ReadinessNeedsServerAndLargerThanMinimum) {
    const auto gemma = SmartLocalModel::gemma4E2B;
    // The file must be strictly larger than the minimum: 2,800,000,000 bytes is not enough, and
    // one byte more is.
    makeFile(appSupportModel(gemma), 2'800'000'000);
    EXPECT_FALSE(assets.isReady(gemma)); // no server
    installServer();
    EXPECT_FALSE(assets.isReady(gemma)); // exactly the minimum
    makeFile(appSupportModel(gemma), 2'800'000'001);
    EXPECT_TRUE(assets.isReady(gemma));
    // Taking away the execute permission makes the model unready again although both files are
    // still in place.
    QFile::setPermissions(assets.serverURL(), QFile::ReadOwner | QFile::WriteOwner);
    EXPECT_FALSE(assets.isReady(gemma));
}

TEST_F(SmartLocalAssetsTest, ModelLocationOrder) {
    const auto q06 = SmartLocalModel::qwen06;
    const auto q17 = SmartLocalModel::qwen17;
    // Nothing anywhere: the download location, not ready.
    EXPECT_EQ(assets.modelURL(q06), appSupportModel(q06));
    EXPECT_FALSE(assets.isReady(q06));

    // The verified shipped copy is used only for the two shipped models, and only when verified.
    const DirectCoreModelStore store(
        bundle.root() + QStringLiteral("/Resources/Models"),
        home.root() + QStringLiteral("/data/HLV/DirectCoreModels"),
        {{QStringLiteral("Qwen3-0.6B-GGUF/Qwen3-0.6B-Q8_0.gguf"), QString(), 1}});
    const QString storeBase = store.setFolder() + QLatin1Char('/');
    for (auto m : {q06, q17})
        makeFile(storeBase + QLatin1String(info(m).folder) + QLatin1Char('/') + QLatin1String(info(m).file));
    NotificationCenter center;
    DirectCoreModelRuntime runtime(
        store,
        [](const DirectCoreModelStore&, std::stop_token) {
            return DirectCoreModelStore::MigrationResult::migrated;
        },
        center);
    EXPECT_EQ(assets.modelURL(q06), appSupportModel(q06)); // none installed
    // Installing the runtime does not change the path yet. Only after ensureReady has finished,
    // which the test waits for, is the shipped copy used.
    DirectCoreModelRuntime::install(&runtime);
    EXPECT_EQ(assets.modelURL(q06), appSupportModel(q06)); // not verified yet
    ASSERT_TRUE(test::await(runtime.ensureReady(false)));
    EXPECT_EQ(assets.modelURL(q06), storeBase + QStringLiteral("Qwen3-0.6B-GGUF/Qwen3-0.6B-Q8_0.gguf"));
    EXPECT_EQ(assets.modelURL(q17), appSupportModel(q17));

    // The bundle's complete copy wins over every other.
    makeFile(appSupportModel(q06), info(q06).minimumSize + 1);
    // The shipped copy stays verified while this file is added, so the bundle is shown to win over
    // both other places at once.
    makeFile(bundleModel(q06), info(q06).minimumSize + 1);
    EXPECT_EQ(assets.modelURL(q06), bundleModel(q06));
}

// A bundle file counts only when it passes the check an installed copy passes: a truncated one
// must not hide a complete copy in Application Support.
TEST_F(SmartLocalAssetsTest, AnIncompleteBundleFileDoesNotHideACompleteInstalledCopy) {
    // With the server in place throughout, readiness in each row depends only on the size of the
    // chosen file.
    installServer();
    const auto model = SmartLocalModel::qwen17;
    const qint64 minimum = info(model).minimumSize;
    struct Case {
        const char* name;
        std::optional<qint64> bundled;   // size of the bundle's file; none: no file
        std::optional<qint64> installed; // size of the Application Support file
        bool bundleChosen;
        bool ready;
    };
    // A bundle file is chosen only above the minimum, so exactly the minimum counts as truncated.
    // When neither copy is complete the Application Support path is still returned, but the model
    // is not ready. A complete bundle file is enough by itself, whatever the installed one looks
    // like.
    const Case cases[] = {
        {"truncated bundle file, complete install", minimum - 4096, minimum + 1, false, true},
        {"bundle file exactly the minimum, complete install", minimum, minimum + 1, false, true},
        {"empty bundle file, complete install", 0, minimum + 1, false, true},
        {"truncated bundle file, nothing installed", minimum / 2, std::nullopt, false, false},
        {"both incomplete", 10, 20, false, false},
        {"complete bundle file, incomplete install", minimum + 1, 20, true, true},
        {"both complete", minimum + 1, minimum + 1, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are removed before each row. Otherwise a row without a file would see the one
        // left by the row before.
        QFile::remove(bundleModel(model));
        QFile::remove(appSupportModel(model));
        if (c.bundled)
            makeFile(bundleModel(model), *c.bundled);
        if (c.installed)
            makeFile(appSupportModel(model), *c.installed);
        EXPECT_EQ(assets.modelURL(model).toStdString(),
                  (c.bundleChosen ? bundleModel(model) : appSupportModel(model)).toStdString());
        EXPECT_EQ(assets.isReady(model), c.ready);
    }

    // A folder with the model's name in the bundle is no model file either.
    QFile::remove(bundleModel(model));
    QDir().mkpath(bundleModel(model));
    makeFile(appSupportModel(model), minimum + 1);
    EXPECT_EQ(assets.modelURL(model).toStdString(), appSupportModel(model).toStdString());
    EXPECT_TRUE(assets.isReady(model));
}

TEST(SmartModelRecommendation, ProfileTable) {
    using L = DictationLanguage;
    using M = DictationLanguageMode;
    struct Case {
        M mode;
        L single;
        std::vector<L> selected;
        const char* titleStart;
        std::optional<SmartLocalModel> model;
    };
    // Only single mode with Russian gives SAGE, and then there is no local model to name. Russian
    // as the one selected language still gives Gemma, so the mode matters and not just the
    // language. In selected mode two languages count as mixed and an empty list does not. Single
    // mode ignores the selected list, as the German row shows, and automatic mode ignores the
    // single language.
    const Case cases[] = {
        {M::single, L::russian, {}, "Recommended for Russian: SAGE 95M", std::nullopt},
        {M::selected, L::russian, {L::russian}, "Recommended model: ", SmartLocalModel::gemma4E2B},
        {M::selected, L::english, {}, "Recommended model: ", SmartLocalModel::gemma4E2B},
        {M::selected,
         L::english,
         {L::english, L::russian},
         "Recommended for mixed languages: ",
         SmartLocalModel::gemma4E2B},
        {M::automaticAll, L::russian, {}, "Recommended for mixed languages: ", SmartLocalModel::gemma4E2B},
        {M::single, L::german, {L::german, L::french}, "Recommended model: ", SmartLocalModel::gemma4E2B},
    };
    for (const auto& c : cases) {
        const auto r = SmartModelRecommendation::forProfile(c.mode, c.single, c.selected);
        EXPECT_TRUE(r.title.startsWith(QString::fromUtf8(c.titleStart))) << r.title.toStdString();
        // Gemma's own title ends in "Recommended", so using it unchanged after the heading would
        // say the word twice. The exact titles below show the name without that ending.
        EXPECT_EQ(r.title.count(QStringLiteral("Recommended")), 1) << "said once: " << r.title.toStdString();
        EXPECT_EQ(r.model, c.model);
    }
    EXPECT_EQ(SmartModelRecommendation::forProfile(M::automaticAll, L::english, {}).title,
              "Recommended for mixed languages: Gemma 4 E2B Q4");
    EXPECT_EQ(SmartModelRecommendation::forProfile(M::single, L::english, {}).title,
              "Recommended model: Gemma 4 E2B Q4");
}

TEST_F(SmartLocalAssetsTest, SageFolderInUseAndBundledFlag) {
    // The optional is read without a check, which relies on a bundle always yielding a path here,
    // even before the folder exists.
    const QString bundled = *sage.bundledRootURL();
    const QString downloaded = SageNativeAssets::downloadedRootURL();
    // The worker is present from the start, so the first unready result comes from the missing
    // model files.
    makeFile(sage.workerURL(), 10, true);
    EXPECT_EQ(sage.rootURL(), downloaded);
    EXPECT_FALSE(sage.isReady());

    // A complete download is not hidden by an empty bundled folder.
    for (const auto& f : SageNativeAssets::requiredFiles())
        makeFile(downloaded + QLatin1Char('/') + f);
    QDir().mkpath(bundled);
    // One file does not make the bundled folder complete. The choice depends on the whole list of
    // required files, not on whether the folder exists.
    makeFile(bundled + QStringLiteral("/vocab.json"));
    EXPECT_EQ(sage.rootURL(), downloaded);
    EXPECT_TRUE(sage.isReady());
    EXPECT_FALSE(sage.isBundled());

    for (const auto& f : SageNativeAssets::requiredFiles())
        makeFile(bundled + QLatin1Char('/') + f);
    // Both folders are complete now, and the bundled one takes precedence over the download.
    EXPECT_EQ(sage.rootURL(), bundled);
    EXPECT_TRUE(sage.isBundled());

    // Complete model files are not enough: without execute permission on the worker the assets are
    // not ready.
    QFile::setPermissions(sage.workerURL(), QFile::ReadOwner);
    EXPECT_FALSE(sage.isReady());
}
