// Runs a speech model's encoder over speech-like audio and writes its output frames, so the model
// generator can tune the decoder on what the encoder really produces:
//   bench-speech-encode ENCODER.onnx SECONDS OUT
// OUT: channels and frames as two little-endian int64, then frames x channels float32.
#include "LogMelFeatures.h"
#include "SpeechLikeAudio.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench-speech-encode ENCODER.onnx SECONDS OUT\n");
        return 2;
    }
    ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
    // ONNX Runtime reports errors such as an unreadable model by exceptions derived from
    // std::exception, so the handler below turns them into a message and exit code 1.
    try {
        const auto audio = hlv::bench::speechLikeAudio(size_t(std::atoi(argv[2])));
        hlv::speech::Features features = hlv::speech::LogMelFeatures().compute(audio.data(), audio.size());
        Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "bench-speech-encode");
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads(2);
        Ort::Session encoder(env, argv[1], options);
        const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        const int64_t shape[3] = {1, hlv::speech::Features::kChannels, features.frames}, one[1] = {1};
        int64_t length = features.validFrames;
        // These tensors borrow the memory of features.values and length, so both have to outlive
        // the Run call.
        Ort::Value inputs[2] = {
            Ort::Value::CreateTensor<float>(memory, features.values.data(), features.values.size(), shape, 3),
            Ort::Value::CreateTensor<int64_t>(memory, &length, 1, one, 1)};
        const char* in[] = {"audio_signal", "length"};
        const char* out[] = {"outputs", "encoded_lengths"};
        auto encoded = encoder.Run(Ort::RunOptions{nullptr}, in, inputs, 2, out, 2);
        const auto outShape = encoded[0].GetTensorTypeAndShapeInfo().GetShape();
        const int64_t channels = outShape[1], frames = outShape[2];
        // The smaller of the tensor's frame dimension and the encoder's reported length, so
        // padding at the end stays out of the file.
        const int64_t usable = std::min(frames, encoded[1].GetTensorData<int64_t>()[0]);
        const float* values = encoded[0].GetTensorData<float>();
        std::ofstream file(argv[3], std::ios::binary);
        // The header must match the data that follows, so it carries the usable frame count and
        // not the tensor's. With 4 channels and 10 usable frames the file is 16 + 4 x 10 x 4 = 176
        // bytes. Values go out in the machine's own byte order.
        file.write(reinterpret_cast<const char*>(&channels), sizeof channels);
        file.write(reinterpret_cast<const char*>(&usable), sizeof usable);
        // This transposes: the tensor keeps all frames of one channel together, while the file
        // keeps all channels of one frame together.
        for (int64_t t = 0; t < usable; ++t)
            for (int64_t c = 0; c < channels; ++c)
                file.write(reinterpret_cast<const char*>(&values[c * frames + t]), sizeof(float));
        // A failed open leaves the stream in a failed state through all the writes, so it shows up
        // here as exit code 1.
        return file ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-speech-encode: %s\n", error.what());
        return 1;
    }
}
