#include "HLVPlatform/Audio/AudioHelperProcess.h"

#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Process/ChildReaper.h"
#include "HLVPlatform/Process/LaunchedChild.h"
#include "HLVPlatform/Process/ProcessLauncher.h"
#include "HLVPlatform/Process/StandardErrorLog.h"
#include "HLVPlatform/Security/ExecutableRuntimePolicy.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace hlv {

namespace {

void closeIfOpen(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace

std::unique_ptr<AudioHelperProcess> AudioHelperProcess::start(const Bundle& bundle,
                                                              const QString& soundsFolder) {
    const auto notStarted = [](const QString& why) {
        Log::warning("audio", QStringLiteral("event=audio_helper_not_started reason=\"%1\"").arg(why));
        return nullptr;
    };
    const QString path = bundle.workersPath() + QLatin1Char('/') + QLatin1String(kName);
    const std::optional<VettedExecutable> vetted = ExecutableRuntimePolicy::vet(path, bundle);
    if (!vetted)
        return notStarted(QStringLiteral("%1 is missing or may not run").arg(path));
    auto helper = std::make_unique<AudioHelperProcess>();
    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
    int errorsOfChild[2] = {-1, -1};
    for (int* pipe : {toChild, fromChild, errorsOfChild})
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            const int error = errno;
            for (int* made : {toChild, fromChild, errorsOfChild})
                for (int i : {0, 1})
                    closeIfOpen(made[i]);
            return notStarted(QString::fromLocal8Bit(std::strerror(error)));
        }
    helper->m_input = toChild[1];
    helper->m_output = fromChild[0];
    // A helper that stopped reading must never block the main thread's writes.
    ::fcntl(helper->m_input, F_SETFL, ::fcntl(helper->m_input, F_GETFL) | O_NONBLOCK);
    helper->m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (helper->m_wake < 0) {
        const int error = errno;
        for (int* made : {toChild, errorsOfChild})
            for (int i : {0, 1})
                closeIfOpen(made[i]);
        closeIfOpen(fromChild[1]);
        return notStarted(QString::fromLocal8Bit(std::strerror(error)));
    }
    ProcessLauncher::Request request;
    request.program = vetted->realPath();
    request.executableFd = vetted->fd();
    request.arguments = {soundsFolder};
    // What it says on standard error (why a capture ended, why there is no server) lands in the
    // app's log under its name, as the workers' does.
    request.descriptors = {
        {STDIN_FILENO, toChild[0]}, {STDOUT_FILENO, fromChild[1]}, {STDERR_FILENO, errorsOfChild[1]}};
    request.lifetime = ProcessLauncher::Lifetime::endsWithApp;
    int error = 0;
    helper->m_child = ProcessLauncher::launch(request, &error);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    ::close(errorsOfChild[1]);
    if (!helper->m_child) {
        ::close(errorsOfChild[0]);
        return notStarted(QString::fromLocal8Bit(std::strerror(error)));
    }
    helper->m_errors = std::make_unique<StandardErrorLog>(errorsOfChild[0], QLatin1String(kName),
                                                          static_cast<pid_t>(helper->m_child->pid()));
    return helper;
}

AudioHelperProcess::~AudioHelperProcess() {
    closeIfOpen(m_input);
    closeIfOpen(m_output);
    closeIfOpen(m_wake);
}

bool AudioHelperProcess::write(std::string_view line) {
    if (m_input < 0)
        return false;
    const std::string text = std::string(line) + '\n';
    return ::write(m_input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void AudioHelperProcess::closeInput() {
    closeIfOpen(m_input);
}

void AudioHelperProcess::kill() {
    m_child->signal(SIGKILL);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(m_wake, &one, sizeof one);
}

void AudioHelperProcess::handOver(std::optional<std::chrono::milliseconds> grace) {
    ChildReaper::shared().adopt(m_child, grace);
}

qint64 AudioHelperProcess::pid() const {
    return m_child->pid();
}

bool AudioHelperProcess::isStopped() const {
    return m_child->isStopped();
}

} // namespace hlv
