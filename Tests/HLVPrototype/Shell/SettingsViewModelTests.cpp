/*
 * Tests how the settings view model reacts to being shown, to tab choices, settings changes,
 * notifications and the passing of time. Each test builds a SettingsRig, makes a view model from
 * it and then acts on the settings, the clock or the view model. What happened is read from the
 * rig's journal, where an empty text means no service was called, or from the state of the
 * settings and the history. The order of steps matters throughout: the view model reacts only
 * between setShown(true) and setShown(false), and take() must clear the lines of the setup before
 * the step under test.
 */
#include "HLVPrototype/Shell/Tabs/SettingsViewModel.h"
#include "SettingsRig.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace hlv;
using namespace hlv::test;

namespace {

// Joins expected lines with the same separator as joined(), so the two results can be compared as
// texts.
QString models(std::initializer_list<const char*> lines) {
    QStringList out;
    for (const char* line : lines)
        out << QString::fromUtf8(line);
    return out.join(QStringLiteral(" | "));
}

// One text for the whole journal checks the lines, their number and their order at once, and a
// failure prints them all.
QString joined(const Journal& journal) {
    return journal.join(QStringLiteral(" | "));
}

} // namespace

TEST(SettingsTab, RawValuesTitlesAndSymbolsInHeaderOrder) {
    const std::tuple<SettingsTab, const char*, const char*, const char*> expected[] = {
        {SettingsTab::general, "general", "General", "gear"},
        {SettingsTab::languages, "languages", "Languages", "globe"},
        {SettingsTab::speechModels, "speechModels", "Speech Models", "waveform.badge.magnifyingglass"},
        {SettingsTab::vocabulary, "vocabulary", "Vocabulary", "text.book.closed"},
        {SettingsTab::history, "history", "History", "clock"},
        {SettingsTab::permissions, "permissions", "Permissions", "hand.raised"},
        {SettingsTab::support, "support", "Support", "heart"},
        {SettingsTab::credits, "credits", "Credits", "heart.text.square"},
    };
    // Stops the test on a mismatch, because the loop below indexes allCases with the positions of
    // this table.
    ASSERT_EQ(allCases<SettingsTab>().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& [tab, raw, text, symbol] = expected[i];
        EXPECT_EQ(allCases<SettingsTab>()[i], tab);
        EXPECT_EQ(rawValue(tab), raw);
        EXPECT_EQ(title(tab), text);
        EXPECT_EQ(systemImage(tab), symbol);
        EXPECT_EQ(fromRawValue<SettingsTab>(QString::fromLatin1(raw)), tab);
    }
    // Near misses: a title instead of a raw value, nothing, a trailing space and wrong capitals.
    // The lookup takes exact matches only.
    for (const char* other : {"Permissions", "", "general ", "speechmodels"})
        EXPECT_FALSE(fromRawValue<SettingsTab>(QString::fromLatin1(other)).has_value()) << other;
}

TEST(SettingsViewModel, StartsOnGeneralWithNothingPresented) {
    SettingsRig rig;
    auto view = rig.makeViewModel();
    EXPECT_EQ(view->selectedTab(), SettingsTab::general);
    EXPECT_FALSE(view->showingShortcutRecorder());
    EXPECT_FALSE(view->showingSmartLocalConfirmation());
    EXPECT_EQ(view->modelStatusRefresh(), 0);
    EXPECT_EQ(view->languageSearch(), "");
    view->setShown(true);
    EXPECT_TRUE(rig.take().isEmpty()) << "the General tab does nothing when it appears";
}

// The reactions that start and stop the language-model servers, while the window is shown.
TEST(SettingsViewModel, SmartLocalReactionTable) {
    struct Case {
        const char* name;
        // Applied before the view model exists, so it is the starting value and not a change to
        // react to.
        bool formattingBefore;
        QSet<SmartLocalModel> ready;
        std::function<void(SettingsRepository&)> change;
        const char* expected;
    };
    const auto on = [](SettingsRepository& s) { s.setSmartFormatting(true); };
    const auto off = [](SettingsRepository& s) { s.setSmartFormatting(false); };
    const auto qwen = [](SettingsRepository& s) { s.setSmartLocalModel(SmartLocalModel::qwen17); };
    // No row sets the starting model, so the table relies on gemma4E2B being the default.
    // Readiness decides only about starting: turning off writes shutdownAll even with nothing
    // ready.
    const Case cases[] = {
        {"on with the selected model ready", false, {SmartLocalModel::gemma4E2B}, on, "activate gemma4E2B"},
        {"on with only another model ready", false, {SmartLocalModel::qwen4}, on, ""},
        {"on with nothing ready", false, {}, on, ""},
        {"off", true, {SmartLocalModel::gemma4E2B}, off, "shutdownAll"},
        {"off with nothing ready", true, {}, off, "shutdownAll"},
        {"model change while on, new model ready", true, {SmartLocalModel::qwen17}, qwen, "activate qwen17"},
        {"model change while on, new model not ready", true, {SmartLocalModel::gemma4E2B}, qwen, ""},
        {"model change while off", false, {SmartLocalModel::qwen17}, qwen, ""},
        {"same value again while on", true, {SmartLocalModel::gemma4E2B}, on, ""},
        {"same model again while on",
         true,
         {SmartLocalModel::gemma4E2B},
         [](SettingsRepository& s) { s.setSmartLocalModel(SmartLocalModel::gemma4E2B); },
         ""},
    };
    for (const Case& c : cases) {
        SettingsRig rig;
        rig.settings.setSmartFormatting(c.formattingBefore);
        rig.smartModels.ready = c.ready;
        auto view = rig.makeViewModel();
        // Showing comes before the change, since a hidden view model wouldn't react; the take()
        // after it drops whatever showing wrote.
        view->setShown(true);
        rig.take();
        c.change(rig.settings);
        // The rig's SmartLocalServerShutdown stops the servers by itself, so a single shutdownAll
        // here also means the view model doesn't add a second one.
        EXPECT_EQ(joined(rig.take()), c.expected) << c.name;
    }
}

TEST(SettingsViewModel, ReactionsRunOnlyWhileShown) {
    SettingsRig rig;
    rig.smartModels.ready = {SmartLocalModel::gemma4E2B};
    auto view = rig.makeViewModel();
    // The selected model is ready, so this would activate it if the window were shown.
    rig.settings.setSmartFormatting(true);
    rig.notifications.post(QStringLiteral("HLV.ModelInventoryDidChange"));
    EXPECT_TRUE(rig.take().isEmpty());

    view->setShown(true);
    rig.settings.setSmartFormatting(false);
    EXPECT_EQ(joined(rig.take()), "shutdownAll");

    view->setShown(false);
    // Drops anything hiding may have written, so the next check covers only the changes made while
    // hidden.
    rig.take();
    rig.settings.setSmartFormatting(true);
    rig.settings.setSmartLocalModel(SmartLocalModel::qwen06);
    rig.notifications.post(QStringLiteral("HLV.ModelInventoryDidChange"));
    EXPECT_TRUE(rig.take().isEmpty());

    // Shown again: a change is measured from the value at that moment.
    view->setShown(true);
    rig.smartModels.ready = {SmartLocalModel::qwen06};
    // Smart formatting was already turned on while hidden, so this is no change and starts nothing
    // although the model is ready.
    rig.settings.setSmartFormatting(true);
    EXPECT_TRUE(rig.take().isEmpty());
    // Moves away to a model that isn't ready, which starts nothing, so that going back to qwen06
    // is a real change.
    rig.settings.setSmartLocalModel(SmartLocalModel::gemma4E2B);
    rig.settings.setSmartLocalModel(SmartLocalModel::qwen06);
    EXPECT_EQ(joined(rig.take()), "activate qwen06");
}

// Turned off from the recording indicator's menu, with the settings window never opened, hidden
// or shown: the servers stop once each time, and only on a change to off.
TEST(SettingsViewModel, TurningSmartLocalOffStopsTheServersWhateverTheWindowDoes) {
    // With none, only the rig's own shutdown object is there to react; closedAgain also destroys
    // the view model, so nothing of it may be left listening.
    enum class Window { none, hidden, shown, closedAgain };
    for (const Window window : {Window::none, Window::hidden, Window::shown, Window::closedAgain}) {
        SCOPED_TRACE(static_cast<int>(window));
        SettingsRig rig;
        std::unique_ptr<SettingsViewModel> view;
        if (window != Window::none) {
            view = rig.makeViewModel();
            view->setShown(window != Window::hidden);
            if (window == Window::closedAgain) {
                view->setShown(false);
                view.reset();
            }
        }
        rig.settings.setSmartFormatting(false); // no change from the default
        rig.take();
        rig.settings.setSmartFormatting(true);
        rig.settings.setSmartFormatting(true);
        // Turning on, even twice, must not stop anything. Only the absence of shutdownAll is
        // checked, not that the journal is empty.
        EXPECT_FALSE(rig.take().contains(QStringLiteral("shutdownAll")));
        rig.settings.setSmartFormatting(false);
        EXPECT_EQ(joined(rig.take()), "shutdownAll");
        // Already off, so a second shutdown would mean that the setter announces values that
        // didn't change.
        rig.settings.setSmartFormatting(false);
        EXPECT_TRUE(rig.take().isEmpty());
    }
}

TEST(SettingsViewModel, InventoryNotificationRefreshesSpeechModelsBeforeSmartModelsOnAnyTab) {
    SettingsRig rig;
    auto view = rig.makeViewModel();
    // A tab without model content, to show that the refresh doesn't depend on what is on screen.
    view->setSelectedTab(SettingsTab::languages);
    view->setShown(true);
    rig.take();
    int sender = 0;
    // The sender and the extra data make no difference: this post and the bare one after it must
    // have the same effect.
    rig.notifications.post(QStringLiteral("HLV.ModelInventoryDidChange"), &sender, {{"ignored", 1}});
    rig.notifications.post(QStringLiteral("HLV.ModelInventoryDidChange"));
    // Two posts give two full pairs, so they aren't merged, and the lines are there without
    // advancing the scheduler.
    EXPECT_EQ(joined(rig.take()),
              models({"models.refresh", "smartModels.refresh", "models.refresh", "smartModels.refresh"}));
    rig.notifications.post(QStringLiteral("HLV.SomethingElse"));
    EXPECT_TRUE(rig.take().isEmpty());
}

TEST(SettingsViewModel, TicksOncePerSecondOnlyWhileShown) {
    SettingsRig rig;
    auto view = rig.makeViewModel();
    QSignalSpy spy(view.get(), &SettingsViewModel::modelStatusRefreshChanged);
    // No time is counted before the window is shown, and the five seconds aren't made up for
    // later.
    rig.scheduler.advance(seconds(5));
    EXPECT_EQ(view->modelStatusRefresh(), 0);

    view->setShown(true);
    // One millisecond short of the first tick; the next step completes the second.
    rig.scheduler.advance(seconds(0.999));
    EXPECT_EQ(view->modelStatusRefresh(), 0);
    rig.scheduler.advance(seconds(0.001));
    EXPECT_EQ(view->modelStatusRefresh(), 1);
    rig.scheduler.advance(seconds(3.5));
    // The clock is now 4.5 seconds after showing, so ticks came at 1, 2, 3 and 4, and half of the
    // next wait has passed.
    EXPECT_EQ(view->modelStatusRefresh(), 4);

    // Leaving the screen interrupts the wait under way, which still counts once.
    view->setShown(false);
    EXPECT_EQ(view->modelStatusRefresh(), 5);
    rig.scheduler.advance(seconds(10));
    EXPECT_EQ(view->modelStatusRefresh(), 5);
    // Nothing stays scheduled after hiding, so a closed window causes no more wake-ups.
    EXPECT_EQ(rig.scheduler.pendingCount(), 0u);
    // One signal for each count, the one from the interrupted wait included.
    EXPECT_EQ(spy.count(), 5);

    view->setShown(true);
    rig.scheduler.advance(seconds(2));
    // Showing starts a fresh wait: two whole seconds add two ticks to the 5 from before.
    EXPECT_EQ(view->modelStatusRefresh(), 7);
}

TEST(SettingsViewModel, TabAppearanceActions) {
    const std::pair<SettingsTab, const char*> cases[] = {
        {SettingsTab::general, ""},
        {SettingsTab::languages, ""},
        {SettingsTab::speechModels, "models.refresh | smartModels.refresh | activate qwen4"},
        {SettingsTab::vocabulary, ""},
        {SettingsTab::history, ""},
        {SettingsTab::permissions, "permissions.refresh"},
        {SettingsTab::support, ""},
        {SettingsTab::credits, ""},
    };
    for (const auto& [tab, expected] : cases) {
        SettingsRig rig;
        // Smart Local is on and its model ready before the view model exists, so the activate line
        // expected on the speech models tab comes from the tab appearing and not from a settings
        // change.
        rig.settings.setSmartLocalModel(SmartLocalModel::qwen4);
        rig.settings.setSmartFormatting(true);
        rig.smartModels.ready = {SmartLocalModel::qwen4};
        auto view = rig.makeViewModel();
        view->setSelectedTab(tab);
        EXPECT_TRUE(rig.take().isEmpty()) << "nothing appears while the window is closed";
        // A tab chosen earlier appears now, so showing the window has the same effect as choosing
        // the tab in an open one.
        view->setShown(true);
        EXPECT_EQ(joined(rig.take()), expected) << rawValue(tab).toStdString();
        // Choosing the tab again must run its action again, so the test leaves it first and drops
        // the lines that leaving may write.
        view->setSelectedTab(SettingsTab::general);
        rig.take();
        view->setSelectedTab(tab);
        EXPECT_EQ(joined(rig.take()), expected) << rawValue(tab).toStdString();
    }
}

TEST(SettingsViewModel, ActivationRefreshesPermissionsOnlyOnThePermissionsTabWhileShown) {
    SettingsRig rig;
    auto view = rig.makeViewModel();
    view->applicationDidBecomeActive();
    view->setShown(true);
    view->applicationDidBecomeActive();
    EXPECT_TRUE(rig.take().isEmpty());
    view->setSelectedTab(SettingsTab::permissions);
    view->applicationDidBecomeActive();
    view->applicationDidBecomeActive();
    // One refresh from the tab appearing and one for each of the two activations after it. The
    // activations before, while hidden and on the General tab, add nothing.
    EXPECT_EQ(joined(rig.take()), "permissions.refresh | permissions.refresh | permissions.refresh");
    view->setShown(false);
    view->applicationDidBecomeActive();
    EXPECT_TRUE(rig.take().isEmpty());
}

TEST(SettingsViewModel, HistoryIsPrunedWhenTheHistoryTabAppearsAndWhenRetentionChanges) {
    SettingsRig rig;
    // The ages are 30 seconds, 400 seconds, 1.5 days and 10 days, so each shorter retention
    // removes at least one more entry when measured from the starting date.
    rig.addHistoryEntry(1, 30);
    rig.addHistoryEntry(2, 400);          // older than five minutes
    rig.addHistoryEntry(3, 1.5 * 86400);  // older than a day
    rig.addHistoryEntry(4, 10 * 86400.0); // older than a week
    rig.settings.setHistoryRetention(HistoryRetention::oneWeek);
    auto view = rig.makeViewModel();
    view->setShown(true);
    EXPECT_EQ(rig.history.entries().size(), 4) << "General appears without pruning";

    view->setSelectedTab(SettingsTab::history);
    // Only the entry of 10 days is past the week.
    EXPECT_EQ(rig.history.entries().size(), 3);

    // A change from any tab prunes at once with the new value and the current date.
    view->setSelectedTab(SettingsTab::general);
    rig.setNow(rig.now().addSecs(-86400)); // the clock is read at the moment of the change
    rig.settings.setHistoryRetention(HistoryRetention::oneDay);
    // With the clock a day back, the entry of 1.5 days is only half a day old and stays. A date
    // remembered from when the window was shown would have removed it.
    EXPECT_EQ(rig.history.entries().size(), 3);
    rig.setNow(rig.now().addSecs(86400));
    rig.settings.setHistoryRetention(HistoryRetention::fiveMinutes);
    // Back at the starting date, 400 seconds and 1.5 days are over the five minutes and 30 seconds
    // isn't. The assertion stops the test before front() if the list is empty.
    ASSERT_EQ(rig.history.entries().size(), 1);
    EXPECT_EQ(rig.history.entries().front().text, "text 1");

    view->setShown(false);
    rig.addHistoryEntry(5, 3600);
    rig.settings.setHistoryRetention(HistoryRetention::oneDay);
    // Two changes are needed, since setting five minutes again would be no change. The entry of
    // 3600 seconds is past five minutes, so a prune would leave one entry instead of two.
    rig.settings.setHistoryRetention(HistoryRetention::fiveMinutes);
    EXPECT_EQ(rig.history.entries().size(), 2) << "no prune while the window is closed";
}

TEST(SettingsViewModel, ConfirmationOffersEnableOnlyForAnInstalledModel) {
    SettingsRig rig;
    rig.settings.setSmartLocalModel(SmartLocalModel::qwen06);
    auto view = rig.makeViewModel();

    // The runtime ships in the bundle: a missing model is named, with the way to its download.
    auto missing = view->smartLocalConfirmation();
    EXPECT_EQ(missing.title, "Enable Smart Local?");
    EXPECT_EQ(missing.buttons, (QStringList{"Open Speech Models", "Cancel"}));
    EXPECT_FALSE(missing.offersEnable);
    EXPECT_TRUE(missing.offersSpeechModels);
    EXPECT_EQ(missing.message,
              "The selected model, Qwen3 0.6B Q8, is not downloaded yet. Download it "
              "(805 MB) on the Speech Models tab, then turn Smart Local on. Halvane will not download it "
              "silently.");

    // Only the fake's field changes and nothing is announced, yet the next call on the same view
    // model sees it.
    rig.assets.installed = {SmartLocalModel::qwen06};
    auto ready = view->smartLocalConfirmation();
    EXPECT_EQ(ready.buttons, (QStringList{"Enable", "Cancel"}));
    EXPECT_TRUE(ready.offersEnable);
    EXPECT_FALSE(ready.offersSpeechModels);
    EXPECT_EQ(ready.message,
              "Qwen3 0.6B Q8 runs only on this computer. Conservative mode uses only "
              "punctuation and "
              "capitalization from its result while preserving every ASR word; if refinement fails, Halvane "
              "inserts the raw transcript.");
    // Read anew each time: another selected model that is missing.
    rig.settings.setSmartLocalModel(SmartLocalModel::qwen4);
    EXPECT_FALSE(view->smartLocalConfirmation().offersEnable);
    EXPECT_TRUE(view->smartLocalConfirmation().message.contains("Qwen3 4B Q4"));

    // A copy of the app without its runtime: no download helps, so nothing but OK.
    rig.assets.runtime = false;
    // This model is still in the installed set, so the missing runtime has to take precedence over
    // what is known of the model.
    rig.settings.setSmartLocalModel(SmartLocalModel::qwen06);
    auto broken = view->smartLocalConfirmation();
    EXPECT_EQ(broken.buttons, QStringList{"OK"});
    EXPECT_FALSE(broken.offersEnable);
    EXPECT_FALSE(broken.offersSpeechModels);
    EXPECT_EQ(broken.message, "The llama.cpp runtime that comes with Halvane is missing from this copy of "
                              "the app. Reinstall Halvane to use Smart Local.");
}

TEST(SettingsViewModel, OpenSpeechModelsClosesTheAlertOnTheModelsTabWithSmartFormattingOff) {
    SettingsRig rig;
    auto view = rig.makeViewModel();
    view->setShown(true);
    view->setShowingSmartLocalConfirmation(true);
    view->openSpeechModelsFromConfirmation();
    EXPECT_FALSE(view->showingSmartLocalConfirmation());
    EXPECT_EQ(view->selectedTab(), SettingsTab::speechModels);
    // Going to the download tab isn't consent: the setting stays off until it is turned on
    // separately.
    EXPECT_FALSE(rig.settings.smartFormatting());
}

TEST(SettingsViewModel, OnlyEnableTurnsSmartFormattingOnAndEveryAnswerClosesTheAlert) {
    for (const bool enable : {false, true}) {
        SettingsRig rig;
        // The default model is ready, so an activation can happen and the empty journal after a
        // refusal means something.
        rig.smartModels.ready = {SmartLocalModel::gemma4E2B};
        auto view = rig.makeViewModel();
        view->setShown(true);
        view->setShowingSmartLocalConfirmation(true);
        view->answerSmartLocalConfirmation(enable);
        EXPECT_FALSE(view->showingSmartLocalConfirmation());
        // The setting follows the answer exactly: refusing leaves it off, as it was at the start.
        EXPECT_EQ(rig.settings.smartFormatting(), enable);
        // After "Enable" the change reaction prepares the model; the alert itself starts nothing.
        EXPECT_EQ(joined(rig.take()), enable ? "activate gemma4E2B" : "");
    }
}

TEST(SettingsViewModel, RecordedShortcutIsStoredThroughTheSettings) {
    SettingsRig rig;
    auto view = rig.makeViewModel();
    int announced = 0;
    auto token = rig.notifications.addObserver(QString::fromLatin1(hlvShortcutDidChange),
                                               [&](const Notification&) { ++announced; });
    const ShortcutConfiguration recorded{ShortcutConfiguration::Kind::key, 40, KeyModifier::control, "K"};
    view->saveRecordedShortcut(recorded);
    EXPECT_EQ(rig.settings.shortcut(), recorded);
    // Exactly one announcement, so saving doesn't post a second one on top of that of the
    // settings.
    EXPECT_EQ(announced, 1);
    // Reads the stored bytes straight from the defaults and decodes them, which shows that the
    // shortcut was written out and not just kept in memory. If nothing is stored, empty bytes are
    // decoded instead of reading an empty optional.
    EXPECT_EQ(
        ShortcutConfiguration::fromJson(
            rig.defaults.dataValue(QStringLiteral("settings.shortcutConfiguration")).value_or(QByteArray())),
        recorded);
}
