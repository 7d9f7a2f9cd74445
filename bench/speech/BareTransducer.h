#pragma once

#include "LogMelFeatures.h"

#include <onnxruntime_cxx_api.h>

#include <array>
#include <string>
#include <vector>

namespace hlv::bench {

// The reference for the worker: the same two graphs run straight on ONNX Runtime in this
// process; per window of the audio, cut where the worker cuts it (AudioWindows), features once,
// the encoder once, then the greedy token-and-duration loop, with no protocol or detokenisation
// around them. The tokens are kept, so that the worker's text can be checked against them.
class BareTransducer {
public:
    BareTransducer(Ort::Env& env, const std::string& modelDir, int encoderThreads);

    struct Outcome {
        size_t tokens = 0;
        size_t frames = 0;
        std::array<size_t, 5> durations{}; // how often each duration was chosen
        size_t steps = 0;                  // decoder+joint calls
        double encoderSeconds = 0, loopSeconds = 0;
        std::vector<std::vector<int>> windowTokens; // token ids, one list per window
    };
    Outcome run(const std::vector<float>& samples);

private:
    void runWindow(const float* samples, size_t count, Outcome& outcome);
    speech::LogMelFeatures m_features;
    Ort::Session m_encoder{nullptr};
    Ort::Session m_decoder{nullptr};
    Ort::MemoryInfo m_memory{nullptr};
};

} // namespace hlv::bench
