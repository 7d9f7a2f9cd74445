#pragma once

#include "HLVPrototype/Core/SettingValueTypes.h"
#include "HLVPrototype/Core/ShortcutConfiguration.h"
#include "HLVPrototype/Core/SmartLocalModel.h"
#include "HLVPrototype/Core/SmartModelRecommendation.h"
#include "HLVPrototype/Settings/SecureStorageStatus.h"
#include "HLVPrototype/Settings/SettingKey.h"
#include "HLVPrototype/Settings/StorageWorker.h"
#include "HLVPrototype/Settings/UnlockWaitRelay.h"
#include "HLVPrototype/Settings/VocabularyStore.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace hlv {

class Bundle;
class LocalEncryptionKeyStore;
class NotificationCenter;
class UserDefaults;
class VocabularyStore;

// Every user setting of the app, main thread only. Each assignment publishes the change
// (objectWillChange() before it, the property's own signal after it) and then writes the value
// back to the user defaults at once, also when it did not change. The personal vocabulary is
// kept in an encrypted file instead of the defaults.
class SettingsRepository : public QObject {
    Q_OBJECT

public:
    using ModelIsReady = std::function<bool(SmartLocalModel)>;

    // Without a vocabulary file: <Application Support>/HLV/personal-vocabulary.sealed (legacy
    // plaintext personal-vocabulary.txt beside it). The app passes the keychain store (namespace
    // "vocabulary"), defaultFullGemmaCatalog() and its bundle's SmartLocalAssets::isReady; modelIsReady is
    // asked only here. The defaults store and the notification centre must outlive the repository.
    // The vocabulary's file and keychain work runs on `storageWorker` (synchronously inside each
    // call without one); its text shows once it has been read.
    SettingsRepository(UserDefaults& defaults, std::optional<QString> vocabularyFileURL,
                       std::shared_ptr<LocalEncryptionKeyStore> vocabularyKeyStore, bool fullGemmaCatalog,
                       ModelIsReady modelIsReady, NotificationCenter& notificationCenter,
                       std::shared_ptr<StorageWorker> storageWorker = nullptr, QObject* parent = nullptr);
    ~SettingsRepository() override;

    // The complete edition with "HLVModelCatalog" "gemma-fast-v1".
    static bool defaultFullGemmaCatalog(const Bundle& bundle);

    const ShortcutConfiguration& shortcut() const { return m_shortcut; }
    DictationLanguage singleLanguage() const { return m_singleLanguage; }
    const std::vector<DictationLanguage>& selectedLanguages() const { return m_selectedLanguages; }
    DictationLanguageMode languageMode() const { return m_languageMode; }
    bool playFeedbackSound() const { return m_playFeedbackSound; }
    bool showInDock() const { return m_showInDock; }
    bool smartFormatting() const { return m_smartFormatting; }
    SmartLocalModel smartLocalModel() const { return m_smartLocalModel; }
    SmartRefinementRoutingMode smartRefinementRouting() const { return m_smartRefinementRouting; }
    bool historyEnabled() const { return m_historyEnabled; }
    HistoryRetention historyRetention() const { return m_historyRetention; }
    bool removeFillerWords() const { return m_removeFillerWords; }
    bool processWhileRecording() const { return m_processWhileRecording; }
    bool insertWhileRecording() const { return m_insertWhileRecording; }
    bool restorePreviousClipboard() const { return m_restorePreviousClipboard; }
    SecureStorageStatus vocabularyStorageStatus() const { return m_vocabularyStorageStatus; }
    const QString& personalVocabulary() const { return m_personalVocabulary; }
    OverlayPosition overlayPosition() const { return m_overlayPosition; }
    const std::optional<QString>& modelMigrationNotice() const { return m_modelMigrationNotice; }
    // Why settings were reset or cannot be kept, shown until the user dismisses it; one per run
    // of each kind, given by the app from its defaults store.
    const std::optional<QString>& settingsFileNotice() const { return m_settingsFileNotice; }

    void setShortcut(const ShortcutConfiguration& value);
    void setSingleLanguage(DictationLanguage value);
    void setSelectedLanguages(const std::vector<DictationLanguage>& value);
    void setLanguageMode(DictationLanguageMode value);
    void setPlayFeedbackSound(bool value);
    void setShowInDock(bool value);
    void setSmartFormatting(bool value);
    void setSmartLocalModel(SmartLocalModel value);
    void setSmartRefinementRouting(SmartRefinementRoutingMode value);
    void setHistoryEnabled(bool value);
    void setHistoryRetention(HistoryRetention value);
    void setRemoveFillerWords(bool value);
    void setProcessWhileRecording(bool value);
    void setInsertWhileRecording(bool value);
    void setRestorePreviousClipboard(bool value);
    void setVocabularyStorageStatus(SecureStorageStatus value);
    void setPersonalVocabulary(const QString& value);
    void setOverlayPosition(OverlayPosition value);
    void setModelMigrationNotice(const std::optional<QString>& value);
    // Adds the text as a paragraph of the notice.
    void addSettingsFileNotice(const QString& text);
    void dismissSettingsFileNotice();

    // The language hint for speech recognition; nothing lets it detect the language.
    std::optional<QString> workerLanguageCode() const;
    // The label stored with each history entry.
    QString historyLanguageLabel() const;
    // One line describing the language setting.
    QString languageProfileSummary() const;
    SmartModelRecommendation smartModelRecommendation() const;
    bool isLanguageSelected(DictationLanguage language) const;
    // Adds the language (keeping the list sorted by title) or removes it, never the last one.
    void toggleLanguage(DictationLanguage language);
    void dismissModelMigrationNotice();
    // Whether vocabulary file or keychain work is still under way.
    bool isVocabularyBusy() const { return m_vocabularyPending > 0; }

Q_SIGNALS:
    // Before every change of a published value.
    void objectWillChange();
    // After each change, with the new value.
    void shortcutChanged(const hlv::ShortcutConfiguration& value);
    void singleLanguageChanged(hlv::DictationLanguage value);
    void selectedLanguagesChanged(const std::vector<hlv::DictationLanguage>& value);
    void languageModeChanged(hlv::DictationLanguageMode value);
    void playFeedbackSoundChanged(bool value);
    void showInDockChanged(bool value);
    void smartFormattingChanged(bool value);
    void smartLocalModelChanged(hlv::SmartLocalModel value);
    void smartRefinementRoutingChanged(hlv::SmartRefinementRoutingMode value);
    void historyEnabledChanged(bool value);
    void historyRetentionChanged(hlv::HistoryRetention value);
    void removeFillerWordsChanged(bool value);
    void processWhileRecordingChanged(bool value);
    void insertWhileRecordingChanged(bool value);
    void restorePreviousClipboardChanged(bool value);
    void vocabularyStorageStatusChanged(hlv::SecureStorageStatus value);
    void personalVocabularyChanged(const QString& value);
    void overlayPositionChanged(hlv::OverlayPosition value);
    void modelMigrationNoticeChanged(const std::optional<QString>& value);
    void settingsFileNoticeChanged(const std::optional<QString>& value);

private:
    // Runs on the storage worker; the outcome comes back to `applyVocabulary`.
    // `name` says in the log which change a quit left unsaved (none for the read).
    void submitVocabulary(const char* name,
                          std::function<VocabularyStore::Outcome(VocabularyStore&)> operation);
    void applyVocabulary(const VocabularyStore::Outcome& outcome);
    // Every assignment: objectWillChange(), the new value, its own signal.
    template <class T, class Signal> void publish(T& member, const T& value, Signal changed) {
        Q_EMIT objectWillChange();
        member = value;
        Q_EMIT(this->*changed)(member);
    }
    // The same, then the value written to the defaults at once, also when unchanged.
    template <class T, class Signal>
    void assign(T& member, const T& value, Signal changed, const SettingKey<T>& key) {
        publish(member, value, changed);
        key.write(m_defaults, member);
    }

    UserDefaults& m_defaults;
    NotificationCenter& m_notificationCenter;
    std::shared_ptr<StorageWorker> m_storageWorker;
    std::shared_ptr<InFlightOperations> m_vocabularyInFlight = std::make_shared<InFlightOperations>();
    // Used only by work on the worker.
    std::shared_ptr<VocabularyStore> m_vocabularyStore;
    std::shared_ptr<LocalEncryptionKeyStore> m_vocabularyKeyStore;
    std::shared_ptr<UnlockWaitRelay> m_vocabularyUnlockRelay;
    // Vocabulary operations whose outcome has not come back; whether the load's has.
    int m_vocabularyPending = 0;
    bool m_vocabularyShown = false;

    ShortcutConfiguration m_shortcut;
    DictationLanguage m_singleLanguage = DictationLanguage::english;
    std::vector<DictationLanguage> m_selectedLanguages;
    DictationLanguageMode m_languageMode = DictationLanguageMode::automaticAll;
    bool m_playFeedbackSound = true;
    bool m_showInDock = true;
    bool m_smartFormatting = false;
    SmartLocalModel m_smartLocalModel = SmartLocalModel::gemma4E2B;
    SmartRefinementRoutingMode m_smartRefinementRouting = SmartRefinementRoutingMode::automaticByLanguage;
    bool m_historyEnabled = false;
    HistoryRetention m_historyRetention = HistoryRetention::forever;
    bool m_removeFillerWords = false;
    bool m_processWhileRecording = true;
    bool m_insertWhileRecording = false;
    bool m_restorePreviousClipboard = true;
    SecureStorageStatus m_vocabularyStorageStatus = SecureStorageStatus::available;
    QString m_personalVocabulary;
    OverlayPosition m_overlayPosition = OverlayPosition::right;
    std::optional<QString> m_modelMigrationNotice;
    std::optional<QString> m_settingsFileNotice;
};

} // namespace hlv
