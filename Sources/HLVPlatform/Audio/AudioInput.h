#pragma once

#include <QCoroTask>

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

namespace hlv {

// Posted on a notification centre, with the input as object, when the input's configuration
// changes (the default device went away, another one became the default, or the sound server
// ended) while it records, from any thread.
inline constexpr const char* audioInputConfigurationDidChange = "HLV.AudioInputConfigurationDidChange";
// In the notification's user info: true when what changed is that the sound server stopped or
// was restarted, rather than the device.
inline constexpr const char* audioInputServerWentKey = "serverWent";

struct AudioInputFormat {
    double sampleRate = 0; // Hz; 0 when there is no usable input
    int channelCount = 0;
};

// What opening the microphone came to.
enum class AudioInputStatus {
    ready,
    noSoundServer,
    noMicrophone, // the sound server has no input device
    failed,       // the device did not open
    timedOut,     // the sound server or the audio layer did not open the device in time
};

// Whether the caller of an open still wants the microphone: owned by the caller, read by the
// open. A stop request on its token says the caller no longer does (a push-to-talk key went up);
// renew() wants it again (the key went down again before the open ended) under a fresh token,
// which an open that saw the stop reads when it looks again. Main thread only.
class MicrophoneWanted {
public:
    bool wanted() const { return !m_source.stop_requested(); }
    std::stop_token token() const { return m_source.get_token(); }
    void withdraw() { m_source.request_stop(); }
    void renew() {
        if (m_source.stop_requested())
            m_source = std::stop_source();
    }

private:
    std::stop_source m_source;
};

// The microphone: the default input device, delivering 32-bit float buffers at the device's
// own rate to one tap on the input's own thread.
class AudioInput {
public:
    // Interleaved samples, `frames` frames of `channels` channels; null samples when a buffer
    // carries no float data.
    using BufferHandler = std::function<void(const float* samples, std::size_t frames, int channels)>;
    virtual ~AudioInput() = default;

    // Connects to the sound server and opens the default device, within a time limit; the
    // caller never waits longer. A device opened and not started is closed by the next open
    // or by stop. The open reads `wanted` (none: always wanted) before it tries again and once
    // the device opened: the microphone never opens anew, nor stays open, for a caller that no
    // longer wants it. An open still waiting for its device when it is withdrawn may end soon
    // rather than at its limit.
    virtual QCoro::Task<AudioInputStatus> open(std::shared_ptr<const MicrophoneWanted> wanted = {}) = 0;
    // The format buffers will have: the opened device's rate and channel count.
    virtual AudioInputFormat inputFormat() = 0;
    // Buffers of about `bufferFrames` frames go to `handler` while the input runs.
    virtual void installTap(std::size_t bufferFrames, BufferHandler handler) = 0;
    virtual void removeTap() = 0;
    // Starts delivering from the opened device without waiting; false when none is open.
    virtual bool start() = 0;
    // Stops delivering and closes the device.
    virtual void stop() = 0;
    // Whether audio arrives as it is heard, so that audio falling behind the clock means the
    // input stalled; an input that hands over prepared audio at once does not.
    virtual bool deliversLive() const { return false; }
    // While started: false once no more audio can come (what carried it ended), so a caller
    // need not wait for the audio to fall behind the clock.
    virtual bool delivering() const { return true; }
};

} // namespace hlv
