/*
 * Loads the user's settings into memory when built, answers reads from there, and sends each
 * change to listeners and, for most settings, to the defaults store. The constructor runs the
 * migration steps in between its reads, because several current values fall back on older keys.
 * The personal vocabulary takes another path: operations go to the storage worker through
 * submitVocabulary(), and their outcomes return to applyVocabulary(), which updates the text and
 * the storage status. A counter of pending operations keeps an older outcome from replacing newer
 * text. On destruction, waits for the keyring are cancelled before the queued work is awaited.
 */
#include "HLVPrototype/Settings/SettingsRepository.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Paths/XdgPaths.h"
#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Settings/LocalEncryptionKeyStore.h"
#include "HLVPrototype/Settings/SettingKey.h"
#include "HLVPrototype/Settings/SettingsMigrations.h"
#include "HLVPrototype/Settings/StorageWorker.h"

#include <QStringList>

#include <algorithm>

namespace hlv {

namespace {

QString key(const char* name) {
    return QString::fromLatin1(name);
}

} // namespace

// Both conditions must hold; a complete edition with another catalogue name, or with none, does
// not count as the full Gemma catalogue.
bool SettingsRepository::defaultFullGemmaCatalog(const Bundle& bundle) {
    return distributionEdition(bundle.infoDictionary()) == DistributionEdition::complete &&
           bundle.string(QStringLiteral("HLVModelCatalog")) == QStringLiteral("gemma-fast-v1");
}

// Members are set directly here, without signals, as nobody can be connected yet. The order
// matters in places: the legacy languages are read before the language settings that fall back on
// them, and the model is chosen before Smart formatting asks whether it is ready.
SettingsRepository::SettingsRepository(UserDefaults& defaults, std::optional<QString> vocabularyFileURL,
                                       std::shared_ptr<LocalEncryptionKeyStore> vocabularyKeyStore,
                                       bool fullCatalog, ModelIsReady modelIsReady,
                                       NotificationCenter& notificationCenter,
                                       std::shared_ptr<StorageWorker> storageWorker, QObject* parent)
    : QObject(parent), m_defaults(defaults), m_notificationCenter(notificationCenter),
      m_storageWorker(storageWorker ? std::move(storageWorker) : std::make_shared<InlineStorageWorker>()) {

    // Vocabulary storage; the folder is created by the first write.
    const QString folder = XdgPaths::applicationSupport() + QStringLiteral("/HLV");
    QStringList legacy;
    // With a file given by the caller, the plaintext file in the default folder is not considered.
    if (!vocabularyFileURL)
        legacy.append(folder + QStringLiteral("/personal-vocabulary.txt"));
    // Copied, because the parameter is moved into the vocabulary store below; the destructor needs
    // this reference to cancel unlock waits.
    m_vocabularyKeyStore = vocabularyKeyStore;
    if (m_vocabularyKeyStore)
    // The tab shows the wait until the outcome of the operation replaces it.
    {
        // The callback captures this repository, so the destructor must detach the relay before
        // the members go.
        m_vocabularyUnlockRelay = std::make_shared<UnlockWaitRelay>(
            this, [this] { setVocabularyStorageStatus(SecureStorageStatus::waitingForUnlock); });
        m_vocabularyKeyStore->setUnlockObserver(m_vocabularyUnlockRelay->observer());
    }
    m_vocabularyStore = std::make_shared<VocabularyStore>(
        vocabularyFileURL.value_or(folder + QStringLiteral("/personal-vocabulary.sealed")), std::move(legacy),
        std::move(vocabularyKeyStore));

    // Shortcut: the stored JSON, else the legacy preset; always sanitised for this channel.
    std::optional<ShortcutConfiguration> read;
    if (const std::optional<QByteArray> json = m_defaults.dataValue(key(SettingKeys::shortcutConfiguration)))
        read = ShortcutConfiguration::fromJson(*json);
    // Reached when no JSON is stored or when it does not parse.
    if (!read)
        read = SettingsMigrations::legacyShortcut(m_defaults);
    m_shortcut = ShortcutDistributionPolicy::sanitize(*read, HLVDistributionChannel::direct);
    // Written back only when sanitising changed something. A legacy preset that passes unchanged
    // is not stored as JSON, so it is read from its old key again at the next start, until the
    // user assigns a shortcut.
    if (m_shortcut != *read)
        m_defaults.set(key(SettingKeys::shortcutConfiguration), m_shortcut.toJson());

    // Languages.
    const SettingsMigrations::LegacyLanguages legacyLanguages =
        SettingsMigrations::legacyLanguages(m_defaults);
    // The same key name as the shared setting, but with the legacy primary language as its
    // default, so a stored single language wins and an older choice still counts without one.
    m_singleLanguage =
        SettingKey<DictationLanguage>{SettingKeys::singleLanguage.name, legacyLanguages.primary}.read(
            m_defaults);
    // Codes that match no language are dropped. If none is left, the list becomes the legacy pair,
    // which is English and Russian when no legacy languages were stored either.
    if (const std::optional<QStringList> codes =
            m_defaults.stringArrayValue(key(SettingKeys::selectedLanguages)))
        for (const QString& code : *codes)
            if (const std::optional<DictationLanguage> language = fromRawValue<DictationLanguage>(code))
                m_selectedLanguages.push_back(*language);
    if (m_selectedLanguages.empty())
        m_selectedLanguages = {legacyLanguages.primary, legacyLanguages.secondary};
    m_languageMode = SettingKeys::languageMode.read(m_defaults);

    m_playFeedbackSound = SettingKeys::feedbackSound.read(m_defaults);
    m_showInDock = DockIconPreference::value(m_defaults);

    const SettingsMigrations::SmartModelChoice model =
        SettingsMigrations::chooseSmartLocalModel(m_defaults, fullCatalog, modelIsReady);
    m_smartLocalModel = model.model;
    m_modelMigrationNotice = model.notice;

    // Only the exact raw value selects the multilingual routing.
    m_smartRefinementRouting = SettingKeys::smartRefinementRouting.read(m_defaults);

    // On the run that applies the switch-off, the store already holds false. On later runs a
    // stored true counts only if the chosen model is ready; the stored value is not changed, so
    // Smart formatting comes back at a start where the model is ready.
    if (SettingsMigrations::switchOffSmartFormattingOnce(m_defaults))
        m_smartFormatting = false;
    else
        m_smartFormatting = SettingKeys::smartFormatting.read(m_defaults) && modelIsReady(m_smartLocalModel);

    m_historyEnabled = SettingKeys::historyEnabled.read(m_defaults);
    m_historyRetention = SettingKeys::historyRetention.read(m_defaults);
    m_removeFillerWords = SettingKeys::removeFillerWords.read(m_defaults);
    m_processWhileRecording = SettingKeys::processWhileRecording.read(m_defaults);
    m_insertWhileRecording = SettingKeys::insertWhileRecording.read(m_defaults);
    m_restorePreviousClipboard = SettingKeys::restorePreviousClipboard.read(m_defaults);

    m_overlayPosition = SettingKeys::overlayAnchor.read(m_defaults);

    // Read here on the main thread and captured by value, because the load may run on a worker
    // that must not touch the defaults. The null name marks an operation that has no user change
    // to lose.
    const std::optional<QString> plainText = SettingsMigrations::plainTextVocabulary(m_defaults);
    submitVocabulary(nullptr, [plainText](VocabularyStore& store) { return store.load(plainText); });
}

SettingsRepository::~SettingsRepository() {
    // Detached first, so that a late report of an unlock wait no longer calls into an object that
    // is being destroyed.
    if (m_vocabularyUnlockRelay)
        m_vocabularyUnlockRelay->detach();
    // Going must not wait for the user to unlock the keyring.
    if (m_vocabularyKeyStore)
        m_vocabularyKeyStore->cancelUnlockWaits();
    // Changes to the vocabulary are only queued when they are made, so one typed just before
    // quitting is saved during this wait. Cancelling the unlock waits must come first, or a job
    // waiting for the keyring could hold up the quit.
    m_storageWorker->waitForQueuedWork();
    // What a quit left waiting on the keyring is lost.
    if (m_storageWorker->gaveUp())
        for (const QString& name : m_vocabularyInFlight->take())
            Log::warning("settings", QStringLiteral("event=not_saved operation=vocabulary_%1 "
                                                    "reason=quit_during_keyring_wait")
                                         .arg(name));
}

// Main thread part: counts the operation as pending and notes its name as in flight. The operation
// then runs on the worker, and the continuation it returns carries the outcome to
// applyVocabulary(), which takes the count down again. Each submission must therefore be matched
// by one outcome, or isVocabularyBusy() stays true.
void SettingsRepository::submitVocabulary(
    const char* name, std::function<VocabularyStore::Outcome(VocabularyStore&)> operation) {
    ++m_vocabularyPending;
    // The operation gets its own shared references to the store, the flag and the in-flight list,
    // so it can still finish when the worker gave up waiting and the repository has gone. Of the
    // worker's part, only the returned continuation may use `this`.
    std::shared_ptr<VocabularyStore> store = m_vocabularyStore;
    std::shared_ptr<const std::atomic<bool>> gaveUp = m_storageWorker->gaveUpFlag();
    std::shared_ptr<InFlightOperations> inFlight = m_vocabularyInFlight;
    inFlight->add(name);
    m_storageWorker->submit(
        *this,
        [this, store, gaveUp, inFlight, name,
         operation = std::move(operation)]() -> StorageWorker::Continuation {
            VocabularyStore::Outcome outcome = operation(*store);
            // Removed as soon as the operation ends, so the destructor's take() finds only those
            // still stuck.
            inFlight->remove(name);
            // An operation that ended without storage after the worker gave up is no longer in the
            // list, so it logs its own loss here. The load has no name and is not logged.
            if (name && outcome.status == SecureStorageStatus::unavailable && gaveUp->load())
                Log::warning("settings", QStringLiteral("event=not_saved operation=vocabulary_%1 "
                                                        "reason=quit_during_keyring_wait")
                                             .arg(QLatin1String(name)));
            return [this, outcome = std::move(outcome)] { applyVocabulary(outcome); };
        });
}

void SettingsRepository::applyVocabulary(const VocabularyStore::Outcome& outcome) {
    // Taken down before the check below, so that zero means this outcome belongs to the last
    // operation submitted.
    --m_vocabularyPending;
    // Set by an outcome of any kind, also one without text; setPersonalVocabulary() passes it on
    // to tell whether the user typed before the load had come back.
    m_vocabularyShown = true;
    // Done here rather than in the operation because the defaults belong to the main thread, and
    // only once the encrypted file holds the text.
    if (outcome.plainTextSealed)
        SettingsMigrations::forgetPlainTextVocabulary(m_defaults);
    // A later assignment, still under way, decides what shows.
    if (outcome.text && m_vocabularyPending == 0 && *outcome.text != m_personalVocabulary) {
        Q_EMIT objectWillChange();
        m_personalVocabulary = *outcome.text;
        Q_EMIT personalVocabularyChanged(m_personalVocabulary);
    }
    // The status is updated even when the text was ignored, which also ends a displayed wait for
    // the keyring.
    setVocabularyStorageStatus(outcome.status);
}

// Publishes the value as given and then checks it. If sanitising changes it, the method calls
// itself with the sanitised value, so listeners hear of two changes, while only the second is
// stored and posted. The recursion ends because sanitising must leave its own result unchanged.
void SettingsRepository::setShortcut(const ShortcutConfiguration& value) {
    Q_EMIT objectWillChange();
    m_shortcut = value;
    Q_EMIT shortcutChanged(m_shortcut);
    const ShortcutConfiguration sanitized =
        ShortcutDistributionPolicy::sanitize(value, HLVDistributionChannel::direct);
    if (sanitized != value) {
        setShortcut(sanitized);
        return;
    }
    m_defaults.set(key(SettingKeys::shortcutConfiguration), value.toJson());
    // Posted after the write, so an observer that reads the defaults finds the new shortcut there.
    m_notificationCenter.post(QString::fromLatin1(hlvShortcutDidChange));
}

void SettingsRepository::setSingleLanguage(DictationLanguage value) {
    assign(m_singleLanguage, value, &SettingsRepository::singleLanguageChanged, SettingKeys::singleLanguage);
}

// Written out by hand because the list is stored as raw language codes. Order and duplicates are
// kept. An empty list is accepted and stored, but the next start replaces it with the legacy pair.
void SettingsRepository::setSelectedLanguages(const std::vector<DictationLanguage>& value) {
    Q_EMIT objectWillChange();
    m_selectedLanguages = value;
    Q_EMIT selectedLanguagesChanged(m_selectedLanguages);
    QVariantList codes;
    for (DictationLanguage language : m_selectedLanguages)
        codes.append(rawValue(language));
    m_defaults.set(key(SettingKeys::selectedLanguages), codes);
}

void SettingsRepository::setLanguageMode(DictationLanguageMode value) {
    assign(m_languageMode, value, &SettingsRepository::languageModeChanged, SettingKeys::languageMode);
}

void SettingsRepository::setPlayFeedbackSound(bool value) {
    assign(m_playFeedbackSound, value, &SettingsRepository::playFeedbackSoundChanged,
           SettingKeys::feedbackSound);
}

void SettingsRepository::setShowInDock(bool value) {
    // Read once at start; never written back.
    publish(m_showInDock, value, &SettingsRepository::showInDockChanged);
}

// Does not ask whether the model is ready: true is shown and stored as given, and the constructor
// applies the readiness check at the next start.
void SettingsRepository::setSmartFormatting(bool value) {
    assign(m_smartFormatting, value, &SettingsRepository::smartFormattingChanged,
           SettingKeys::smartFormatting);
}

void SettingsRepository::setSmartLocalModel(SmartLocalModel value) {
    assign(m_smartLocalModel, value, &SettingsRepository::smartLocalModelChanged,
           SettingKeys::smartLocalModel);
}

void SettingsRepository::setSmartRefinementRouting(SmartRefinementRoutingMode value) {
    assign(m_smartRefinementRouting, value, &SettingsRepository::smartRefinementRoutingChanged,
           SettingKeys::smartRefinementRouting);
}

void SettingsRepository::setHistoryEnabled(bool value) {
    assign(m_historyEnabled, value, &SettingsRepository::historyEnabledChanged, SettingKeys::historyEnabled);
}

void SettingsRepository::setHistoryRetention(HistoryRetention value) {
    assign(m_historyRetention, value, &SettingsRepository::historyRetentionChanged,
           SettingKeys::historyRetention);
}

void SettingsRepository::setRemoveFillerWords(bool value) {
    assign(m_removeFillerWords, value, &SettingsRepository::removeFillerWordsChanged,
           SettingKeys::removeFillerWords);
}

void SettingsRepository::setProcessWhileRecording(bool value) {
    assign(m_processWhileRecording, value, &SettingsRepository::processWhileRecordingChanged,
           SettingKeys::processWhileRecording);
}

void SettingsRepository::setInsertWhileRecording(bool value) {
    assign(m_insertWhileRecording, value, &SettingsRepository::insertWhileRecordingChanged,
           SettingKeys::insertWhileRecording);
}

void SettingsRepository::setRestorePreviousClipboard(bool value) {
    assign(m_restorePreviousClipboard, value, &SettingsRepository::restorePreviousClipboardChanged,
           SettingKeys::restorePreviousClipboard);
}

// Not stored; the status describes this run and comes from the unlock relay and from
// applyVocabulary().
void SettingsRepository::setVocabularyStorageStatus(SecureStorageStatus value) {
    publish(m_vocabularyStorageStatus, value, &SettingsRepository::vocabularyStorageStatusChanged);
}

// The new text shows at once, before it is saved. Success or failure arrives later as the storage
// status, unless the worker runs inline, where the outcome is applied before this method returns.
void SettingsRepository::setPersonalVocabulary(const QString& value) {
    Q_EMIT objectWillChange();
    m_personalVocabulary = value;
    Q_EMIT personalVocabularyChanged(value);
    // Taken at the moment of typing, not when the operation runs, since the load may come back in
    // between. The text is captured by value for the same reason.
    const bool typedOverStoredText = m_vocabularyShown;
    submitVocabulary("assign", [value, typedOverStoredText](VocabularyStore& store) {
        return store.assign(value, typedOverStoredText);
    });
}

void SettingsRepository::setOverlayPosition(OverlayPosition value) {
    assign(m_overlayPosition, value, &SettingsRepository::overlayPositionChanged, SettingKeys::overlayAnchor);
}

// Changes only the notice in memory. The remembered previous model stays in the defaults, so
// clearing the notice this way brings it back at the next start; use dismissModelMigrationNotice()
// to end it.
void SettingsRepository::setModelMigrationNotice(const std::optional<QString>& value) {
    publish(m_modelMigrationNotice, value, &SettingsRepository::modelMigrationNoticeChanged);
}

std::optional<QString> SettingsRepository::workerLanguageCode() const {
    switch (m_languageMode) {
    case DictationLanguageMode::automaticAll:
        return std::nullopt;
    case DictationLanguageMode::single:
        return rawValue(m_singleLanguage);
    case DictationLanguageMode::selected:
        // One selected language is as definite as single mode, so its code is given. Two or more,
        // or none, leave the choice to detection: with English and Russian selected the result is
        // empty.
        if (m_selectedLanguages.size() == 1)
            return rawValue(m_selectedLanguages.front());
        return std::nullopt;
    }
    return std::nullopt;
}

QString SettingsRepository::historyLanguageLabel() const {
    switch (m_languageMode) {
    case DictationLanguageMode::automaticAll:
        return QStringLiteral("auto-all");
    case DictationLanguageMode::single:
        return rawValue(m_singleLanguage);
    case DictationLanguageMode::selected:
        break;
    }
    QStringList codes;
    for (DictationLanguage language : m_selectedLanguages)
        codes.append(rawValue(language));
    // Raw codes in list order, joined by "+"; one language gives just its code, and an empty
    // selection gives an empty label.
    return codes.join(QLatin1Char('+'));
}

QString SettingsRepository::languageProfileSummary() const {
    switch (m_languageMode) {
    case DictationLanguageMode::automaticAll:
        // The number comes from the enum's own cases, so the text follows when a language is
        // added.
        return QStringLiteral("All %1 supported languages").arg(allCases<DictationLanguage>().size());
    case DictationLanguageMode::single:
        return title(m_singleLanguage);
    case DictationLanguageMode::selected:
        break;
    }
    QStringList titles;
    for (DictationLanguage language : m_selectedLanguages)
        titles.append(title(language));
    return titles.join(QStringLiteral(", "));
}

SmartModelRecommendation SettingsRepository::smartModelRecommendation() const {
    return SmartModelRecommendation::forProfile(m_languageMode, m_singleLanguage, m_selectedLanguages);
}

bool SettingsRepository::isLanguageSelected(DictationLanguage language) const {
    return std::find(m_selectedLanguages.begin(), m_selectedLanguages.end(), language) !=
           m_selectedLanguages.end();
}

void SettingsRepository::toggleLanguage(DictationLanguage language) {
    const auto found = std::find(m_selectedLanguages.begin(), m_selectedLanguages.end(), language);
    // Adding publishes and stores twice: first with the language at the end, then sorted. A list
    // titled B, D that gains C goes out as B, D, C and then as B, C, D. Listeners must accept the
    // unsorted step.
    if (found == m_selectedLanguages.end()) {
        std::vector<DictationLanguage> languages = m_selectedLanguages;
        languages.push_back(language);
        setSelectedLanguages(languages);
        std::stable_sort(languages.begin(), languages.end(),
                         [](DictationLanguage a, DictationLanguage b) { return title(a) < title(b); });
        setSelectedLanguages(languages);
        return;
    }
    // The last language stays selected; the call ends without a signal or a write.
    if (m_selectedLanguages.size() < 2)
        return;
    std::vector<DictationLanguage> languages = m_selectedLanguages;
    // `found` points into the member, not into the copy, so its offset is applied to the copy: the
    // second of three languages has offset 1 and is erased at begin() + 1.
    languages.erase(languages.begin() + (found - m_selectedLanguages.begin()));
    setSelectedLanguages(languages);
}

void SettingsRepository::addSettingsFileNotice(const QString& text) {
    // A first text stands alone; a second is added after an empty line, so "A" and then "B" give
    // "A\n\nB". After a dismissal the next text starts a new notice.
    const QString notice =
        m_settingsFileNotice ? *m_settingsFileNotice + QStringLiteral("\n\n") + text : text;
    // The explicit optional is needed because publish() deduces one type from both the member and
    // the value; a plain QString would not match.
    publish(m_settingsFileNotice, std::optional<QString>(notice),
            &SettingsRepository::settingsFileNoticeChanged);
}

void SettingsRepository::dismissSettingsFileNotice() {
    publish(m_settingsFileNotice, std::optional<QString>(), &SettingsRepository::settingsFileNoticeChanged);
}

void SettingsRepository::dismissModelMigrationNotice() {
    setModelMigrationNotice(std::nullopt);
    // Without this the key would make chooseSmartLocalModel() build the same notice at the next
    // start.
    m_defaults.remove(key(SettingKeys::modelMigrationPreviousSelection));
}

} // namespace hlv
