/*
 * Tests the speech models tab over fakes at three levels: ModelCard as a plain value whose look()
 * works out labels and buttons, SpeechModelsTabModel which fills the cards from settings and
 * managers, and the page inside a real SettingsView. The fakes record the calls they get, and
 * take() hands over the record and empties it, so each check covers what happened since the last
 * one. Changes to a fake manager reach the page when publish() is called, while changes to the
 * server's state wait for a tick of the fake scheduler.
 */
#include "HLVPrototype/Shell/Tabs/SpeechModels/ModelCard.h"
#include "HLVPrototype/Shell/Tabs/SpeechModels/ModelCardView.h"
#include "HLVPrototype/Shell/Tabs/SpeechModels/SpeechModelsPage.h"
#include "HLVPrototype/Shell/Tabs/SpeechModels/SpeechModelsTabModel.h"
#include "HLVPrototype/Shell/Windows/SettingsView.h"
#include "SettingsRig.h"
#include "ShellFakes.h"
#include "TabPicture.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace hlv;
using namespace hlv::test;

namespace {

using M = SmartLocalModel;
using Slot = ModelCard::Slot;
using Tint = ModelCard::Tint;

// An info dictionary that names a download service. Tests clear it to play an app without one,
// which takes away the model cards' download buttons but not SAGE's.
QVariantMap serviceInfo() {
    return {{QStringLiteral("CFBundleIdentifier"), QStringLiteral("app.halvane.mac.lite")},
            {QStringLiteral("HLVModelDownloaderServiceName"),
             QStringLiteral("app.halvane.mac.lite.model-downloader")}};
}

// The members initialize in the order written, and model comes last because it uses the view
// model, the revealer and info.
struct SpeechRig : SettingsRig {
    RecordingFileRevealer revealer;
    QVariantMap info = serviceInfo();
    std::unique_ptr<SettingsViewModel> view = makeViewModel();
    // The lambda returns info as it stands at the time of the call, so a test can change info
    // after the rig is built and the model sees it.
    SpeechModelsTabModel model{*view, revealer, [this] { return info; }};
};

// Supplies select and cancelDownload because look() offers Select and Stop only when those
// callbacks exist. Tests that want a control gone set its callback to null.
ModelCard card(bool ready, bool selected) {
    ModelCard c;
    c.ready = ready;
    c.selected = selected;
    c.select = [] {};
    c.cancelDownload = [] {};
    return c;
}

} // namespace

// The rows fix which state wins. A ready model has an empty slot whatever else goes on; for a
// missing one verifying comes before downloading, and downloading before the download button,
// which needs a service. Reveal follows ready, and Choose is off just while verifying.
TEST(ModelCard, StateAndControlsTable) {
    const struct {
        const char* name;
        ModelCard card;
        // Passed to look(): whether the app has a download service.
        bool service;
        QString label;
        QString symbol;
        Tint tint;
        // Checked against both ways of selecting, the clickable badge and the Select button, which
        // must appear and vanish together.
        bool selectOffered;
        Slot slot;
        bool chooseEnabled;
        bool revealEnabled;
    } cases[] = {
        {"ready selected", card(true, true), true, "Selected", "checkmark.circle.fill", Tint::green, false,
         Slot::none, true, true},
        {"ready unselected", card(true, false), true, "Installed", "circle", Tint::secondary, true,
         Slot::none, true, true},
        {"ready unselected without select",
         [] {
             // Installed and unselected, yet without a callback there is nothing for a button to
             // do, so the badge is plain. The speech model's card is of this kind.
             auto c = card(true, false);
             c.select = nullptr;
             return c;
         }(),
         true, "Installed", "circle", Tint::secondary, false, Slot::none, true, true},
        {"missing but selected", card(false, true), true, "Not installed",
         "externaldrive.badge.exclamationmark", Tint::orange, false, Slot::download, true, false},
        // Its files are there but could not be loaded: not "Not installed" beside that news.
        {"could not be loaded",
         [] {
             // Damage changes the label only. The symbol, tint and download slot stay those of a
             // missing model, so the same button starts the repair.
             auto c = card(false, true);
             c.damaged = true;
             return c;
         }(),
         true, "Needs repair", "externaldrive.badge.exclamationmark", Tint::orange, false, Slot::download,
         true, false},
        {"missing, no download service", card(false, false), false, "Not installed",
         "externaldrive.badge.exclamationmark", Tint::orange, false, Slot::none, true, false},
        {"verifying wins over downloading",
         [] {
             // Both flags are on at once: the slot shows verifying, and Choose is disabled.
             auto c = card(false, false);
             c.verifying = c.downloading = true;
             return c;
         }(),
         true, "Not installed", "externaldrive.badge.exclamationmark", Tint::orange, false, Slot::verifying,
         false, false},
        {"ready while verifying",
         [] {
             // A check of a model that is already there leaves the card as it was, with an empty
             // slot and Reveal enabled; Choose is the one control it turns off.
             auto c = card(true, true);
             c.verifying = true;
             return c;
         }(),
         true, "Selected", "checkmark.circle.fill", Tint::green, false, Slot::none, false, true},
        {"downloading",
         [] {
             // This row passes no download service. A download already under way shows its
             // progress anyway, because the service decides only whether a new one is offered.
             auto c = card(false, false);
             c.downloading = true;
             c.progress = 0.427;
             return c;
         }(),
         false, "Not installed", "externaldrive.badge.exclamationmark", Tint::orange, false, Slot::progress,
         true, false},
    };
    for (const auto& c : cases) {
        const auto look = c.card.look(c.service);
        EXPECT_EQ(look.stateLabel, c.label) << c.name;
        EXPECT_EQ(look.symbol, c.symbol) << c.name;
        EXPECT_EQ(look.tint, c.tint) << c.name;
        EXPECT_EQ(look.badgeIsButton, c.selectOffered) << c.name;
        EXPECT_EQ(look.showsSelect, c.selectOffered) << c.name;
        EXPECT_EQ(look.slot, c.slot) << c.name;
        EXPECT_EQ(look.chooseEnabled, c.chooseEnabled) << c.name;
        EXPECT_EQ(look.revealEnabled, c.revealEnabled) << c.name;
    }
}

// The percentage is cut down, not rounded: 0.427 gives 42 and 0.999 gives 99, so 100 does not
// appear early. Values outside the range are clamped, 1.7 to 100 and -0.2 to 0. 0.29 is there
// because 0.29 * 100 comes out just under 29 in binary floating point, and plain truncation would
// show 28.
TEST(ModelCard, ProgressLabelAndStop) {
    const struct {
        double progress;
        int n;
    } cases[] = {{0, 0}, {0.427, 42}, {0.29, 29}, {0.999, 99}, {1.0, 100}, {1.7, 100}, {-0.2, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(ModelCard::progressLabel(c.progress),
                  QString::fromUtf8("Downloading \u00b7 ") + QString::number(c.n) + "%")
            << c.progress;

    auto downloading = card(false, false);
    downloading.downloading = true;
    downloading.progress = 1.0;
    // Stop stays on offer at 100% for as long as the card counts as downloading.
    EXPECT_TRUE(downloading.look(true).showsStop);
    EXPECT_EQ(downloading.look(true).progressLabel, QString::fromUtf8("Downloading \u00b7 100%"));
    // look() works from the card's present fields, so removing the callback takes Stop away while
    // the progress slot stays.
    downloading.cancelDownload = nullptr;
    EXPECT_FALSE(downloading.look(true).showsStop);
    EXPECT_EQ(downloading.look(true).slot, Slot::progress);
}

// The selected model comes first, installed or not, then the installed ones, then the rest. In the
// second case qwen4 leads although it is missing, the installed gemma4E2B and qwen06 follow, and
// qwen17 is last.
TEST(SpeechModelsTab, SmartModelOrder) {
    const struct {
        M selected;
        // A set has no order of its own, so the order within a group has to come from the model
        // under test. The last case also lists the selected model as installed, and it must still
        // appear once.
        QSet<M> installed;
        std::vector<M> order;
    } cases[] = {
        {M::gemma4E2B, {M::qwen17}, {M::gemma4E2B, M::qwen17, M::qwen06, M::qwen4}},
        {M::qwen4, {M::qwen06, M::gemma4E2B}, {M::qwen4, M::gemma4E2B, M::qwen06, M::qwen17}},
        {M::qwen06, {}, {M::qwen06, M::gemma4E2B, M::qwen17, M::qwen4}},
        {M::qwen17,
         {M::qwen4, M::qwen06, M::qwen17, M::gemma4E2B},
         {M::qwen17, M::gemma4E2B, M::qwen06, M::qwen4}},
    };
    for (const auto& c : cases) {
        // A new rig for each case, so no setting or installed model carries over from the one
        // before.
        SpeechRig rig;
        rig.settings.setSmartLocalModel(c.selected);
        rig.smartModels.ready = c.installed;
        EXPECT_EQ(rig.model.orderedSmartModels(), c.order) << rawValue(c.selected).toStdString();
    }
}

// The conditions are asked in turn: a missing model says so whatever the settings are, an
// unselected one is just installed, a selected one first reports that formatting is off, and only
// then does the server's preparation state decide the text.
TEST(SpeechModelsTab, SmartModelStatusTable) {
    using P = QwenPreparationStatus;
    const struct {
        const char* name;
        bool ready;
        bool selected;
        bool formatting;
        P preparation;
        QString status;
    } cases[] = {
        {"not installed", false, true, true, P::ready, "Not downloaded"},
        {"installed, other selected", true, false, true, P::ready, "Installed"},
        {"selected, formatting off", true, true, false, P::ready,
         QString::fromUtf8("Selected \u00b7 Smart correction off")},
        {"no server yet", true, true, true, P::idle, "Installed"},
        {"preparing", true, true, true, P::preparing,
         QString::fromUtf8("Preparing for fast dictation\u2026")},
        {"ready", true, true, true, P::ready, QString::fromUtf8("Ready \u00b7 kept warm in memory")},
        {"failed", true, true, true, P::failed,
         QString::fromUtf8("Preparation failed \u00b7 original text remains available")},
    };
    for (const auto& c : cases) {
        SpeechRig rig;
        // For the unselected rows qwen06 is chosen instead, so qwen17 is certainly not the
        // selected model.
        rig.settings.setSmartLocalModel(c.selected ? M::qwen17 : M::qwen06);
        rig.settings.setSmartFormatting(c.formatting);
        if (c.ready)
            rig.smartModels.ready = {M::qwen17};
        // Set in rows that must ignore it too: the first three carry P::ready and still must not
        // say that the model is ready.
        rig.servers.preparation[M::qwen17] = c.preparation;
        EXPECT_EQ(rig.model.smartModelStatus(M::qwen17), c.status) << c.name;
    }
    // A missing model shows the manager's own line for it.
    SpeechRig rig;
    // Text given for a model that is not installed has to come through unchanged, here a line with
    // its own progress in it.
    rig.smartModels.statusTexts[M::qwen4] =
        QStringLiteral("Downloading Qwen3 4B \u2026 ") + QString::number(12) + "%";
    EXPECT_EQ(rig.model.smartModelStatus(M::qwen4), rig.smartModels.statusTexts[M::qwen4]);
}

TEST(SpeechModelsTab, RoutingRowsFollowSageAndTheSelectedModel) {
    SpeechRig rig;
    rig.settings.setSmartLocalModel(M::qwen17);
    // Flattens each row to "language | destination | detail" so that the table compares as plain
    // strings. It asks the model anew on every call, so it can be used again after a change.
    const auto rows = [&] {
        QStringList out;
        for (const auto& row : rig.model.routingRows())
            out << row.language + " | " + row.destination + " | " + row.detail;
        return out;
    };
    EXPECT_TRUE(rig.model.showsRoutingCard());
    // Without SAGE, Russian text is left as it is, while English and mixed text go to the selected
    // model.
    EXPECT_EQ(rows(),
              QStringList(
                  {QString::fromUtf8("Russian | Original text | SAGE 95M candidate \u00b7 not installed"),
                   QString::fromUtf8("English | Qwen3 1.7B Q8 \u00b7 Balanced | Conservative mode"),
                   QString::fromUtf8("Mixed | Qwen3 1.7B Q8 \u00b7 Balanced | Multilingual Conservative")}));
    // Installing SAGE changes the Russian destination and its detail, so the first row is enough
    // to check.
    rig.smartModels.sage = true;
    EXPECT_EQ(rows().first(),
              QString::fromUtf8("Russian | SAGE 95M | Selected \u00b7 ~0.01\u20130.04 s warm"));
    // When the selected model handles every language there is nothing to route, so the card goes.
    rig.settings.setSmartRefinementRouting(SmartRefinementRoutingMode::selectedMultilingualModel);
    EXPECT_FALSE(rig.model.showsRoutingCard());
}

// The flags are switched on one after another and never off, so each step also shows that the
// newer state beats those before it.
TEST(SpeechModelsTab, SageCardSlots) {
    SpeechRig rig;
    rig.info.clear(); // the SAGE button does not depend on the download service
    EXPECT_EQ(rig.model.sageCard().slot, Slot::download);
    EXPECT_EQ(rig.model.sageCard().stateLabel, "Not downloaded");
    rig.smartModels.downloadingSage = true;
    rig.smartModels.sageProgress = 0.5;
    EXPECT_EQ(rig.model.sageCard().slot, Slot::progress);
    EXPECT_EQ(rig.model.sageCard().progressLabel, QString::fromUtf8("Downloading \u00b7 50%"));
    // This flag belongs to the speech model's manager, not the Smart Local one, and still takes
    // over SAGE's slot while SAGE is marked as downloading.
    rig.models.verifying = true;
    EXPECT_EQ(rig.model.sageCard().slot, Slot::verifying);
    // Downloading and verifying are both still set here; being installed outweighs them.
    rig.smartModels.sage = true;
    EXPECT_EQ(rig.model.sageCard().slot, Slot::none);
    EXPECT_EQ(rig.model.sageCard().stateLabel, "Ready");
    EXPECT_EQ(rig.model.sageCard().symbol, "checkmark.circle.fill");
}

// Reads the cards' fields and then calls their callbacks directly, without any widgets, to see
// which manager call each one makes.
TEST(SpeechModelsTab, CardArgumentsAndActions) {
    SpeechRig rig;
    rig.models.ready = false;
    rig.models.progress = 0.25;
    // A card is a snapshot. Later changes to the fakes do not reach this one, which is why the
    // test asks for a new card further down.
    const ModelCard parakeet = rig.model.parakeetCard();
    EXPECT_EQ(parakeet.title, "Parakeet TDT 0.6B v3");
    EXPECT_EQ(parakeet.processingTime, "Varies with recording length");
    // The runtime the speech worker really uses, and where it runs.
    EXPECT_EQ(parakeet.runtime, QString::fromUtf8("ONNX Runtime \u00b7 CPU"));
    EXPECT_EQ(parakeet.look(true).rows[4].second, "100% on this computer");
    EXPECT_EQ(parakeet.path, rig.models.path);
    // The speech model has nothing to choose between, so its card comes without a select callback.
    EXPECT_FALSE(parakeet.select);
    EXPECT_EQ(parakeet.look(true).stateLabel, "Not installed");
    EXPECT_EQ(parakeet.downloadTitle, QString::fromUtf8("Download Parakeet \u00b7 469 MB"));
    // Five callbacks run but the managers record four calls, because reveal goes to the file
    // revealer.
    parakeet.download();
    parakeet.cancelDownload();
    parakeet.choose();
    parakeet.refresh();
    parakeet.reveal();
    EXPECT_EQ(rig.take(),
              QStringList({"models.download", "models.cancel", "models.choose", "models.refresh"}));
    EXPECT_EQ(rig.revealer.revealed, QStringList({rig.models.path}));

    // A model that could not be loaded: the card says it needs repair, and the repair's button
    // does not name the whole model's size for the few files it fetches.
    rig.models.unloadable = QStringLiteral("Parakeet TDT model could not be loaded \u00b7 tokens.txt failed");
    const ModelCard damaged = rig.model.parakeetCard();
    EXPECT_EQ(damaged.look(true).stateLabel, "Needs repair");
    EXPECT_EQ(damaged.look(true).slot, Slot::download);
    EXPECT_EQ(damaged.downloadTitle, "Download Again");
    rig.models.unloadable.clear();

    // The selected model is missing and another one is installed, so selection and installation
    // can be told apart on the two cards.
    rig.settings.setSmartLocalModel(M::qwen4);
    rig.smartModels.ready = {M::qwen06};
    const ModelCard qwen4 = rig.model.smartModelCard(M::qwen4);
    EXPECT_EQ(qwen4.status, "Not downloaded");
    EXPECT_EQ(qwen4.look(true).stateLabel, "Not installed");
    EXPECT_EQ(qwen4.look(true).slot, Slot::download);
    EXPECT_EQ(qwen4.downloadTitle, QString::fromUtf8("Download \u00b7 ~2.5 GB"));
    // The fake has no progress entry for qwen4, and the card then starts from zero.
    EXPECT_EQ(qwen4.progress, 0.0);
    const ModelCard qwen06 = rig.model.smartModelCard(M::qwen06);
    EXPECT_EQ(qwen06.processingTime,
              QString::fromUtf8("~0.62 s added \u00b7 typical, not measured on this computer"));
    EXPECT_EQ(qwen06.runtime, QString::fromUtf8("llama.cpp \u00b7 b10448"));
    EXPECT_EQ(qwen06.path, "/models/qwen06.gguf");
    EXPECT_EQ(qwen06.status, "Installed");
    // Required before select() is called further down, since an empty callback cannot be called.
    ASSERT_TRUE(qwen06.select);
    // The callbacks carry their own model: these record qwen4 although the qwen06 card was made
    // after it.
    qwen4.download();
    qwen4.cancelDownload();
    qwen4.choose();
    qwen06.reveal();
    EXPECT_EQ(rig.take(), QStringList({"smartModels.download qwen4", "smartModels.cancel qwen4",
                                       "smartModels.choose qwen4"}));
    EXPECT_EQ(rig.revealer.revealed.last(), "/models/qwen06.gguf");
    // Selecting writes the setting, so the result is read from there and not from the recorded
    // calls.
    qwen06.select();
    EXPECT_EQ(rig.settings.smartLocalModel(), M::qwen06);
}

// Walks one open page through selection, ticks, routing, downloads and a missing service. The
// steps build on each other, so state set in one holds in the next until it is put back.
TEST(SpeechModelsTab, PageRedrawsOnTicksAndMovesTheSelectedCardToTheTop) {
    SpeechRig rig;
    rig.settings.setSmartLocalModel(M::gemma4E2B);
    rig.settings.setSmartFormatting(true);
    rig.smartModels.ready = {M::qwen17};
    SettingsView::Parts parts;
    parts.revealer = &rig.revealer;
    parts.infoDictionary = [&rig] { return rig.info; };
    // The window gets a view model of its own, apart from rig.view, but both come from the same
    // rig, so changes to rig.settings and the fakes reach the page.
    SettingsView view(rig.makeViewModel(), std::move(parts));
    view.model().setSelectedTab(SettingsTab::speechModels);
    view.show();
    // Showing the tab refreshes both managers once. Taking the record here also empties it for the
    // checks that follow.
    EXPECT_EQ(rig.take(), QStringList({"models.refresh", "smartModels.refresh"}));
    auto* page = view.findChild<SpeechModelsPage*>();
    ASSERT_NE(page, nullptr);
    auto order = [&] { return page->smartCardOrder(); };
    EXPECT_EQ(order(), QStringList({"smartCard_gemma4E2B", "smartCard_qwen17", "smartCard_qwen06",
                                    "smartCard_qwen4"}));

    // The installed, unselected model offers "Select" and its badge; choosing it moves it up.
    auto* qwen17 = page->findChild<ModelCardView*>(QStringLiteral("smartCard_qwen17"));
    EXPECT_TRUE(qwen17->findChild<QToolButton*>(QStringLiteral("badge"))->isEnabled());
    EXPECT_EQ(qwen17->findChild<QToolButton*>(QStringLiteral("badge"))->toolTip(), "Select this model");
    qwen17->findChild<QPushButton*>(QStringLiteral("select"))->click();
    EXPECT_EQ(rig.settings.smartLocalModel(), M::qwen17);
    // The new order is there straight after the click, with no tick of the scheduler.
    EXPECT_EQ(order().first(), "smartCard_qwen17");
    EXPECT_EQ(rig.take(), QStringList({"activate qwen17"}));
    // The pointer found before the click is still used, so reordering has to move the existing
    // card widgets and not build new ones.
    EXPECT_FALSE(qwen17->findChild<QWidget*>(QStringLiteral("select"))->isVisibleTo(page));

    // The server's state announces nothing; the next tick shows it.
    auto* status = qwen17->findChild<QLabel*>(QStringLiteral("status"));
    EXPECT_EQ(status->text(), "Installed");
    rig.servers.preparation[M::qwen17] = QwenPreparationStatus::preparing;
    // Still the old text: this shows that the change below comes from the tick and not from
    // setting the fake's state.
    EXPECT_EQ(status->text(), "Installed");
    // Moves the fake clock by one second, enough for the page's next tick, without any real
    // waiting.
    rig.scheduler.advance(seconds(1));
    EXPECT_EQ(status->text(), QString::fromUtf8("Preparing for fast dictation\u2026"));

    // The routing card goes with routing by selected model.
    auto* routing = page->findChild<QWidget*>(QStringLiteral("routingCard"));
    EXPECT_TRUE(routing->isVisibleTo(page));
    // A change of settings redraws the page at once, unlike a change of the server's state.
    rig.settings.setSmartRefinementRouting(SmartRefinementRoutingMode::selectedMultilingualModel);
    EXPECT_FALSE(routing->isVisibleTo(page));
    rig.settings.setSmartRefinementRouting(SmartRefinementRoutingMode::automaticByLanguage);

    // Downloads: the Smart Local card's and SAGE's buttons reach the manager.
    auto* qwen4 = page->findChild<ModelCardView*>(QStringLiteral("smartCard_qwen4"));
    // The fake records the click but starts nothing, so the test sets the downloading state itself
    // and publishes it.
    qwen4->findChild<QPushButton*>(QStringLiteral("download"))->click();
    page->findChild<QPushButton*>(QStringLiteral("sageDownload"))->click();
    rig.smartModels.downloading = {M::qwen4};
    rig.smartModels.progress[M::qwen4] = 0.427;
    // Assigning the fake's fields is silent; this announcement is what makes the page read them
    // again.
    rig.smartModels.publish();
    EXPECT_EQ(qwen4->findChild<QLabel*>(QStringLiteral("progressLabel"))->text(),
              QString::fromUtf8("Downloading \u00b7 42%"));
    qwen4->findChild<QPushButton*>(QStringLiteral("stop"))->click();
    rig.smartModels.downloadingSage = true;
    rig.smartModels.sageProgress = 0.2;
    rig.smartModels.publish();
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("sageProgressLabel"))->text(),
              QString::fromUtf8("Downloading \u00b7 20%"));
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("sageDownload"))->isVisibleTo(page));
    page->findChild<QPushButton*>(QStringLiteral("sageStop"))->click();
    // Put back so that SAGE's slot can return to its download button in the next part.
    rig.smartModels.downloadingSage = false;
    EXPECT_EQ(rig.take(), QStringList({"smartModels.download qwen4", "smartModels.downloadSage",
                                       "smartModels.cancel qwen4", "smartModels.cancelSage"}));

    // Without a download service no download button shows, but SAGE still offers its own.
    rig.smartModels.downloading.clear();
    rig.info.clear();
    rig.smartModels.publish();
    EXPECT_FALSE(qwen4->findChild<QWidget*>(QStringLiteral("download"))->isVisibleTo(page));
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("sageDownload"))->isVisibleTo(page));
    // Choosing a file by hand needs no download service, so that button stays.
    EXPECT_TRUE(qwen4->findChild<QWidget*>(QStringLiteral("choose"))->isVisibleTo(page));
    rig.info = serviceInfo();
    rig.smartModels.publish();

    // The whole column, as tall as it is.
    SpeechModelsPage column(view.model(), rig.revealer, [&rig] { return rig.info; });
    column.resize(720, column.sizeHint().height());
    saveTabPicture(column, QStringLiteral("speech-models"));
    rig.models.verifying = true;
    rig.models.ready = false;
    rig.models.publish();
    // Taller now, once the redraw is laid out: as tall as it is again.
    QCoreApplication::processEvents();
    // The events handled above deliver posted layout requests; activating the layout then makes
    // sure the size hints below belong to the new content.
    column.layout()->activate();
    // Wrapped text makes the height depend on the width, so the largest of the three measures is
    // taken to keep the bottom of the column in the picture.
    column.resize(720, std::max({column.sizeHint().height(), column.minimumSizeHint().height(),
                                 column.heightForWidth(720)}));
    saveTabPicture(column, QStringLiteral("speech-models-verifying"));
    view.hide();
}

// No download button on the page looks like the default one while another control has the
// focus: only the focused button does, and Return presses it.
TEST(SpeechModelsTab, OnlyTheFocusedDownloadLooksLikeTheDefault) {
    SpeechRig rig;
    // With no Smart Local model installed, all four of those cards offer a download.
    rig.smartModels.ready.clear();
    SettingsView::Parts parts;
    parts.revealer = &rig.revealer;
    parts.infoDictionary = [&rig] { return rig.info; };
    SettingsView view(rig.makeViewModel(), std::move(parts));
    view.model().setSelectedTab(SettingsTab::speechModels);
    view.show();
    QApplication::setActiveWindow(&view);
    // Focus and key presses depend on the window being active, which may take a few turns of the
    // event loop, so the test waits for it before going on.
    ASSERT_TRUE(pumpUntil([&] { return view.isActiveWindow(); }, 2000));
    auto* page = view.findChild<SpeechModelsPage*>();
    ASSERT_NE(page, nullptr);
    QList<QPushButton*> downloads;
    // Hidden buttons are passed over, because a card keeps its download button even when it does
    // not offer it. That leaves out the speech model's card, and five remain.
    for (auto* button : page->findChildren<QPushButton*>())
        if (button->isVisibleTo(page) && (button->objectName() == QStringLiteral("download") ||
                                          button->objectName() == QStringLiteral("sageDownload")))
            downloads << button;
    ASSERT_EQ(downloads.size(), 5) << "four Smart Local models and SAGE";
    // Looks at every push button on the page, not just the downloads, so a default look that
    // strays to some other button is caught as well.
    const auto defaults = [&] {
        QList<QPushButton*> found;
        for (auto* button : page->findChildren<QPushButton*>())
            if (button->isDefault())
                found << button;
        return found;
    };
    // Focus on an ordinary button must leave the page without any default button, Refresh itself
    // included.
    page->findChild<QPushButton*>(QStringLiteral("refresh"))->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(defaults().isEmpty()) << defaults().size();
    auto* gemma = page->findChild<ModelCardView*>(QStringLiteral("smartCard_gemma4E2B"));
    ASSERT_NE(gemma, nullptr);
    QPushButton* download = gemma->findChild<QPushButton*>(QStringLiteral("download"));
    ASSERT_TRUE(downloads.contains(download));
    download->setFocus(Qt::TabFocusReason);
    // Exact equality: the focused button is the default and no second one is.
    EXPECT_EQ(defaults(), QList<QPushButton*>{download});
    // Empties the record, so the count below covers the key press alone.
    rig.take();
    // Sent to the window and not to the button, so the key finds its target through the focus as a
    // real one would.
    QTest::keyClick(view.windowHandle(), Qt::Key_Return);
    // Exactly one call: Return pressed one button, once.
    EXPECT_EQ(rig.take().size(), 1);
    auto* scroll = view.findChild<QScrollArea*>(QStringLiteral("settingsPage.speechModels"));
    ASSERT_NE(scroll, nullptr);
    // The focused card's button over the next card's, which shows as a plain button.
    scroll->ensureWidgetVisible(download, 0, 0);
    // Scrolls a further 240 pixels down, so that the next card comes into the picture below the
    // focused button.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->value() + 240);
    saveTabPicture(view, QStringLiteral("speech-models-focused-download"));
}
