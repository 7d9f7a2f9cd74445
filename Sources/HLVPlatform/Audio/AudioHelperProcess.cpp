/*
 * Vets the helper's executable in the bundle, launches it and ties the child to an eventfd in one
 * owning object. Commands go out through write(), while a reader takes output() together with
 * wake(), which kill() makes readable. Most other calls pass straight to the ChildProcess.
 */
#include "HLVPlatform/Audio/AudioHelperProcess.h"

#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Process/ChildProcess.h"
#include "HLVPlatform/Security/ExecutableRuntimePolicy.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

namespace hlv {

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
    // Made before the child, so that a failure here leaves no child to end.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
        return notStarted(QString::fromLocal8Bit(std::strerror(errno)));
    int error = 0;
    std::unique_ptr<ChildProcess> child = ChildProcess::launch(*vetted, {soundsFolder}, &error);
    // No object owns the eventfd yet, so this path has to close it itself.
    if (!child) {
        ::close(wake);
        return notStarted(QString::fromLocal8Bit(std::strerror(error)));
    }
    return std::unique_ptr<AudioHelperProcess>(new AudioHelperProcess(std::move(child), wake));
}

AudioHelperProcess::AudioHelperProcess(std::unique_ptr<ChildProcess> child, int wake)
    : m_child(std::move(child)), m_wake(wake) {}

AudioHelperProcess::~AudioHelperProcess() {
    // Reset by hand because members are destroyed only after this body, which would close the
    // eventfd while the child still existed.
    m_child.reset();
    ::close(m_wake);
}

bool AudioHelperProcess::write(std::string_view line) {
    const int input = m_child->inputFd();
    if (input < 0)
        return false;
    const std::string text = std::string(line) + '\n';
    // Text and newline go in a single call: a pipe takes up to PIPE_BUF bytes (4096 on Linux)
    // whole or not at all, so a command of at most 256 is never split. An error gives -1, which
    // also compares unequal.
    return ::write(input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void AudioHelperProcess::closeInput() {
    m_child->closeInput();
}

void AudioHelperProcess::kill() {
    m_child->signal(SIGKILL);
    const std::uint64_t one = 1;
    // The eventfd stays readable until its counter is read, so a reader that polls later still
    // sees the wake.
    [[maybe_unused]] const auto n = ::write(m_wake, &one, sizeof one);
}

void AudioHelperProcess::handOver(std::optional<std::chrono::milliseconds> grace) {
    m_child->handOver(grace);
}

qint64 AudioHelperProcess::pid() const {
    return m_child->pid();
}

bool AudioHelperProcess::isStopped() const {
    return m_child->isStopped();
}

int AudioHelperProcess::output() const {
    return m_child->outputFd();
}

} // namespace hlv
