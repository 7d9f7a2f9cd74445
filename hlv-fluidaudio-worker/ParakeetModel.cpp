#include "ParakeetModel.h"

#include "DerivedModelFile.h"
#include "WorkerProtocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>

namespace hlv::speech {

namespace {

constexpr const char* kSpinMicroseconds = "1000";
// Weights from this size up (the products' matrices) stay in the derived copy's weights file.
constexpr const char* kMappedWeightBytes = "1048576";

Ort::SessionOptions sessionOptions(int threads) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(threads);
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // Waking a blocked thread for each of the encoder's few hundred parallel steps costs a tenth of
    // its time; threads spinning without end took the CPUs from each other and from everything
    // else on a busy machine (a 20 s window took 4x as long on 8 threads). A spin of a millisecond
    // bridges the gap between two steps (at 0.1 ms, 8 threads blocked between steps and took a
    // third longer), and the threads stop spinning when a run ends.
    options.AddConfigEntry("session.intra_op.allow_spinning", "1");
    options.AddConfigEntry("session.intra_op.spin_duration_us", kSpinMicroseconds);
    options.AddConfigEntry("session.force_spinning_stop", "1");
    return options;
}

// The encoder's inputs change length with every request; a memory plan kept per length holds
// blocks of the arena that the next length does not reuse (the encoder held 815 against 731 MB
// after a mix of lengths up to 20 s), for no measurable speed.
Ort::SessionOptions encoderOptions(int threads) {
    Ort::SessionOptions options = sessionOptions(threads);
    options.DisableMemPattern();
    return options;
}

// The CPUs this process may run on, lowest first; empty when they cannot be read.
std::vector<int> allowedCpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed))
                cpus.push_back(cpu);
    return cpus;
}

// The encoder's pool threads each on a CPU of their own, leaving the first to the calling
// thread. Left free under load, two of them could stay on one CPU for the life of the process
// (the scheduler does not move a thread that has just run): 8 threads took 0.18-0.41 s where
// pinned ones took 0.18-0.20 s, and pinned ones were as fast or faster with a busy program held
// on one or two CPUs. Empty when there is nothing to pin.
std::string poolAffinities(const std::vector<int>& cpus) {
    std::string out;
    for (size_t i = 1; i < cpus.size(); ++i) {
        if (i > 1)
            out += ';';
        out += std::to_string(cpus[i] + 1); // the runtime counts from 1
    }
    return out;
}

// Loads the encoder with its pool threads pinned, or free when the runtime will not pin them;
// `callerCpu` is the CPU left to the calling thread, or -1 when nothing is pinned.
Ort::Session openEncoder(Ort::Env& env, const std::string& path, bool optimised, int& callerCpu) {
    // Read once, so that the pool's size and its CPUs agree.
    const std::vector<int> cpus = allowedCpus();
    const auto options =
        [optimised, threads = ParakeetModel::encoderThreads(cpus.size())](const std::string& affinities) {
            Ort::SessionOptions out = encoderOptions(threads);
            if (optimised)
                out.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_DISABLE_ALL);
            if (!affinities.empty())
                out.AddConfigEntry("session.intra_op_thread_affinities", affinities.c_str());
            return out;
        };
    if (const std::string affinities = poolAffinities(cpus); !affinities.empty()) {
        try {
            Ort::Session session(env, path.c_str(), options(affinities));
            callerCpu = cpus.front();
            return session;
        } catch (const Ort::Exception&) {
            // loaded unpinned below
        }
    }
    callerCpu = -1;
    return Ort::Session(env, path.c_str(), options({}));
}

// Holds the calling thread on one CPU (none when negative) while it lives, then gives it back the
// CPUs it had.
class CallerOnCpu {
public:
    explicit CallerOnCpu(int cpu) {
        if (cpu < 0 || ::pthread_getaffinity_np(::pthread_self(), sizeof m_before, &m_before) != 0)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        m_held = ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0;
    }
    ~CallerOnCpu() {
        if (m_held)
            ::pthread_setaffinity_np(::pthread_self(), sizeof m_before, &m_before);
    }
    CallerOnCpu(const CallerOnCpu&) = delete;
    CallerOnCpu& operator=(const CallerOnCpu&) = delete;

private:
    cpu_set_t m_before{};
    bool m_held = false;
};

std::vector<std::string> names(Ort::Session& session, bool inputs) {
    std::vector<std::string> out;
    Ort::AllocatorWithDefaultOptions allocator;
    const size_t count = inputs ? session.GetInputCount() : session.GetOutputCount();
    for (size_t i = 0; i < count; ++i)
        out.push_back(inputs ? session.GetInputNameAllocated(i, allocator).get()
                             : session.GetOutputNameAllocated(i, allocator).get());
    return out;
}

size_t indexOf(const std::vector<std::string>& list, const std::string& name, const char* graph) {
    const auto it = std::find(list.begin(), list.end(), name);
    if (it == list.end())
        throw std::runtime_error(std::string(graph) + " has no tensor " + name);
    return size_t(it - list.begin());
}

int argmax(const float* values, size_t count) {
    size_t best = 0;
    for (size_t i = 1; i < count; ++i)
        if (values[i] > values[best])
            best = i;
    return int(best);
}

// The runtime's own messages reach the application's log as ours do: one plain line each, where
// its default logger writes several, in terminal colours.
void logRuntimeMessage(void*, OrtLoggingLevel, const char*, const char*, const char*, const char* message) {
    std::fprintf(stderr, "hlv-fluidaudio-worker: onnxruntime: %s\n",
                 WorkerProtocol::plainLine(message).c_str());
}

Ort::Env runtimeEnvironment(const char* name) {
    return Ort::Env(ORT_LOGGING_LEVEL_ERROR, name, &logRuntimeMessage, nullptr);
}

// Whether a load failed for something outside the graph it loaded: memory or threads that could
// not be had, or a signal that cut a read short. Loading it again may well work.
bool failedForTheProcess(const std::string& error) {
    for (const char* sign : {"bad_alloc", "bad allocation", "Failed to allocate"})
        if (error.find(sign) != std::string::npos)
            return true;
    for (const int code : {ENOMEM, EAGAIN, EINTR})
        if (error.find(std::strerror(code)) != std::string::npos)
            return true;
    return false;
}

} // namespace

class ParakeetModel::Joint : public TransducerJoint {
public:
    Joint(ParakeetModel& model, const EncodedAudio& encoded) : m_model(model), m_encoded(encoded) {
        size_t stateSize = 1;
        for (int64_t d : model.m_stateShape)
            stateSize *= size_t(d);
        m_state1.assign(stateSize, 0.0f);
        m_state2.assign(stateSize, 0.0f);
        m_frame.assign(size_t(encoded.channels), 0.0f);
    }

    void resetState() override {
        std::fill(m_state1.begin(), m_state1.end(), 0.0f);
        std::fill(m_state2.begin(), m_state2.end(), 0.0f);
        m_pending.clear();
    }

    JointDecision run(int64_t frame, int target) override {
        for (int64_t c = 0; c < m_encoded.channels; ++c)
            m_frame[size_t(c)] = m_encoded.values[size_t(c * m_encoded.frames + frame)];
        const int64_t frameShape[3] = {1, m_encoded.channels, 1};
        const int64_t targetShape[2] = {1, 1};
        const int64_t lengthShape[1] = {1};
        int32_t target32 = target, length32 = 1;
        int64_t target64 = target, length64 = 1;
        Ort::MemoryInfo& memory = m_model.m_memory;
        std::vector<Ort::Value> inputs;
        inputs.push_back(
            Ort::Value::CreateTensor<float>(memory, m_frame.data(), m_frame.size(), frameShape, 3));
        if (m_model.m_targetType == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64)
            inputs.push_back(Ort::Value::CreateTensor<int64_t>(memory, &target64, 1, targetShape, 2));
        else
            inputs.push_back(Ort::Value::CreateTensor<int32_t>(memory, &target32, 1, targetShape, 2));
        if (m_model.m_targetLengthType == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64)
            inputs.push_back(Ort::Value::CreateTensor<int64_t>(memory, &length64, 1, lengthShape, 1));
        else
            inputs.push_back(Ort::Value::CreateTensor<int32_t>(memory, &length32, 1, lengthShape, 1));
        const auto& shape = m_model.m_stateShape;
        inputs.push_back(Ort::Value::CreateTensor<float>(memory, m_state1.data(), m_state1.size(),
                                                         shape.data(), shape.size()));
        inputs.push_back(Ort::Value::CreateTensor<float>(memory, m_state2.data(), m_state2.size(),
                                                         shape.data(), shape.size()));
        static const char* inputNames[] = {"encoder_outputs", "targets", "target_length", "input_states_1",
                                           "input_states_2"};
        static const char* outputNames[] = {"outputs", "output_states_1", "output_states_2"};
        m_pending = m_model.m_decoder.Run(Ort::RunOptions{nullptr}, inputNames, inputs.data(), inputs.size(),
                                          outputNames, 3);
        const Ort::Value& logits = m_pending[0];
        const size_t count = logits.GetTensorTypeAndShapeInfo().GetElementCount();
        const size_t vocabulary = m_model.m_vocabularySize;
        if (count <= vocabulary)
            throw std::runtime_error("decoder output smaller than the vocabulary");
        const float* values = logits.GetTensorData<float>();
        return JointDecision{argmax(values, vocabulary), argmax(values + vocabulary, count - vocabulary)};
    }

    void commitState() override {
        if (m_pending.size() < 3)
            return;
        const float* s1 = m_pending[1].GetTensorData<float>();
        const float* s2 = m_pending[2].GetTensorData<float>();
        if (m_pending[1].GetTensorTypeAndShapeInfo().GetElementCount() != m_state1.size() ||
            m_pending[2].GetTensorTypeAndShapeInfo().GetElementCount() != m_state2.size())
            throw std::runtime_error("decoder state has an unexpected size");
        std::copy(s1, s1 + m_state1.size(), m_state1.begin());
        std::copy(s2, s2 + m_state2.size(), m_state2.begin());
    }

private:
    ParakeetModel& m_model;
    const EncodedAudio& m_encoded;
    std::vector<float> m_state1, m_state2, m_frame;
    std::vector<Ort::Value> m_pending;
};

ParakeetModel::ParakeetModel(const std::string& encoderPath, const std::string& decoderJointPath,
                             size_t vocabularySize, const std::string& derivedFolder)
    : m_env(runtimeEnvironment("hlv-fluidaudio-worker")), m_vocabularySize(vocabularySize),
      m_encoderPath(encoderPath) {
    m_env.DisableTelemetryEvents();
    // Packed weights make the encoder's int8 products a fifth faster. Packing from the model file
    // itself would keep the file's copy of every weight in memory beside the packed one; the
    // derived copy keeps its large weights in a file the runtime maps and lets go of once packed.
    // Its small weights, read on every run, are loaded into memory of our own: read from mapped
    // file pages they made the encoder a tenth slower.
    std::string failedCopy;
    if (!derivedFolder.empty()) {
        auto prepared = DerivedModelFile::prepare(encoderPath, derivedFolder, &ParakeetModel::convertEncoder);
        bool copyAtFault = false;
        if (prepared.path.empty())
            m_derivedFailure = prepared.error;
        else if (loadDerivedCopy(prepared.path, std::move(prepared.weightsLease), &copyAtFault))
            m_derivedRebuilt = prepared.rebuilt;
        else if (copyAtFault)
            failedCopy = prepared.path;
    }
    if (!m_encoder) {
        try {
            loadModelFile();
        } catch (const std::exception& error) {
            if (m_derivedFailure.empty())
                throw;
            // Both are worth knowing: the copy may have failed for the same want.
            throw std::runtime_error(WorkerProtocol::plainLine(error.what()) + "; " + m_derivedFailure);
        }
    }
    // Only now is it known that the model file loads where the copy did not: the copy is to blame.
    if (!failedCopy.empty())
        DerivedModelFile::discard(failedCopy, m_derivedFailure);
    m_decoder = Ort::Session(m_env, decoderJointPath.c_str(), sessionOptions(kDecoderThreads));
    m_memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

    const auto encoderInputs = names(m_encoder, true);
    const auto encoderOutputs = names(m_encoder, false);
    indexOf(encoderInputs, "audio_signal", "encoder");
    indexOf(encoderInputs, "length", "encoder");
    indexOf(encoderOutputs, "outputs", "encoder");
    indexOf(encoderOutputs, "encoded_lengths", "encoder");

    const auto decoderInputs = names(m_decoder, true);
    const auto decoderOutputs = names(m_decoder, false);
    for (const char* name :
         {"encoder_outputs", "targets", "target_length", "input_states_1", "input_states_2"})
        indexOf(decoderInputs, name, "decoder_joint");
    for (const char* name : {"outputs", "output_states_1", "output_states_2"})
        indexOf(decoderOutputs, name, "decoder_joint");

    // Integer widths and state shape as the graph declares them; a dynamic batch becomes 1.
    auto typeOf = [&](const char* name) {
        return m_decoder.GetInputTypeInfo(indexOf(decoderInputs, name, "decoder_joint"))
            .GetTensorTypeAndShapeInfo()
            .GetElementType();
    };
    m_targetType = typeOf("targets");
    m_targetLengthType = typeOf("target_length");
    m_stateShape = m_decoder.GetInputTypeInfo(indexOf(decoderInputs, "input_states_1", "decoder_joint"))
                       .GetTensorTypeAndShapeInfo()
                       .GetShape();
    if (m_stateShape.size() != 3)
        throw std::runtime_error("decoder state is not three-dimensional");
    m_stateShape[1] = 1;
    for (int64_t& d : m_stateShape)
        if (d <= 0)
            throw std::runtime_error("decoder state has a dynamic size");

    const auto frameShape =
        m_decoder.GetInputTypeInfo(indexOf(decoderInputs, "encoder_outputs", "decoder_joint"))
            .GetTensorTypeAndShapeInfo()
            .GetShape();
    m_encoderChannels = frameShape.size() == 3 && frameShape[1] > 0 ? frameShape[1] : 1024;
    const auto logitShape = m_decoder.GetOutputTypeInfo(indexOf(decoderOutputs, "outputs", "decoder_joint"))
                                .GetTensorTypeAndShapeInfo()
                                .GetShape();
    if (!logitShape.empty() && logitShape.back() > int64_t(vocabularySize))
        m_durationCount = size_t(logitShape.back()) - vocabularySize;
    else
        throw std::runtime_error("decoder output does not match the vocabulary");
}

ParakeetModel::~ParakeetModel() = default;

bool ParakeetModel::loadDerivedCopy(const std::string& graph, std::unique_ptr<ReadLease> lease,
                                    bool* copyAtFault) {
    *copyAtFault = false;
    const auto graphVersion = FileVersion::at(graph);
    const auto weightsVersion = lease->version();
    try {
        // Optimised when it was made; doing it again would only lengthen every start.
        m_encoder = openEncoder(m_env, graph, true, m_callerCpu);
    } catch (const std::bad_alloc&) {
        m_derivedFailure = "the converted encoder did not load: out of memory";
        return false;
    } catch (const std::exception& error) {
        m_encoder = Ort::Session(nullptr);
        m_derivedFailure = "the converted encoder did not load: " + WorkerProtocol::plainLine(error.what());
        *copyAtFault = !failedForTheProcess(error.what());
        return false;
    }
    // The runtime opens the weights by name: they must be the file that was verified.
    if (!graphVersion || !weightsVersion || !lease->names(DerivedModelFile::weightsOf(graph)) ||
        FileVersion::at(graph) != graphVersion) {
        m_encoder = Ort::Session(nullptr);
        m_derivedFailure = "the converted encoder's files were replaced while it loaded";
        return false;
    }
    m_encoderSource = graph;
    m_weightsLease = std::move(lease);
    m_copy = CopyInUse{graph, *graphVersion, *weightsVersion};
    m_derivedFailure.clear();
    return true;
}

void ParakeetModel::loadModelFile() {
    m_encoder = openEncoder(m_env, m_encoderPath, false, m_callerCpu);
    m_encoderSource = m_encoderPath;
}

void ParakeetModel::leaveDerivedCopy(const std::string& reason) {
    // The mapping goes with the session, before the lease lets the writer go on.
    m_encoder = Ort::Session(nullptr);
    m_weightsLease.reset();
    m_leftCopy = std::move(m_copy);
    m_copy.reset();
    m_derivedFailure = reason;
    m_derivedRebuilt = false;
    m_encoderSource.clear();
    loadModelFile();
}

ParakeetModel::CopyReturn ParakeetModel::returnToDerivedCopy() {
    if (!m_leftCopy)
        return CopyReturn::none;
    const std::string weights = DerivedModelFile::weightsOf(m_leftCopy->graph);
    std::string error;
    auto lease = ReadLease::take(weights, &error);
    if (!lease && FileVersion::at(weights) == m_leftCopy->weightsVersion)
        return CopyReturn::waiting; // open for writing elsewhere, not changed so far
    const CopyInUse left = std::move(*m_leftCopy);
    m_leftCopy.reset();
    if (!lease || lease->version() != left.weightsVersion || FileVersion::at(left.graph) != left.graphVersion)
        return CopyReturn::changed;
    // The model file's encoder goes first: both at once would take their memory twice.
    const std::string reason = m_derivedFailure;
    m_encoder = Ort::Session(nullptr);
    bool copyAtFault = false;
    if (loadDerivedCopy(left.graph, std::move(lease), &copyAtFault) &&
        m_copy->graphVersion == left.graphVersion && m_copy->weightsVersion == left.weightsVersion)
        return CopyReturn::back;
    m_encoder = Ort::Session(nullptr);
    m_weightsLease.reset();
    m_copy.reset();
    if (m_derivedFailure.empty())
        m_derivedFailure = reason;
    loadModelFile();
    return CopyReturn::changed;
}

bool ParakeetModel::convertEncoder(const std::string& source, const std::string& destination,
                                   const std::string& weightsFileName, std::string* error) {
    try {
        Ort::Env env = runtimeEnvironment("hlv-fluidaudio-worker-convert");
        Ort::SessionOptions options = sessionOptions(1);
        // The copy holds the graph as optimised for this processor; packing is left to each load.
        options.AddConfigEntry("session.disable_prepacking", "1");
        options.AddConfigEntry("session.optimized_model_external_initializers_file_name",
                               weightsFileName.c_str());
        options.AddConfigEntry("session.optimized_model_external_initializers_min_size_in_bytes",
                               kMappedWeightBytes);
        options.SetOptimizedModelFilePath(destination.c_str());
        const Ort::Session session(env, source.c_str(), options);
        return true;
    } catch (const Ort::Exception& failure) {
        if (error)
            *error = "could not convert the encoder: " + WorkerProtocol::plainLine(failure.what());
        return false;
    }
}

int ParakeetModel::encoderThreads(size_t allowedCpus) {
    return allowedCpus == 0 ? 2 : int(allowedCpus);
}

EncodedAudio ParakeetModel::encode(const Features& features) {
    if (!m_encoder)
        loadModelFile(); // leaving the copy could not load it
    const int64_t shape[3] = {1, Features::kChannels, features.frames};
    const int64_t lengthShape[1] = {1};
    int64_t length = features.validFrames;
    std::vector<Ort::Value> inputs;
    inputs.push_back(Ort::Value::CreateTensor<float>(m_memory, const_cast<float*>(features.values.data()),
                                                     features.values.size(), shape, 3));
    inputs.push_back(Ort::Value::CreateTensor<int64_t>(m_memory, &length, 1, lengthShape, 1));
    static const char* inputNames[] = {"audio_signal", "length"};
    static const char* outputNames[] = {"outputs", "encoded_lengths"};
    const CallerOnCpu caller(m_callerCpu);
    auto outputs = m_encoder.Run(Ort::RunOptions{nullptr}, inputNames, inputs.data(), 2, outputNames, 2);
    const auto outShape = outputs[0].GetTensorTypeAndShapeInfo().GetShape();
    if (outShape.size() != 3 || outShape[0] != 1 || outShape[1] <= 0 || outShape[2] < 0)
        throw std::runtime_error("encoder output has an unexpected shape");
    if (outShape[1] != m_encoderChannels)
        throw std::runtime_error("encoder output width does not match the decoder");
    EncodedAudio encoded;
    encoded.channels = outShape[1];
    encoded.frames = outShape[2];
    const float* data = outputs[0].GetTensorData<float>();
    encoded.values.assign(data, data + size_t(encoded.channels * encoded.frames));
    if (outputs[1].GetTensorTypeAndShapeInfo().GetElementCount() < 1)
        throw std::runtime_error("encoder gave no length");
    encoded.encodedLength = std::max<int64_t>(0, outputs[1].GetTensorData<int64_t>()[0]);
    return encoded;
}

std::unique_ptr<TransducerJoint> ParakeetModel::joint(const EncodedAudio& encoded) {
    return std::make_unique<Joint>(*this, encoded);
}

} // namespace hlv::speech
