#pragma once

#include "HLVPlatform/Audio/AudioInput.h"
#include "HLVPlatform/Bundle/Bundle.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace hlv {

class NotificationCenter;
class Scheduler;

// The default input device, recorded by the capture helper (a child process of the bundle
// running Qt Multimedia). Qt's sound-server layer connects once per process and can hang for
// good when the server goes away; in a child it is ended and replaced instead, and each open
// starts a fresh helper, so a server that came back or started late is found at the next open.
// Nothing here waits on the helper: its answer comes through the event loop, bounded by
// kOpenTimeLimit on the scheduler, and its buffers arrive on a reader thread of its own. A helper
// that ends while recording posts the configuration notification. Main thread, except the tap.
class AudioCaptureProcess final : public QObject, public AudioInput {
    Q_OBJECT
public:
    // How long the helper gets to connect to the sound server and open the device.
    static constexpr std::chrono::milliseconds kOpenTimeLimit{4000};
    // How long an opened device waits for start() before it is closed: a press released while
    // the device opened never starts, and the microphone must not stay open behind it.
    static constexpr std::chrono::milliseconds kUnstartedLimit{2000};
    // How long a helper whose input we closed gets to end before it is killed.
    static constexpr std::chrono::milliseconds kEndGrace{1000};
    static constexpr const char* kHelperName = "hlv-audio-capture";

    AudioCaptureProcess(Bundle bundle, Scheduler& scheduler, NotificationCenter& center,
                        QObject* parent = nullptr);
    ~AudioCaptureProcess() override;

    QCoro::Task<AudioInputStatus> open() override;
    AudioInputFormat inputFormat() override;
    void installTap(std::size_t bufferFrames, BufferHandler handler) override;
    void removeTap() override;
    bool start() override;
    void stop() override;

    // The process id of the current helper, 0 when there is none (for tests and logs).
    qint64 helperProcessId() const;

private:
    struct Helper;
    struct AnswerAwaiter;

    std::shared_ptr<Helper> launch();
    void readFromHelper(const std::shared_ptr<Helper>& helper);
    void answer(const std::shared_ptr<Helper>& helper, AudioInputStatus status, AudioInputFormat format);
    void end(const std::shared_ptr<Helper>& helper, bool kill);
    void joinEnded();
    void postConfigurationChange();

    Bundle m_bundle;
    Scheduler& m_scheduler;
    NotificationCenter& m_center;
    std::mutex m_handlerMutex;
    std::shared_ptr<BufferHandler> m_handler;
    std::size_t m_bufferFrames = 2048;
    std::shared_ptr<Helper> m_helper; // opened, perhaps recording
    AudioInputFormat m_format;
    std::vector<std::shared_ptr<Helper>> m_ending; // ended by us, reader not joined yet
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace hlv
