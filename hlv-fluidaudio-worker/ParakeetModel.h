#pragma once

#include "LogMelFeatures.h"
#include "ReadLease.h"
#include "TdtGreedyDecoder.h"

#include <onnxruntime_cxx_api.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hlv::speech {

// Encoder output for one utterance: [channels][frames] as the encoder wrote it.
struct EncodedAudio {
    std::vector<float> values;
    int64_t channels = 0;
    int64_t frames = 0;        // T'
    int64_t encodedLength = 0; // what the encoder reports as valid; may exceed frames
    int64_t usableFrames() const { return encodedLength < frames ? encodedLength : frames; }
};

// The two ONNX graphs of the export on ONNX Runtime's CPU provider, each in a session of its
// own. Not thread-safe; one request at a time.
class ParakeetModel {
public:
    // Encoder: every CPU this process may run on, for the big matrix products (the user waits
    // for them after the key release). Decoder+joint: one small call per step, where a thread
    // pool only adds hand-over cost. `allowedCpus` is how many CPUs that is; 0 when unknown.
    static int encoderThreads(size_t allowedCpus);
    static constexpr int kDecoderThreads = 1;

    // Throws Ort::Exception or std::runtime_error when a graph does not load or does not have
    // the expected inputs and outputs. With a `derivedFolder`, the encoder runs from its
    // optimised copy there (made on first use, see DerivedModelFile), its large weights mapped
    // from the copy's weights file; without one, or when no copy can be made, from the model file
    // itself. A copy that does not load is removed, and the model file used; not when it failed
    // for want of memory, or the model file does not load either: the copy was not at fault.
    ParakeetModel(const std::string& encoderPath, const std::string& decoderJointPath, size_t vocabularySize,
                  const std::string& derivedFolder = {});

    // Writes the encoder's optimised graph to `destination`, and its weights of a mebibyte and more
    // to `weightsFileName` beside it.
    static bool convertEncoder(const std::string& source, const std::string& destination,
                               const std::string& weightsFileName, std::string* error);

    // Where the encoder was loaded from, and why not from a derived copy when that failed.
    const std::string& encoderSource() const { return m_encoderSource; }
    const std::string& derivedFailure() const { return m_derivedFailure; }
    // Whether the derived copy in use was made by this start.
    bool derivedRebuilt() const { return m_derivedRebuilt; }

    // Whether a program wants to write the derived copy's weights, which the encoder maps; it
    // waits until leaveDerivedCopy() lets go of them.
    bool derivedCopyChanging() const { return m_weightsLease && m_weightsLease->broken(); }
    // Loads the encoder from the model file instead of the derived copy and lets go of the copy;
    // `reason` becomes derivedFailure(). Throws as the constructor does, and the next encode()
    // tries the model file again.
    void leaveDerivedCopy(const std::string& reason);

    enum class CopyReturn {
        none,    // no copy was left for a writer
        waiting, // a program still has its weights open for writing
        back,    // the copy was unchanged, and the encoder runs from it again
        changed, // it changed (or went), and the model file stays in use
    };
    // After leaveDerivedCopy(): goes back to the copy once no program has its weights open for
    // writing any more, if neither its graph nor its weights changed meanwhile.
    CopyReturn returnToDerivedCopy();
    bool awaitingDerivedCopy() const { return m_leftCopy.has_value(); }
    // Whether the encoder's pool threads each run on a CPU of their own.
    bool encoderPinned() const { return m_callerCpu >= 0; }
    ~ParakeetModel();

    EncodedAudio encode(const Features& features);

    // The decoder+joint bound to one encoded utterance.
    std::unique_ptr<TransducerJoint> joint(const EncodedAudio& encoded);

    size_t vocabularySize() const { return m_vocabularySize; }
    size_t durationCount() const { return m_durationCount; }

private:
    class Joint;
    Ort::Env m_env;
    // On the derived copy's weights while the encoder maps them; outlives the encoder's session.
    std::unique_ptr<ReadLease> m_weightsLease;
    Ort::Session m_encoder{nullptr};
    Ort::Session m_decoder{nullptr};
    Ort::MemoryInfo m_memory{nullptr};
    size_t m_vocabularySize;
    size_t m_durationCount = 0;
    ONNXTensorElementDataType m_targetType = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    ONNXTensorElementDataType m_targetLengthType = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    std::vector<int64_t> m_stateShape;
    int64_t m_encoderChannels = 0;
    // The derived copy in use, or left to a writer: its graph and both files as they were verified.
    struct CopyInUse {
        std::string graph;
        FileVersion graphVersion, weightsVersion;
    };
    // Opens the encoder from the verified copy `graph`, whose weights `lease` holds; false with
    // derivedFailure() set when it did not load, and `copyAtFault` whether the copy is to blame.
    bool loadDerivedCopy(const std::string& graph, std::unique_ptr<ReadLease> lease, bool* copyAtFault);
    void loadModelFile();

    std::optional<CopyInUse> m_copy, m_leftCopy;
    std::string m_encoderPath;
    std::string m_encoderSource;
    std::string m_derivedFailure;
    bool m_derivedRebuilt = false;

    int m_callerCpu = -1; // left to the calling thread while the encoder runs; -1: not pinned
};

} // namespace hlv::speech
