#pragma once

#include "ByteBPE.h"

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <string>

namespace hlv::sage {

// The SAGE encoder-decoder run greedily over one request text.
class SageRunner {
public:
    static constexpr std::int64_t kPrefixId = 50357;
    static constexpr std::int64_t kDecoderStartId = 0;
    static constexpr std::int64_t kEndId = 2;
    static constexpr int kMaxDecoderSteps = 192;
    // A longer encoder input is refused: the model was trained on shorter texts, and without a
    // bound one large request could hold the worker for minutes.
    static constexpr std::size_t kMaxEncoderTokens = 512;

    // Throws Ort::Exception or std::runtime_error when anything cannot be loaded.
    explicit SageRunner(const std::string& modelFolder);

    // Throws on any runtime error or on a request it will not run.
    std::string punctuate(const std::string& utf8Text);

    const ByteBPE& tokenizer() const { return m_tokenizer; }

private:
    Ort::Env m_environment;
    Ort::SessionOptions m_sessionOptions;
    ByteBPE m_tokenizer;
    Ort::Session m_encoderSession{nullptr};
    Ort::Session m_decoderSession{nullptr};
};

} // namespace hlv::sage
