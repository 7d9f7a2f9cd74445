#pragma once

#include "LogMelFeatures.h"

#include <onnxruntime_cxx_api.h>

#include <array>
#include <string>
#include <vector>

namespace hlv::bench {

// The reference for the worker: the same two graphs run straight on ONNX Runtime in this
// process, features once, the encoder once, then the greedy token-and-duration loop, with no
// protocol, windows or detokenisation around them.
class BareTransducer {
public:
    BareTransducer(Ort::Env& env, const std::string& modelDir, int encoderThreads);

    struct Outcome {
        size_t tokens = 0;
        size_t frames = 0;
        std::array<size_t, 5> durations{}; // how often each duration was chosen
        size_t steps = 0;                  // decoder+joint calls
        double encoderSeconds = 0, loopSeconds = 0;
    };
    Outcome run(const std::vector<float>& samples);

private:
    speech::LogMelFeatures m_features;
    Ort::Session m_encoder{nullptr};
    Ort::Session m_decoder{nullptr};
    Ort::MemoryInfo m_memory{nullptr};
};

} // namespace hlv::bench
