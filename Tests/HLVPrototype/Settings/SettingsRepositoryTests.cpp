/*
 * Pins down what SettingsRepository reads, writes and announces, and which one-time migrations it
 * runs. Reading and migrating happen in the constructor, so a test seeds a defaults store, builds
 * a repository on it, and compares the live values with the stored keys, the logged writes and the
 * signals. The vocabulary goes another way, into a sealed file whose key lies in an in-memory key
 * store that tests can make fail. The copy from the legacy settings file and the catalogue default
 * are checked without a repository. The last test holds the key store shut to watch the vocabulary
 * load on a worker thread.
 */
#include "GatedKeyStore.h"
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Defaults/JsonFileUserDefaults.h"
#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPrototype/Settings/InMemoryEncryptionKeyStore.h"
#include "HLVPrototype/Settings/SecureLocalFile.h"
#include "HLVPrototype/Settings/SettingsMigrations.h"
#include "HLVPrototype/Settings/SettingsRepository.h"
#include "HLVPrototype/Settings/StorageWorker.h"
#include "TestSupport/TestHelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace hlv;

namespace {

using L = DictationLanguage;
using Languages = std::vector<DictationLanguage>;

// A defaults store that records every write.
class RecordingDefaults final : public UserDefaults {
public:
    // Reads pass through without a record, so the two logs hold nothing but changes.
    QVariant object(const QString& key) const override { return m_inner.object(key); }
    // Logs the key even if the value stays the same, which lets a test see redundant writes.
    // Seeding through set is logged as well, so tests clear writes before the part they measure.
    void set(const QString& key, const QVariant& value) override {
        writes.append(key);
        m_inner.set(key, value);
    }
    void remove(const QString& key) override {
        removals.append(key);
        m_inner.remove(key);
    }
    QStringList keys() const override { return m_inner.keys(); }

    // Gathers the whole store in one map, so a single comparison also catches keys that should not
    // be there.
    QVariantMap snapshot() const {
        QVariantMap map;
        for (const QString& key : keys())
            map.insert(key, object(key));
        return map;
    }

    // Keys in the order of the calls, repeats included; tests rely on both.
    QStringList writes;
    QStringList removals;

private:
    InMemoryUserDefaults m_inner;
};

// Takes the literal as UTF-8, which matters for texts such as "Zoë" and the model titles with a
// middle dot.
QString s(const char* text) {
    return QString::fromUtf8(text);
}

// Common surroundings for one repository. Table tests that need other stored values for each case
// make their own RecordingDefaults, but their cases still share the vocabulary file, the center
// and, unless they replace it, the key store. What one case leaves there is seen by the next.
class SettingsRepositoryTest : public ::testing::Test {
public:
    // The callback looks into ready when it is called, so a test fills that set before
    // construction. Calling make twice in one test imitates a restart: both repositories work on
    // the same defaults, file and key store.
    std::unique_ptr<SettingsRepository> make(bool fullCatalog = true) {
        return std::make_unique<SettingsRepository>(
            defaults, vocabularyFile, store, fullCatalog,
            [this](SmartLocalModel model) {
                asked.push_back(model);
                return ready.contains(model);
            },
            center);
    }

    // Opens the sealed file through its own SecureLocalFile with the same keys, so the answer does
    // not depend on the text the repository holds in memory. An empty result means either a failed
    // read or no file; a test that must tell these apart calls read itself.
    std::optional<QByteArray> vocabularyOnDisk() {
        const auto read = SecureLocalFile(vocabularyFile, {}, store).read();
        if (!read)
            return std::nullopt;
        return read.value();
    }

    RecordingDefaults defaults;
    QTemporaryDir dir;
    // Has to stay below dir, because members are initialised in the order of declaration and this
    // one uses it.
    QString vocabularyFile = dir.filePath(QStringLiteral("HLV/personal-vocabulary.sealed"));
    // Shared, so that a repository and the direct reads of a test use the same keys. A test that
    // swaps the store has to do so before it builds the repository.
    std::shared_ptr<InMemoryEncryptionKeyStore> store = std::make_shared<InMemoryEncryptionKeyStore>();
    NotificationCenter center;
    QSet<SmartLocalModel> ready;
    std::vector<SmartLocalModel> asked;
};

// Fixes what a new user gets from an empty store, and what the first start leaves behind on disk.
TEST_F(SettingsRepositoryTest, FirstStartSnapshot) {
    auto settings = make();
    const ShortcutConfiguration& shortcut = settings->shortcut();
    EXPECT_EQ(shortcut.kind, ShortcutConfiguration::Kind::modifiersOnly);
    EXPECT_EQ(shortcut.keyCode, 63);
    EXPECT_EQ(shortcut.modifierRawValue, 0x800000u);
    EXPECT_EQ(shortcut.keyLabel, "Fn");
    EXPECT_EQ(settings->singleLanguage(), L::english);
    EXPECT_EQ(settings->selectedLanguages(), (Languages{L::english, L::russian}));
    EXPECT_EQ(settings->languageMode(), DictationLanguageMode::automaticAll);
    EXPECT_TRUE(settings->playFeedbackSound());
    EXPECT_TRUE(settings->showInDock());
    EXPECT_FALSE(settings->smartFormatting());
    EXPECT_EQ(settings->smartLocalModel(), SmartLocalModel::gemma4E2B);
    EXPECT_EQ(settings->smartRefinementRouting(), SmartRefinementRoutingMode::automaticByLanguage);
    EXPECT_FALSE(settings->historyEnabled());
    EXPECT_EQ(settings->historyRetention(), HistoryRetention::forever);
    EXPECT_FALSE(settings->removeFillerWords());
    EXPECT_TRUE(settings->processWhileRecording());
    EXPECT_FALSE(settings->insertWhileRecording());
    EXPECT_TRUE(settings->restorePreviousClipboard());
    EXPECT_EQ(settings->vocabularyStorageStatus(), SecureStorageStatus::available);
    EXPECT_EQ(settings->personalVocabulary(), "");
    EXPECT_EQ(settings->overlayPosition(), OverlayPosition::right);
    EXPECT_FALSE(settings->modelMigrationNotice());

    // Just three keys are written: two migration markers, and smartFormatting, which the one-time
    // switch-off stores as false. The other values above are built-in defaults that are not saved,
    // so a changed default would also reach people who have not touched that setting.
    EXPECT_EQ(defaults.snapshot(), (QVariantMap{{"settings.fnDefaultMigration", true},
                                                {"settings.smartFormatting", false},
                                                {"settings.smartLocalQwenMigration", true}}));
    EXPECT_TRUE(defaults.removals.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(vocabularyFile));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(vocabularyFile).path()))
        << "the folder is made by the first write";
    // No encryption key is made until there is text to seal.
    EXPECT_TRUE(store->keys().isEmpty());
}

// A stored value counts only if both its type and its spelling fit; otherwise the default applies
// as if nothing were stored. The junk cases store the opposite of the default so that a lenient
// conversion would show: feedbackSound as the text "false" or as the number 0 must still read as
// true.
TEST_F(SettingsRepositoryTest, StoredValuesAreReadOnlyWithTheirExactType) {
    struct Case {
        const char* name;
        QVariantMap stored;
        std::function<bool(const SettingsRepository&)> check;
    };
    // The two shortcut cases at the end store the same JSON, once as text and once as a byte
    // array. Only the byte array is read; the text gives the default shortcut.
    const Case cases[] = {
        {"feedback Boolean false",
         {{"settings.feedbackSound", false}},
         [](auto& r) { return !r.playFeedbackSound(); }},
        {"feedback string false",
         {{"settings.feedbackSound", s("false")}},
         [](auto& r) { return r.playFeedbackSound(); }},
        {"feedback integer 0",
         {{"settings.feedbackSound", 0}},
         [](auto& r) { return r.playFeedbackSound(); }},
        {"history string true",
         {{"settings.historyEnabled", s("true")}},
         [](auto& r) { return !r.historyEnabled(); }},
        {"history true", {{"settings.historyEnabled", true}}, [](auto& r) { return r.historyEnabled(); }},
        {"dock string false", {{"settings.showInDock", s("false")}}, [](auto& r) { return r.showInDock(); }},
        {"dock false", {{"settings.showInDock", false}}, [](auto& r) { return !r.showInDock(); }},
        {"process false",
         {{"settings.processWhileRecording", false}},
         [](auto& r) { return !r.processWhileRecording(); }},
        {"insert true",
         {{"settings.insertWhileRecording", true}},
         [](auto& r) { return r.insertWhileRecording(); }},
        {"restore false",
         {{"settings.restorePreviousClipboard", false}},
         [](auto& r) { return !r.restorePreviousClipboard(); }},
        {"filler true",
         {{"settings.removeFillerWords", true}},
         [](auto& r) { return r.removeFillerWords(); }},
        {"mode single",
         {{"settings.languageMode", s("single")}},
         [](auto& r) { return r.languageMode() == DictationLanguageMode::single; }},
        {"mode wrong case",
         {{"settings.languageMode", s("Single")}},
         [](auto& r) { return r.languageMode() == DictationLanguageMode::automaticAll; }},
        {"mode number",
         {{"settings.languageMode", 1}},
         [](auto& r) { return r.languageMode() == DictationLanguageMode::automaticAll; }},
        {"routing exact",
         {{"settings.smartRefinementRouting", s("selectedMultilingualModel")}},
         [](auto& r) {
             return r.smartRefinementRouting() == SmartRefinementRoutingMode::selectedMultilingualModel;
         }},
        {"routing wrong case",
         {{"settings.smartRefinementRouting", s("SelectedMultilingualModel")}},
         [](auto& r) {
             // One capital letter makes the text unknown, so the built-in routing mode is used.
             return r.smartRefinementRouting() == SmartRefinementRoutingMode::automaticByLanguage;
         }},
        {"retention",
         {{"settings.historyRetention", s("oneWeek")}},
         [](auto& r) { return r.historyRetention() == HistoryRetention::oneWeek; }},
        {"retention unknown",
         {{"settings.historyRetention", s("week")}},
         [](auto& r) { return r.historyRetention() == HistoryRetention::forever; }},
        {"anchor",
         {{"settings.overlayAnchor", s("left")}},
         [](auto& r) { return r.overlayPosition() == OverlayPosition::left; }},
        {"anchor wrong case",
         {{"settings.overlayAnchor", s("LEFT")}},
         [](auto& r) { return r.overlayPosition() == OverlayPosition::right; }},
        {"single language",
         {{"settings.singleLanguage", s("de")}},
         [](auto& r) { return r.singleLanguage() == L::german; }},
        {"single language junk falls to primary",
         {{"settings.singleLanguage", s("xx")}, {"settings.primaryLanguage", s("fr")}},
         [](auto& r) { return r.singleLanguage() == L::french; }},
        {"junk then duplicates",
         {{"settings.selectedLanguages", QVariantList{s("xx"), s("de"), s("de")}}},
         [](auto& r) {
             // The unknown code xx is dropped, but both de entries stay: reading does not remove
             // duplicates, so code that uses the list has to cope with them.
             return r.selectedLanguages() == Languages{L::german, L::german};
         }},
        {"only junk",
         {{"settings.selectedLanguages", QVariantList{s("xx"), s("EN")}}},
         [](auto& r) {
             // Codes match by exact case, so EN is as unknown as xx. With no code left, the
             // default pair is used instead of an empty list.
             return r.selectedLanguages() == Languages{L::english, L::russian};
         }},
        {"not an array",
         {{"settings.selectedLanguages", s("de")}},
         [](auto& r) {
             // A single code as bare text is not taken for a list of one.
             return r.selectedLanguages() == Languages{L::english, L::russian};
         }},
        {"mixed array",
         {{"settings.selectedLanguages", QVariantList{1, s("de")}}},
         [](auto& r) {
             // An element of the wrong type spoils the whole list, unlike an unknown code, which
             // is dropped alone. The valid de is lost here.
             return r.selectedLanguages() == Languages{L::english, L::russian};
         }},
        {"primary de",
         {{"settings.primaryLanguage", s("de")}},
         [](auto& r) {
             // primaryLanguage stands in for two missing keys at once: it becomes the single
             // language and the first of the selected pair, while russian stays second.
             return r.singleLanguage() == L::german &&
                    r.selectedLanguages() == Languages{L::german, L::russian};
         }},
        {"primary ru",
         {{"settings.primaryLanguage", s("ru")}},
         [](auto& r) {
             // The pair is put together from primary and secondary with no check that they differ,
             // so ru beside the default second language gives russian twice.
             return r.selectedLanguages() == Languages{L::russian, L::russian};
         }},
        {"secondary fr",
         {{"settings.secondaryLanguage", s("fr")}},
         [](auto& r) {
             // The secondary key changes the second place only; english is still the default for
             // the first.
             return r.selectedLanguages() == Languages{L::english, L::french};
         }},
        {"model wrong case",
         {{"settings.smartLocalModel", s("Qwen06")}},
         [](auto& r) { return r.smartLocalModel() == SmartLocalModel::gemma4E2B; }},
        {"model stored",
         {{"settings.smartLocalModel", s("qwen06")}},
         [](auto& r) { return r.smartLocalModel() == SmartLocalModel::qwen06; }},
        {"shortcut as text is not data",
         {{"settings.shortcutConfiguration", ShortcutConfiguration::capsLockKey().toJson().constData()}},
         [](auto& r) { return r.shortcut() == ShortcutConfiguration::fnHeld(); }},
        {"shortcut data",
         {{"settings.shortcutConfiguration", ShortcutConfiguration::capsLockKey().toJson()}},
         [](auto& r) { return r.shortcut() == ShortcutConfiguration::capsLockKey(); }},
    };
    for (const Case& c : cases) {
        // A store for each case, because construction writes migration keys that would otherwise
        // reach the next one.
        RecordingDefaults fresh;
        for (auto it = c.stored.constBegin(); it != c.stored.constEnd(); ++it)
            fresh.set(it.key(), it.value());
        // Both models that can result from these cases are ready, so the model migration replaces
        // nothing and the checks show the reading alone.
        ready = {SmartLocalModel::qwen06, SmartLocalModel::gemma4E2B};
        SettingsRepository settings(
            fresh, vocabularyFile, store, true, [this](SmartLocalModel m) { return ready.contains(m); },
            center);
        EXPECT_TRUE(c.check(settings)) << c.name;
    }
}

// Setters do not compare with the current value: setting the feedback sound to true, which it
// already is, still writes the key. An assignment has to cause one write, to its own key, and one
// objectWillChange.
TEST_F(SettingsRepositoryTest, EachAssignmentWritesItsKeyAtOnceEvenWhenUnchanged) {
    struct Case {
        const char* name;
        std::function<void(SettingsRepository&)> assign;
        const char* key;
        QVariant stored;
    };
    // Languages and modes are stored as short texts, switches as Booleans and the shortcut as JSON
    // bytes, the same types that reading insists on. A list is saved in the order given: ukrainian
    // and english become uk, en.
    const Case cases[] = {
        {"single", [](auto& r) { r.setSingleLanguage(L::greek); }, "settings.singleLanguage", s("el")},
        {"selected",
         [](auto& r) {
             r.setSelectedLanguages({L::ukrainian, L::english});
         },
         "settings.selectedLanguages", QVariantList{s("uk"), s("en")}},
        {"mode", [](auto& r) { r.setLanguageMode(DictationLanguageMode::selected); }, "settings.languageMode",
         s("selected")},
        {"feedback unchanged", [](auto& r) { r.setPlayFeedbackSound(true); }, "settings.feedbackSound", true},
        {"smart formatting", [](auto& r) { r.setSmartFormatting(true); }, "settings.smartFormatting", true},
        {"model", [](auto& r) { r.setSmartLocalModel(SmartLocalModel::qwen4); }, "settings.smartLocalModel",
         s("qwen4")},
        {"routing",
         [](auto& r) { r.setSmartRefinementRouting(SmartRefinementRoutingMode::selectedMultilingualModel); },
         "settings.smartRefinementRouting", s("selectedMultilingualModel")},
        {"history", [](auto& r) { r.setHistoryEnabled(true); }, "settings.historyEnabled", true},
        {"retention", [](auto& r) { r.setHistoryRetention(HistoryRetention::fiveMinutes); },
         "settings.historyRetention", s("fiveMinutes")},
        {"filler", [](auto& r) { r.setRemoveFillerWords(true); }, "settings.removeFillerWords", true},
        {"process", [](auto& r) { r.setProcessWhileRecording(false); }, "settings.processWhileRecording",
         false},
        {"insert", [](auto& r) { r.setInsertWhileRecording(true); }, "settings.insertWhileRecording", true},
        {"restore", [](auto& r) { r.setRestorePreviousClipboard(false); },
         "settings.restorePreviousClipboard", false},
        {"overlay", [](auto& r) { r.setOverlayPosition(OverlayPosition::top); }, "settings.overlayAnchor",
         s("top")},
        {"shortcut", [](auto& r) { r.setShortcut(ShortcutConfiguration::optionDoubleTap()); },
         "settings.shortcutConfiguration", ShortcutConfiguration::optionDoubleTap().toJson()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDefaults fresh;
        SettingsRepository settings(
            fresh, vocabularyFile, store, true, [](SmartLocalModel) { return true; }, center);
        // Drops the migration writes of the constructor, which would otherwise stand in the list
        // before the assigned key.
        fresh.writes.clear();
        QSignalSpy willChange(&settings, &SettingsRepository::objectWillChange);
        c.assign(settings);
        EXPECT_EQ(fresh.writes, QStringList{QString::fromLatin1(c.key)});
        EXPECT_EQ(fresh.object(QString::fromLatin1(c.key)), c.stored);
        EXPECT_EQ(willChange.count(), 1);
    }
}

// The dock switch is read from the store at start, but the setter changes and signals the value
// without saving it. The change therefore lasts as long as this repository and is gone in the next
// one built on the same defaults.
TEST_F(SettingsRepositoryTest, ShowInDockIsNeverWrittenBack) {
    auto settings = make();
    defaults.writes.clear();
    QSignalSpy changed(settings.get(), &SettingsRepository::showInDockChanged);
    settings->setShowInDock(false);
    EXPECT_FALSE(settings->showInDock());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(defaults.writes.isEmpty());
}

// The setter publishes an unsupported shortcut first and its replacement second, yet stores and
// posts only the replacement.
TEST_F(SettingsRepositoryTest, UnsupportedShortcutIsReplacedStoredOnceAndAnnouncedOnce) {
    auto settings = make();
    int posts = 0;
    const ObserverToken token =
        center.addObserver(QString::fromLatin1(hlvShortcutDidChange), [&](const Notification&) { ++posts; });
    QSignalSpy published(settings.get(), &SettingsRepository::shortcutChanged);
    defaults.writes.clear();
    // Shift with a single letter key serves as the shortcut that is not supported; fnHeld is what
    // takes its place.
    const ShortcutConfiguration shiftA{ShortcutConfiguration::Kind::key, 0, ModifierFlags::shift,
                                       QStringLiteral("A")};
    settings->setShortcut(shiftA);
    // Must be an ASSERT, since the next lines index both entries. Whoever listens to
    // shortcutChanged sees the refused value for a moment and may not treat the first signal as
    // final.
    ASSERT_EQ(published.count(), 2);
    EXPECT_EQ(published[0][0].value<ShortcutConfiguration>(), shiftA);
    EXPECT_EQ(published[1][0].value<ShortcutConfiguration>(), ShortcutConfiguration::fnHeld());
    EXPECT_EQ(settings->shortcut(), ShortcutConfiguration::fnHeld());
    EXPECT_EQ(defaults.writes, QStringList{"settings.shortcutConfiguration"});
    EXPECT_EQ(defaults.dataValue("settings.shortcutConfiguration"), ShortcutConfiguration::fnHeld().toJson());
    EXPECT_EQ(posts, 1);

    // A supported shortcut goes straight through: one more signal, from 2 to 3, and one more post,
    // from 1 to 2.
    const ShortcutConfiguration optionSpace = configuration(ShortcutChoice::optionSpace);
    settings->setShortcut(optionSpace);
    EXPECT_EQ(published.count(), 3);
    EXPECT_EQ(posts, 2);
    EXPECT_EQ(defaults.dataValue("settings.shortcutConfiguration"), optionSpace.toJson());
}

// Construction makes the same replacement as the setter and saves it, so the unsupported value
// does not return at the next start, but no notification goes out.
TEST_F(SettingsRepositoryTest, ConstructionSanitisesTheStoredShortcutSilently) {
    const ShortcutConfiguration shiftA{ShortcutConfiguration::Kind::key, 0, ModifierFlags::shift,
                                       QStringLiteral("A")};
    defaults.set("settings.shortcutConfiguration", shiftA.toJson());
    // The observer is in place before make, otherwise a post from the constructor would go
    // unnoticed and the zero below would prove nothing.
    int posts = 0;
    const ObserverToken token =
        center.addObserver(QString::fromLatin1(hlvShortcutDidChange), [&](const Notification&) { ++posts; });
    auto settings = make();
    EXPECT_EQ(settings->shortcut(), ShortcutConfiguration::fnHeld());
    EXPECT_EQ(defaults.dataValue("settings.shortcutConfiguration"), ShortcutConfiguration::fnHeld().toJson());
    EXPECT_FALSE(defaults.contains("settings.fnDefaultMigration"))
        << "the stored value decoded; no legacy rule";
    EXPECT_EQ(posts, 0);
}

// If shortcutConfiguration cannot be decoded, the preset name under settings.shortcut decides. An
// unknown name, a value that is not text and a missing key all lead to fnHeld.
TEST_F(SettingsRepositoryTest, LegacyShortcutPresets) {
    struct Case {
        QVariant legacy;
        ShortcutConfiguration expected;
    };
    const Case cases[] = {
        {s("optionSpace"), configuration(ShortcutChoice::optionSpace)},
        {s("doubleTapOption"), ShortcutConfiguration::optionDoubleTap()},
        {s("nonsense"), ShortcutConfiguration::fnHeld()},
        {true, ShortcutConfiguration::fnHeld()},
        {QVariant(), ShortcutConfiguration::fnHeld()},
    };
    for (const Case& c : cases) {
        RecordingDefaults fresh;
        // The last case leaves the key out altogether. Reading a missing key gives an invalid
        // QVariant, equal to the one in the table, so the final check of the loop holds for it
        // too.
        if (c.legacy.isValid())
            fresh.set("settings.shortcut", c.legacy);
        // Bytes that do not parse send the loader to the legacy key. A configuration that decodes
        // would win over it.
        fresh.set("settings.shortcutConfiguration", QByteArray("{not json"));
        SettingsRepository settings(
            fresh, vocabularyFile, store, true, [](SmartLocalModel) { return true; }, center);
        EXPECT_EQ(settings.shortcut(), c.expected) << c.legacy.toString().toStdString();
        EXPECT_EQ(fresh.boolValue("settings.fnDefaultMigration"), true);
        EXPECT_EQ(fresh.dataValue("settings.shortcutConfiguration"), QByteArray("{not json"))
            << "sanitising kept the value, so nothing is stored";
        // The legacy key is read but neither rewritten nor removed.
        EXPECT_EQ(fresh.object("settings.shortcut"), c.legacy);
    }
}

// The worker code, the history label and the summary all derive from the mode and the two language
// settings. Single mode ignores the list and selected mode ignores the single language. A worker
// code exists only if exactly one language is meant, so a list of one counts as such.
TEST_F(SettingsRepositoryTest, DerivedLanguageValues) {
    struct Case {
        DictationLanguageMode mode;
        DictationLanguage single;
        Languages selected;
        std::optional<QString> workerCode;
        QString historyLabel;
        QString summary;
    };
    // Traced for selected mode with english and russian: two candidates, so there is no worker
    // code, the label joins the codes to en+ru, and the summary lists the names. An empty list
    // gives no code and two empty texts instead of falling back to another mode.
    const Case cases[] = {
        {DictationLanguageMode::automaticAll,
         L::german,
         {L::english},
         std::nullopt,
         "auto-all",
         "All 28 supported languages"},
        {DictationLanguageMode::single, L::greek, {L::english, L::russian}, s("el"), "el", "Greek"},
        {DictationLanguageMode::selected, L::greek, {L::english}, s("en"), "en", "English"},
        {DictationLanguageMode::selected,
         L::greek,
         {L::english, L::russian},
         std::nullopt,
         "en+ru",
         "English, Russian"},
        {DictationLanguageMode::selected,
         L::english,
         {L::german, L::french},
         std::nullopt,
         "de+fr",
         "German, French"},
        {DictationLanguageMode::selected, L::english, {}, std::nullopt, "", ""},
    };
    // One repository serves all cases, so each turn has to set all three values; a skipped setter
    // would leave a value of the case before.
    auto settings = make();
    for (const Case& c : cases) {
        settings->setLanguageMode(c.mode);
        settings->setSingleLanguage(c.single);
        settings->setSelectedLanguages(c.selected);
        EXPECT_EQ(settings->workerLanguageCode(), c.workerCode) << c.historyLabel.toStdString();
        EXPECT_EQ(settings->historyLanguageLabel(), c.historyLabel);
        EXPECT_EQ(settings->languageProfileSummary(), c.summary);
    }
}

// Single mode with russian is the one case whose recommended model is not a SmartLocalModel, so
// model stays empty and callers must be ready for that. A list of just russian still gets the
// plain title, like single mode with english. Two selected languages, or automatic mode, get the
// title for mixed languages, whatever the single language is.
TEST_F(SettingsRepositoryTest, RecommendationFollowsTheLanguageProfile) {
    struct Case {
        DictationLanguageMode mode;
        DictationLanguage single;
        Languages selected;
        QString title;
        std::optional<SmartLocalModel> model;
    };
    const Case cases[] = {
        {DictationLanguageMode::single,
         L::russian,
         {L::english, L::russian},
         s("Recommended for Russian: SAGE 95M"),
         std::nullopt},
        {DictationLanguageMode::selected,
         L::english,
         {L::russian},
         s("Recommended model: Gemma 4 E2B Q4"),
         SmartLocalModel::gemma4E2B},
        {DictationLanguageMode::single,
         L::english,
         {L::english, L::russian},
         s("Recommended model: Gemma 4 E2B Q4"),
         SmartLocalModel::gemma4E2B},
        {DictationLanguageMode::selected,
         L::russian,
         {L::english, L::russian},
         s("Recommended for mixed languages: Gemma 4 E2B Q4"),
         SmartLocalModel::gemma4E2B},
        {DictationLanguageMode::automaticAll,
         L::russian,
         {L::russian},
         s("Recommended for mixed languages: Gemma 4 E2B Q4"),
         SmartLocalModel::gemma4E2B},
    };
    auto settings = make();
    for (const Case& c : cases) {
        settings->setLanguageMode(c.mode);
        settings->setSingleLanguage(c.single);
        settings->setSelectedLanguages(c.selected);
        const SmartModelRecommendation recommendation = settings->smartModelRecommendation();
        EXPECT_EQ(recommendation.title, c.title);
        EXPECT_EQ(recommendation.model, c.model);
        // The member has to agree with the static function for the same three values, so neither
        // may gain a rule the other lacks.
        EXPECT_EQ(recommendation, SmartModelRecommendation::forProfile(c.mode, c.single, c.selected));
    }
}

// Adding a language takes two assignments, one that appends and one that sorts, so listeners are
// told twice. Removing takes one. Toggling the only language left does nothing, which keeps the
// list from becoming empty this way.
TEST_F(SettingsRepositoryTest, ToggleLanguageAddsSortedRemovesAndKeepsTheLast) {
    // Stored out of order on purpose: loading does not sort, and the first signal below can then
    // show the list before sorting.
    defaults.set("settings.selectedLanguages", QVariantList{s("ru"), s("en")});
    auto settings = make();
    QSignalSpy changed(settings.get(), &SettingsRepository::selectedLanguagesChanged);
    defaults.writes.clear();

    settings->toggleLanguage(L::spanish);
    EXPECT_EQ(settings->selectedLanguages(), (Languages{L::english, L::russian, L::spanish}));
    // The append gives ru, en, es and the sort gives en, ru, es, each with its own signal and its
    // own write. The order is not alphabetical by code, as es comes after ru.
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(changed[0][0].value<Languages>(), (Languages{L::russian, L::english, L::spanish}));
    EXPECT_EQ(defaults.writes.count("settings.selectedLanguages"), 2);
    EXPECT_EQ(defaults.object("settings.selectedLanguages"), (QVariantList{s("en"), s("ru"), s("es")}));
    EXPECT_TRUE(settings->isLanguageSelected(L::spanish));

    settings->toggleLanguage(L::russian);
    EXPECT_EQ(settings->selectedLanguages(), (Languages{L::english, L::spanish}));
    EXPECT_EQ(changed.count(), 3);
    EXPECT_FALSE(settings->isLanguageSelected(L::russian));

    // Brings the list down to english alone. The log is cleared afterwards, so it can hold only
    // what the refused toggle writes.
    settings->toggleLanguage(L::spanish);
    defaults.writes.clear();
    settings->toggleLanguage(L::english);
    EXPECT_EQ(settings->selectedLanguages(), Languages{L::english});
    // Two signals for the addition and one for each of the two removals; the refused toggle adds
    // none.
    EXPECT_EQ(changed.count(), 4);
    EXPECT_TRUE(defaults.writes.isEmpty()) << "the last language stays and nothing is written";
}

// The list de, fr, de loses its first entry and becomes fr, de. After one toggle german is thus
// still in the list, and it takes a second one to remove it.
TEST_F(SettingsRepositoryTest, ToggleRemovesOnlyTheFirstOfDuplicates) {
    defaults.set("settings.selectedLanguages", QVariantList{s("de"), s("fr"), s("de")});
    auto settings = make();
    settings->toggleLanguage(L::german);
    EXPECT_EQ(settings->selectedLanguages(), (Languages{L::french, L::german}));
}

// Smart Local model choice and the notice, from the stored selection and what can run.
TEST_F(SettingsRepositoryTest, ModelMigrationTable) {
    using M = SmartLocalModel;
    // ready holds the models the callback says yes to, and asked is the exact sequence of
    // questions, so a case also fixes where the rule stops asking. An empty previousStored or
    // modelStored means the key must not exist afterwards.
    struct Case {
        const char* name;
        bool fullCatalog;
        QVariantMap stored;
        QSet<M> ready;
        M expected;
        std::optional<QString> previousStored; // "settings.modelMigrationPreviousSelection" afterwards
        std::optional<QString> modelStored;    // "settings.smartLocalModel" afterwards
        std::vector<M> asked;                  // readiness questions of the model rule
    };
    // With the full catalogue the stored model is asked about first and gemma4E2B only if that one
    // is not ready. For qwen4 stored and only gemma4E2B ready, this means two questions, gemma4E2B
    // stored as the new choice and qwen4 kept as the previous one. If neither is ready, qwen4
    // stays. With no model stored, a true migration marker and smart formatting switched on make
    // qwen17 play the part of the stored model. Without the full catalogue this rule asks nothing
    // and changes nothing.
    const Case cases[] = {
        {"stored not ready, gemma ready",
         true,
         {{"settings.smartLocalModel", s("qwen4")}},
         {M::gemma4E2B},
         M::gemma4E2B,
         s("qwen4"),
         s("gemma4E2B"),
         {M::qwen4, M::gemma4E2B}},
        {"stored not ready, gemma neither",
         true,
         {{"settings.smartLocalModel", s("qwen4")}},
         {},
         M::qwen4,
         std::nullopt,
         s("qwen4"),
         {M::qwen4, M::gemma4E2B}},
        {"stored ready",
         true,
         {{"settings.smartLocalModel", s("qwen4")}},
         {M::qwen4, M::gemma4E2B},
         M::qwen4,
         std::nullopt,
         s("qwen4"),
         {M::qwen4}},
        {"not the full catalogue",
         false,
         {{"settings.smartLocalModel", s("qwen4")}},
         {M::gemma4E2B},
         M::qwen4,
         std::nullopt,
         s("qwen4"),
         {}},
        {"nothing stored", true, {}, {}, M::gemma4E2B, std::nullopt, std::nullopt, {}},
        {"old catalogue with smart formatting, qwen17 ready",
         true,
         {{"settings.smartLocalQwenMigration", true}, {"settings.smartFormatting", true}},
         {M::qwen17},
         M::qwen17,
         std::nullopt,
         std::nullopt,
         {M::qwen17}},
        {"old catalogue with smart formatting, qwen17 not ready",
         true,
         {{"settings.smartLocalQwenMigration", true}, {"settings.smartFormatting", true}},
         {M::gemma4E2B},
         M::gemma4E2B,
         s("qwen17"),
         s("gemma4E2B"),
         {M::qwen17, M::gemma4E2B}},
        {"old catalogue without smart formatting",
         true,
         {{"settings.smartLocalQwenMigration", true}, {"settings.smartFormatting", false}},
         {},
         M::gemma4E2B,
         std::nullopt,
         std::nullopt,
         {}},
        {"old catalogue, not the full catalogue",
         false,
         {{"settings.smartLocalQwenMigration", true}, {"settings.smartFormatting", true}},
         {},
         M::gemma4E2B,
         std::nullopt,
         std::nullopt,
         {}},
        {"marker as string",
         true,
         {{"settings.smartLocalQwenMigration", s("true")}, {"settings.smartFormatting", true}},
         {},
         M::gemma4E2B,
         std::nullopt,
         std::nullopt,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDefaults fresh;
        for (auto it = c.stored.constBegin(); it != c.stored.constEnd(); ++it)
            fresh.set(it.key(), it.value());
        // Collects the questions of this case alone, in order, for comparison with the table.
        std::vector<M> questions;
        SettingsRepository settings(
            fresh, vocabularyFile, store, c.fullCatalog,
            [&](M m) {
                questions.push_back(m);
                return c.ready.contains(m);
            },
            center);
        EXPECT_EQ(settings.smartLocalModel(), c.expected);
        EXPECT_EQ(fresh.stringValue("settings.modelMigrationPreviousSelection"), c.previousStored);
        // qwen17 taken over from the old catalogue is used but not saved, so the key stays missing
        // in that case; only a replacement by gemma4E2B is written.
        EXPECT_EQ(fresh.stringValue("settings.smartLocalModel"), c.modelStored);
        // The notice is built from the previous selection, so both have to be present or absent
        // together.
        EXPECT_EQ(settings.modelMigrationNotice().has_value(), c.previousStored.has_value());
        // With the catalogue move already done and Smart formatting on, the formatting step
        // then asks about the chosen model once more.
        const auto isTrue = [](const QVariant& v) { return v.typeId() == QMetaType::Bool && v.toBool(); };
        // For the old catalogue with qwen17 ready, the model rule asks about qwen17 and the
        // formatting step asks again, so qwen17 is expected twice. With qwen17 not ready the
        // sequence is qwen17, gemma4E2B, gemma4E2B, since the second step asks about the
        // replacement.
        std::vector<M> expectedQuestions = c.asked;
        // A marker stored as text does not pass here. The one-time switch-off then runs in place
        // of the readiness check, and no question is added.
        if (isTrue(c.stored.value("settings.smartLocalQwenMigration")) &&
            isTrue(c.stored.value("settings.smartFormatting")))
            expectedQuestions.push_back(c.expected);
        EXPECT_EQ(questions, expectedQuestions);
    }
}

// The notice depends on the previous name alone. It appears although qwen06 is stored and ready,
// and also when the previous name is gemma4E2B itself.
TEST_F(SettingsRepositoryTest, NoticeNamesThePreviousModelUntilDismissed) {
    struct Case {
        const char* previous;
        const char* title;
    };
    const Case cases[] = {{"qwen06", "Qwen3 0.6B Q8 · Fast baseline"},
                          {"qwen17", "Qwen3 1.7B Q8 · Balanced"},
                          {"qwen4", "Qwen3 4B Q4 · Best quality"},
                          {"gemma4E2B", "Gemma 4 E2B Q4 · Recommended"}};
    for (const Case& c : cases) {
        RecordingDefaults fresh;
        fresh.set("settings.modelMigrationPreviousSelection", s(c.previous));
        fresh.set("settings.smartLocalModel", s("qwen06"));
        SettingsRepository settings(
            fresh, vocabularyFile, store, true, [](SmartLocalModel) { return true; }, center);
        EXPECT_EQ(settings.smartLocalModel(), SmartLocalModel::qwen06)
            << "the notice does not change the selection";
        EXPECT_EQ(
            settings.modelMigrationNotice(),
            s("Your previous model, ") + s(c.title) +
                s(", is unavailable. Gemma was selected so you can stay offline. You can download and select "
                  "your previous model in Speech Models."));
        // The spy is set up after construction, so it counts the dismissal only.
        QSignalSpy changed(&settings, &SettingsRepository::modelMigrationNoticeChanged);
        settings.dismissModelMigrationNotice();
        EXPECT_EQ(changed.count(), 1);
        EXPECT_FALSE(settings.modelMigrationNotice());
        EXPECT_FALSE(fresh.contains("settings.modelMigrationPreviousSelection"));
        // A second repository on the same defaults imitates the next start: the dismissal has
        // removed the key, so the notice stays away for good.
        SettingsRepository again(
            fresh, vocabularyFile, store, true, [](SmartLocalModel) { return true; }, center);
        EXPECT_FALSE(again.modelMigrationNotice());
    }
    // A name that matches no model gives no notice at all, instead of a sentence with a raw key in
    // it.
    RecordingDefaults junk;
    junk.set("settings.modelMigrationPreviousSelection", s("qwen99"));
    SettingsRepository settings(
        junk, vocabularyFile, store, true, [](SmartLocalModel) { return true; }, center);
    EXPECT_FALSE(settings.modelMigrationNotice());
}

// Without a true marker, smart formatting is switched off in the store even if it was on, and the
// marker is set so that this happens once. With the marker, the live value is true only if the
// stored one is a Boolean true and the chosen model is ready.
TEST_F(SettingsRepositoryTest, SmartFormattingSwitchedOffOnceThenReadWithReadiness) {
    struct Case {
        const char* name;
        QVariantMap stored;
        bool modelReady;
        bool expected;
        QVariantMap after; // the two keys afterwards
    };
    // In the third case the live value is false while the stored true is kept. The wish is not
    // lost, and a later start with the model ready can honour it. A text "true" is likewise left
    // as it is, but reads as off.
    const Case cases[] = {
        {"first start with it on",
         {{"settings.smartFormatting", true}},
         true,
         false,
         {{"settings.smartFormatting", false}, {"settings.smartLocalQwenMigration", true}}},
        {"migrated, on, model ready",
         {{"settings.smartFormatting", true}, {"settings.smartLocalQwenMigration", true}},
         true,
         true,
         {{"settings.smartFormatting", true}, {"settings.smartLocalQwenMigration", true}}},
        {"migrated, on, model not ready",
         {{"settings.smartFormatting", true}, {"settings.smartLocalQwenMigration", true}},
         false,
         false,
         {{"settings.smartFormatting", true}, {"settings.smartLocalQwenMigration", true}}},
        {"migrated, stored as string",
         {{"settings.smartFormatting", s("true")}, {"settings.smartLocalQwenMigration", true}},
         true,
         false,
         {{"settings.smartFormatting", s("true")}, {"settings.smartLocalQwenMigration", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDefaults fresh;
        for (auto it = c.stored.constBegin(); it != c.stored.constEnd(); ++it)
            fresh.set(it.key(), it.value());
        // A stored model and the catalogue flag set to false keep the model migration out of play,
        // so the outcome depends on the formatting step alone.
        fresh.set("settings.smartLocalModel", s("qwen06"));
        // Hides the set of the same name in the fixture; the callback gives this one answer for
        // any model.
        const bool ready = c.modelReady;
        SettingsRepository settings(
            fresh, vocabularyFile, store, false, [&](SmartLocalModel) { return ready; }, center);
        EXPECT_EQ(settings.smartFormatting(), c.expected);
        EXPECT_EQ(fresh.object("settings.smartFormatting"), c.after.value("settings.smartFormatting"));
        EXPECT_EQ(fresh.object("settings.smartLocalQwenMigration"),
                  c.after.value("settings.smartLocalQwenMigration"));
    }
}

// The text goes into a sealed file and not into the defaults. Assigning an empty text erases the
// file together with its key, so no key is left behind without a file.
TEST_F(SettingsRepositoryTest, VocabularyIsSealedOnAssignmentAndErasedWhenEmptied) {
    auto settings = make();
    QSignalSpy status(settings.get(), &SettingsRepository::vocabularyStorageStatusChanged);
    settings->setPersonalVocabulary(s("Halvane\nZoë"));
    // The unsealed bytes are UTF-8, where the last letter of the second line takes the two bytes
    // c3 ab.
    EXPECT_EQ(vocabularyOnDisk(), QByteArray("Halvane\nZo\xc3\xab"));
    EXPECT_EQ(settings->vocabularyStorageStatus(), SecureStorageStatus::available);
    // The defaults are stored unsealed, so the text may not turn up there either.
    EXPECT_FALSE(defaults.keys().contains("settings.personalVocabulary"));

    // A second repository has only the file and the key to go by, which shows that the text
    // survives a restart.
    auto reopened = make();
    EXPECT_EQ(reopened->personalVocabulary(), s("Halvane\nZoë"));

    settings->setPersonalVocabulary(QString());
    EXPECT_FALSE(QFileInfo::exists(vocabularyFile));
    EXPECT_TRUE(store->keys().isEmpty());
    EXPECT_EQ(settings->vocabularyStorageStatus(), SecureStorageStatus::available);
}

// A failed save changes the status, not the text: what was typed stays in memory, and the next
// assignment tries again.
TEST_F(SettingsRepositoryTest, FailedVocabularyWriteKeepsTheTextAndRetries) {
    auto settings = make();
    // No key exists yet, so the first save has to create one, and that is the step made to fail.
    store->createFailure = -25308;
    settings->setPersonalVocabulary(s("words"));
    EXPECT_EQ(settings->vocabularyStorageStatus(), SecureStorageStatus::unavailable);
    EXPECT_EQ(settings->personalVocabulary(), s("words"));
    store->createFailure.reset();
    // The same text again. If the setter skipped unchanged text, the save would not be repeated
    // and the status would stay unavailable.
    settings->setPersonalVocabulary(s("words"));
    EXPECT_EQ(settings->vocabularyStorageStatus(), SecureStorageStatus::available);
    EXPECT_EQ(vocabularyOnDisk(), QByteArray("words"));
}

// If the file could not be read at start, edits change the text in memory but may touch neither
// the file nor the keys. Writing then would destroy words that may become readable again.
TEST_F(SettingsRepositoryTest, UnreadableVocabularyIsNeverWrittenOrErasedAndComesBackOnceReadable) {
    struct Case {
        const char* name;
        // Both functions get the fixture as an argument and look up its store when called. The
        // loop replaces the store for each case, so a pointer taken while the table is built would
        // reach the wrong one.
        std::function<void(SettingsRepositoryTest&)> damage;
        // Makes the file readable again, when that can happen.
        std::function<void(SettingsRepositoryTest&)> repair;
    };
    const Case cases[] = {
        {"key lost", [](SettingsRepositoryTest& t) { t.store->clear(); }, nullptr},
        {"key store locked", [](SettingsRepositoryTest& t) { t.store->lookupFailure = -25308; },
         [](SettingsRepositoryTest& t) { t.store->lookupFailure.reset(); }},
        {"not UTF-8",
         [](SettingsRepositoryTest& t) {
             // Sealed with a valid key, so unsealing works and only the decoding fails: the bytes
             // ff and fe do not occur in UTF-8.
             ASSERT_TRUE(SecureLocalFile(t.vocabularyFile, {}, t.store).write("\xff\xfe"));
         },
         nullptr},
    };
    const QString stored =
        s("private words = Private Words ") + QString::number(QCoreApplication::applicationPid());
    // Reads the sealed bytes as they are, so the comparison also works while the key is lost or
    // the key store is locked.
    const auto fileBytes = [&] {
        QFile f(vocabularyFile);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store and a newly sealed file for each case, otherwise a lost key or a failure set
        // by one case would carry over to the next.
        store = std::make_shared<InMemoryEncryptionKeyStore>();
        ASSERT_TRUE(SecureLocalFile(vocabularyFile, {}, store).write(stored.toUtf8()));
        c.damage(*this);
        // Taken after the damage, because the UTF-8 case rewrites the file itself.
        const QByteArray before = fileBytes();
        // Baselines instead of zero, since sealing the file above has already created a key.
        const int keysMade = store->createCount;
        const QStringList keysDeleted = store->deletedIDs;
        auto settings = make();
        // The status is the sole sign that the empty text below means unreadable and not truly
        // empty.
        EXPECT_EQ(settings->vocabularyStorageStatus(), SecureStorageStatus::unavailable);
        EXPECT_EQ(settings->personalVocabulary(), QString());

        // The editor saves on every edit: typing a character and deleting it again.
        for (const QString& edit : {s("n"), QString(), s("new words")}) {
            // The empty edit is the sharpest of the three: with a readable file it would erase
            // both file and key.
            settings->setPersonalVocabulary(edit);
            EXPECT_EQ(settings->vocabularyStorageStatus(), SecureStorageStatus::unavailable);
            EXPECT_EQ(settings->personalVocabulary(), edit);
            EXPECT_EQ(fileBytes(), before) << "the unreadable file is left alone";
        }
        EXPECT_EQ(store->deletedIDs, keysDeleted);
        EXPECT_EQ(store->createCount, keysMade);
        if (!c.repair)
            continue;

        // Once the key store answers, the next assignment brings the stored text back instead
        // of writing over it; later ones save as usual.
        c.repair(*this);
        QSignalSpy texts(settings.get(), &SettingsRepository::personalVocabularyChanged);
        settings->setPersonalVocabulary(s("new words!"));
        // The text just typed gives way to the stored one. It is not merged in, and the check of
        // the bytes below shows that nothing was written.
        EXPECT_EQ(settings->personalVocabulary(), stored);
        // One signal for the assignment and one for the stored text coming back.
        EXPECT_EQ(texts.count(), 2);
        EXPECT_EQ(settings->vocabularyStorageStatus(), SecureStorageStatus::available);
        EXPECT_EQ(fileBytes(), before);
        // The repository now shows the stored text, so an edit based on it may replace the file.
        settings->setPersonalVocabulary(stored + s("\nmore = More"));
        EXPECT_EQ(vocabularyOnDisk(), (stored + s("\nmore = More")).toUtf8());
    }
}

// Clearing has to remove both the key and the file. If the key cannot be deleted the file must
// stay too, so that the two still belong together and the clearing can be repeated.
TEST_F(SettingsRepositoryTest, ClearingTheVocabularyWhileItsKeyCannotBeDeletedKeepsTheFile) {
    auto settings = make();
    settings->setPersonalVocabulary(s("private words ") +
                                    QString::number(QCoreApplication::applicationPid()));
    // The one save above made the only key, so the first entry is the right one. Its ID is noted
    // now because it cannot be looked up once the key is gone.
    const QString key = store->keys().firstKey();
    store->deleteFailure = -25308; // the keychain is locked
    settings->setPersonalVocabulary(QString());
    EXPECT_EQ(settings->vocabularyStorageStatus(), SecureStorageStatus::unavailable);
    EXPECT_TRUE(QFileInfo::exists(vocabularyFile));
    EXPECT_TRUE(store->contains(key));
    store->deleteFailure.reset();
    // The text in memory is already empty. The setter must act all the same, or the file would
    // stay on disk for good.
    settings->setPersonalVocabulary(QString());
    EXPECT_EQ(settings->vocabularyStorageStatus(), SecureStorageStatus::available);
    EXPECT_FALSE(QFileInfo::exists(vocabularyFile));
    EXPECT_FALSE(store->contains(key));
}

// Text under the plain defaults key is sealed into the file, and the key is removed only after
// that has worked. If sealing fails, the text is still shown and the key stays, as it is then the
// only stored copy.
TEST_F(SettingsRepositoryTest, PlainTextVocabularyInTheDefaultsMovesIntoTheSealedFile) {
    struct Case {
        const char* name;
        QVariant stored;
        std::optional<qint32> createFailure;
        QString text;
        SecureStorageStatus status;
        bool keyKept;
        std::optional<QByteArray> onDisk;
    };
    // An empty text needs no file: the key is dropped and nothing is written. The number 42 is not
    // text, so it stays where it is, the vocabulary starts empty, and this does not count as a
    // storage failure.
    const Case cases[] = {
        {"text", s("Halvane"), std::nullopt, s("Halvane"), SecureStorageStatus::available, false,
         QByteArray("Halvane")},
        {"empty text", s(""), std::nullopt, s(""), SecureStorageStatus::available, false, std::nullopt},
        {"write fails", s("Halvane"), -25308, s("Halvane"), SecureStorageStatus::unavailable, true,
         std::nullopt},
        {"not a string", 42, std::nullopt, s(""), SecureStorageStatus::available, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDefaults fresh;
        fresh.set("settings.personalVocabulary", c.stored);
        // A key or a failure from the case before must not reach this one, so the store is
        // replaced before the failure is set.
        store = std::make_shared<InMemoryEncryptionKeyStore>();
        store->createFailure = c.createFailure;
        SettingsRepository settings(
            fresh, vocabularyFile, store, true, [](SmartLocalModel) { return true; }, center);
        EXPECT_EQ(settings.personalVocabulary(), c.text);
        EXPECT_EQ(settings.vocabularyStorageStatus(), c.status);
        EXPECT_EQ(fresh.contains("settings.personalVocabulary"), c.keyKept);
        // Lifted so that the assignment further down can create its key.
        store->createFailure.reset();
        const auto read = SecureLocalFile(vocabularyFile, {}, store).read();
        // A missing file is a successful read without a value, which is why the case with the
        // failed write can expect an empty result here and not an error.
        ASSERT_TRUE(read);
        EXPECT_EQ(read.value(), c.onDisk);
        // The load did not fail, so later assignments write normally.
        settings.setPersonalVocabulary(s("later"));
        EXPECT_EQ(settings.vocabularyStorageStatus(), SecureStorageStatus::available);
        // The cases share one path. A file left here would be sealed with a key that the new store
        // of the next case does not hold, and would count as unreadable.
        QFile::remove(vocabularyFile);
    }
}

// With no path given, the repository works in the default data folder and there turns a plain text
// file into a sealed one.
TEST_F(SettingsRepositoryTest, LegacyVocabularyTextFileIsSealedFromTheDefaultLocation) {
    // Has to come first: the folder below is taken from the environment, and the test creates and
    // deletes files in it.
    test::TemporaryHome home;
    const QString folder = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/HLV");
    QDir().mkpath(folder);
    QFile legacy(folder + QStringLiteral("/personal-vocabulary.txt"));
    ASSERT_TRUE(legacy.open(QIODevice::WriteOnly));
    legacy.write("Halvane\n");
    // Closed so that the bytes are on disk before the repository looks for them.
    legacy.close();
    defaults.set("settings.personalVocabulary", s("ignored while a file exists"));
    SettingsRepository settings(
        defaults, std::nullopt, store, true, [](SmartLocalModel) { return true; }, center);
    // The text is taken over as it is, with its line break at the end.
    EXPECT_EQ(settings.personalVocabulary(), s("Halvane\n"));
    // The plain copy has to disappear, otherwise the words would stay readable next to the sealed
    // file.
    EXPECT_FALSE(QFileInfo::exists(legacy.fileName()));
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/personal-vocabulary.sealed")));
    // The file takes precedence, so the text in the defaults is neither used nor cleaned up.
    EXPECT_TRUE(defaults.contains("settings.personalVocabulary"));
}

// The temporary home is a member so that it covers the whole test: the legacy path lies in the
// config folder of the user, and these tests write there.
class LegacyPreferenceMigrationTest : public ::testing::Test {
public:
    // Encodes with the same function as the current store, so that types JSON lacks, such as the
    // byte array of a shortcut, survive the trip through the file.
    void writeLegacy(const QHash<QString, QVariant>& values) {
        QDir().mkpath(QFileInfo(LegacyPreferenceMigration::legacyFilePath()).path());
        QFile file(LegacyPreferenceMigration::legacyFilePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(JsonFileUserDefaults::encode(values));
    }
    test::TemporaryHome home;
};

// The whole path is fixed here, because a wrong one would raise no error: a missing legacy file
// simply counts as nothing to copy.
TEST_F(LegacyPreferenceMigrationTest, LegacyFileLivesInTheConfigFolder) {
    EXPECT_EQ(LegacyPreferenceMigration::legacyFilePath(),
              qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/halvane/app.hlv.prototype.json"));
}

// run fills gaps and overwrites nothing, then sets a marker that stops the next run.
TEST_F(LegacyPreferenceMigrationTest, CopiesOnlyMissingSettingsAndAlwaysSetsTheMarker) {
    // Two of the four entries may be copied. other.key has to stay behind, and the marker in the
    // file is false, while the target must end with true.
    writeLegacy({{"settings.historyEnabled", true},
                 {"settings.shortcutConfiguration", QByteArray("{}")},
                 {"other.key", s("x")},
                 {"migration.productionBundleIdentity.v1", false}});
    struct Case {
        const char* name;
        QVariantMap before;
        QVariantMap after;
    };
    // A key that is present is kept even if its type differs, as with the shortcut stored as the
    // text "kept". Once the marker is true nothing is copied, not even into an otherwise empty
    // store. A marker stored as text does not count: the copy runs and the marker becomes a real
    // Boolean.
    const Case cases[] = {
        {"into an empty store",
         {},
         {{"settings.historyEnabled", true},
          {"settings.shortcutConfiguration", QByteArray("{}")},
          {"migration.productionBundleIdentity.v1", true}}},
        {"never overwrites",
         {{"settings.historyEnabled", false}, {"settings.shortcutConfiguration", s("kept")}},
         {{"settings.historyEnabled", false},
          {"settings.shortcutConfiguration", s("kept")},
          {"migration.productionBundleIdentity.v1", true}}},
        {"already done",
         {{"migration.productionBundleIdentity.v1", true}},
         {{"migration.productionBundleIdentity.v1", true}}},
        {"marker not a Boolean",
         {{"migration.productionBundleIdentity.v1", s("true")}},
         {{"settings.historyEnabled", true},
          {"settings.shortcutConfiguration", QByteArray("{}")},
          {"migration.productionBundleIdentity.v1", true}}},
    };
    for (const Case& c : cases) {
        RecordingDefaults store;
        for (auto it = c.before.constBegin(); it != c.before.constEnd(); ++it)
            store.set(it.key(), it.value());
        LegacyPreferenceMigration::run(store);
        EXPECT_EQ(store.snapshot(), c.after) << c.name;
    }
}

// The marker is set although nothing was copied. A legacy file that appears or becomes readable
// later is therefore ignored.
TEST_F(LegacyPreferenceMigrationTest, MissingOrUnreadableLegacyFileCopiesNothingAndIsLeftAlone) {
    RecordingDefaults store;
    LegacyPreferenceMigration::run(store);
    EXPECT_EQ(store.snapshot(), (QVariantMap{{"migration.productionBundleIdentity.v1", true}}));

    QDir().mkpath(QFileInfo(LegacyPreferenceMigration::legacyFilePath()).path());
    QFile file(LegacyPreferenceMigration::legacyFilePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a defaults file");
    file.close();
    // A second store, because the first one already carries the marker and would skip the file
    // without opening it.
    RecordingDefaults second;
    EXPECT_FALSE(LegacyPreferenceMigration::migratedLegacyPreferences());
    LegacyPreferenceMigration::run(second);
    EXPECT_EQ(second.snapshot(), (QVariantMap{{"migration.productionBundleIdentity.v1", true}}));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The migration only reads the legacy file; even one it cannot decode stays byte for byte as
    // it was.
    EXPECT_EQ(file.readAll(), QByteArray("not a defaults file"));
}

// The catalog default reads the bundle it is given, never another one that happens to be main.
TEST(SettingsRepositoryCatalog, FullGemmaCatalogFollowsTheGivenBundleOnly) {
    // A null catalog means that the key is left out of the bundle, not that it is empty.
    struct Case {
        const char* mainEdition;
        const char* edition;
        const char* catalog;
        bool full;
    };
    // Only the edition complete together with the catalogue gemma-fast-v1 gives true. In each row
    // the main bundle would give the opposite answer: false in the first, true in the other three.
    // Reading the wrong bundle thus fails every row.
    for (const Case& c : std::vector<Case>{{"development", "complete", "gemma-fast-v1", true},
                                           {"complete", "lite", "gemma-fast-v1", false},
                                           {"complete", "complete", "gemma-other", false},
                                           {"complete", "development", nullptr, false}}) {
        // Lives for one turn of the loop, so each row has its own main bundle.
        test::TemporaryBundle main({{"HLVEdition", QString::fromLatin1(c.mainEdition)},
                                    {"HLVModelCatalog", QStringLiteral("gemma-fast-v1")}});
        QVariantMap info{{"HLVEdition", QString::fromLatin1(c.edition)}};
        if (c.catalog)
            info.insert(QStringLiteral("HLVModelCatalog"), QString::fromLatin1(c.catalog));
        // The path need not exist, since the info dictionary is set directly.
        Bundle given(QStringLiteral("/nonexistent-bundle"));
        given.setInfoDictionaryForTesting(info);
        EXPECT_EQ(SettingsRepository::defaultFullGemmaCatalog(given), c.full)
            << c.mainEdition << " " << c.edition;
    }
}

} // namespace

// The keyring waits for the user at start-up: the settings exist at once, the main loop runs on,
// and text typed before the stored vocabulary showed never replaces it.
TEST_F(SettingsRepositoryTest, TheVocabularyIsReadOffTheMainThreadAndTextTypedBeforeItShowsKeepsIt) {
    const QString stored = QStringLiteral("Halvane, ") + QString::number(42);
    ASSERT_TRUE(SecureLocalFile(vocabularyFile, {}, store).write(stored.toUtf8()));
    // Wraps the same store, so there is one set of keys. The repository goes through the gate,
    // while vocabularyOnDisk uses the store directly and is not held up.
    auto gated = std::make_shared<test::GatedKeyStore>(store);
    // With this worker the constructor returns before the vocabulary is read. The tests above pass
    // no worker and find the text in place as soon as the repository exists.
    auto worker = std::make_shared<SerialStorageWorker>();
    SettingsRepository settings(
        defaults, vocabularyFile, gated, true, [](SmartLocalModel) { return false; }, center, worker);
    // Waits until the load stands at the gate. The checks that follow make sense only in that
    // state.
    ASSERT_TRUE(test::pumpUntil([&] { return gated->waiting == 1; }));
    EXPECT_NE(gated->callingThread, std::this_thread::get_id());
    EXPECT_TRUE(settings.isVocabularyBusy());
    EXPECT_TRUE(settings.personalVocabulary().isEmpty());
    bool timerRan = false;
    // A zero timer fires only when the event loop turns, so it would not run if the main thread
    // were waiting for the key store.
    QTimer::singleShot(0, [&timerRan] { timerRan = true; });
    EXPECT_TRUE(test::pumpUntil([&] { return timerRan; }));
    // Shown at once, but not saved, because the stored text is not known yet.
    settings.setPersonalVocabulary(QStringLiteral("typed"));
    EXPECT_EQ(settings.personalVocabulary(), QStringLiteral("typed"));

    // Set up after the typed text, so the one signal it counts is the stored text taking its
    // place.
    QSignalSpy changed(&settings, &SettingsRepository::personalVocabularyChanged);
    gated->open();
    ASSERT_TRUE(test::pumpUntil([&] { return !settings.isVocabularyBusy(); }));
    EXPECT_FALSE(gated->gaveWay);
    EXPECT_EQ(settings.personalVocabulary(), stored);
    EXPECT_EQ(changed.count(), 1);
    // The typed text is dropped, neither written nor merged into the stored one.
    EXPECT_EQ(vocabularyOnDisk(), std::optional<QByteArray>(stored.toUtf8()));
    EXPECT_EQ(settings.vocabularyStorageStatus(), SecureStorageStatus::available);

    // Typed over the text it shows: saved.
    settings.setPersonalVocabulary(QStringLiteral("Parakeet"));
    // Saving runs on the worker too, so the file may be checked only once the repository is no
    // longer busy.
    ASSERT_TRUE(test::pumpUntil([&] { return !settings.isVocabularyBusy(); }));
    EXPECT_EQ(settings.personalVocabulary(), QStringLiteral("Parakeet"));
    EXPECT_EQ(vocabularyOnDisk(), std::optional<QByteArray>(QByteArrayLiteral("Parakeet")));
}
