#include "HLVModelDownloaderXPC/CurlTransferEngine.h"

#include "HLVDownloadManifest/BackgroundSha256.h"
#include "HLVDownloadManifest/HLVModelDownloadPolicy.h"
#include "HLVPlatform/Net/CurlHandleSettings.h"

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace hlv {

namespace {

constexpr long kReceiveBufferBytes = 512 * 1024;
// A service that is winding down lets go of a partial file within a second; one that holds it
// longer is stuck, and the transfer fails rather than write into a file another one writes.
constexpr auto kPartialFileLockWait = std::chrono::seconds(30);
constexpr auto kPartialFileLockPoll = std::chrono::milliseconds(50);

// Every transfer's handle is set up alike.
CurlHandleSettings handleSettings() {
    CurlHandleSettings settings;
    settings.userAgent = "HLVModelDownloader";
    settings.schemes = CurlHandleSettings::Schemes::httpOrHttps;
    // Hub downloads go through a few redirects (to the content store); more means a loop.
    settings.maximumRedirects = 10;
    // Connecting takes far less on any working network; the request time-out covers the rest.
    settings.connectTimeout = std::chrono::seconds(60);
    // No byte for the request time-out ends the transfer; the resource time-out bounds its life.
    settings.idleTimeout = std::chrono::seconds(static_cast<long>(HLVModelDownloadPolicy::requestTimeout));
    settings.totalTimeout = std::chrono::seconds(static_cast<long>(HLVModelDownloadPolicy::resourceTimeout));
    return settings;
}

const CurlHandleSettings& transferHandleSettings() {
    static const CurlHandleSettings settings = handleSettings();
    return settings;
}

DownloadError errorFor(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return urlError(URLErrorCode::cannotFindHost);
    case CURLE_COULDNT_CONNECT:
        return urlError(URLErrorCode::cannotConnectToHost);
    case CURLE_OPERATION_TIMEDOUT:
        return urlError(URLErrorCode::timedOut);
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return urlError(URLErrorCode::networkConnectionLost);
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return urlError(URLErrorCode::unsupportedURL);
    case CURLE_TOO_MANY_REDIRECTS:
        return urlError(URLErrorCode::httpTooManyRedirects);
    case CURLE_SSL_CONNECT_ERROR:
        return urlError(URLErrorCode::secureConnectionFailed);
    case CURLE_PEER_FAILED_VERIFICATION:
        return urlError(URLErrorCode::serverCertificateUntrusted);
    default:
        return DownloadError{ErrorDomain::url, -1, curl_easy_strerror(code), {}};
    }
}

class CurlTransfer : public Transfer, public std::enable_shared_from_this<CurlTransfer> {
public:
    CurlTransfer(TransferRequest request, std::function<void(TransferOutcome)> completion)
        : m_request(std::move(request)), m_completion(std::move(completion)) {}

    ~CurlTransfer() override {
        // The last reference may be dropped by the transfer's own thread as it ends.
        if (m_thread.joinable()) {
            if (m_thread.get_id() == std::this_thread::get_id())
                m_thread.detach();
            else
                m_thread.join();
        }
    }

    void setPriority(double priority) override { m_priority = priority; }

    void resume() override {
        std::lock_guard lock(m_lock);
        if (m_finished || m_cancelled)
            return;
        m_suspended = false;
        if (!m_started) {
            m_started = true;
            m_thread = std::thread([self = shared_from_this()] { self->run(); });
        }
        m_changed.notify_all();
    }

    void suspend() override {
        std::lock_guard lock(m_lock);
        if (!m_finished)
            m_suspended = true;
    }

    void cancel() override { end(false); }
    void stop() override { end(true); }

    // Waits until the transfer's thread has ended, its completion included.
    void join() {
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [this] { return m_finished; });
    }

    std::int64_t bytesReceived() const override { return m_received; }

    double fractionCompleted() const override {
        const std::int64_t total = m_total;
        if (total <= 0)
            return 0;
        return std::min(1.0, static_cast<double>(m_offset + m_attemptBytes) / static_cast<double>(total));
    }

    bool isRunning() const override {
        std::lock_guard lock(m_lock);
        return m_started && !m_suspended && !m_finished;
    }

    bool isSuspended() const override {
        std::lock_guard lock(m_lock);
        return m_suspended && !m_finished;
    }

private:
    void end(bool keepPartial) {
        std::lock_guard lock(m_lock);
        if (!m_cancelled)
            m_keepPartial = keepPartial;
        m_cancelled = true;
        if (!m_started)
            m_finished = true;
        // An ended transfer reports no digest: hashing a kept file of gigabytes, or waiting
        // for the hasher inside a write, would keep its thread (and the service) going.
        m_hasher.abandon();
        m_changed.notify_all();
    }

    static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* context) {
        return static_cast<CurlTransfer*>(context)->write(data, size * count);
    }

    static int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<CurlTransfer*>(context);
        std::lock_guard lock(self->m_lock);
        return (self->m_cancelled || self->m_suspended) ? 1 : 0;
    }

    // Starts the partial file over from its first byte.
    bool startOver() {
        if (::ftruncate(m_fd, 0) != 0)
            return false;
        m_offset = 0;
        m_hasher.reset();
        return true;
    }

    std::size_t write(const char* data, std::size_t length) {
        if (!m_statusKnown) {
            long status = 0;
            curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &status);
            m_status = status;
            m_statusKnown = true;
            if (status == 200 && m_offset > 0 && !startOver()) {
                // The server ignored the Range request: the body starts again from byte 0.
                m_writeErrno = errno;
                return 0;
            }
            curl_off_t length = -1;
            curl_easy_getinfo(m_handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            if (m_request.expectedBytes)
                m_total = *m_request.expectedBytes;
            else if (length >= 0)
                m_total = m_offset + length;
        }
        if (m_status < 200 || m_status > 299)
            return length; // an error page is read and dropped
        const std::int64_t position = m_offset + m_attemptBytes;
        if (m_request.expectedBytes &&
            position + static_cast<std::int64_t>(length) > *m_request.expectedBytes) {
            m_tooLarge = true;
            return 0;
        }
        std::size_t written = 0;
        while (written < length) {
            const ssize_t n = ::pwrite(m_fd, data + written, length - written,
                                       static_cast<off_t>(position + static_cast<std::int64_t>(written)));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                m_writeErrno = errno;
                return 0;
            }
            written += static_cast<std::size_t>(n);
        }
        m_hasher.feed(data, length);
        m_attemptBytes += static_cast<std::int64_t>(length);
        m_received += static_cast<std::int64_t>(length);
        return length;
    }

    // Whether the partial path still names the file open at m_fd.
    bool namesOwnFile() const {
        struct stat open {
        }, named{};
        return ::fstat(m_fd, &open) == 0 && ::lstat(m_request.partialPath.c_str(), &named) == 0 &&
               open.st_dev == named.st_dev && open.st_ino == named.st_ino;
    }

    // Opens the partial file and takes it for this transfer alone: a service that is still
    // winding down may hold it for a moment.
    int openPartialFile() {
        const auto deadline = std::chrono::steady_clock::now() + kPartialFileLockWait;
        for (;;) {
            m_fd = ::open(m_request.partialPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (m_fd < 0)
                return errno;
            while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
                if (errno != EWOULDBLOCK && errno != EINTR)
                    return errno;
                std::unique_lock lock(m_lock);
                if (m_changed.wait_for(lock, kPartialFileLockPoll, [this] { return m_cancelled; }))
                    return ECANCELED;
                if (std::chrono::steady_clock::now() > deadline)
                    return EBUSY;
            }
            // The transfer that held the lock may have removed the file as it ended: written
            // on, it could never be found again, so the file at the path is opened afresh.
            if (namesOwnFile())
                break;
            ::close(m_fd);
            m_fd = -1;
        }
        m_locked = true;
        struct stat info {};
        if (::fstat(m_fd, &info) != 0)
            return errno;
        // Continue from the bytes the resume data vouches for, never from more.
        std::int64_t keep =
            m_request.resumeData ? std::min<std::int64_t>(info.st_size, m_request.resumeData->offset) : 0;
        if (m_request.expectedBytes && keep > *m_request.expectedBytes)
            keep = 0;
        // Only a file longer than what is kept is cut: on ext4 even a cut to the same length of
        // an empty file makes the last close write the whole file out, a gigabyte of writes
        // for a file that only lives until the app has copied it.
        if (info.st_size > keep && ::ftruncate(m_fd, keep) != 0)
            return errno;
        m_offset = keep;
        if (keep > 0)
            m_hasher.feedFile(m_fd, keep);
        return 0;
    }

    void run() {
        TransferOutcome outcome;
        bool discard = true;
        bool startedOver = false;
        if (const int error = openPartialFile()) {
            outcome.transportError =
                error == ECANCELED ? urlError(URLErrorCode::cancelled) : posixError(error);
        } else {
            for (;;) {
                {
                    std::unique_lock lock(m_lock);
                    m_changed.wait(lock, [this] { return !m_suspended || m_cancelled; });
                    if (m_cancelled) {
                        outcome.transportError = urlError(URLErrorCode::cancelled);
                        discard = !m_keepPartial;
                        break;
                    }
                }
                // Everything is already here (the previous process stopped at the last byte).
                if (m_request.expectedBytes && m_offset == *m_request.expectedBytes && m_offset > 0) {
                    outcome.httpStatus = 200;
                    outcome.location = m_request.partialPath;
                    break;
                }
                const CURLcode code = perform();
                bool suspendedMidway;
                {
                    std::lock_guard lock(m_lock);
                    suspendedMidway = code == CURLE_ABORTED_BY_CALLBACK && m_suspended && !m_cancelled;
                    if (m_cancelled) {
                        outcome.transportError = urlError(URLErrorCode::cancelled);
                        discard = !m_keepPartial;
                        break;
                    }
                }
                if (suspendedMidway ||
                    (code == CURLE_OK && m_status == 416 && m_offset > 0 && !startedOver)) {
                    if (!suspendedMidway) {
                        // A kept file the server cannot continue: fetch it whole, once.
                        startedOver = true;
                        if (!startOver()) {
                            outcome.transportError = posixError(errno);
                            break;
                        }
                    }
                    m_offset += m_attemptBytes;
                    m_attemptBytes = 0;
                    continue;
                }
                const bool bodyArrived = m_status >= 200 && m_status <= 299;
                if (m_tooLarge) {
                    outcome.transportError = downloadServiceError(
                        DownloadServiceErrorCode::failed, false, "the server sent more than the file's size");
                } else if (m_writeErrno) {
                    outcome.transportError = posixError(m_writeErrno);
                } else if (code != CURLE_OK) {
                    outcome.transportError = errorFor(code);
                    discard = false;
                } else {
                    outcome.httpStatus = m_status;
                    if (bodyArrived)
                        outcome.location = m_request.partialPath;
                    else
                        discard = false; // an error page leaves the kept bytes as they were
                }
                break;
            }
        }
        const std::int64_t kept = m_offset + m_attemptBytes;
        if (outcome.location) {
            if (auto digest = m_hasher.finish(); std::holds_alternative<std::string>(digest))
                outcome.sha256 = std::get<std::string>(digest);
        } else if (!discard && kept > 0) {
            outcome.resumeData = TransferResumeData{m_request.partialPath, kept};
        } else if (m_locked && namesOwnFile()) {
            // A later transfer of the same file may already have a new one at the path.
            ::unlink(m_request.partialPath.c_str());
        }
        // Closing lets go of the file's lock before anyone hears of the outcome.
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        std::function<void(TransferOutcome)> completion;
        {
            std::lock_guard lock(m_lock);
            completion = std::move(m_completion);
        }
        if (completion)
            completion(std::move(outcome));
        std::lock_guard lock(m_lock);
        m_finished = true;
        m_changed.notify_all();
    }

    CURLcode perform() {
        m_handle = curl_easy_init();
        if (!m_handle)
            return CURLE_OUT_OF_MEMORY;
        m_status = 0;
        m_statusKnown = false;
        m_attemptBytes = 0;
        if (const CURLcode setup = transferHandleSettings().apply(m_handle, m_request.url);
            setup != CURLE_OK) {
            curl_easy_cleanup(std::exchange(m_handle, nullptr));
            return setup;
        }
        // A plain Range header rather than curl's resume option: a server that ignores it and
        // sends the whole body again is handled in write() instead of failing the transfer.
        const std::string range = std::to_string(m_offset) + "-";
        if (m_offset > 0)
            curl_easy_setopt(m_handle, CURLOPT_RANGE, range.c_str());
        // Large receive buffers: model files are hundreds of megabytes.
        curl_easy_setopt(m_handle, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
        curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &CurlTransfer::onWrite);
        curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(m_handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(m_handle, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::onProgress);
        curl_easy_setopt(m_handle, CURLOPT_XFERINFODATA, this);
        const CURLcode code = curl_easy_perform(m_handle);
        if (!m_statusKnown) {
            long status = 0;
            curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &status);
            m_status = status;
        }
        curl_easy_cleanup(m_handle);
        m_handle = nullptr;
        return code;
    }

    const TransferRequest m_request;
    std::function<void(TransferOutcome)> m_completion;

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_started = false;
    bool m_suspended = true;
    bool m_cancelled = false;
    bool m_keepPartial = false;
    bool m_finished = false;
    std::thread m_thread;

    std::atomic<double> m_priority{0.5};
    std::atomic<std::int64_t> m_received{0};
    std::atomic<std::int64_t> m_offset{0};
    std::atomic<std::int64_t> m_attemptBytes{0};
    std::atomic<std::int64_t> m_total{0};

    // Used by the transfer's own thread only.
    CURL* m_handle = nullptr;
    int m_fd = -1;
    bool m_locked = false; // the partial file is this transfer's
    long m_status = 0;
    bool m_statusKnown = false;
    bool m_tooLarge = false;
    int m_writeErrno = 0;
    BackgroundSha256 m_hasher; // end() may abandon it from any thread
};

} // namespace

struct CurlTransferEngine::Transfers {
    std::mutex lock;
    std::vector<std::weak_ptr<CurlTransfer>> all;
};

CurlTransferEngine::CurlTransferEngine() : m_transfers(std::make_unique<Transfers>()) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

CurlTransferEngine::~CurlTransferEngine() {
    std::vector<std::shared_ptr<CurlTransfer>> running;
    {
        std::lock_guard lock(m_transfers->lock);
        for (const auto& weak : m_transfers->all)
            if (auto transfer = weak.lock())
                running.push_back(std::move(transfer));
    }
    for (const auto& transfer : running)
        transfer->stop();
    for (const auto& transfer : running)
        transfer->join();
}

std::shared_ptr<Transfer> CurlTransferEngine::makeTransfer(const TransferRequest& request,
                                                           std::function<void(TransferOutcome)> completion) {
    auto transfer = std::make_shared<CurlTransfer>(request, std::move(completion));
    std::lock_guard lock(m_transfers->lock);
    std::erase_if(m_transfers->all, [](const auto& weak) { return weak.expired(); });
    m_transfers->all.push_back(transfer);
    return transfer;
}

struct ThreadDelayScheduler::Impl {
    std::mutex lock;
    std::condition_variable changed;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> queue;
    bool stopping = false;
    std::thread thread;

    void run() {
        std::unique_lock guard(lock);
        while (!stopping) {
            if (queue.empty()) {
                changed.wait(guard);
                continue;
            }
            const auto due = queue.begin()->first;
            if (std::chrono::steady_clock::now() < due) {
                changed.wait_until(guard, due);
                continue;
            }
            auto work = std::move(queue.begin()->second);
            queue.erase(queue.begin());
            guard.unlock();
            work();
            guard.lock();
        }
    }
};

ThreadDelayScheduler::ThreadDelayScheduler() : m_impl(std::make_unique<Impl>()) {
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->run(); });
}

ThreadDelayScheduler::~ThreadDelayScheduler() {
    {
        std::lock_guard guard(m_impl->lock);
        m_impl->stopping = true;
    }
    m_impl->changed.notify_all();
    m_impl->thread.join();
}

void ThreadDelayScheduler::after(double seconds, std::function<void()> work) {
    const auto due =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(std::max(seconds, 0.0)));
    {
        std::lock_guard guard(m_impl->lock);
        m_impl->queue.emplace(due, std::move(work));
    }
    m_impl->changed.notify_all();
}

} // namespace hlv
