/*
 * Ties a launched child to the lifetime of a handle. launch() yields either a handle or an error
 * text, and the handle forwards its queries to the shared LaunchedChild, which does the locking
 * and reaping.
 */
#include "HLVPlatform/Process/SpawnedProcess.h"

#include "HLVPlatform/Process/ChildReaper.h"
#include "HLVPlatform/Process/LaunchedChild.h"
#include "HLVPlatform/Process/ProcessLauncher.h"
#include "HLVPlatform/Util/RunningProgram.h"

#include <QFile>

#include <csignal>
#include <cstring>

namespace hlv {

SpawnedProcess::LaunchResult SpawnedProcess::launch(const QString& program, const QStringList& arguments) {
    ProcessLauncher::Request request;
    request.program = program;
    request.arguments = arguments;
    request.lifetime = ProcessLauncher::Lifetime::endsWithApp;
    int error = 0;
    std::shared_ptr<LaunchedChild> child = ProcessLauncher::launch(request, &error);
    if (!child)
        return QString::fromLocal8Bit(std::strerror(error));
    // The constructor is private, which std::make_shared could not call.
    return std::shared_ptr<SpawnedProcess>(new SpawnedProcess(std::move(child)));
}

SpawnedProcess::SpawnedProcess(std::shared_ptr<LaunchedChild> child) : m_child(std::move(child)) {}

SpawnedProcess::~SpawnedProcess() {
    // isRunning() reaps a child that has already ended; otherwise terminate() gives the reaper its
    // own share of m_child, so the child object outlives this handle.
    if (isRunning())
        terminate();
}

pid_t SpawnedProcess::pid() const {
    return m_child->pid();
}

bool SpawnedProcess::isRunning() const {
    return m_child->isRunning();
}

void SpawnedProcess::terminate(int graceMs) {
    // False here means already reaped, for example by an earlier isRunning(), so there is nothing
    // to hand over.
    if (!m_child->signal(SIGTERM))
        return;
    ChildReaper::shared().adopt(m_child, std::chrono::milliseconds(graceMs));
}

bool SpawnedProcess::isRunningExecutable(const QString& path) const {
    const std::string program = QFile::encodeName(path).toStdString();
    return m_child->whileRunning([&program](pid_t pid) { return processRunsProgram(pid, program); });
}

} // namespace hlv
