/*
 * Captures the default input device on a dedicated thread and passes its samples to the installed
 * tap as interleaved floats. QtAudioInput holds the public state and forwards each start, stop and
 * probe to QtAudioCapture through blocking calls, so the Qt audio source is created, used and
 * destroyed on that thread. While it runs, the source writes bytes into QtAudioSink, which cuts
 * them into whole frames and calls back through QtAudioCapture to the handler. The handler pointer
 * is shared between threads under a mutex. Three triggers lead to the configuration notification:
 * Qt's device list signal, a source that stops with an error, and a timer that compares device
 * ids.
 */
#include "HLVPlatform/Audio/QtAudioInput.h"

#include "HLVPlatform/Notifications/NotificationCenter.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>

#include <cstring>

#include <vector>

namespace hlv {

namespace {
// WORKAROUND: Qt 6.4's PulseAudio layer updates its device list when a source goes away but
// never emits QMediaDevices::audioInputsChanged, and the running source reports no error. While
// recording we compare the default input with the one we opened this often.
constexpr int deviceWatchIntervalMs = 250;
} // namespace

// Receives what the audio source writes and hands whole frames to the tap.
class QtAudioSink final : public QIODevice {
public:
    using Deliver = std::function<void(const float*, std::size_t, int)>;
    QtAudioSink(int channels, Deliver deliver) : m_channels(channels), m_deliver(std::move(deliver)) {}

protected:
    qint64 readData(char*, qint64) override { return -1; }
    // A write may end in the middle of a frame, so the bytes go through m_pending and only whole
    // frames leave it. With 2 channels a frame is 8 bytes: a write of 20 bytes delivers 2 frames
    // and keeps 4 bytes, and a following write of 12 makes 16 and delivers 2 more.
    qint64 writeData(const char* data, qint64 length) override {
        m_pending.insert(m_pending.end(), data, data + length);
        const std::size_t frameBytes = sizeof(float) * static_cast<std::size_t>(m_channels);
        const std::size_t frames = m_pending.size() / frameBytes;
        if (frames > 0) {
            m_samples.resize(frames * static_cast<std::size_t>(m_channels));
            // The bytes are copied into a float vector because the byte buffer holds no float
            // objects to read directly.
            std::memcpy(m_samples.data(), m_pending.data(), frames * frameBytes);
            m_pending.erase(m_pending.begin(),
                            m_pending.begin() + static_cast<std::ptrdiff_t>(frames * frameBytes));
            m_deliver(m_samples.data(), frames, m_channels);
        }
        // The full length counts as consumed even when part of it waits in m_pending; a smaller
        // number would tell the source that those bytes were not taken.
        return length;
    }

private:
    int m_channels;
    Deliver m_deliver;
    std::vector<char> m_pending;
    std::vector<float> m_samples;
};

// The part of the input that lives on the audio thread.
class QtAudioCapture final : public QObject {
public:
    std::function<void(const float*, std::size_t, int)> deliver;
    std::function<void()> onFailure;

    // Keeps the device's preferred rate and channel count but always asks for float samples,
    // because QtAudioSink reads the bytes as floats without looking at the format.
    static QAudioFormat formatFor(const QAudioDevice& device) {
        QAudioFormat format;
        const QAudioFormat preferred = device.preferredFormat();
        format.setSampleRate(preferred.sampleRate());
        format.setChannelCount(preferred.channelCount());
        format.setSampleFormat(QAudioFormat::Float);
        return format;
    }

    bool start(std::size_t bufferFrames) {
        stop();
        const QAudioDevice device = QMediaDevices::defaultAudioInput();
        if (device.isNull())
            return false;
        const QAudioFormat format = formatFor(device);
        if (format.sampleRate() <= 0 || format.channelCount() <= 0)
            return false;
        m_source = std::make_unique<QAudioSource>(device, format);
        // The buffer size is set in bytes and before start(), where it takes effect: 2048 frames
        // of 2 float channels are 2048 * 8 = 16384 bytes.
        m_source->setBufferSize(static_cast<qsizetype>(bufferFrames) * format.bytesPerFrame());
        m_sink = std::make_unique<QtAudioSink>(format.channelCount(),
                                               [this](const float* s, std::size_t f, int c) {
                                                   if (deliver)
                                                       deliver(s, f, c);
                                               });
        m_sink->open(QIODevice::WriteOnly);
        m_source->start(m_sink.get());
        // QAudioSource::start() returns nothing in this mode, so a failed opening shows only in
        // the error and the state.
        if (m_source->error() != QAudio::NoError || m_source->state() == QAudio::StoppedState) {
            stop();
            return false;
        }
        // Connected only after a successful start, so an opening failure is reported by the return
        // value alone and onFailure covers later errors. A stop without an error is ignored.
        QObject::connect(m_source.get(), &QAudioSource::stateChanged, this, [this](QAudio::State state) {
            if (state == QAudio::StoppedState && m_source && m_source->error() != QAudio::NoError &&
                onFailure)
                onFailure();
        });
        return true;
    }

    // Disconnecting first keeps the state change caused by stop() from reaching the failure
    // handler. The source goes before the sink because it holds a plain pointer to the sink and
    // writes to it. Does nothing when no source exists, so start() can call it every time.
    void stop() {
        if (m_source) {
            m_source->disconnect(this);
            m_source->stop();
        }
        m_source.reset();
        m_sink.reset();
    }

    // Opens the device for a moment with a sink that discards the samples, leaving m_source alone.
    // The explicit source.stop() matters: the sink is declared last and so destroyed first, while
    // the source still points to it.
    bool probe() {
        const QAudioDevice device = QMediaDevices::defaultAudioInput();
        if (device.isNull())
            return false;
        QAudioSource source(device, formatFor(device));
        QtAudioSink sink(std::max(1, source.format().channelCount()), [](const float*, std::size_t, int) {});
        sink.open(QIODevice::WriteOnly);
        source.start(&sink);
        const bool ok = source.error() == QAudio::NoError && source.state() != QAudio::StoppedState;
        source.stop();
        return ok;
    }

private:
    std::unique_ptr<QAudioSource> m_source;
    std::unique_ptr<QtAudioSink> m_sink;
};

QtAudioInput::QtAudioInput(NotificationCenter& center, QObject* parent)
    : QObject(parent), m_center(center), m_devices(new QMediaDevices(this)) {
    m_thread.setObjectName(QStringLiteral("hlv-audio-input"));
    m_thread.start();
    // Created without a parent, since Qt refuses to move an object that has one to another thread;
    // the destructor deletes it instead.
    m_capture = new QtAudioCapture;
    m_capture->moveToThread(&m_thread);
    m_capture->deliver = [this](const float* samples, std::size_t frames, int channels) {
        std::shared_ptr<BufferHandler> handler;
        {
            // Only the pointer is copied under the lock. The handler then runs unlocked, so it can
            // install or remove a tap without deadlock, and the shared pointer keeps it alive if
            // it is replaced during the call. A call already under way can therefore still finish
            // after removeTap() returns.
            std::lock_guard lock(m_handlerMutex);
            handler = m_handler;
        }
        if (handler && *handler)
            (*handler)(samples, frames, channels);
    };
    m_capture->onFailure = [this] { postConfigurationChange(); };
    connect(m_devices, &QMediaDevices::audioInputsChanged, this, [this] {
        if (m_running)
            postConfigurationChange();
    });
    m_deviceWatch.setInterval(deviceWatchIntervalMs);
    connect(&m_deviceWatch, &QTimer::timeout, this, &QtAudioInput::checkDefaultDevice);
}

void QtAudioInput::checkDefaultDevice() {
    if (!m_running)
        return;
    // The default id alone is not enough: a device that has gone may still be named as the
    // default, so the opened id must also be found in the list of inputs.
    const QByteArray current = QMediaDevices::defaultAudioInput().id();
    bool present = false;
    for (const QAudioDevice& device : QMediaDevices::audioInputs())
        present = present || device.id() == m_deviceId;
    if (present && current == m_deviceId)
        return;
    // Report each change once.
    m_deviceId = present ? current : QByteArray();
    postConfigurationChange();
}

// The capture object must be deleted on its own thread while that thread's event loop still runs,
// so the deletion comes before quit(). wait() then makes sure the thread has ended before the
// QThread member is destroyed.
QtAudioInput::~QtAudioInput() {
    stop();
    QMetaObject::invokeMethod(
        m_capture, [capture = m_capture] { delete capture; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

void QtAudioInput::postConfigurationChange() {
    // The object is the AudioInput the observers were given, not the QObject part of us.
    m_center.post(QString::fromLatin1(audioInputConfigurationDidChange),
                  static_cast<const AudioInput*>(this));
}

AudioInputFormat QtAudioInput::inputFormat() {
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull())
        return {};
    const QAudioFormat preferred = device.preferredFormat();
    return {static_cast<double>(preferred.sampleRate()), preferred.channelCount()};
}

void QtAudioInput::installTap(std::size_t bufferFrames, BufferHandler handler) {
    std::lock_guard lock(m_handlerMutex);
    // Read by the next start(); a source that is already running keeps its buffer size, while the
    // new handler applies from the next delivery.
    m_bufferFrames = bufferFrames;
    m_handler = std::make_shared<BufferHandler>(std::move(handler));
}

void QtAudioInput::removeTap() {
    std::lock_guard lock(m_handlerMutex);
    m_handler.reset();
}

bool QtAudioInput::start() {
    bool ok = false;
    const std::size_t frames = m_bufferFrames;
    m_deviceId = QMediaDevices::defaultAudioInput().id();
    // The blocking call keeps the captured locals alive until the audio thread has filled in the
    // result. It would deadlock if called from the audio thread itself, so a tap handler must not
    // call start(), stop() or canOpenInputDevice() directly.
    QMetaObject::invokeMethod(
        m_capture, [&] { ok = m_capture->start(frames); }, Qt::BlockingQueuedConnection);
    m_running = ok;
    if (ok)
        m_deviceWatch.start();
    return ok;
}

void QtAudioInput::stop() {
    m_running = false;
    m_deviceWatch.stop();
    QMetaObject::invokeMethod(
        m_capture, [this] { m_capture->stop(); }, Qt::BlockingQueuedConnection);
}

bool QtAudioInput::canOpenInputDevice() {
    bool ok = false;
    QMetaObject::invokeMethod(
        m_capture, [&] { ok = m_capture->probe(); }, Qt::BlockingQueuedConnection);
    return ok;
}

} // namespace hlv
