/*
 * Turns audio samples into text, one window at a time. Loading checks the model files, then builds
 * the vocabulary, the model and a decoder that takes its blank id from the first and its duration
 * count from the second. Recognition cuts the audio at quiet places, runs each window through
 * features, encoder and greedy decoder, and joins the texts with spaces.
 */
#include "Recognizer.h"

#include <numeric>
#include <stdexcept>
#include <sys/stat.h>

namespace hlv::speech {

namespace {

// stat() follows symbolic links, so a link to a regular file is accepted for a model file.
bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Duration index i stands for i frames: a count of 5 gives 0, 1, 2, 3, 4.
std::vector<int> durationsFor(size_t count) {
    std::vector<int> durations(count);
    std::iota(durations.begin(), durations.end(), 0);
    return durations;
}

} // namespace

std::vector<std::pair<size_t, size_t>> AudioWindows::split(const float* samples, size_t count) {
    std::vector<std::pair<size_t, size_t>> windows;
    size_t begin = 0;
    // Audio of exactly kMaxWindowSamples stays whole, and empty audio yields the single window [0,
    // 0). For the first cut, limit is 320000 and blocks start from 256000 to 318400, so the cut
    // falls between 256800 and 319200. Each cut thus lies well past begin, which makes the loop
    // end.
    while (count - begin > kMaxWindowSamples) {
        const size_t limit = begin + kMaxWindowSamples;
        const size_t searchBegin = limit - kSearchSamples;
        // Energy of the 100 ms block starting at each 10 ms step, by a running sum of squares.
        size_t bestStart = limit - kQuietBlockSamples;
        double bestEnergy = -1.0;
        for (size_t start = searchBegin; start + kQuietBlockSamples <= limit; start += kSearchStepSamples) {
            double energy = 0.0;
            for (size_t i = start; i < start + kQuietBlockSamples; ++i)
                energy += double(samples[i]) * double(samples[i]);
            // The strict comparison keeps the earliest of equally quiet blocks; in pure silence
            // the first cut is at 256800.
            if (bestEnergy < 0.0 || energy < bestEnergy) {
                bestEnergy = energy;
                bestStart = start;
            }
        }
        const size_t cut = bestStart + kQuietBlockSamples / 2;
        windows.emplace_back(begin, cut);
        begin = cut;
    }
    windows.emplace_back(begin, count);
    return windows;
}

std::unique_ptr<Recognizer> Recognizer::load(const std::string& modelDirectory, const std::string& precision,
                                             const std::string& derivedFolder) {
    // Any precision other than empty or "fp32" goes into the name after a dot, as in
    // "encoder-model.int8.onnx".
    const std::string suffix = precision.empty() || precision == "fp32" ? "" : "." + precision;
    const std::string encoder = modelDirectory + "/encoder-model" + suffix + ".onnx";
    const std::string decoder = modelDirectory + "/decoder_joint-model" + suffix + ".onnx";
    const std::string vocabularyPath = modelDirectory + "/vocab.txt";
    for (const std::string* path : {&encoder, &decoder, &vocabularyPath})
        if (!isRegularFile(*path))
            throw std::runtime_error("model file missing: " + path->substr(path->rfind('/') + 1));
    std::string error;
    auto vocabulary = Vocabulary::load(vocabularyPath, &error);
    if (!vocabulary)
        throw std::runtime_error(error);
    auto model = std::make_unique<ParakeetModel>(encoder, decoder, vocabulary->size(), derivedFolder);
    return std::make_unique<Recognizer>(std::move(*vocabulary), std::move(model));
}

// The decoder's arguments read the members, since the parameters have been moved from. This relies
// on m_vocabulary and m_model being declared before m_decoder.
Recognizer::Recognizer(Vocabulary vocabulary, std::unique_ptr<ParakeetModel> model)
    : m_vocabulary(std::move(vocabulary)), m_model(std::move(model)),
      m_decoder(m_vocabulary.blankId(), durationsFor(m_model->durationCount())) {}

Recognition Recognizer::recognize(const std::vector<float>& samples) {
    Recognition out;
    const auto windows = AudioWindows::split(samples.data(), samples.size());
    for (size_t window = 0; window < windows.size(); ++window) {
        if (window > 0 && m_betweenWindows)
            m_betweenWindows(window);
        // The kernel lets a writer in after its lease-break time (45 s) whether or not the weights
        // are still mapped; a long request must not hold them that long.
        if (m_model->derivedCopyChanging())
            m_model->leaveDerivedCopy(kCopyBeingWritten);
        const auto [begin, end] = windows[window];
        const Features features = m_features.compute(samples.data() + begin, end - begin);
        if (features.frames == 0)
            continue;
        const EncodedAudio encoded = m_model->encode(features);
        auto joint = m_model->joint(encoded);
        DecodedTokens decoded = m_decoder.decode(*joint, encoded.usableFrames());
        const std::string text = m_vocabulary.detokenize(decoded.tokens);
        if (!text.empty()) {
            if (!out.text.empty())
                out.text += ' ';
            out.text += text;
        }
        out.tokens.tokens.insert(out.tokens.tokens.end(), decoded.tokens.begin(), decoded.tokens.end());
        out.tokens.frames.insert(out.tokens.frames.end(), decoded.frames.begin(), decoded.frames.end());
    }
    return out;
}

} // namespace hlv::speech
