/*
 * Keeps a table of downloads by identifier and takes each from transfer through checksum check to
 * a private file, which polling hands out as an open descriptor. startNetworkTask creates a
 * transfer whose end reaches completeTask; that verifies the body or passes the failure to
 * handleNetworkFailure, which waits for the network, schedules a retry or settles with an error.
 * m_lock guards the table and the changing fields of its records. It is released for hashing,
 * renaming and the settled handler, which is why isCurrent is asked again after such gaps.
 * Callbacks hold their record weakly and enter through Lifetime, so the destructor can wait for
 * them.
 */
#include "HLVModelDownloaderXPC/ModelDownloaderService.h"

#include "HLVDownloadManifest/HLVDownloadManifest.h"
#include "HLVDownloadManifest/HLVModelDownloadPolicy.h"
#include "HLVDownloadManifest/Sha256.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hlv {

namespace {

double clampPriority(double priority) {
    // Written as a negation so that NaN, which fails every comparison, also becomes 0. A priority
    // of -2 gives 0 and 1.7 gives 1.
    if (!(priority >= 0))
        return 0;
    return std::min(priority, 1.0);
}

void removeFile(const std::string& path) {
    if (!path.empty())
        ::unlink(path.c_str());
}

// The size of a regular file kept at `path`; 0 when there is none.
std::int64_t keptBytes(const std::string& path) {
    struct stat info {};
    // lstat does not follow a symbolic link, so a link at this path counts as no file.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return 0;
    return info.st_size;
}

} // namespace

// One download from registration to its end. The identifier, asset and checksum are set before the
// record enters the table and stay as they are; the other fields change under m_lock.
struct ModelDownloaderService::DownloadState {
    std::string identifier;
    ApprovedModelDownload asset;
    std::string expectedSHA256;
    // Empty until the first transfer exists, and again while a retry or the network is awaited.
    std::shared_ptr<Transfer> task;
    // Path of the verified file. Once set, the download is settled, and endDownload or the
    // destructor deletes the file.
    std::optional<std::string> completedFile;
    std::string phase = DownloadPhase::downloading;
    std::optional<DownloadError> error;
    std::optional<TransferResumeData> resumeData;
    // The furthest fraction a failed transfer had reached, so that reported progress does not fall
    // back when the next one starts.
    double progressFloor = 0;
    // Retries spent since a poll last saw new bytes arrive.
    long long retryCount = 0;
    std::int64_t lastObservedReceivedBytes = 0;
    // Seconds spent waiting for a network since the download lost it; bounded by the resource
    // time-out.
    double offlineSeconds = 0;
    // The app's latest wishes. They are stored even when there is no transfer, and
    // startNetworkTask applies them to the next one.
    double desiredPriority = 0;
    bool desiredSuspended = false;
    // True while this record is counted in m_transactions, so that it is subtracted once.
    bool transactionActive = false;
    bool cancelled = false;
    // The body of the current (or last) transfer, kept only until the file is verified.
    std::string partialPath;
    int attempts = 0;
};

// Gate between the service and callbacks that may outlive it. Callbacks share ownership of the
// gate, so they can still ask it after the service is gone.
struct ModelDownloaderService::Lifetime {
    std::mutex lock;
    std::condition_variable idle;
    int running = 0;
    bool open = true;

    bool enter() {
        std::lock_guard guard(lock);
        if (!open)
            return false;
        ++running;
        return true;
    }
    void leave() {
        std::lock_guard guard(lock);
        --running;
        idle.notify_all();
    }
    void close() {
        std::unique_lock guard(lock);
        // Closing comes before waiting: with no new entries the count can only fall. The service
        // must not be destroyed from within work run by whileAlive, or this would wait for its own
        // caller.
        open = false;
        idle.wait(guard, [this] { return running == 0; });
    }
};

template <typename Work>
void ModelDownloaderService::whileAlive(const std::shared_ptr<Lifetime>& lifetime, Work&& work) {
    if (!lifetime->enter())
        return;
    // Leaves in a destructor, so the count also drops when the work throws; otherwise close would
    // wait forever.
    struct Leave {
        Lifetime& lifetime;
        ~Leave() { lifetime.leave(); }
    } leave{*lifetime};
    work();
}

std::string makeRandomIdentifier() {
    unsigned char bytes[16] = {};
    std::size_t filled = 0;
    // getrandom may be interrupted by a signal or fill only part of the buffer, so the loop asks
    // for the rest.
    while (filled < sizeof(bytes)) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof(bytes) - filled, 0);
        if (got > 0)
            filled += static_cast<std::size_t>(got);
        else if (errno != EINTR)
            break;
    }
    // Sets the version (4) and variant bits of a random UUID: a seventh byte of AB becomes 4B, a
    // ninth byte of FF becomes BF.
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    // 32 hex digits, 4 dashes and the terminating zero.
    char text[37];
    std::snprintf(text, sizeof(text), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

ModelDownloaderService::ModelDownloaderService(TransferEngine& engine, DelayScheduler& scheduler,
                                               NetworkPathMonitor& network, std::string privateFolder,
                                               std::string partialFolder, Hasher hasher)
    : m_engine(engine), m_scheduler(scheduler), m_network(network), m_privateFolder(std::move(privateFolder)),
      m_partialFolder(std::move(partialFolder)),
      m_hasher(hasher ? std::move(hasher) : Hasher(&Sha256::ofFile)),
      m_lifetime(std::make_shared<Lifetime>()) {}

ModelDownloaderService::~ModelDownloaderService() {
    // From here on no completion, retry or network check reaches the service; the ones under
    // way (a transfer being verified and moved) end first.
    m_lifetime->close();
    std::map<std::string, std::shared_ptr<DownloadState>> downloads;
    {
        std::lock_guard lock(m_lock);
        downloads.swap(m_downloads);
        for (auto& [identifier, state] : downloads)
            state->cancelled = true;
    }
    for (auto& [identifier, state] : downloads) {
        // The partial file stays for the next process to continue.
        if (state->task)
            state->task->stop();
        // The file has a random name that this record holds, so a later process could not find it
        // again.
        if (state->completedFile)
            removeFile(*state->completedFile);
    }
}

// Counts registered downloads that have not been ended; one that is ready or has failed still
// counts until it is cancelled or finished.
std::size_t ModelDownloaderService::activeTransactions() const {
    std::lock_guard lock(m_lock);
    return m_transactions;
}

std::string ModelDownloaderService::partialPathFor(const DownloadState& state) const {
    // Named after the checksum and not the identifier, so a later process finds the file again
    // under whatever identifier it starts the asset.
    return m_partialFolder + "/" + state.expectedSHA256 + ".partial";
}

std::string ModelDownloaderService::newPrivatePath(const char* prefix, const char* suffix) const {
    return m_privateFolder + "/" + prefix + makeRandomIdentifier() + suffix;
}

// Call with m_lock held. The pointer is compared as well, since an identifier may have been ended
// and registered again with a new record while an old callback was under way.
bool ModelDownloaderService::isCurrent(const std::shared_ptr<DownloadState>& state) const {
    const auto it = m_downloads.find(state->identifier);
    return it != m_downloads.end() && it->second == state && !state->cancelled;
}

// Starting an identifier that is already known acts as an update if the checksum is the same and
// is refused if it differs. A returned error concerns the request alone; transfer failures show up
// in polls.
std::optional<DownloadError> ModelDownloaderService::startDownload(const std::string& identifier,
                                                                   const std::string& assetIdentifier,
                                                                   double priority, bool suspended) {
    const auto asset = HLVDownloadManifest::asset(assetIdentifier);
    if (!asset)
        return downloadServiceError(DownloadServiceErrorCode::invalidRequest);

    auto state = std::make_shared<DownloadState>();
    state->identifier = identifier;
    state->asset = *asset;
    state->expectedSHA256 = asset->sha256;
    state->desiredPriority = priority;
    state->desiredSuspended = suspended;
    {
        std::lock_guard lock(m_lock);
        if (const auto it = m_downloads.find(identifier); it != m_downloads.end()) {
            if (it->second->expectedSHA256 != asset->sha256)
                return downloadServiceError(DownloadServiceErrorCode::identifierMismatch);
            // An empty pointer marks the known identifier. The update waits until the lock is
            // released, because updateDownload takes it itself.
            state.reset();
        } else {
            m_downloads.emplace(identifier, state);
            state->transactionActive = true;
            ++m_transactions;
        }
    }
    if (!state) {
        updateDownload(identifier, priority, suspended);
        return std::nullopt;
    }
    startNetworkTask(state);
    return std::nullopt;
}

// Begins every attempt: the first, each retry, and the one after the network has come back. Call
// it without m_lock.
void ModelDownloaderService::startNetworkTask(const std::shared_ptr<DownloadState>& state) {
    TransferRequest request;
    {
        std::lock_guard lock(m_lock);
        if (!isCurrent(state))
            return;
        // Taken out of the record, so each piece of resume data serves one attempt; the next
        // failure has to supply its own.
        request.resumeData = std::exchange(state->resumeData, std::nullopt);
        state->partialPath = request.resumeData ? request.resumeData->partialPath : partialPathFor(*state);
        // The first attempt continues what an earlier process left of this file.
        if (!request.resumeData && state->attempts == 0)
            if (const auto kept = keptBytes(state->partialPath); kept > 0)
                request.resumeData = TransferResumeData{state->partialPath, kept};
        ++state->attempts;
        request.partialPath = state->partialPath;
        request.url = state->asset.url;
        request.expectedBytes = state->asset.byteCount;
    }

    // The record owns its transfer and the transfer's completion refers to the record. A strong
    // pointer here would form a cycle and keep both alive.
    std::weak_ptr<DownloadState> weakState = state;
    auto transfer =
        m_engine.makeTransfer(request, [this, weakState, lifetime = m_lifetime](TransferOutcome outcome) {
            bool handled = false;
            whileAlive(lifetime, [&] {
                handled = true;
                completeTask(weakState, std::move(outcome));
            });
            // A service that is gone keeps no finished body; a partial one stays for the next.
            if (!handled && outcome.location)
                removeFile(*outcome.location);
        });

    double priority = 0;
    bool suspended = false;
    {
        std::unique_lock lock(m_lock);
        // The download may have ended while the transfer was being made without the lock.
        // endDownload could not see this transfer, so it has to be cancelled here.
        if (!isCurrent(state)) {
            lock.unlock();
            transfer->cancel();
            return;
        }
        state->task = transfer;
        state->error.reset();
        // Starts again at 0 so that the first bytes of this transfer count as progress in
        // pollDownload, even when the previous one had received more.
        state->lastObservedReceivedBytes = 0;
        state->phase = state->desiredSuspended  ? DownloadPhase::pausedForDictation
                       : state->retryCount == 0 ? DownloadPhase::downloading
                                                : DownloadPhase::resuming;
        priority = state->desiredPriority;
        suspended = state->desiredSuspended;
    }
    transfer->setPriority(clampPriority(priority));
    // A suspended download keeps its transfer without a resume until updateDownload asks for one.
    if (!suspended)
        transfer->resume();
}

// Runs inside whileAlive, on the thread that reports the transfer's end. A transport error is
// looked at first, then a 2xx answer with a file; all the rest becomes a failure that names the
// HTTP status.
void ModelDownloaderService::completeTask(const std::weak_ptr<DownloadState>& weakState,
                                          TransferOutcome outcome) {
    const auto state = weakState.lock();
    if (!state) {
        // The download ended meanwhile; what the transfer left behind belongs to no one.
        if (outcome.location)
            removeFile(*outcome.location);
        if (outcome.resumeData)
            removeFile(outcome.resumeData->partialPath);
        return;
    }
    if (outcome.transportError) {
        handleNetworkFailure(*outcome.transportError, state, outcome.resumeData);
        return;
    }
    if (outcome.httpStatus >= 200 && outcome.httpStatus <= 299 && outcome.location) {
        const std::string location = *outcome.location;
        {
            std::lock_guard lock(m_lock);
            state->phase = DownloadPhase::verifying;
        }
        std::optional<DownloadError> failure;
        // The engine hashed the body as it arrived; only an engine that does not is read again.
        const auto digest =
            outcome.sha256 ? std::variant<std::string, int>(*outcome.sha256) : m_hasher(location);
        if (const auto* text = std::get_if<std::string>(&digest); text && *text == state->expectedSHA256) {
            const std::string destination = newPrivatePath("hlv-model-", ".download");
            // A record that left the table (cancelled, or finished early) can never hand its file
            // over, so nothing is kept for it.
            bool gone;
            {
                std::lock_guard lock(m_lock);
                gone = state->cancelled || !isCurrent(state);
            }
            if (gone) {
                removeFile(location);
                return;
            }
            // rename only works within one file system; a private folder on another one makes it
            // fail, and that error settles the download.
            if (::rename(location.c_str(), destination.c_str()) == 0) {
                std::unique_lock lock(m_lock);
                // Asked again because the download may have ended during the rename. endDownload
                // deletes only a path it finds in completedFile, so until that is set the moved
                // file has to be removed here.
                if (state->cancelled || !isCurrent(state)) {
                    lock.unlock();
                    removeFile(destination);
                } else {
                    state->completedFile = destination;
                    // The body is no longer at this path, so endDownload must not unlink whatever
                    // is there later.
                    state->partialPath.clear();
                    state->phase = DownloadPhase::ready;
                    lock.unlock();
                    notifySettled();
                }
                return;
            }
            // errno is saved before removeFile below can overwrite it.
            failure = posixError(errno);
        } else if (const auto* code = std::get_if<int>(&digest)) {
            failure = posixError(*code);
        } else {
            failure = downloadServiceError(DownloadServiceErrorCode::integrityFailed);
        }
        // A file that failed the check is never kept.
        removeFile(location);
        {
            std::lock_guard lock(m_lock);
            // Failures of the check or the move are final and use no retries.
            if (!state->cancelled)
                state->error = failure;
        }
        notifySettled();
        return;
    }
    const bool retryable = HLVModelDownloadPolicy::isRetryableHTTPStatus(outcome.httpStatus);
    std::string reason = "no answer from the server";
    if (outcome.httpStatus >= 200 && outcome.httpStatus <= 299)
        reason = "no file arrived";
    else if (outcome.httpStatus > 0)
        reason = "the server answered HTTP " + std::to_string(outcome.httpStatus);
    handleNetworkFailure(downloadServiceError(DownloadServiceErrorCode::failed, retryable, reason), state,
                         outcome.resumeData);
}

// Has three ways out: wait for the network, schedule another attempt, or settle with the error and
// drop the partial file. Call it without m_lock, which it takes itself.
void ModelDownloaderService::handleNetworkFailure(const DownloadError& error,
                                                  const std::shared_ptr<DownloadState>& state,
                                                  const std::optional<TransferResumeData>& resumeData) {
    std::string discard;
    // The asset never changes after registration, so it is read without the lock.
    const bool offline =
        HLVModelDownloadPolicy::isConnectivityFailure(error) && !m_network.canReach(state->asset.url);
    {
        std::unique_lock lock(m_lock);
        if (!isCurrent(state)) {
            lock.unlock();
            // endDownload leaves the partial file of a running transfer alone, so it is removed
            // here once that transfer has ended.
            if (resumeData)
                removeFile(resumeData->partialPath);
            return;
        }
        // Read before the transfer is let go, as its fraction is lost with it.
        if (state->task)
            state->progressFloor = std::max(state->progressFloor, state->task->fractionCompleted());
        state->task.reset();
        if (resumeData && resumeData->offset > 0)
            state->resumeData = resumeData;
        // Without a network the failure says nothing about the server: wait for the network to
        // come back, without spending a retry, as long as the resource time-out allows.
        if (offline && state->offlineSeconds < HLVModelDownloadPolicy::resourceTimeout) {
            lock.unlock();
            waitForConnectivity(state);
            return;
        }
        if (HLVModelDownloadPolicy::isRetryable(error) &&
            state->retryCount < HLVModelDownloadPolicy::maximumAutomaticRetries) {
            // Counted from 0: the first failure waits retryDelay(0) and leaves the count at 1. If
            // the maximum were 3, delays 0, 1 and 2 would be used and a fourth failure without new
            // bytes in between would be final.
            const long long n = state->retryCount;
            state->retryCount = n + 1;
            state->error.reset();
            state->phase = DownloadPhase::retrying;
            lock.unlock();
            std::weak_ptr<DownloadState> weakState = state;
            m_scheduler.after(HLVModelDownloadPolicy::retryDelay(n),
                              [this, weakState, lifetime = m_lifetime] {
                                  whileAlive(lifetime, [&] {
                                      if (const auto retried = weakState.lock())
                                          startNetworkTask(retried);
                                  });
                              });
            return;
        }
        state->error = error;
        state->phase = DownloadPhase::failed;
        state->resumeData.reset();
        // Leaves an empty path behind, so a later endDownload has nothing to unlink.
        discard = std::exchange(state->partialPath, std::string());
    }
    removeFile(discard);
    notifySettled();
}

void ModelDownloaderService::waitForConnectivity(const std::shared_ptr<DownloadState>& state) {
    std::weak_ptr<DownloadState> weakState = state;
    m_scheduler.after(kConnectivityRecheckSeconds, [this, weakState, lifetime = m_lifetime] {
        whileAlive(lifetime, [&] { recheckConnectivity(weakState); });
    });
}

void ModelDownloaderService::recheckConnectivity(const std::weak_ptr<DownloadState>& weakState) {
    const auto waiting = weakState.lock();
    if (!waiting)
        return;
    const bool reachable = m_network.canReach(waiting->asset.url);
    bool gaveUp = false;
    std::string discard;
    {
        std::lock_guard lock(m_lock);
        if (!isCurrent(waiting))
            return;
        // Adds a full interval per check, so the total is counted in checks and not measured by a
        // clock.
        waiting->offlineSeconds += kConnectivityRecheckSeconds;
        // A network found on the very check that reaches the limit still gets its transfer; only
        // an unreachable one gives up.
        if (!reachable && waiting->offlineSeconds >= HLVModelDownloadPolicy::resourceTimeout) {
            waiting->error = urlError(URLErrorCode::timedOut);
            waiting->phase = DownloadPhase::failed;
            waiting->resumeData.reset();
            discard = std::exchange(waiting->partialPath, std::string());
            gaveUp = true;
        }
    }
    if (gaveUp) {
        removeFile(discard);
        notifySettled();
    } else if (reachable) {
        startNetworkTask(waiting);
    } else {
        waitForConnectivity(waiting);
    }
}

// Besides reporting, a poll notices progress and renews the retries. An unknown identifier gets a
// reply with an error, not silence.
DownloadPollReply ModelDownloaderService::pollDownload(const std::string& identifier) {
    DownloadPollReply reply;
    std::optional<std::string> completed;
    {
        std::lock_guard lock(m_lock);
        const auto it = m_downloads.find(identifier);
        if (it == m_downloads.end()) {
            reply.phase = DownloadPhase::unavailable;
            reply.error = downloadServiceError(DownloadServiceErrorCode::unavailable);
            return reply;
        }
        auto& state = *it->second;
        const std::int64_t received = state.task ? state.task->bytesReceived() : 0;
        // New bytes show that the connection works, so the retries start over. Only polls do this;
        // between them the count stays.
        if (received > state.lastObservedReceivedBytes) {
            state.lastObservedReceivedBytes = received;
            state.retryCount = 0;
        }
        // If the last transfer failed at 0.4 and the new one is at 0.1, the app still sees 0.4
        // until the new one passes it.
        reply.progress = state.completedFile ? 1.0
                                             : std::max(state.progressFloor,
                                                        state.task ? state.task->fractionCompleted() : 0.0);
        reply.phase = state.phase;
        reply.error = state.error;
        completed = state.completedFile;
    }
    if (completed) {
        // Each poll opens a descriptor of its own. It stays readable after finishDownload has
        // unlinked the name.
        const int fd = ::open(completed->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            reply.file = UniqueFd(fd);
        else
            reply.error = posixError(errno);
    }
    return reply;
}

void ModelDownloaderService::updateDownload(const std::string& identifier, double priority, bool suspended) {
    std::shared_ptr<Transfer> task;
    {
        std::lock_guard lock(m_lock);
        const auto it = m_downloads.find(identifier);
        if (it == m_downloads.end())
            return;
        auto& state = *it->second;
        state.desiredPriority = priority;
        state.desiredSuspended = suspended;
        // Settled downloads need nothing more, and one between attempts picks up the stored wishes
        // in startNetworkTask.
        if (state.completedFile || state.error || !state.task)
            return;
        state.phase = suspended ? DownloadPhase::pausedForDictation : DownloadPhase::downloading;
        task = state.task;
    }
    // Called on a shared copy without the lock, so the transfer stays alive even if the download
    // ends meanwhile. The state checks below make a repeated update do nothing.
    task->setPriority(clampPriority(priority));
    if (suspended && task->isRunning())
        task->suspend();
    else if (!suspended && task->isSuspended())
        task->resume();
}

void ModelDownloaderService::cancelDownload(const std::string& identifier) {
    endDownload(identifier, true);
}

void ModelDownloaderService::finishDownload(const std::string& identifier) {
    endDownload(identifier, false);
}

// Takes the record out of the table first, so later steps of its callbacks fail isCurrent.
// Cancelling also stops the transfer, while finishing does not. A second call for the same
// identifier returns early.
void ModelDownloaderService::endDownload(const std::string& identifier, bool cancel) {
    std::shared_ptr<Transfer> task;
    std::optional<std::string> completed;
    std::string partial;
    {
        std::lock_guard lock(m_lock);
        const auto it = m_downloads.find(identifier);
        if (it == m_downloads.end())
            return;
        const auto state = it->second;
        m_downloads.erase(it);
        if (cancel)
            state->cancelled = true;
        if (std::exchange(state->transactionActive, false))
            --m_transactions;
        task = state->task;
        completed = state->completedFile;
        // A partial file that a running transfer still writes is removed by that transfer's end.
        if (cancel || !task || !task->isRunning())
            partial = state->partialPath;
    }
    if (cancel && task)
        task->cancel();
    if (completed)
        removeFile(*completed);
    removeFile(partial);
    // The identifier is now unknown, which isSettled reports as settled, so a poll held for it is
    // answered.
    notifySettled();
}

// An unknown identifier counts as settled: waiting could not change its answer.
bool ModelDownloaderService::isSettled(const std::string& identifier) const {
    std::lock_guard lock(m_lock);
    const auto it = m_downloads.find(identifier);
    return it == m_downloads.end() || it->second->completedFile || it->second->error;
}

// An empty handler turns notifications off. A call already under way in notifySettled may still
// run the old one.
void ModelDownloaderService::setSettledHandler(std::function<void()> handler) {
    std::lock_guard lock(m_lock);
    m_settledHandler = std::move(handler);
}

void ModelDownloaderService::notifySettled() {
    // Called through a copy without the lock, so a handler may call back into the service. Callers
    // must have released m_lock.
    std::function<void()> handler;
    {
        std::lock_guard lock(m_lock);
        handler = m_settledHandler;
    }
    if (handler)
        handler();
}

} // namespace hlv
