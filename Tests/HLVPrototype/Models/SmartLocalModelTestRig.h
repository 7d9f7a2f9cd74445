/*
 * Supplies what a test needs to run the model manager without a network or real model files. The
 * rig owns a temporary home and bundle, the manager's collaborators and a fake installer, and make
 * wires them into a new manager. Installs run on worker threads and meet the test thread in the
 * fake installer, whose mutex and condition variable let a test see them start, hold them and
 * release them. The rig must outlive the managers it makes, since the functions it hands them
 * point back to it and its installer.
 */
#pragma once

#include "HLVPrototype/Core/SmartLocalModel.h"
#include "HLVPrototype/Models/Downloads/HTTPDownloadControl.h"
#include "HLVPrototype/Models/Downloads/ModelDownloadPriorityCoordinator.h"
#include "HLVPrototype/Models/Files/FilePicker.h"
#include "HLVPrototype/Models/Files/OptionalModelStaging.h"
#include "HLVPrototype/Models/SageNativeAssets.h"
#include "HLVPrototype/Models/SmartLocalModelManager.h"
#include "ModelTestFiles.h"

#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Paths/XdgPaths.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVUpdatePolicy/UpdateAdmissionGate.h"
#include "TestSupport/TestHelpers.h"

#include <QFile>
#include <QStringList>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace hlv::test {

// Lets a test use model files of a few kilobytes.
inline constexpr qint64 kSmallModelMinimum = 4'096;

// A model file that passes the readiness check: the GGUF magic, one byte over the minimum.
inline QByteArray usableModelBytes(SmartLocalModel model) {
    // The 4 bytes of the magic plus the minimum less 3 give the minimum plus 1: 4 + 4,093 = 4,097
    // for a minimum of 4,096. Call it while the rig keeps the minimum low, or the array grows to
    // the size of a real model.
    QByteArray bytes =
        QByteArrayLiteral("GGUF") + contentsFor(rawValue(model), int(info(model).minimumSize) - 3);
    return bytes;
}

// The installers as the manager sees them: succeed by writing a usable model, fail with a
// given error, report progress, or hold until released or cancelled. Called on worker threads.
class FakeOptionalInstaller {
public:
    // These four settings are plain fields that workers read, so change them only while no install
    // is using them.
    bool hold = false;
    // Negative means no progress is reported; 0 counts as a real value.
    double progress = -1;
    std::optional<DownloadError> error;
    // Lets an install fail and still leave a usable model behind.
    bool writeModelDespiteError = false;

    SmartLocalModelManager::ModelInstall modelFunction(QString applicationSupport) {
        return [this, applicationSupport](SmartLocalModel model,
                                          const std::shared_ptr<HTTPDownloadControl>& control,
                                          std::stop_token stop) -> std::optional<DownloadError> {
            {
                // Recorded before any waiting, so the count covers installs that were started,
                // including those cancelled later.
                std::lock_guard lock(m_lock);
                m_models.push_back(model);
            }
            // A stop takes precedence over the error set by the test and leaves no file, even with
            // writeModelDespiteError.
            if (!wait(control, stop))
                return cancellationError();
            if (!error || writeModelDespiteError)
                writeFile(OptionalModelStaging::installedModelFile(applicationSupport, model),
                          usableModelBytes(model));
            return error;
        };
    }
    SmartLocalModelManager::SageInstall sageFunction(QString applicationSupport) {
        return [this, applicationSupport](const std::shared_ptr<HTTPDownloadControl>& control,
                                          std::stop_token stop) -> std::optional<DownloadError> {
            {
                std::lock_guard lock(m_lock);
                ++m_sageCalls;
            }
            if (!wait(control, stop))
                return cancellationError();
            if (!error || writeModelDespiteError)
                for (const QString& name : SageNativeAssets::requiredFiles())
                    writeFile(OptionalModelStaging::installedSageFolder(applicationSupport) +
                                  QLatin1Char('/') + name,
                              name.toUtf8());
            return error;
        };
    }

    int modelCalls() const {
        std::lock_guard lock(m_lock);
        return int(m_models.size());
    }
    std::vector<SmartLocalModel> modelsAsked() const {
        std::lock_guard lock(m_lock);
        return m_models;
    }
    int sageCalls() const {
        std::lock_guard lock(m_lock);
        return m_sageCalls;
    }
    // Installs now blocked in wait. Each has already reported its progress and registered its
    // control, so a test that sees the count can rely on both.
    int waiting() const {
        std::lock_guard lock(m_lock);
        return m_waiting;
    }
    void releaseAll() {
        std::lock_guard lock(m_lock);
        // Stays set from here on, so later installs pass straight through even while hold is true.
        m_released = true;
        m_changed.notify_all();
    }
    void setPhase(const QString& phase) {
        std::lock_guard lock(m_lock);
        // Reaches the controls of finished installs too, as the list is not pruned.
        for (const auto& control : m_controls)
            control->setPhase(phase);
    }

private:
    // False when the install was cancelled.
    bool wait(const std::shared_ptr<HTTPDownloadControl>& control, std::stop_token stop) {
        if (progress >= 0)
            control->updateExternalProgress(progress, QStringLiteral("Downloading"));
        // Registered before the lock is taken: a stop already requested runs it at once.
        std::stop_callback wake(stop, [this] {
            // Taking the lock keeps the wake-up from falling between the waiter's check and its
            // sleep, where it would be lost.
            std::lock_guard inner(m_lock);
            m_changed.notify_all();
        });
        // Declared after wake so that it unlocks first on return. The destructor of wake waits for
        // a callback running on another thread, and that callback needs this lock; the other order
        // could deadlock.
        std::unique_lock lock(m_lock);
        m_controls.push_back(control);
        if (hold) {
            ++m_waiting;
            m_changed.wait(lock, [&] { return stop.stop_requested() || m_released; });
            --m_waiting;
        }
        // Checked again even after a release, or when nothing was held, so a stop still counts as
        // a cancellation.
        return !stop.stop_requested();
    }

    mutable std::mutex m_lock;
    std::condition_variable_any m_changed;
    std::vector<SmartLocalModel> m_models;
    std::vector<std::shared_ptr<HTTPDownloadControl>> m_controls;
    int m_sageCalls = 0;
    int m_waiting = 0;
    bool m_released = false;
};

// Answers the file picker's questions from a script and records each title.
class ScriptedFilePicker final : public FilePicker {
public:
    // Used front to back. An empty entry, like a queue that has run out, means nothing was chosen.
    std::deque<std::optional<QString>> answers;
    QStringList titles;

    std::optional<QString> chooseFile(const QString& title) override {
        titles.append(title);
        if (answers.empty())
            return std::nullopt;
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
    // Folder questions draw on the same answers and titles as file questions, so a script lists
    // both in the order they are asked.
    std::optional<QString> chooseFolder(const QString& title, const QString&) override {
        return chooseFile(title);
    }
};

// A home and a bundle of their own, the manager's collaborators, and the files that make
// models ready. Every model's minimum size is lowered to kSmallModelMinimum while it lives.
class SmartLocalModelTestRig {
public:
    SmartLocalModelTestRig() {
        for (SmartLocalModel model : allCases<SmartLocalModel>())
            setMinimumSizeForTesting(model, kSmallModelMinimum);
        info = TemporaryBundle::defaultInfo();
        info[QStringLiteral("CFBundleIdentifier")] = QStringLiteral("app.halvane.mac.lite");
        info[QStringLiteral("HLVModelDownloaderServiceName")] =
            QStringLiteral("app.halvane.mac.lite.model-downloader");
        bundle.writeInfo(info);
    }
    ~SmartLocalModelTestRig() {
        // The lowered minimum lives outside the rig; left in place, it would carry over to later
        // tests in the same process.
        for (SmartLocalModel model : allCases<SmartLocalModel>())
            setMinimumSizeForTesting(model, std::nullopt);
    }

    // With resume set, the manager takes up the stored requests. The info map and verifyingCore
    // are read through functions, so a test can change them afterwards. Calling make again on the
    // same rig acts as a new launch, because defaults and files persist.
    std::unique_ptr<SmartLocalModelManager> make(bool resume) {
        return std::make_unique<SmartLocalModelManager>(
            SmartLocalModelManager::Dependencies{
                defaults, center, scheduler, priority, withoutUpdater ? nullptr : &gate,
                [this] { return info; }, [this] { return verifyingCore; },
                installer.modelFunction(applicationSupport()), installer.sageFunction(applicationSupport()),
                picker, applicationSupport(), Bundle(bundle.root())},
            resume);
    }

    static QString applicationSupport() { return XdgPaths::applicationSupport(); }
    QString runtimeFile(const QString& name) const {
        return bundle.root() + QStringLiteral("/Resources/Runtime/llama-b10448/") + name;
    }
    static void writeExecutable(const QString& path) {
        writeFile(path, "#!/bin/sh\nexit 0\n");
        // Writing the content does not make the file executable, so the permission is set
        // explicitly.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    void installRuntime() const { writeExecutable(runtimeFile(QStringLiteral("llama-server"))); }
    void installSageWorker() const {
        writeExecutable(bundle.root() + QStringLiteral("/Resources/Workers/hlv-sage-worker"));
    }
    static void installModelFile(SmartLocalModel model) {
        writeFile(OptionalModelStaging::installedModelFile(applicationSupport(), model),
                  usableModelBytes(model));
    }
    static void installSageFiles(const QString& folder) {
        // Each required file holds its own name, enough to make it exist and not be empty.
        for (const QString& name : SageNativeAssets::requiredFiles())
            writeFile(folder + QLatin1Char('/') + name, name.toUtf8());
    }

    TemporaryHome home;
    TemporaryBundle bundle;
    // Starts out equal to the info written to the bundle; later edits reach the manager but not
    // that file.
    QVariantMap info;
    InMemoryUserDefaults defaults;
    NotificationCenter center;
    VirtualScheduler scheduler;
    ModelDownloadPriorityCoordinator priority;
    UpdateAdmissionGate gate;
    bool verifyingCore = false;
    bool withoutUpdater = false;
    FakeOptionalInstaller installer;
    ScriptedFilePicker picker;
};

} // namespace hlv::test
