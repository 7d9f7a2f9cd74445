/*
 * Builds the surroundings a settings view model needs in a test: real repositories over throwaway
 * storage, and fakes for the services that would download, start servers or ask for permissions.
 * Fakes answer questions from public fields a test sets, and most write their commands to one
 * shared journal instead of acting. A test sets up the rig, makes a view model from it, changes
 * something and compares the lines that take() hands over. The view model works on the rig's own
 * objects, so it must be destroyed before the rig. Time and date come from a virtual scheduler and
 * move only when a test moves them.
 */
#pragma once

#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPrototype/Settings/HistoryRepository.h"
#include "HLVPrototype/Settings/InMemoryEncryptionKeyStore.h"
#include "HLVPrototype/Settings/SettingsRepository.h"
#include "HLVPrototype/Shell/Services/LocalModelServers.h"
#include "HLVPrototype/Shell/Services/PermissionRefresher.h"
#include "HLVPrototype/Shell/Services/RefinementAssets.h"
#include "HLVPrototype/Shell/Services/SmartLocalServerShutdown.h"
#include "HLVPrototype/Shell/Services/SmartModelInventory.h"
#include "HLVPrototype/Shell/Services/SpeechModelControl.h"
#include "HLVPrototype/Shell/Tabs/SettingsViewModel.h"

#include <QMap>
#include <QSet>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace hlv::test {

// Every call to a fake lands in one journal, so tests can check the order across fakes.
using Journal = QStringList;

// A command only leaves a line in the journal; it changes none of the fields. A test that wants a
// download to look started has to set the fields itself.
class FakeSpeechModels final : public SpeechModelControl {
public:
    explicit FakeSpeechModels(Journal& journal) : m_journal(journal) {}
    bool isReady() const override { return ready; }
    bool isVerifyingCore() const override { return verifying; }
    bool isDownloading() const override { return downloading; }
    double downloadProgress() const override { return progress; }
    QString status() const override { return statusText; }
    QString downloadFailure() const override { return failure; }
    QString loadFailure() const override { return unloadable; }
    QString activeModelPath() const override { return path; }
    void refresh() override { m_journal << QStringLiteral("models.refresh"); }
    void downloadRecommendedModel() override { m_journal << QStringLiteral("models.download"); }
    void cancelDownload() override { m_journal << QStringLiteral("models.cancel"); }
    void chooseExistingModelFolder() override { m_journal << QStringLiteral("models.choose"); }
    // Setting a field tells nobody. Call this after changing fields when listeners should hear of
    // it.
    void publish() { Q_EMIT changed(); }

    bool ready = true;
    bool verifying = false;
    bool downloading = false;
    double progress = 0;
    QString statusText;
    QString failure;
    QString unloadable;
    QString path = QStringLiteral("/models/parakeet-tdt-0.6b-v3");

private:
    // Held by reference, so the journal must outlive the fake.
    Journal& m_journal;
};

// Commands about one model add its raw value after a space, as in "smartModels.download qwen4", so
// a test can tell which model was meant.
class FakeSmartModels final : public SmartModelInventory {
public:
    explicit FakeSmartModels(Journal& journal) : m_journal(journal) {}
    QSet<SmartLocalModel> readyModels() const override { return ready; }
    QSet<SmartLocalModel> downloadingModels() const override { return downloading; }
    std::optional<double> modelDownloadProgress(SmartLocalModel model) const override {
        // No entry and an entry of 0 are different answers: the first gives nullopt, the second a
        // progress of 0.
        if (const auto found = progress.constFind(model); found != progress.constEnd())
            return *found;
        return std::nullopt;
    }
    QString status(SmartLocalModel model) const override {
        // A text set by the test wins; otherwise the text follows from the ready set.
        if (const auto found = statusTexts.constFind(model); found != statusTexts.constEnd())
            return *found;
        return ready.contains(model) ? QStringLiteral("Installed and ready")
                                     : QStringLiteral("Not downloaded");
    }
    bool sageReady() const override { return sage; }
    QString sageStatus() const override { return sageStatusText; }
    bool isDownloadingSage() const override { return downloadingSage; }
    double sageDownloadProgress() const override { return sageProgress; }
    void refresh() override { m_journal << QStringLiteral("smartModels.refresh"); }
    void download(SmartLocalModel model) override {
        m_journal << QStringLiteral("smartModels.download ") + rawValue(model);
    }
    void cancelDownload(SmartLocalModel model) override {
        m_journal << QStringLiteral("smartModels.cancel ") + rawValue(model);
    }
    void chooseExistingModel(SmartLocalModel model) override {
        m_journal << QStringLiteral("smartModels.choose ") + rawValue(model);
    }
    void downloadSage() override { m_journal << QStringLiteral("smartModels.downloadSage"); }
    void cancelSageDownload() override { m_journal << QStringLiteral("smartModels.cancelSage"); }
    void publish() { Q_EMIT changed(); }

    QSet<SmartLocalModel> ready;
    QSet<SmartLocalModel> downloading;
    QMap<SmartLocalModel, double> progress;
    QMap<SmartLocalModel, QString> statusTexts;
    bool sage = false;
    QString sageStatusText = QStringLiteral("SAGE is not installed");
    bool downloadingSage = false;
    double sageProgress = 0;

private:
    Journal& m_journal;
};

// Its lines carry no "servers." prefix: activating qwen4 is written as "activate qwen4".
class FakeServers final : public LocalModelServers {
public:
    explicit FakeServers(Journal& journal) : m_journal(journal) {}
    void activate(SmartLocalModel model) override {
        m_journal << QStringLiteral("activate ") + rawValue(model);
    }
    void shutdownAll() override { m_journal << QStringLiteral("shutdownAll"); }
    QwenPreparationStatus preparationStatus(SmartLocalModel model) const override {
        // A model without an entry counts as idle.
        return preparation.value(model, QwenPreparationStatus::idle);
    }

    QMap<SmartLocalModel, QwenPreparationStatus> preparation;

private:
    Journal& m_journal;
};

// Keeps no journal, since it only answers questions. Its installed set is separate from the ready
// set of FakeSmartModels, so a test that needs both views of a model to agree must fill both.
class FakeAssets final : public RefinementAssets {
public:
    bool isSmartLocalReady(SmartLocalModel model) const override {
        // A missing runtime makes every model unready, installed or not.
        return runtime && installed.contains(model);
    }
    bool isSmartLocalRuntimeReady() const override { return runtime; }
    bool isSageReady() const override { return sage; }
    QString smartLocalModelPath(SmartLocalModel model) const override {
        // The path is made from the name alone, so a model that isn't installed gets one too.
        return QStringLiteral("/models/") + rawValue(model) + QStringLiteral(".gguf");
    }

    QSet<SmartLocalModel> installed;
    bool runtime = true;
    bool sage = false;
};

class FakePermissions final : public PermissionRefresher {
public:
    explicit FakePermissions(Journal& journal) : m_journal(journal) {}
    void refresh() override { m_journal << QStringLiteral("permissions.refresh"); }

private:
    Journal& m_journal;
};

// Real settings and history repositories (in-memory defaults, a history file in a temporary
// folder) with fakes for the model managers, the servers, the assets and the permissions.
struct SettingsRig {
    // Declared first, so it is built before the fakes that refer to it and destroyed after them.
    // The order below matters in the same way: the settings need the defaults, the folder, the
    // keys and the notifications to exist already.
    Journal journal;
    InMemoryUserDefaults defaults;
    NotificationCenter notifications;
    VirtualScheduler scheduler;
    QTemporaryDir dir;
    std::shared_ptr<InMemoryEncryptionKeyStore> vocabularyKeys =
        std::make_shared<InMemoryEncryptionKeyStore>();
    std::shared_ptr<InMemoryEncryptionKeyStore> historyKeys = std::make_shared<InMemoryEncryptionKeyStore>();
    // The predicate says yes to every model, whatever the ready and installed sets of the fakes
    // hold.
    SettingsRepository settings{defaults,
                                dir.filePath(QStringLiteral("vocabulary.sealed")),
                                vocabularyKeys,
                                true,
                                [](SmartLocalModel) { return true; },
                                notifications};
    HistoryRepository history{dir.filePath(QStringLiteral("history.sealed")), historyKeys};
    FakeSpeechModels models{journal};
    FakeSmartModels smartModels{journal};
    FakeServers servers{journal};
    // Wired beside the settings as the application does, window or not.
    SmartLocalServerShutdown serverShutdown{settings, servers};
    FakeAssets assets;
    FakePermissions permissions{journal};

    // A fixed start date keeps ages and pruning independent of the machine's clock.
    SettingsRig() { setNow(QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC)); }

    // The scheduler's wall clock as a date, and setting it.
    QDateTime now() const { return dateFromWallClock(scheduler.wallClock()); }
    void setNow(const QDateTime& date) {
        scheduler.setWallClock(
            std::chrono::system_clock::time_point(std::chrono::milliseconds(date.toMSecsSinceEpoch())));
    }

    // The braces fill the members of Services by position, so the order here has to follow its
    // declaration.
    SettingsViewModel::Services services() {
        return SettingsViewModel::Services{settings, history, permissions,   models,   smartModels,
                                           servers,  assets,  notifications, scheduler};
    }
    std::unique_ptr<SettingsViewModel> makeViewModel() {
        return std::make_unique<SettingsViewModel>(services());
    }

    // Adds an entry created `age` seconds before `now`.
    void addHistoryEntry(int n, double age) {
        // The age counts from the rig's clock at the time of this call; a later setNow() makes the
        // entry older or younger.
        const double created = secondsSinceReferenceDate(now()) - age;
        // The number is padded to the twelve digits of the last group, so 7 gives an id ending in
        // 000000000007 and different numbers give different ids.
        history.add(
            HistoryEntry{QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')),
                         created, QStringLiteral("text %1").arg(n), QStringLiteral("parakeet"),
                         QStringLiteral("English"), std::nullopt});
    }
    // Takes the journal's lines so far.
    Journal take() {
        // Emptying the journal here means the next take() holds only what was written in between;
        // a test often calls it just to drop the lines of its setup.
        Journal out = journal;
        journal.clear();
        return out;
    }
};

} // namespace hlv::test
