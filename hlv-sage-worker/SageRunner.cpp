/*
 * Turns one text into another with two ONNX sessions, an encoder and a decoder. The text becomes
 * token ids behind a prefix id, and the encoder runs over them once. The decoder then runs step by
 * step over everything chosen so far, and each step adds the highest-scoring id until the end id
 * or the step limit. The tokenizer turns the collected ids back into text.
 */
#include "SageRunner.h"

#include <stdexcept>

namespace hlv::sage {

namespace {
constexpr int kIntraOpThreads = 4;
} // namespace

// Both sessions start out null and are created in the body, because the options must be complete
// before a session is built from them.
SageRunner::SageRunner(const std::string& modelFolder)
    : m_environment(ORT_LOGGING_LEVEL_ERROR, "hlv-sage"), m_sessionOptions(), m_tokenizer(modelFolder) {
    m_environment.DisableTelemetryEvents();
    m_sessionOptions.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    m_sessionOptions.SetIntraOpNumThreads(kIntraOpThreads);
    m_encoderSession = Ort::Session(m_environment, (modelFolder + "/encoder_model_quantized.onnx").c_str(),
                                    m_sessionOptions);
    m_decoderSession = Ort::Session(m_environment, (modelFolder + "/decoder_model_quantized.onnx").c_str(),
                                    m_sessionOptions);
}

std::string SageRunner::punctuate(const std::string& utf8Text) {
    std::vector<std::int64_t> ids{kPrefixId};
    // One place goes to the prefix id.
    const std::optional<std::vector<std::int64_t>> encoded =
        m_tokenizer.encode(utf8Text, kMaxEncoderTokens - 1);
    // At most 511 text ids pass, which with the prefix makes 512.
    if (!encoded)
        throw std::runtime_error("request too long for the encoder");
    ids.insert(ids.end(), encoded->begin(), encoded->end());
    const auto n = static_cast<std::int64_t>(ids.size());
    // All ones: a single text is run without padding, so every position counts.
    std::vector<std::int64_t> mask(ids.size(), 1);

    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::int64_t inputShape[] = {1, n};
    // These tensors refer to the vectors' memory without copying it, so ids must stay unchanged
    // through the encoder run and mask through the whole decoder loop.
    Ort::Value encoderInputs[] = {
        Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(), inputShape, 2),
        Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), inputShape, 2),
    };
    const char* encoderInputNames[] = {"input_ids", "attention_mask"};
    const char* encoderOutputNames[] = {"last_hidden_state"};
    std::vector<Ort::Value> encoderOutputs = m_encoderSession.Run(Ort::RunOptions{nullptr}, encoderInputNames,
                                                                  encoderInputs, 2, encoderOutputNames, 1);
    if (encoderOutputs.size() != 1 || !encoderOutputs[0].IsTensor())
        throw std::runtime_error("encoder gave no hidden state");

    std::vector<std::int64_t> decoded{kDecoderStartId};
    const char* decoderInputNames[] = {"encoder_attention_mask", "input_ids", "encoder_hidden_states"};
    const char* decoderOutputNames[] = {"logits"};
    for (int step = 0; step < kMaxDecoderSteps; ++step) {
        const auto m = static_cast<std::int64_t>(decoded.size());
        const std::int64_t decodedShape[] = {1, m};
        // Built anew in each step, since decoded grows and push_back may move its storage.
        Ort::Value decoderInputs[] = {
            Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), inputShape, 2),
            Ort::Value::CreateTensor<std::int64_t>(memory, decoded.data(), decoded.size(), decodedShape, 2),
            std::move(encoderOutputs[0]),
        };
        std::vector<Ort::Value> outputs = m_decoderSession.Run(Ort::RunOptions{nullptr}, decoderInputNames,
                                                               decoderInputs, 3, decoderOutputNames, 1);
        // The hidden state was moved into the inputs, not copied. Without moving it back, the next
        // step would pass an empty value.
        encoderOutputs[0] = std::move(decoderInputs[2]);

        // Check the logits before reading them: a float tensor [1, m, V] with V > 0.
        if (outputs.size() != 1 || !outputs[0].IsTensor())
            throw std::runtime_error("decoder gave no logits");
        const Ort::TensorTypeAndShapeInfo info = outputs[0].GetTensorTypeAndShapeInfo();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
            throw std::runtime_error("logits are not float32");
        const std::vector<std::int64_t> shape = info.GetShape();
        if (shape.size() != 3 || shape[0] != 1 || shape[1] != m || shape[2] <= 0)
            throw std::runtime_error("logits have an unexpected shape");
        const std::int64_t vocabularySize = shape[2];
        if (info.GetElementCount() != static_cast<std::size_t>(m * vocabularySize))
            throw std::runtime_error("logits have an unexpected size");

        // Only the row of the last position predicts the next id. With m = 3 and V = 10 it starts
        // at offset 20.
        const float* last = outputs[0].GetTensorData<float>() + (m - 1) * vocabularySize;
        std::int64_t next = 0;
        // The strict comparison keeps the lowest id on a tie.
        for (std::int64_t v = 1; v < vocabularySize; ++v)
            if (last[v] > last[next])
                next = v;
        // Added before the end check, so decode also receives the end id, as well as the start id.
        decoded.push_back(next);
        if (next == kEndId)
            break;
    }
    return m_tokenizer.decode(decoded);
}

} // namespace hlv::sage
