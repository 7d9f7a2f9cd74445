/*
 * Turns recorded audio into text through a separate worker process, talking to it in JSON lines
 * over its input and output. The constructor posts a warm-up to the serial queue and transcribe()
 * posts a job behind it; both go through Worker::ensureLoaded(), which verifies the model and the
 * executable, launches the process and waits for its "ready" line. Errors travel as values inside
 * Worker and are thrown to the caller by the provider's transcribe(). On release the destructor
 * kills the process from its own thread, to free a queue that may be waiting on it.
 */
#include "HLVPrototype/Speech/FluidAudioProvider.h"

#include "HLVPrototype/Core/HLVError.h"
#include "HLVPrototype/Models/Files/DerivedSpeechModelFiles.h"
#include "HLVPrototype/Models/Files/SpeechModelTable.h"
#include "HLVPrototype/Speech/LongAudioSplitter.h"
#include "HLVPrototype/Speech/WorkerMessage.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Paths/XdgPaths.h"
#include "HLVPlatform/Process/ChildProcess.h"
#include "HLVPlatform/Security/ExecutableRuntimePolicy.h"

#include <QDir>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>
#include <variant>

namespace hlv {

namespace {

HLVError failed(const char* reason) {
    return HLVError::workerFailed(QString::fromUtf8(reason));
}

} // namespace

// Everything the queue touches. The provider's destructor only signals the process (under
// m_processLock) before the queue drains; the rest is used on the queue alone.
class FluidAudioProvider::Worker {
public:
    Worker(Bundle bundle, QString workerPath, QString modelPath, Dependencies dependencies)
        : m_bundle(std::move(bundle)), m_workerPath(std::move(workerPath)), m_modelPath(std::move(modelPath)),
          m_dependencies(std::move(dependencies)) {}
    ~Worker() { resetWorker(); }

    std::atomic<bool> released{false};

    std::optional<HLVError> ensureLoaded();
    std::variant<TranscriptionResult, HLVError> transcribe(const CapturedAudio& audio,
                                                           const std::optional<QString>& language);
    void resetWorker();
    // From the releasing thread: make a read or write in progress end at once.
    void interrupt();

private:
    // One request to the worker.
    std::variant<TranscriptionResult, HLVError> recognize(const QByteArray& pcm16LE,
                                                          const std::optional<QString>& language);
    std::variant<WorkerMessage, HLVError> readMessage(std::chrono::milliseconds timeout);
    bool processRunning();
    // Whether a reaped worker ended by itself rather than by our terminate().
    static bool endedOnItsOwn(std::optional<int> status);
    HLVError reasonOfEndedWorker(std::unique_ptr<ChildProcess> process);
    // The model could not be loaded: logged with the model's name and reported to the owner.
    void modelUnusable(const QString& reason);

    Bundle m_bundle;
    QString m_workerPath;
    QString m_modelPath;
    Dependencies m_dependencies;
    // Guards m_process against interrupt(), which comes from another thread while jobs may be
    // running.
    std::mutex m_processLock;
    std::unique_ptr<ChildProcess> m_process;
    // Both descriptors are borrowed from m_process, which closes them; -1 while there is no
    // worker.
    int m_input = -1;
    int m_output = -1;
    // Bytes read but not yet taken as a line. Emptied for each new process, so that the rest of an
    // old worker's output cannot be read as the new one's answer.
    QByteArray m_readBuffer;
    // Keeps counting when the worker is replaced, so a provider uses no id twice; the first is 1.
    qint64 m_requestID = 0;
};

bool FluidAudioProvider::Worker::processRunning() {
    std::lock_guard lock(m_processLock);
    return m_process && m_process->isRunning();
}

// With the lock held the queue cannot take the process away between the test and the signal, so
// the pid is still this worker's. The kill closes the worker's ends of the pipes, so a waiting
// read sees the end of the output.
void FluidAudioProvider::Worker::interrupt() {
    std::lock_guard lock(m_processLock);
    if (m_process && m_process->isRunning())
        ::kill(m_process->pid(), SIGKILL);
}

// The process is moved out under the lock but closed and ended outside it, so interrupt() need not
// wait for that. A second call finds no process and changes nothing.
void FluidAudioProvider::Worker::resetWorker() {
    std::unique_ptr<ChildProcess> process;
    {
        std::lock_guard lock(m_processLock);
        process = std::move(m_process);
    }
    if (process) {
        process->closeInput();
        process->closeOutput();
        process->terminate();
    }
    m_input = -1;
    m_output = -1;
    m_readBuffer.clear();
}

// Every failure path ends the process, so one still held in m_process after this returns has
// passed the handshake. That is why a running worker is used again without further checks.
std::optional<HLVError> FluidAudioProvider::Worker::ensureLoaded() {
    if (processRunning())
        return std::nullopt;
    resetWorker(); // a worker that ended on its own leaves descriptors behind
    // A job can still be waiting in the queue when the provider is released; it must not launch a
    // worker then.
    if (released)
        return failed("worker input unavailable");
    if (!m_dependencies.modelIntegrityCheck(m_modelPath)) {
        modelUnusable(QStringLiteral("model integrity verification failed"));
        return failed("model integrity verification failed");
    }
    std::optional<VettedExecutable> vetted = ExecutableRuntimePolicy::vet(m_workerPath, m_bundle);
    if (!vetted)
        return failed("speech worker signature validation failed");
    QStringList arguments{QStringLiteral("--model-dir"), m_modelPath, QStringLiteral("--precision"),
                          QStringLiteral("int8")};
    if (!m_dependencies.derivedModelFolder.isEmpty())
        arguments << QStringLiteral("--derived-dir") << m_dependencies.derivedModelFolder;
    int launchError = 0;
    std::unique_ptr<ChildProcess> process = ChildProcess::launch(*vetted, arguments, &launchError);
    if (!process)
        return HLVError::workerFailed(QStringLiteral("worker launch failed: ") +
                                      QString::fromLocal8Bit(std::strerror(launchError)));
    if (!m_dependencies.runningProcessIntegrityCheck(process->pid(), *vetted)) {
        process->terminate();
        // A worker that ended on its own before it could be checked (a failed start) says why
        // in what it wrote; nothing it wrote counts as readiness.
        if (!endedOnItsOwn(process->exitStatus()))
            return failed("running speech worker identity validation failed");
        return reasonOfEndedWorker(std::move(process));
    }
    {
        std::lock_guard lock(m_processLock);
        m_process = std::move(process);
        m_input = m_process->inputFd();
        m_output = m_process->outputFd();
    }
    m_readBuffer.clear();
    // The destructor sets released before it calls interrupt(). If interrupt() came before
    // m_process was set, it found nothing to kill, but released is already true and is seen here;
    // if it came later, it killed the process. Either way the queue does not sit out the
    // handshake.
    if (released) { // the provider went away while this worker was starting
        resetWorker();
        return failed("worker input unavailable");
    }

    const QDir model(m_modelPath);
    const qint64 modelBytes =
        QFileInfo(model.filePath(QStringLiteral("encoder-model.int8.onnx"))).size() +
        QFileInfo(model.filePath(QStringLiteral("decoder_joint-model.int8.onnx"))).size();
    auto handshake = readMessage(handshakeTimeout(modelBytes));
    if (auto* error = std::get_if<HLVError>(&handshake)) {
        resetWorker();
        return *error;
    }
    const WorkerMessage& message = std::get<WorkerMessage>(handshake);
    if (message.protocolVersion == SpeechWorkerResult::kProtocolVersion &&
        message.event == QStringLiteral("ready"))
        return std::nullopt;
    resetWorker();
    const QString reason = message.errorType.value_or(QStringLiteral("worker did not become ready"));
    // The worker's first word is about loading the model: an error there means the model.
    if (message.event == QStringLiteral("error"))
        modelUnusable(reason);
    return HLVError::workerFailed(reason);
}

void FluidAudioProvider::Worker::modelUnusable(const QString& reason) {
    Log::warning("speech",
                 QStringLiteral("event=speech_model_unusable model=parakeet-tdt-0.6b-v3 folder=\"%1\" "
                                "reason=\"%2\"")
                     .arg(m_modelPath, reason));
    if (m_dependencies.modelUnusable)
        m_dependencies.modelUnusable(m_modelPath, reason);
}

// No status counts as no. An exit with code 1 or a crash by SIGSEGV counts as yes. A SIGKILL sent
// from elsewhere cannot be told from our own and counts as no.
bool FluidAudioProvider::Worker::endedOnItsOwn(std::optional<int> status) {
    return status &&
           !(WIFSIGNALED(*status) && (WTERMSIG(*status) == SIGTERM || WTERMSIG(*status) == SIGKILL));
}

// What the worker wrote before it ended can still be read, but readMessage() reads only from
// m_output, so the dead process is put in place for one read. If it left no message, the end of
// its output gives "worker exited unexpectedly".
HLVError FluidAudioProvider::Worker::reasonOfEndedWorker(std::unique_ptr<ChildProcess> process) {
    {
        std::lock_guard lock(m_processLock);
        m_process = std::move(process);
        m_input = m_process->inputFd();
        m_output = m_process->outputFd();
    }
    m_readBuffer.clear();
    auto handshake = readMessage(kHandshakeTimeout);
    resetWorker();
    if (auto* error = std::get_if<HLVError>(&handshake))
        return *error;
    const WorkerMessage& message = std::get<WorkerMessage>(handshake);
    if (message.event == QStringLiteral("ready"))
        return failed("running speech worker identity validation failed");
    const QString reason = message.errorType.value_or(QStringLiteral("worker did not become ready"));
    if (message.event == QStringLiteral("error"))
        modelUnusable(reason);
    return HLVError::workerFailed(reason);
}

// Returns the first line that decodes as a message. The deadline is set once, so noise and
// interrupted waits use up the time instead of extending it. Bytes after the line stay buffered
// for the next call. After an error the callers reset the worker.
std::variant<WorkerMessage, HLVError>
FluidAudioProvider::Worker::readMessage(std::chrono::milliseconds timeout) {
    if (m_output < 0)
        return failed("worker output unavailable");
    WorkerClock& clock = *m_dependencies.clock;
    const auto deadline = clock.now() + timeout;
    for (;;) {
        // Looks in the buffer before reading, as one read can bring several lines; waiting first
        // could time out with the answer already at hand.
        const qsizetype newline = m_readBuffer.indexOf('\n');
        if (newline >= 0) {
            const QByteArray line = m_readBuffer.left(newline);
            m_readBuffer.remove(0, newline + 1);
            if (auto message = WorkerMessage::decode(line))
                return *message;
            continue; // logging or other noise from the worker
        }
        // Reached only when the buffer holds no line feed, so this limits one unfinished line, not
        // the sum of several.
        if (m_readBuffer.size() > kMaxResponseBytes)
            return failed("worker response unavailable");
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
        if (remaining.count() <= 0)
            return failed("worker response timed out");
        const int ready = clock.waitReadable(m_output, std::clamp(remaining, std::chrono::milliseconds(1),
                                                                  std::chrono::milliseconds(2'147'483'647)));
        if (ready == 0)
            return failed("worker response timed out");
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return failed("worker response unavailable");
        }
        char chunk[65536];
        ssize_t n;
        do {
            n = ::read(m_output, chunk, sizeof chunk);
        } while (n < 0 && errno == EINTR);
        if (n == 0)
            return failed("worker exited unexpectedly");
        if (n < 0)
            return failed("worker response unavailable");
        m_readBuffer.append(chunk, qsizetype(n));
    }
}

std::variant<TranscriptionResult, HLVError>
FluidAudioProvider::Worker::transcribe(const CapturedAudio& audio, const std::optional<QString>& language) {
    // Pieces are ranges of samples. With a limit of 240 s and a search over the last 30 s, a
    // recording of 300 s is cut between 210 and 240 s, leaving a second piece of 60 to 90 s.
    const auto pieces = LongAudioSplitter::split(audio.pcm16LE, kMaxRequestSamples, kPauseSearchSamples);
    if (pieces.size() == 1)
        return recognize(audio.pcm16LE, language);
    // The pieces' texts joined; a piece without speech adds nothing, any other error ends it.
    TranscriptionResult joined{QString(), QString::fromLatin1(kProviderID), 0};
    for (const auto& [begin, end] : pieces) {
        auto outcome = recognize(audio.pcm16LE.mid(RecognitionAudioFormat::bytesPerSample * begin,
                                                   RecognitionAudioFormat::bytesPerSample * (end - begin)),
                                 language);
        if (const auto* error = std::get_if<HLVError>(&outcome)) {
            if (error->code() == HLVError::Code::noSpeech)
                continue;
            return *error;
        }
        const TranscriptionResult& piece = std::get<TranscriptionResult>(outcome);
        if (!joined.text.isEmpty())
            joined.text += QLatin1Char(' ');
        joined.text += piece.text;
        joined.unrecognizedParts += piece.unrecognizedParts;
    }
    if (joined.text.isEmpty())
        return HLVError::noSpeech();
    return joined;
}

std::variant<TranscriptionResult, HLVError>
FluidAudioProvider::Worker::recognize(const QByteArray& pcm16LE, const std::optional<QString>& language) {
    if (auto error = ensureLoaded())
        return *error;
    const qint64 id = ++m_requestID;

    // A line feed ends the request, so none may occur inside it. Raw samples can hold the byte
    // 0x0A; Base64 avoids that at 4 characters for 3 bytes, and dump() without an indent writes
    // one line.
    nlohmann::json request{{"id", id},
                           {"pcm_s16le_base64", pcm16LE.toBase64().toStdString()},
                           {"sample_rate", RecognitionAudioFormat::sampleRate}};
    if (language)
        request["language"] = language->toStdString();
    const std::string bytes = request.dump();

    if (m_input < 0)
        return failed("worker input unavailable");
    // The line, then its line feed; a worker that died or stopped reading fails the write
    // (EPIPE or the time limit) and is replaced next time.
    static const char newline = '\n';
    // Each write has its own limit of 30 s. After a broken write the worker may hold half a
    // request and would take the next one for its rest, so it is not used again.
    if (writeAllWithTimeout(m_input, bytes.data(), bytes.size(), kWriteTimeout) != 0 ||
        writeAllWithTimeout(m_input, &newline, 1, kWriteTimeout) != 0) {
        resetWorker();
        return failed("worker input unavailable");
    }

    const auto timeout = std::chrono::milliseconds(qint64(requestTimeoutSeconds(pcm16LE.size()) * 1000.0));
    auto answer = readMessage(timeout);
    // After a time-out the worker might still answer late; ending it keeps that answer from being
    // read as the next request's.
    if (auto* error = std::get_if<HLVError>(&answer)) {
        resetWorker();
        return *error;
    }
    try {
        const QString text = SpeechWorkerResult::text(std::get<WorkerMessage>(answer), id, language);
        return TranscriptionResult{text, QString::fromLatin1(kProviderID), 0};
    } catch (const HLVError& error) {
        // No speech is a proper answer, so the worker stays and keeps its loaded model. Any other
        // error ends it, which costs the next request a new verification and model load.
        if (error.code() != HLVError::Code::noSpeech)
            resetWorker();
        return error;
    }
}

FluidAudioProvider::Dependencies
FluidAudioProvider::defaultDependencies(std::function<QString()> activeModelPath) {
    Dependencies d;
    d.activeModelPath = std::move(activeModelPath);
    d.validateModel = &FluidAudioProvider::hasModelKeyFiles;
    d.modelIntegrityCheck = [](const QString& folder) {
        return SpeechModelTable::fromManifest().verifyAll(folder);
    };
    d.runningProcessIntegrityCheck = [](pid_t pid, const VettedExecutable& vetted) {
        return ExecutableRuntimePolicy::runningProcessValidation(pid, vetted) ==
               ExecutableRuntimePolicy::RunningValidationResult::valid();
    };
    d.clock = std::make_shared<SystemWorkerClock>();
    d.derivedModelFolder = derivedSpeechModelFolder(XdgPaths::applicationSupport());
    return d;
}

// Throws on the caller's thread before anything is posted. The model path is asked for once, so
// the provider stays with that folder; a change of the active model needs a new provider.
FluidAudioProvider::FluidAudioProvider(const Bundle& bundle, std::function<void(bool)> warmupCompletion,
                                       Dependencies dependencies)
    : m_queue(QStringLiteral("app.halvane.mac.fluidaudio")) {
    const QString workerPath = bundle.workersPath() + QLatin1Char('/') + QLatin1String(kWorkerName);
    if (!QFileInfo(workerPath).isFile())
        throw HLVError::workerMissing();
    const QString modelPath = dependencies.activeModelPath ? dependencies.activeModelPath() : QString();
    if (modelPath.isEmpty() || !dependencies.validateModel || !dependencies.validateModel(modelPath))
        throw HLVError::modelMissing(modelPath);
    if (!dependencies.clock)
        dependencies.clock = std::make_shared<SystemWorkerClock>();
    m_worker = std::make_shared<Worker>(bundle, workerPath, modelPath, std::move(dependencies));

    // A weak pointer, so a waiting warm-up does not keep the worker state alive. If the state is
    // gone or released, the completion gets false and nothing is launched.
    std::weak_ptr<Worker> weak = m_worker;
    m_queue.post([weak, completion = std::move(warmupCompletion)] {
        const std::shared_ptr<Worker> worker = weak.lock();
        bool ready = false;
        if (worker && !worker->released)
            ready = !worker->ensureLoaded().has_value();
        if (completion)
            completion(ready);
    });
}

// The order matters: released first, so that no waiting job launches another worker after the
// kill; then the kill, so that a job stuck in a read ends; then the drain. Only then may this
// thread call resetWorker(), which touches fields that belong to the queue.
FluidAudioProvider::~FluidAudioProvider() {
    m_worker->released = true;
    m_worker->interrupt();
    m_queue.drain();
    m_worker->resetWorker();
}

QString FluidAudioProvider::providerID() const {
    return QString::fromLatin1(kProviderID);
}

QCoro::Task<TranscriptionResult> FluidAudioProvider::transcribe(CapturedAudio audio,
                                                                std::optional<QString> language) {
    // The job holds the worker state itself, so it stays valid even if the provider goes first.
    // WORKAROUND: g++ 12 destroys temporaries of a co_await expression twice; the job and its
    // task are named locals so the expression holds none.
    std::shared_ptr<Worker> worker = m_worker;
    std::function<std::variant<TranscriptionResult, HLVError>()> job = [worker, audio = std::move(audio),
                                                                        language = std::move(language)]() {
        return worker->transcribe(audio, language);
    };
    QCoro::Task<std::variant<TranscriptionResult, HLVError>> pending = m_queue.run(std::move(job));
    // Nothing of the provider is used from here on, as it may be gone when the job ends.
    std::variant<TranscriptionResult, HLVError> outcome = co_await std::move(pending);
    if (auto* error = std::get_if<HLVError>(&outcome))
        throw *error;
    co_return std::get<TranscriptionResult>(outcome);
}

// Up to 200 MiB the 90 s floor holds, as 30 + 60 = 90; 640 MiB gives 30 + 192 = 222 s. A negative
// size counts as 0.
std::chrono::milliseconds FluidAudioProvider::handshakeTimeout(qint64 modelBytes) {
    const double mebibytes = double(std::max<qint64>(0, modelBytes)) / (1024.0 * 1024.0);
    const auto scaled = std::chrono::milliseconds(30'000 + qint64(std::ceil(mebibytes * 300.0)));
    return std::max<std::chrono::milliseconds>(kHandshakeTimeout, scaled);
}

// For example, 5 s of audio gives 40 and is raised to 45 s, 60 s gives 150 s, and 240 s, the
// longest piece sent, gives 510 s.
double FluidAudioProvider::requestTimeoutSeconds(qint64 pcmByteCount) {
    const qint64 samples = pcmByteCount / RecognitionAudioFormat::bytesPerSample;
    const double seconds = double(samples) / double(RecognitionAudioFormat::sampleRate);
    return std::min(600.0, std::max(45.0, 2.0 * seconds + 30.0));
}

// A pass here only lets the constructor go on; ensureLoaded() still runs the full verification
// before it launches a worker.
bool FluidAudioProvider::hasModelKeyFiles(const QString& folder) {
    return SpeechModelTable::fromManifest().validate(folder);
}

} // namespace hlv
