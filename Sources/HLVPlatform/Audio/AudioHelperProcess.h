#pragma once

#include "HLVPlatform/Bundle/Bundle.h"

#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace hlv {

class ChildProcess;

// One audio helper as a process: a child started from the bundle's workers, with its pipes and
// its standard error in the app's log under its name (ChildProcess), and an eventfd that makes a
// reader of its output give up.
class AudioHelperProcess {
public:
    static constexpr const char* kName = "hlv-audio-capture";

    // Starts the helper, playing sounds from `soundsFolder`; null when it cannot be started,
    // with the reason logged.
    static std::unique_ptr<AudioHelperProcess> start(const Bundle& bundle, const QString& soundsFolder);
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
    int output() const;
    int wake() const { return m_wake; }

private:
    AudioHelperProcess(std::unique_ptr<ChildProcess> child, int wake);

    std::unique_ptr<ChildProcess> m_child;
    int m_wake;
};

} // namespace hlv
