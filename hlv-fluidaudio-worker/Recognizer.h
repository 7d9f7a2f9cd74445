#pragma once

#include "LogMelFeatures.h"
#include "ParakeetModel.h"
#include "TdtGreedyDecoder.h"
#include "Vocabulary.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hlv::speech {

// Where long audio is cut: windows of at most kMaxWindowSamples, each cut placed at the
// quietest 100 ms in the last kSearchSamples before the limit, so words are rarely split.
class AudioWindows {
public:
    // The encoder's attention is trained on short inputs; 20 s keeps accuracy and memory sane.
    static constexpr size_t kMaxWindowSamples = 20 * 16000;
    static constexpr size_t kSearchSamples = 4 * 16000;
    static constexpr size_t kQuietBlockSamples = 1600; // 100 ms
    static constexpr size_t kSearchStepSamples = 160;  // 10 ms

    // [begin, end) sample ranges covering all of the audio in order.
    static std::vector<std::pair<size_t, size_t>> split(const float* samples, size_t count);
};

struct Recognition {
    std::string text;
    DecodedTokens tokens; // of all windows, frames counted per window
};

// Audio in, text out: features, encoder, greedy decoding and detokenisation per window.
class Recognizer {
public:
    static constexpr const char* kCopyBeingWritten =
        "the converted encoder's weights are being written by another program; running from the model file";

    // Precision "int8" reads the ".int8" graphs, anything else the plain ones; `derivedFolder`
    // keeps the encoder's converted copy (see ParakeetModel). Throws with a short reason when
    // something is missing or does not load.
    static std::unique_ptr<Recognizer> load(const std::string& modelDirectory, const std::string& precision,
                                            const std::string& derivedFolder = {});
    Recognizer(Vocabulary vocabulary, std::unique_ptr<ParakeetModel> model);

    // A program that asks to write the derived copy's weights during a long request is let in
    // before the next window: the rest of the request runs from the model file.
    Recognition recognize(const std::vector<float>& samples);

    // Called before each window but the first, as another program may act during a request.
    void setBetweenWindows(std::function<void(size_t window)> hook) { m_betweenWindows = std::move(hook); }

    ParakeetModel& model() { return *m_model; }
    const Vocabulary& vocabulary() const { return m_vocabulary; }
    const LogMelFeatures& features() const { return m_features; }

private:
    Vocabulary m_vocabulary;
    std::unique_ptr<ParakeetModel> m_model;
    LogMelFeatures m_features;
    TdtGreedyDecoder m_decoder;
    std::function<void(size_t)> m_betweenWindows;
};

} // namespace hlv::speech
