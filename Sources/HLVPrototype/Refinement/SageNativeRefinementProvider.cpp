/*
 * Sends each text to a child process as a length-prefixed UTF-8 frame, reads one frame back and
 * projects it onto the original text. The constructor queues an early start, refine queues
 * Worker::run and awaits its outcome, and the destructor queues the final reset. As these jobs
 * share one serial queue, the process and its state need no lock. Failures that could leave the
 * pipe out of step end the worker, and the next request starts another.
 */
#include "HLVPrototype/Refinement/SageNativeRefinementProvider.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Process/ChildProcess.h"
#include "HLVPlatform/Security/ExecutableRuntimePolicy.h"
#include "HLVPlatform/Util/Utf8.h"
#include "HLVPrototype/Core/HLVError.h"
#include "HLVPrototype/Models/SageNativeAssets.h"
#include "HLVPrototype/Refinement/ConservativeFormattingProjection.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>
#include <variant>

namespace hlv {

namespace {

using Outcome = std::variant<QString, HLVError>;

// Only complete means the buffer is filled; after the other results it may hold just the first
// part of the bytes.
enum class ReadResult { complete, endOfFile, timedOut, failed };

// Reads exactly `count` bytes before `deadline`.
ReadResult readExactly(int fd, char* out, std::size_t count, std::chrono::steady_clock::time_point deadline) {
    std::size_t done = 0;
    while (done < count) {
        // Recomputed on each pass, so interrupted waits and partial reads use up the same deadline
        // instead of extending it. The cast drops fractions: with 0.7 ms left the count is 0 and
        // the read times out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return ReadResult::timedOut;
        pollfd p{fd, POLLIN, 0};
        // The cap keeps the value within poll's int. If a capped wait ends with no data, ready is
        // 0 and the loop goes back to check the real deadline.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<qint64>(left.count(), 60'000)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return ReadResult::failed;
        if (ready == 0)
            continue;
        const ssize_t n = ::read(fd, out + done, count - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return ReadResult::failed;
        // The other end of the pipe is closed, so the bytes still wanted cannot come.
        if (n == 0)
            return ReadResult::endOfFile;
        done += static_cast<std::size_t>(n);
    }
    return ReadResult::complete;
}

} // namespace

// Lives on the queue: only queue jobs touch it.
struct SageNativeRefinementProvider::Worker {
    Environment environment;
    std::unique_ptr<ChildProcess> process;
    bool answeredOnce = false;

    void reset() {
        if (process)
            process->terminate();
        process.reset();
        answeredOnce = false;
    }

    // Returns nothing once a worker is running, otherwise the error for the request. Missing
    // assets or a program that fails vetting are reported as a missing model, a failed launch or
    // process check as a failed refinement.
    std::optional<HLVError> startIfNeeded() {
        if (process && process->isRunning())
            return std::nullopt;
        // Clears away a worker that has exited. This also resets answeredOnce, so its replacement
        // gets the longer first deadline while it loads the model.
        reset();
        if (!environment.isReady())
            return HLVError::smartModelMissing();
        const QString workerURL = environment.workerURL();
        if (!environment.bundle)
            return HLVError::smartModelMissing();
        auto vetted = ExecutableRuntimePolicy::vet(workerURL, *environment.bundle);
        if (!vetted)
            return HLVError::smartModelMissing();
        auto launched = ChildProcess::launch(*vetted, {environment.rootURL()});
        if (!launched)
            return HLVError::smartRefinementFailed();
        // The vetting above looked at the file; this looks at the process started from it, before
        // any text is sent. The process member is set only after the check passes.
        if (ExecutableRuntimePolicy::runningProcessValidation(launched->pid(), *vetted).kind() !=
            ExecutableRuntimePolicy::RunningValidationResult::Kind::valid) {
            launched->terminate();
            return HLVError::smartRefinementFailed();
        }
        process = std::move(launched);
        return std::nullopt;
    }

    // Fails the request and drops the worker, so the pipe can never be out of step.
    Outcome failAndReset() {
        reset();
        return HLVError::smartRefinementFailed();
    }

    Outcome run(const QString& text) {
        if (auto error = startIfNeeded())
            return *error;
        if (!process || process->inputFd() < 0 || process->outputFd() < 0)
            return HLVError::smartRefinementFailed();

        // The length counts UTF-8 bytes, not characters, and goes out least significant byte
        // first: a payload of 300 bytes is preceded by 2C 01 00 00.
        const QByteArray payload = text.toUtf8();
        const auto length = static_cast<quint32>(payload.size());
        QByteArray request(4, '\0');
        for (int i = 0; i < 4; ++i)
            request[i] = char((length >> (8 * i)) & 0xFF);
        request += payload;
        const auto writeTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(kWriteDeadline);
        // After a partly written frame the worker would take the next request for the rest of this
        // one, hence the reset on failure.
        if (writeAllWithTimeout(process->inputFd(), request.constData(), static_cast<size_t>(request.size()),
                                writeTimeout) != 0)
            return failAndReset();

        // One deadline covers the header and the body together, counted from the end of the write.
        const auto deadline = std::chrono::steady_clock::now() +
                              (answeredOnce ? environment.replyDeadline : environment.firstReplyDeadline);
        // Unsigned, so that a byte of 0x80 or more is not sign-extended when it is widened below.
        unsigned char header[4];
        if (readExactly(process->outputFd(), reinterpret_cast<char*>(header), 4, deadline) !=
            ReadResult::complete)
            return failAndReset();
        const quint32 replyLength = quint32(header[0]) | quint32(header[1]) << 8 | quint32(header[2]) << 16 |
                                    quint32(header[3]) << 24;
        // Even a refusal counts as an answer, so later requests get the shorter deadline.
        if (replyLength == 0) {
            answeredOnce = true;
            return HLVError::smartRefinementFailed(); // the worker's failed-request answer; still in step
        }
        if (replyLength > kMaxReplyBytes)
            return failAndReset(); // the announced bytes would stay in the pipe
        std::string reply(replyLength, '\0');
        if (readExactly(process->outputFd(), reply.data(), replyLength, deadline) != ReadResult::complete)
            return failAndReset();
        answeredOnce = true;

        QString candidate;
        // The whole frame has been read by now, so invalid UTF-8 or a rejected projection fails
        // only this request and the worker keeps running.
        if (!Utf8::toQString(reply, candidate))
            return HLVError::smartRefinementFailed();
        auto projected = ConservativeFormattingProjection::project(text, candidate);
        if (!projected)
            return HLVError::smartRefinementFailed();
        return *projected;
    }
};

SageNativeRefinementProvider::Environment
SageNativeRefinementProvider::Environment::standard(const Bundle& bundle) {
    Environment e;
    e.bundle = bundle;
    const SageNativeAssets assets(bundle);
    // Each callback holds its own copy of the assets, so it stays usable after this function
    // returns and asks them anew at every call.
    e.isReady = [assets] { return assets.isReady(); };
    e.workerURL = [assets] { return assets.workerURL(); };
    e.rootURL = [assets] { return assets.rootURL(); };
    return e;
}

SageNativeRefinementProvider::SageNativeRefinementProvider(Environment environment)
    : m_worker(std::make_shared<Worker>()),
      m_queue(QStringLiteral("app.halvane.mac.sage-native-refinement")) {
    m_worker->environment = std::move(environment);
    // Start ahead of the first Russian segment; a failure here is tried again at the first request.
    m_queue.post([weak = std::weak_ptr<Worker>(m_worker)] {
        // The weak pointer means a start still waiting in the queue does not itself keep the
        // worker state alive.
        if (auto worker = weak.lock())
            worker->startIfNeeded();
    });
}

SageNativeRefinementProvider::~SageNativeRefinementProvider() {
    // Goes through the queue because only its jobs may touch the worker; jobs queued earlier come
    // first.
    m_queue.post([worker = m_worker] { worker->reset(); });
    m_queue.drain();
}

// The stop token is not consulted: a queued request ends with its own result or deadline.
QCoro::Task<QString> SageNativeRefinementProvider::refine(QString text, std::stop_token) {
    const std::shared_ptr<Worker> worker = m_worker;
    // WORKAROUND: g++ 12 mishandles a lambda temporary inside a co_await expression (its
    // captures are destroyed early); the job is a named local instead.
    std::function<Outcome()> job = [worker, text] { return worker->run(text); };
    auto pending = m_queue.run(job);
    const Outcome outcome = co_await std::move(pending);
    // The job returns errors as values; they become exceptions only here, in the caller's
    // coroutine.
    if (const auto* error = std::get_if<HLVError>(&outcome))
        throw *error;
    co_return std::get<QString>(outcome);
}

QCoro::Task<qint64> SageNativeRefinementProvider::workerPidForTesting() {
    const std::shared_ptr<Worker> worker = m_worker;
    std::function<qint64()> job = [worker]() -> qint64 {
        return worker->process && worker->process->isRunning() ? worker->process->pid() : 0;
    };
    auto pending = m_queue.run(job);
    const qint64 pid = co_await std::move(pending);
    co_return pid;
}

} // namespace hlv
