#pragma once

#include "HLVPlatform/Bundle/Bundle.h"

#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace hlv {

class LaunchedChild;
class StandardErrorLog;

// One audio helper as a process: the child started from the bundle's workers, the pipe to its
// standard input, the one from its standard output, and an eventfd that makes a reader of that
// output give up. What it says on standard error lands in the app's log under its name.
class AudioHelperProcess {
public:
    static constexpr const char* kName = "hlv-audio-capture";

    // Starts the helper, playing sounds from `soundsFolder`; null when it cannot be started,
    // with the reason logged.
    static std::unique_ptr<AudioHelperProcess> start(const Bundle& bundle, const QString& soundsFolder);
    AudioHelperProcess() = default;
    ~AudioHelperProcess();
    AudioHelperProcess(const AudioHelperProcess&) = delete;
    AudioHelperProcess& operator=(const AudioHelperProcess&) = delete;

    // Writes one line whole without blocking; false when its pipe is full or the helper gone.
    bool write(std::string_view line);
    // A helper whose input closes ends.
    void closeInput();
    // Kills it and wakes the reader: its output may be held open by a process it started.
    void kill();
    // Hands it to the shared reaper, which kills it after `grace` (none: never) if it still runs.
    void handOver(std::optional<std::chrono::milliseconds> grace);

    qint64 pid() const;
    bool isStopped() const;
    int output() const { return m_output; }
    int wake() const { return m_wake; }

private:
    std::shared_ptr<LaunchedChild> m_child;
    std::unique_ptr<StandardErrorLog> m_errors;
    int m_input = -1;
    int m_output = -1;
    int m_wake = -1;
};

} // namespace hlv
