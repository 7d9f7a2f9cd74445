/*
 * Connects the language-model server code to the real system: model assets and program path from
 * the bundle, the execution policy, process launching and the private runtime folder. Its methods
 * pass each request on and keep no results, so every call asks anew. Work meant for the
 * scheduler's thread goes to the Qt main thread.
 */
#include "HLVPrototype/Refinement/QwenServerEnvironment.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Paths/XdgPaths.h"
#include "HLVPlatform/Security/ExecutableRuntimePolicy.h"
#include "HLVPrototype/Models/SmartLocalAssets.h"

#include <QCoreApplication>

namespace hlv {

void postToMainThread(std::function<void()> fn) {
    // Queued even when the caller is already on the main thread, so fn runs later from the event
    // loop and not inside the caller.
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

bool SystemQwenServerEnvironment::isReady(SmartLocalModel model) {
    return SmartLocalAssets(m_bundle).isReady(model);
}

QString SystemQwenServerEnvironment::modelPath(SmartLocalModel model) {
    return SmartLocalAssets(m_bundle).modelURL(model);
}

QString SystemQwenServerEnvironment::serverProgram() {
    return SmartLocalAssets(m_bundle).serverURL();
}

bool SystemQwenServerEnvironment::mayExecute(const QString& program) {
    return ExecutableRuntimePolicy::mayExecute(program, m_bundle);
}

SpawnedProcess::LaunchResult SystemQwenServerEnvironment::launch(const QString& program,
                                                                 const QStringList& arguments) {
    return SpawnedProcess::launch(program, arguments);
}

bool SystemQwenServerEnvironment::isValidRunningProcess(const SpawnedProcess& process,
                                                        const QString& program) {
    return process.isRunningExecutable(program);
}

std::optional<QString> SystemQwenServerEnvironment::privateDirectory() {
    return XdgPaths::privateRuntimeDirectory();
}

void SystemQwenServerEnvironment::postToSchedulerThread(std::function<void()> fn) {
    // The main thread serves as the scheduler's thread here, which the main-thread test in the
    // QwenPersistentServer destructor relies on.
    postToMainThread(std::move(fn));
}

} // namespace hlv
