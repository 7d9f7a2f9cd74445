#pragma once

#include <cstddef>
#include <functional>

namespace hlv {

// Posted on a notification centre, with the input as object, when the input's configuration
// changes (the default device went away or another one became the default), from any thread.
inline constexpr const char* audioInputConfigurationDidChange = "HLV.AudioInputConfigurationDidChange";

struct AudioInputFormat {
    double sampleRate = 0; // Hz; 0 when there is no usable input
    int channelCount = 0;
};

// The microphone: the default input device, delivering 32-bit float buffers at the device's
// own rate to one tap on the input's own thread.
class AudioInput {
public:
    // Interleaved samples, `frames` frames of `channels` channels; null samples when a buffer
    // carries no float data.
    using BufferHandler = std::function<void(const float* samples, std::size_t frames, int channels)>;
    virtual ~AudioInput() = default;

    // The format buffers will have: the default device's rate and channel count.
    virtual AudioInputFormat inputFormat() = 0;
    // Buffers of about `bufferFrames` frames go to `handler` while the input runs.
    virtual void installTap(std::size_t bufferFrames, BufferHandler handler) = 0;
    virtual void removeTap() = 0;
    // Opens the default device and starts delivering; false when that fails.
    virtual bool start() = 0;
    virtual void stop() = 0;
    // Whether an input device can be opened at all.
    virtual bool canOpenInputDevice() = 0;
};

} // namespace hlv
