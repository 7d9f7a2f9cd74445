#include "HLVPlatform/Process/SpawnedProcess.h"

#include "HLVPlatform/Process/ChildReaper.h"
#include "HLVPlatform/Process/LaunchedChild.h"
#include "HLVPlatform/Process/ProcessLauncher.h"

#include <QFile>

#include <csignal>
#include <cstring>

#include <sys/stat.h>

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
    return std::shared_ptr<SpawnedProcess>(new SpawnedProcess(std::move(child)));
}

SpawnedProcess::SpawnedProcess(std::shared_ptr<LaunchedChild> child) : m_child(std::move(child)) {}

SpawnedProcess::~SpawnedProcess() {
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
    if (!m_child->signal(SIGTERM))
        return;
    ChildReaper::shared().adopt(m_child, std::chrono::milliseconds(graceMs));
}

bool SpawnedProcess::isRunningExecutable(const QString& path) const {
    return m_child->whileRunning([&path](pid_t pid) {
        struct stat running {};
        struct stat expected {};
        const QByteArray link = "/proc/" + QByteArray::number(pid) + "/exe";
        if (::stat(link.constData(), &running) != 0 ||
            ::stat(QFile::encodeName(path).constData(), &expected) != 0)
            return false;
        return running.st_dev == expected.st_dev && running.st_ino == expected.st_ino;
    });
}

} // namespace hlv
