/*
 * Checks that the speech models page of the settings window, built over the real model managers,
 * shows what is on disk and why a download failed. ManagersRig publishes a small manifest, builds
 * the managers in start() and hands them to the window in makeView(); stateOf() then reads a card
 * back as plain values. Model files, settings and the download client are put in place before
 * start(), and makeView() needs the objects start() creates. The last test opens the setup window
 * on the same manager as well, so one failure is read through two windows and the log.
 */
#include "../Models/SmartLocalModelTestRig.h"
#include "HLVDownloadManifest/HLVDownloadManifest.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPrototype/Models/DirectCoreModelRuntime.h"
#include "HLVPrototype/Models/Downloads/IsolatedModelDownloader.h"
#include "HLVPrototype/Models/Downloads/ModelDownloaderConnection.h"
#include "HLVPrototype/Models/Files/OptionalModelStaging.h"
#include "HLVPrototype/Models/ModelManager.h"
#include "HLVPrototype/Models/SmartLocalAssets.h"
#include "HLVPrototype/Shell/Kit/IntelCommandTarget.h"
#include "HLVPrototype/Shell/Services/PermissionService.h"
#include "HLVPrototype/Shell/Services/RefinementAssets.h"
#include "HLVPrototype/Shell/Services/SmartModelInventory.h"
#include "HLVPrototype/Shell/Services/SpeechModelControl.h"
#include "HLVPrototype/Shell/Services/SpeechModelState.h"
#include "HLVPrototype/Shell/Tabs/SpeechModels/ModelCardView.h"
#include "HLVPrototype/Shell/Tabs/SpeechModels/SpeechModelsPage.h"
#include "HLVPrototype/Shell/Windows/SettingsView.h"
#include "HLVPrototype/Shell/Windows/SetupWindow.h"
#include "HLVPrototype/Shell/Windows/SetupWindowPresenter.h"
#include "SettingsRig.h"
#include "ShellFakes.h"
#include "TabPicture.h"

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hlv;
using namespace hlv::test;

namespace {

// Relative path and byte count of the files that make up the speech model. The manifest entries
// and the files written to disk both come from this list through contentsFor(), so they agree in
// size and digest.
const std::pair<QString, int> kParakeetFiles[] = {
    {QStringLiteral("config.json"), 64},
    {QStringLiteral("vocab.txt"), 8'192},
    {QStringLiteral("encoder-model.int8.onnx"), 200'000},
    {QStringLiteral("decoder_joint-model.int8.onnx"), 9'000},
};

// Both real model managers over a temporary home and bundle, with the settings window's other
// collaborators from the settings rig.
struct ManagersRig {
    // Declared first, so it is built before and destroyed after the members that use its bundle,
    // center, scheduler and gate.
    SmartLocalModelTestRig smart;
    SettingsRig settings;
    RecordingFileRevealer revealer;
    std::unique_ptr<DirectCoreModelRuntime> runtime;
    std::unique_ptr<ModelManager> models;
    std::unique_ptr<SmartLocalModelManager> smartModels;
    std::unique_ptr<ManagerSpeechModelControl> speechControl;
    std::unique_ptr<ManagerSmartModelInventory> smartInventory;
    // This initializer reads smart.bundle, so it depends on smart being declared above it.
    InstalledRefinementAssets assets{Bundle(smart.bundle.root())};
    // The download client the manager fetches through; by default every file arrives at once.
    ModelDownloadRunner::FileDownload download =
        [](const std::string&, const std::string&, const std::string&, const std::string&,
           const std::shared_ptr<HTTPDownloadControl>&,
           std::stop_token) -> std::optional<DownloadError> { return std::nullopt; };

    // Puts the manifest in place at once, because start() builds the speech model table from it.
    ManagersRig() {
        ManifestTables tables;
        tables.parakeetRevision = "0123456789abcdef0123456789abcdef01234567";
        for (const auto& [path, size] : kParakeetFiles) {
            // The digest comes from the same bytes installSpeechModel() writes. If the two used
            // different contents, a complete installation would no longer match its manifest
            // entry.
            const QByteArray bytes = contentsFor(path, size);
            tables.parakeet.push_back({"parakeet:" + path.toStdString(),
                                       "http://models.test/" + path.toStdString(),
                                       sha256Hex(bytes).toStdString(), path.toStdString(), size});
        }
        tables.all = tables.parakeet;
        // The override is set on the class and not on this rig, so two rigs alive together would
        // share it. The destructor takes it off again.
        HLVDownloadManifest::setTablesForTesting(tables);
        runtime = std::make_unique<DirectCoreModelRuntime>(
            std::nullopt,
            [](const DirectCoreModelStore&, std::stop_token) {
                // Reports failure without doing any work, so no model reaches the folder by way of
                // a migration.
                return DirectCoreModelStore::MigrationResult::failed;
            },
            smart.center);
    }
    // Takes things down in the reverse of the order start() built them: the two adapters were made
    // from references to the managers, so they go first. The runtime, which the speech manager was
    // given by reference, goes later with the remaining members.
    ~ManagersRig() {
        smartInventory.reset();
        speechControl.reset();
        smartModels.reset();
        models.reset();
        HLVDownloadManifest::setTablesForTesting(std::nullopt);
    }

    // start() gives the manager this same path, so files written here land where the manager
    // looks.
    QString speechFolder() const {
        return ModelManager::downloadModelURL(SmartLocalModelTestRig::applicationSupport());
    }
    // With complete false, config.json, vocab.txt and the decoder are written and the encoder is
    // left out, which gives a folder that exists but lacks one of its four files.
    void installSpeechModel(bool complete) const {
        for (const auto& [path, size] : kParakeetFiles)
            if (complete || path != QStringLiteral("encoder-model.int8.onnx"))
                writeFile(speechFolder() + QLatin1Char('/') + path, contentsFor(path, size));
    }

    // The language-model server the bundle ships, so a model file alone decides readiness.
    void start() {
        smart.installRuntime();
        // The table is read from the manifest here, after the constructor has replaced it. The
        // download client is handed over here too, so a test that wants its own assigns it before
        // calling start().
        models = std::make_unique<ModelManager>(
            ModelManager::Dependencies{SpeechModelTable::fromManifest(), std::nullopt, speechFolder(),
                                       DistributionEdition::lite, *runtime, smart.defaults, smart.center,
                                       smart.scheduler, smart.priority, &smart.gate, download, nullptr},
            false, false);
        smartModels = smart.make(false);
        // Thin adapters between the managers and the interfaces the settings window takes.
        speechControl = std::make_unique<ManagerSpeechModelControl>(*models);
        smartInventory = std::make_unique<ManagerSmartModelInventory>(*smartModels);
    }

    // Call start() first: speechControl and smartInventory are dereferenced here and are null
    // until then.
    std::unique_ptr<SettingsView> makeView() {
        // The window listens on smart.center, the center the speech manager was given, but its
        // clock is the settings rig's scheduler and not the managers' one.
        SettingsViewModel::Services services{
            settings.settings, settings.history, settings.permissions, *speechControl,    *smartInventory,
            settings.servers,  assets,           smart.center,         settings.scheduler};
        SettingsView::Parts parts;
        parts.revealer = &revealer;
        // The lambda reads smart.info through the rig whenever it is called, so the rig has to
        // outlive the view.
        parts.infoDictionary = [this] { return smart.info; };
        auto view =
            std::make_unique<SettingsView>(std::make_unique<SettingsViewModel>(services), std::move(parts));
        // Chosen before the caller shows the window, so the speech models tab is the one that
        // appears.
        view->model().setSelectedTab(SettingsTab::speechModels);
        return view;
    }
};

// What a card showed at one moment, copied out of its widgets. A later change on the page does not
// alter it, so a test calls stateOf() again after each change.
struct CardState {
    QString state;
    QString status;
    bool revealEnabled;
    bool downloadShown;
};

// Finds the card by object name and then its parts inside that card, since cards share part names
// such as "state" and "status".
CardState stateOf(QWidget& page, const QString& card) {
    auto* view = page.findChild<ModelCardView*>(card);
    EXPECT_NE(view, nullptr) << card.toStdString();
    // ASSERT macros cannot be used in a function that returns a value. A missing card is recorded
    // as a failure above, and empty strings and false flags come back so that the test can go on.
    if (!view)
        return {};
    // isVisibleTo() asks whether the part would show if the page did, so the answer does not
    // depend on the window itself being on screen.
    return {view->findChild<QLabel*>(QStringLiteral("state"))->text(),
            view->findChild<QLabel*>(QStringLiteral("status"))->text(),
            view->findChild<QPushButton*>(QStringLiteral("reveal"))->isEnabled(),
            view->findChild<QWidget*>(QStringLiteral("download"))->isVisibleTo(&page)};
}

} // namespace

// The cards say what lies on disk: a complete speech model and one Smart Local model file, then
// a second model file that appears while the window is closed.
TEST(SpeechModelsTabOnManagers, CardsMatchTheFilesOnDisk) {
    ManagersRig rig;
    // The files and the selected model are in place before the managers are built.
    rig.installSpeechModel(true);
    SmartLocalModelTestRig::installModelFile(SmartLocalModel::qwen17);
    rig.settings.settings.setSmartLocalModel(SmartLocalModel::qwen17);
    rig.start();
    auto view = rig.makeView();
    view->show();
    auto* page = view->findChild<SpeechModelsPage*>();
    ASSERT_NE(page, nullptr);

    const CardState parakeet = stateOf(*page, QStringLiteral("parakeetCard"));
    EXPECT_EQ(parakeet.state, "Selected");
    // Compared with the manager's own line, so this checks that the card passes it on and leaves
    // the wording to the manager.
    EXPECT_EQ(parakeet.status, rig.models->status());
    EXPECT_TRUE(parakeet.revealEnabled);
    EXPECT_EQ(page->findChild<ModelCardView*>(QStringLiteral("parakeetCard"))
                  ->findChild<QLabel*>(QStringLiteral("row5"))
                  ->text(),
              rig.speechFolder());

    // The selected model leads. The other three are not installed and follow in their fixed order.
    EXPECT_EQ(page->smartCardOrder(), QStringList({"smartCard_qwen17", "smartCard_gemma4E2B",
                                                   "smartCard_qwen06", "smartCard_qwen4"}));
    const CardState qwen17 = stateOf(*page, QStringLiteral("smartCard_qwen17"));
    EXPECT_EQ(qwen17.state, "Selected");
    // The model is installed and selected, but this test never turns smart formatting on, and the
    // status line says so.
    EXPECT_EQ(qwen17.status, QString::fromUtf8("Selected \u00b7 Smart correction off"));
    EXPECT_TRUE(qwen17.revealEnabled);
    EXPECT_FALSE(qwen17.downloadShown);
    for (const char* name : {"smartCard_gemma4E2B", "smartCard_qwen06", "smartCard_qwen4"}) {
        const CardState missing = stateOf(*page, QLatin1String(name));
        EXPECT_EQ(missing.state, "Not installed") << name;
        EXPECT_EQ(missing.status, "Not downloaded") << name;
        EXPECT_FALSE(missing.revealEnabled) << name;
        EXPECT_TRUE(missing.downloadShown) << name;
    }
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("sageState"))->text(), "Not downloaded");
    auto* qwen17Card = page->findChild<ModelCardView*>(QStringLiteral("smartCard_qwen17"));
    EXPECT_EQ(qwen17Card->findChild<QPushButton*>(QStringLiteral("reveal"))->text(), "Show in Files");
    qwen17Card->findChild<QPushButton*>(QStringLiteral("reveal"))->click();
    // Stops the test here if nothing was revealed, because first() below needs an entry.
    ASSERT_EQ(rig.revealer.revealed.size(), 1);
    EXPECT_EQ(rig.revealer.revealed,
              QStringList({OptionalModelStaging::installedModelFile(
                  SmartLocalModelTestRig::applicationSupport(), SmartLocalModel::qwen17)}));
    // The revealed path is also the one the asset lookup resolves, so the button shows the very
    // file that lookup would pick.
    EXPECT_EQ(rig.revealer.revealed.first(),
              SmartLocalAssets(Bundle(rig.smart.bundle.root())).modelURL(SmartLocalModel::qwen17));

    // A file that arrives while the window is closed shows when the tab comes back.
    view->hide();
    SmartLocalModelTestRig::installModelFile(SmartLocalModel::qwen06);
    view->show();
    EXPECT_EQ(stateOf(*page, QStringLiteral("smartCard_qwen06")).state, "Installed");
    EXPECT_EQ(stateOf(*page, QStringLiteral("smartCard_qwen06")).status, "Installed");
    // Once installed, qwen06 moves ahead of the missing gemma4E2B to index 1; index 0 still
    // belongs to the selected qwen17.
    EXPECT_EQ(page->smartCardOrder().at(1), "smartCard_qwen06");
    view->hide();
}

// One missing file out of four is enough: the card offers a download and does not offer to reveal
// the folder, although three files lie in it.
TEST(SpeechModelsTabOnManagers, IncompleteSpeechModelIsNotInstalled) {
    ManagersRig rig;
    rig.installSpeechModel(false);
    rig.start();
    auto view = rig.makeView();
    view->show();
    auto* page = view->findChild<SpeechModelsPage*>();
    ASSERT_NE(page, nullptr);
    const CardState parakeet = stateOf(*page, QStringLiteral("parakeetCard"));
    EXPECT_EQ(parakeet.state, "Not installed");
    EXPECT_EQ(parakeet.status, rig.models->status());
    EXPECT_FALSE(parakeet.revealEnabled);
    EXPECT_TRUE(parakeet.downloadShown);
    // No Smart Local file was written in this test, so the cards for those models read as missing
    // too.
    for (SmartLocalModel model : allCases<SmartLocalModel>())
        EXPECT_EQ(stateOf(*page, QStringLiteral("smartCard_") + rawValue(model)).state, "Not installed");
    view->hide();
}

namespace {

// The setup window's view of the manager, as the application delegate gives it.
class ManagerModelState final : public SpeechModelState {
public:
    // Holds a reference and caches nothing, so each answer is the manager's current one. The
    // manager has to outlive this object.
    explicit ManagerModelState(ModelManager& models) : m_models(models) {}
    bool isReady() const override { return m_models.isReady(); }
    bool isDownloading() const override { return m_models.isDownloading(); }
    bool isVerifyingCore() const override { return m_models.isVerifyingCore(); }
    double downloadProgress() const override { return m_models.downloadProgress(); }
    QString status() const override { return m_models.status(); }
    QString downloadFailure() const override { return m_models.downloadFailure(); }
    void refresh() override { m_models.refresh(); }

private:
    ModelManager& m_models;
};

// Connections to a service executable of the test's choosing.
class ExecutableConnector final : public ModelDownloaderConnector {
public:
    explicit ExecutableConnector(std::string executable) : m_executable(std::move(executable)) {}
    // A new connection for each call, so a retry does not reuse one whose process has ended.
    std::shared_ptr<ModelDownloaderConnection> connect() override {
        return std::make_shared<SpawnedModelDownloaderConnection>(m_executable);
    }

private:
    std::string m_executable;
};

// The reconnection waits pass at once.
struct NoWaiting final : DownloadSleeper {
    // A stop that was already requested still gives false, so skipping the wait does not hide a
    // cancellation.
    bool sleep(std::chrono::milliseconds, std::stop_token stop) override { return !stop.stop_requested(); }
};

} // namespace

// The download service refuses the app and ends at once (exit status 77), every time it is
// started: the failure and its reason stay in the card and the setup window after they refresh
// the manager, and the log says what happened.
TEST(SpeechModelsTabOnManagers, ADownloadServiceThatEndsAtOnceShowsWhyInTheWindowsAndTheLog) {
    ManagersRig rig;
    QTemporaryDir bin;
    const QString service = bin.filePath(QStringLiteral("HLVModelDownloaderXPC"));
    writeFile(service, "#!/bin/sh\nexit 77\n");
    // The script must have the execute permission before it can be started as a process.
    ASSERT_TRUE(QFile::setPermissions(service, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QVariantMap info{
        {QStringLiteral("CFBundleIdentifier"), QStringLiteral("app.halvane.mac.development")},
        {QStringLiteral("HLVModelDownloaderServiceName"),
         QStringLiteral("app.halvane.mac.development.model-downloader")}};
    IsolatedModelDownloader downloader(std::make_shared<ExecutableConnector>(service.toStdString()),
                                       std::make_shared<NoWaiting>(), [info] { return info; });
    // Assigned before rig.start(), which passes it to the manager. From then on the manager's
    // downloads go through the isolated downloader and the script above.
    rig.download = [&downloader](const std::string& url, const std::string& destination,
                                 const std::string& asset, const std::string& digest,
                                 const std::shared_ptr<HTTPDownloadControl>& control, std::stop_token stop) {
        return downloader.download(url, destination, asset, digest, control, stop);
    };
    QStringList logged;
    // Records may come from another thread while the test reads the list, so both sides take this
    // lock.
    std::mutex logLock;
    // Joins category and record with a space: "model-download" and "event=downloader_ended
    // exit_status=77" become the single line looked for below. Set before rig.start() so that the
    // managers' first records are caught as well.
    Log::setSinkForTesting([&](const QString& category, QtMsgType, const QString& record) {
        std::lock_guard lock(logLock);
        logged << category + QLatin1Char(' ') + record;
    });
    rig.start();

    PermissionServiceFakes fakes;
    PermissionService permissions(fakes.collaborators());
    ManagerModelState modelState(*rig.models);
    IntelCommandTarget commands(fakes.center);
    InMemoryUserDefaults defaults;
    SetupWindowPresenter setup(permissions, modelState, commands, defaults);
    // Both windows are open before the download begins, so they live through the failure and are
    // not simply built after it.
    setup.showOnboarding();
    auto view = rig.makeView();
    view->show();
    auto* page = view->findChild<SpeechModelsPage*>();
    ASSERT_NE(page, nullptr);

    rig.models->downloadRecommendedModel();
    // Runs the event loop until the manager says the download is over; the failure text is read
    // after that.
    ASSERT_TRUE(pumpUntil([&] { return !rig.models->isDownloading(); }));
    // The user is told of a lost connection, while the exit status 77 appears in the log.
    const QString reason = QStringLiteral("The network connection was lost.");
    // Nothing was received, so nothing is said to be kept.
    const QString failure = QStringLiteral("Download failed: ") + reason;
    EXPECT_EQ(rig.models->downloadFailure(), failure);
    // Both windows read the manager afresh when they update; the reason is still shown.
    setup.updateIntelModelVisibility();
    // The model is still missing, so this refresh must leave the failure in place. The refresh
    // near the end of the test, with the files present, clears it.
    rig.models->refresh();
    auto* label = setup.window()->findChild<QLabel*>(QStringLiteral("setupModelLabel"));
    ASSERT_NE(label, nullptr);
    // The whole of it, wrapped where it needs to be.
    EXPECT_EQ(label->text(), QStringLiteral("⚠ ") + failure);
    // The height the wrapped text needs at the label's width fits within the label's real height,
    // so no line is cut off.
    EXPECT_LE(label->heightForWidth(label->width()), label->height());
    // The download can be tried again from the setup window, in line with retryable=true in the
    // log.
    EXPECT_FALSE(setup.window()->findChild<QWidget*>(QStringLiteral("setupDownloadButton"))->isHidden());
    EXPECT_EQ(stateOf(*page, QStringLiteral("parakeetCard")).status, failure);
    {
        // The block gives the lock back before the next refresh. That call may log, and the sink
        // would then wait for a mutex this same thread still held.
        std::lock_guard lock(logLock);
        // QStringList::contains() compares whole entries, so the category, the field order and the
        // values must match exactly.
        EXPECT_TRUE(logged.contains(QStringLiteral("model-download event=downloader_ended exit_status=77")))
            << logged.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(logged.contains(
            QStringLiteral("model-download event=required_download_failed retryable=true reason=") + reason))
            << logged.join(QLatin1Char('\n')).toStdString();
    }

    // A model that turns up (an import, say) takes the old failure away.
    rig.installSpeechModel(true);
    // The files now match the manifest, so the refresh finds a model and drops the failure; the
    // card goes back to the manager's ordinary status line.
    rig.models->refresh();
    EXPECT_EQ(rig.models->downloadFailure(), QString());
    EXPECT_EQ(stateOf(*page, QStringLiteral("parakeetCard")).status, rig.models->status());
    Log::setSinkForTesting({});
    view->hide();
}
