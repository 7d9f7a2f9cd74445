#pragma once

#include "HLVPlatform/Audio/AudioInput.h"

#include <QByteArray>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <memory>
#include <mutex>

class QMediaDevices;

namespace hlv {

class NotificationCenter;
class QtAudioCapture;

// The default input device through Qt Multimedia. The audio source lives on a thread of its
// own, so buffers keep coming while the main thread is busy; device changes reported by
// QMediaDevices, and a source that fails while running, post the configuration notification.
class QtAudioInput final : public QObject, public AudioInput {
    Q_OBJECT
public:
    explicit QtAudioInput(NotificationCenter& center, QObject* parent = nullptr);
    ~QtAudioInput() override;

    AudioInputFormat inputFormat() override;
    void installTap(std::size_t bufferFrames, BufferHandler handler) override;
    void removeTap() override;
    bool start() override;
    void stop() override;
    bool canOpenInputDevice() override;

private:
    void postConfigurationChange();
    void checkDefaultDevice();

    NotificationCenter& m_center;
    QMediaDevices* m_devices = nullptr;
    QThread m_thread;
    QtAudioCapture* m_capture = nullptr; // lives on m_thread
    std::mutex m_handlerMutex;
    std::shared_ptr<BufferHandler> m_handler;
    std::size_t m_bufferFrames = 2048;
    bool m_running = false;
    QByteArray m_deviceId; // the default input when the recording started
    QTimer m_deviceWatch;
};

} // namespace hlv
