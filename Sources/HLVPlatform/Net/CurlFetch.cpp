/*
 * Runs one libcurl transfer on a worker thread and hands what arrives back to the starting thread
 * through queued calls. Worker drives the multi handle and judges the outcome; Shared is where the
 * two threads meet, its mutex guarding the undelivered bytes, the counters and the multi pointer
 * used for waking. Body bytes go from the write callback into the pending buffer, a file or the
 * result, and drain() delivers pending data and progress before finish() hands over the result.
 * Cancelling sets a flag and wakes the worker; destruction also silences deliveries and joins the
 * thread.
 */
#include "HLVPlatform/Net/CurlFetch.h"

#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <unistd.h>

namespace hlv {

namespace {

// The worker looks at cancellation and the stall time-out at least this often.
constexpr auto kLongestWait = std::chrono::milliseconds(1000);

// Fetches started at the same time on several threads wait here until the one curl_global_init has
// finished.
std::once_flag curlStarted;

bool isSuccess(long status) {
    return status >= 200 && status <= 299;
}

// 0, or the errno of the write that failed.
int writeAll(int fd, const char* data, std::size_t size) {
    // write() may take less than it is given, so the loop resumes where it stopped: if 4 of 10
    // bytes are taken, done is 4 and the next call offers 6.
    for (std::size_t done = 0; done < size;) {
        const ssize_t written = ::write(fd, data + done, size - done);
        if (written < 0 && errno == EINTR)
            continue;
        // A return of zero sets no errno, so EIO stands in for it; a stale errno of 0 would read
        // as success.
        if (written <= 0)
            return written < 0 ? errno : EIO;
        done += static_cast<std::size_t>(written);
    }
    return 0;
}

} // namespace

struct CurlFetch::Shared {
    // The owning thread's alone.
    Receivers receivers;
    bool closed = false; // the fetch is gone: nothing is delivered any more

    // Atomic because the worker reads it between waits and in its callbacks without taking the
    // lock.
    std::atomic<bool> cancelled{false};

    std::mutex lock;
    CURLM* multi = nullptr; // while the worker waits in it
    QByteArray pending;     // data not yet delivered
    qint64 received = 0;
    qint64 total = -1;
    bool drainPosted = false;

    bool quiet() const { return closed || cancelled.load(); }

    // On the owning thread: what arrived since the last delivery.
    void drain() {
        QByteArray data;
        qint64 nowReceived = 0;
        qint64 nowTotal = -1;
        {
            std::lock_guard guard(lock);
            // The swap and the clearing of drainPosted share one lock, so a piece that arrives
            // later posts a new drain. The receivers run after the unlock, because they may call
            // cancel(), which takes the same mutex.
            data.swap(pending);
            nowReceived = received;
            nowTotal = total;
            drainPosted = false;
        }
        if (quiet())
            return;
        if (!data.isEmpty() && receivers.data)
            receivers.data(data);
        // The data receiver may have ended the fetch.
        if (!quiet() && receivers.progress)
            receivers.progress(nowReceived, nowTotal);
    }

    void finish(Result result) {
        if (closed)
            return;
        // A cancel() made after the transfer ended but before this call still counts: the result
        // turns into cancelled and a complete body is dropped.
        if (cancelled) {
            result.error = Error::cancelled;
            result.message = QStringLiteral("the transfer was cancelled");
            result.body.clear();
        }
        if (receivers.finished)
            receivers.finished(result);
    }
};

// The transfer as its own thread sees it.
struct CurlFetch::Worker {
    Worker(std::shared_ptr<Shared> shared, QObject* context, Request request, bool streaming)
        : shared(std::move(shared)), context(context), request(std::move(request)), streaming(streaming) {}

    void run() {
        Result result = transfer();
        // Qt runs calls queued for one object in the order they were posted, so this comes after
        // every drain. The lambda holds its own reference to the shared state and does not need
        // the worker any more.
        QMetaObject::invokeMethod(
            context,
            [shared = shared, result = std::move(result)]() mutable { shared->finish(std::move(result)); },
            Qt::QueuedConnection);
    }

private:
    Result transfer() {
        easy = curl_easy_init();
        CURLM* multi = curl_multi_init();
        CURLcode code = easy && multi ? request.handle.apply(easy, request.url) : CURLE_OUT_OF_MEMORY;
        if (code == CURLE_OK)
            code = setCallbacks();
        if (code == CURLE_OK) {
            {
                // A cancel() before this point finds no handle to wake, but its flag is already
                // set, and perform() looks at the flag before its first wait.
                std::lock_guard guard(shared->lock);
                shared->multi = multi;
            }
            curl_multi_add_handle(multi, easy);
            code = perform(multi);
            {
                // Cleared under the lock before the handle is cleaned up, so cancel() either wakes
                // a live handle or finds null.
                std::lock_guard guard(shared->lock);
                shared->multi = nullptr;
            }
            curl_multi_remove_handle(multi, easy);
        }
        // Reads the status from the easy handle, so it has to run before the clean-up below.
        Result result = outcome(code);
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
        return result;
    }

    CURLcode setCallbacks() {
        const auto set = [this](CURLoption option, auto value) {
            return curl_easy_setopt(easy, option, value);
        };
        // The list is evaluated in full before the loop begins, so each option is set even if an
        // earlier one failed; the loop only picks out the first failure.
        for (const CURLcode code : {
                 set(CURLOPT_ERRORBUFFER, errorText),
                 set(CURLOPT_WRITEFUNCTION, &Worker::onData),
                 set(CURLOPT_WRITEDATA, static_cast<void*>(this)),
                 set(CURLOPT_HEADERFUNCTION, &Worker::onHeader),
                 set(CURLOPT_HEADERDATA, static_cast<void*>(this)),
                 // A cancelled fetch ends at once, even while a name is still being looked up.
                 set(CURLOPT_QUICK_EXIT, 1L),
             }) {
            if (code != CURLE_OK)
                return code;
        }
        return CURLE_OK;
    }

    // Runs the transfer until it ends, is cancelled, or nothing arrives for the stall time-out.
    CURLcode perform(CURLM* multi) {
        using Clock = std::chrono::steady_clock;
        lastActivity = Clock::now();
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK)
                return CURLE_FAILED_INIT;
            // Nothing is running any more, so the transfer's own result waits in the message
            // queue.
            if (running == 0) {
                int left = 0;
                while (const CURLMsg* message = curl_multi_info_read(multi, &left)) {
                    if (message->msg == CURLMSG_DONE)
                        return message->data.result;
                }
                return CURLE_OK;
            }
            if (shared->cancelled) {
                stopped = Error::cancelled;
                return CURLE_ABORTED_BY_CALLBACK;
            }
            // The wait ends no later than the stall time-out. With a limit of 30000 ms, 29600 ms
            // of idling leave a wait of 400 ms, while 5000 ms of idling give the full 1000 ms.
            // Idle is below the limit here, so the wait is at least 1 ms and the loop does not
            // spin.
            auto wait = kLongestWait;
            if (request.stallTimeout.count() > 0) {
                const auto idle =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastActivity);
                if (idle >= request.stallTimeout) {
                    stopped = Error::timedOut;
                    return CURLE_OPERATION_TIMEDOUT;
                }
                wait = std::min(wait, request.stallTimeout - idle);
            }
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        }
    }

    // Headers count as activity and restart the stall clock. The full length must be returned, or
    // libcurl fails the transfer.
    static std::size_t onHeader(char*, std::size_t size, std::size_t count, void* context) {
        static_cast<Worker*>(context)->lastActivity = std::chrono::steady_clock::now();
        return size * count;
    }

    static std::size_t onData(char* data, std::size_t size, std::size_t count, void* context) {
        return static_cast<Worker*>(context)->receive(data, size * count);
    }

    // Returning less than `length` stops the transfer; `stopped` says why.
    std::size_t receive(const char* data, std::size_t length) {
        lastActivity = std::chrono::steady_clock::now();
        if (shared->cancelled) {
            stopped = Error::cancelled;
            return 0;
        }
        // Status and announced length are checked once, at the first body bytes, before anything
        // is stored or written. An answer without a body does not get here; outcome() asks for its
        // status instead.
        if (!answered) {
            answered = true;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            if (!isSuccess(status)) {
                stopped = Error::httpStatus;
                return 0;
            }
            curl_off_t announced = -1;
            curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            // Without an announced length this stays -1, and only the running count below enforces
            // the limit.
            total = announced >= 0 ? announced : -1;
            if (request.maximumBytes >= 0 && total > request.maximumBytes) {
                stopped = Error::tooLarge;
                return 0;
            }
        }
        const auto size = static_cast<qint64>(length);
        // A piece that would cross the limit is refused whole. With a limit of 1000 and 900
        // received, 100 more bytes pass and 200 do not.
        if (request.maximumBytes >= 0 && received + size > request.maximumBytes) {
            stopped = Error::tooLarge;
            return 0;
        }
        if (request.bodyFile >= 0) {
            // Done before `received` grows, so the count takes in only pieces that were written in
            // full.
            writeError = writeAll(request.bodyFile, data, length);
            if (writeError != 0) {
                stopped = Error::writeFailed;
                return 0;
            }
        }
        received += size;
        if (!streaming && request.bodyFile < 0)
            body.append(data, size);
        bool post = false;
        {
            std::lock_guard guard(shared->lock);
            if (streaming && request.bodyFile < 0)
                shared->pending.append(data, size);
            shared->received = received;
            shared->total = total;
            // Only the piece that finds no drain queued posts one. Three pieces of 1000 bytes that
            // arrive before the owning thread gets to run are delivered by one drain() as 3000
            // bytes.
            post = !std::exchange(shared->drainPosted, true);
        }
        if (post)
            QMetaObject::invokeMethod(
                context, [shared = shared] { shared->drain(); }, Qt::QueuedConnection);
        return length;
    }

    Result outcome(CURLcode code) {
        Result result;
        result.received = received;
        // Still 0 when no body bytes came, as with a 204 or an empty 404.
        if (easy && status == 0)
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        result.status = static_cast<int>(status);
        // Our own reason goes before libcurl's code: after a refused piece libcurl reports just a
        // write error, which would pass for a transport failure.
        if (stopped != Error::none)
            result.error = stopped;
        else if (code == CURLE_OPERATION_TIMEDOUT)
            result.error = Error::timedOut;
        else if (code != CURLE_OK)
            result.error = Error::transport;
        else if (!isSuccess(status))
            result.error = Error::httpStatus;
        switch (result.error) {
        case Error::none:
            if (!streaming)
                result.body = std::move(body);
            break;
        case Error::writeFailed:
            result.writeError = writeError;
            result.message = QStringLiteral("the body could not be written (%1)")
                                 .arg(QString::fromLocal8Bit(std::strerror(writeError)));
            break;
        case Error::transport:
            // libcurl may leave the buffer empty, in which case the general text for the code is
            // used.
            result.message = QString::fromUtf8(errorText[0] ? errorText : curl_easy_strerror(code));
            result.schemeRefused = code == CURLE_UNSUPPORTED_PROTOCOL;
            break;
        case Error::timedOut:
            result.message = QStringLiteral("the server did not answer in time");
            break;
        case Error::httpStatus:
            result.message = QStringLiteral("the server answered with status %1").arg(status);
            break;
        case Error::tooLarge:
            result.message = QStringLiteral("the answer is larger than %1 bytes").arg(request.maximumBytes);
            break;
        case Error::cancelled:
            result.message = QStringLiteral("the transfer was cancelled");
            break;
        }
        return result;
    }

    const std::shared_ptr<Shared> shared;
    QObject* const context; // outlives the worker: the fetch waits for it before letting go
    const Request request;  // the handle refers to its settings
    const bool streaming;

    CURL* easy = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
    std::chrono::steady_clock::time_point lastActivity;
    Error stopped = Error::none; // why a callback of ours stopped the transfer
    bool answered = false;
    long status = 0;
    qint64 total = -1;
    qint64 received = 0;
    int writeError = 0;
    QByteArray body;
};

// The context object is created on the calling thread and so belongs to it; that is what makes the
// queued calls run there.
CurlFetch::CurlFetch(Request request, Receivers receivers)
    : m_shared(std::make_shared<Shared>()), m_context(std::make_unique<QObject>()) {
    std::call_once(curlStarted, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // Asked before the receivers are moved away, since a moved-from std::function has no
    // dependable state.
    const bool streaming = static_cast<bool>(receivers.data);
    m_shared->receivers = std::move(receivers);
    auto worker = std::make_unique<Worker>(m_shared, m_context.get(), std::move(request), streaming);
    m_worker = std::thread([worker = std::move(worker)] { worker->run(); });
}

CurlFetch::~CurlFetch() {
    // Set first, so calls already queued deliver nothing. The join has to end before the context
    // is destroyed, because posting the result to it is the worker's last step.
    m_shared->closed = true;
    cancel();
    if (m_worker.joinable())
        m_worker.join();
    // The context goes with what is still posted to it; safe from inside a delivery, whose
    // receivers live on in the shared state it holds.
}

void CurlFetch::cancel() {
    // The flag goes before the wake-up, so the woken worker sees it. A wake-up that falls between
    // the worker's check and its poll is not lost: libcurl makes the next poll return at once.
    m_shared->cancelled = true;
    std::lock_guard guard(m_shared->lock);
    if (m_shared->multi)
        curl_multi_wakeup(m_shared->multi);
}

} // namespace hlv
