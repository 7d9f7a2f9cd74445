#pragma once

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Process/SpawnedProcess.h"
#include "HLVPlatform/Scheduling/Scheduler.h"
#include "HLVPrototype/Core/SmartLocalModel.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace hlv {

// What a local language-model server needs from outside: the model and runtime files, the
// vetting of the server program, launching it, the private folder for its socket and key
// file, and the scheduler (with the thread it runs on) for the readiness poll.
class QwenServerEnvironment {
public:
    virtual ~QwenServerEnvironment() = default;

    virtual bool isReady(SmartLocalModel model) = 0;
    virtual QString modelPath(SmartLocalModel model) = 0;
    virtual QString serverProgram() = 0;
    virtual bool mayExecute(const QString& program) = 0;
    virtual SpawnedProcess::LaunchResult launch(const QString& program, const QStringList& arguments) = 0;
    virtual bool isValidRunningProcess(const SpawnedProcess& process, const QString& program) = 0;
    // A folder only the user can enter; nothing when none can be had.
    virtual std::optional<QString> privateDirectory() = 0;

    // Used only on its own thread, which postToSchedulerThread reaches; its wall clock may be
    // read anywhere.
    virtual Scheduler& scheduler() = 0;
    virtual void postToSchedulerThread(std::function<void()> fn) = 0;
};

// The app's environment: the bundle's runtime and model locations, the server program vetted
// by ExecutableRuntimePolicy as a file of the bundle, real child processes, the private runtime folder, and a
// scheduler on the main thread.
class SystemQwenServerEnvironment : public QwenServerEnvironment {
public:
    // `scheduler` belongs to the main thread and outlives this object; `bundle` is the one whose
    // files alone may be started.
    SystemQwenServerEnvironment(Scheduler& scheduler, const Bundle& bundle)
        : m_scheduler(scheduler), m_bundle(bundle) {}

    bool isReady(SmartLocalModel model) override;
    QString modelPath(SmartLocalModel model) override;
    QString serverProgram() override;
    bool mayExecute(const QString& program) override;
    SpawnedProcess::LaunchResult launch(const QString& program, const QStringList& arguments) override;
    bool isValidRunningProcess(const SpawnedProcess& process, const QString& program) override;
    std::optional<QString> privateDirectory() override;
    Scheduler& scheduler() override { return m_scheduler; }
    void postToSchedulerThread(std::function<void()> fn) override;

private:
    Scheduler& m_scheduler;
    Bundle m_bundle;
};

// Runs `fn` on the main thread's event loop (always later, never inline).
void postToMainThread(std::function<void()> fn);

} // namespace hlv
