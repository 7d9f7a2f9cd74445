/*
 * Times the two model graphs and counts their steps while turning audio into token ids. run cuts
 * the samples into windows and passes them in order to runWindow, which computes features, runs
 * the encoder once and then steps the decoder over the encoded frames. The windows add to one
 * Outcome, so its times and counts are totals over the whole recording. Decoder state starts at
 * zero in each window, so no context crosses a window boundary.
 */
#include "BareTransducer.h"

#include "Recognizer.h"

#include <algorithm>
#include <chrono>

namespace hlv::bench {

namespace {

// One decoder output row holds the token scores at 0 to 8192, blank included as the last, and the
// five duration scores right after them, from index 8193.
constexpr int kVocabulary = 8193;
constexpr int kBlank = 8192;
constexpr int kState = 2 * 640;

Ort::SessionOptions options(int threads) {
    Ort::SessionOptions o;
    o.SetIntraOpNumThreads(threads);
    o.SetInterOpNumThreads(1);
    o.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    return o;
}

} // namespace

BareTransducer::BareTransducer(Ort::Env& env, const std::string& modelDir, int encoderThreads)
    : m_encoder(env, (modelDir + "/encoder-model.int8.onnx").c_str(), options(encoderThreads)),
      m_decoder(env, (modelDir + "/decoder_joint-model.int8.onnx").c_str(), options(1)),
      m_memory(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)) {}

BareTransducer::Outcome BareTransducer::run(const std::vector<float>& samples) {
    Outcome outcome;
    for (const auto& [begin, end] : speech::AudioWindows::split(samples.data(), samples.size()))
        runWindow(samples.data() + begin, end - begin, outcome);
    return outcome;
}

void BareTransducer::runWindow(const float* samples, size_t count, Outcome& outcome) {
    const auto begin = std::chrono::steady_clock::now();
    speech::Features features = m_features.compute(samples, count);
    // A window without frames returns before windowTokens gets its entry, so that list can be
    // shorter than the list of windows.
    if (features.frames == 0)
        return;
    const int64_t shape[3] = {1, speech::Features::kChannels, features.frames};
    const int64_t one[1] = {1};
    int64_t length = features.validFrames;
    // The tensors point at features.values and length without copying them, so both must stay
    // alive and in place until Run returns.
    Ort::Value encoderInputs[2] = {
        Ort::Value::CreateTensor<float>(m_memory, features.values.data(), features.values.size(), shape, 3),
        Ort::Value::CreateTensor<int64_t>(m_memory, &length, 1, one, 1)};
    const char* encoderIn[] = {"audio_signal", "length"};
    const char* encoderOut[] = {"outputs", "encoded_lengths"};
    auto encoded = m_encoder.Run(Ort::RunOptions{nullptr}, encoderIn, encoderInputs, 2, encoderOut, 2);
    const auto outShape = encoded[0].GetTensorTypeAndShapeInfo().GetShape();
    const int64_t channels = outShape[1], frames = outShape[2];
    // The encoder reports its own valid length, which can be less than the tensor's frame
    // dimension; frames past it are not decoded.
    const int64_t usable = std::min(frames, encoded[1].GetTensorData<int64_t>()[0]);
    const float* values = encoded[0].GetTensorData<float>();

    const auto encodedAt = std::chrono::steady_clock::now();
    // The clock started before the features were computed, so this figure covers feature
    // extraction as well as the encoder.
    outcome.encoderSeconds += std::chrono::duration<double>(encodedAt - begin).count();
    outcome.frames += size_t(usable);
    std::vector<int>& tokens = outcome.windowTokens.emplace_back();
    std::vector<float> frame(static_cast<size_t>(channels)), h(kState, 0.0f), c(kState, 0.0f);
    const int64_t frameShape[3] = {1, channels, 1}, targetShape[2] = {1, 1}, stateShape[3] = {2, 1, 640};
    int32_t target = kBlank, targetLength = 1;
    const char* decoderIn[] = {"encoder_outputs", "targets", "target_length", "input_states_1",
                               "input_states_2"};
    const char* decoderOut[] = {"outputs", "output_states_1", "output_states_2"};
    int64_t t = 0;
    int emitted = 0;
    while (t < usable) {
        // The encoder output is stored channel by channel, so one frame is gathered with a stride:
        // with 100 frames, channel 2 of frame 5 sits at index 205.
        for (int64_t k = 0; k < channels; ++k)
            frame[size_t(k)] = values[k * frames + t];
        Ort::Value inputs[5] = {
            Ort::Value::CreateTensor<float>(m_memory, frame.data(), frame.size(), frameShape, 3),
            Ort::Value::CreateTensor<int32_t>(m_memory, &target, 1, targetShape, 2),
            Ort::Value::CreateTensor<int32_t>(m_memory, &targetLength, 1, one, 1),
            Ort::Value::CreateTensor<float>(m_memory, h.data(), h.size(), stateShape, 3),
            Ort::Value::CreateTensor<float>(m_memory, c.data(), c.size(), stateShape, 3)};
        auto out = m_decoder.Run(Ort::RunOptions{nullptr}, decoderIn, inputs, 5, decoderOut, 3);
        const float* logits = out[0].GetTensorData<float>();
        const int token = int(std::max_element(logits, logits + kVocabulary) - logits);
        // Subtracting kVocabulary leaves a duration of 0 to 4, which is also a valid index into
        // durations: a maximum at index 8195 means 2.
        const int step =
            int(std::max_element(logits + kVocabulary, logits + kVocabulary + 5) - logits) - kVocabulary;
        ++outcome.durations[size_t(step)];
        ++outcome.steps;
        // Only a real token moves the decoder's state and target on. After a blank the next call
        // sees the same history with a later frame.
        if (token != kBlank) {
            std::copy_n(out[1].GetTensorData<float>(), kState, h.begin());
            std::copy_n(out[2].GetTensorData<float>(), kState, c.begin());
            target = token;
            tokens.push_back(token);
            ++outcome.tokens;
            ++emitted;
        }
        // A duration above 0 moves ahead by that many frames, even with a blank. With duration 0,
        // a token stays on the frame so that another can follow, but a blank must still advance by
        // one, or the next call would repeat the same input forever. The tenth token in a row on
        // one frame also forces the advance, which bounds the loop.
        if (step > 0) {
            t += step;
            emitted = 0;
        } else if (token == kBlank || emitted >= 10) {
            t += 1;
            emitted = 0;
        }
    }
    outcome.loopSeconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - encodedAt).count();
}

} // namespace hlv::bench
