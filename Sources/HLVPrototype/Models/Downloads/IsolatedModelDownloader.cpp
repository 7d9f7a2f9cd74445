/*
 * Fetches a manifest-approved file through the download service and writes it to a destination
 * path. download() counts its caller as a user of the asset, registers with startWithReconnect(),
 * then polls until the service reports an error, hands over a descriptor for copy(), or the stop
 * token fires. Concurrent downloads share one connection, replaced after a failure through
 * dropConnection(), and a user count per identifier; m_lock guards both. Scheduling updates and
 * cancels triggered from other threads travel through the serial queue m_messages, which is
 * drained before a message that ends the download goes out.
 */
#include "HLVPrototype/Models/Downloads/IsolatedModelDownloader.h"

#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Models/Downloads/ModelDownloadPriorityCoordinator.h"

#include "HLVDownloadManifest/BackgroundSha256.h"
#include "HLVDownloadManifest/HLVDownloadManifest.h"
#include "HLVDownloadManifest/HLVModelDownloadPolicy.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Util/InstalledInstance.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace hlv {

namespace {

const QString kReconnecting = QStringLiteral("Reconnecting to downloader");

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Copies move this much per call: few calls for a file of hundreds of megabytes, little memory
// when the kernel cannot copy by itself.
constexpr std::size_t kCopyChunkBytes = 8u << 20;
// Writeback of the copy is started every this many bytes, so the flush at the end finds little
// left to write.
constexpr std::int64_t kWritebackBytes = 64 << 20;

// Starts writeback of what was written since the last call.
void startWriteback(int out, std::int64_t written, std::int64_t& flushedUpTo) {
    // With full 8 MiB calls this first triggers after the eighth, at 64 MiB, and covers bytes 0 to
    // 64 MiB. The call does not wait for the data to reach the disk and its result is ignored,
    // since durability comes from the fsync in copy().
    if (written - flushedUpTo >= kWritebackBytes) {
        ::sync_file_range(out, flushedUpTo, written - flushedUpTo, SYNC_FILE_RANGE_WRITE);
        flushedUpTo = written;
    }
}

// Everything readable from `in` (from offset 0) into `out`: 0 or the errno. The kernel copies by
// itself where it can; otherwise large reads and writes.
int copyFileContents(int in, int out) {
    // Serves as the read and the write offset at once. Passing offsets explicitly leaves the file
    // position of both descriptors untouched, so the hasher can read the same input meanwhile.
    std::int64_t written = 0;
    std::int64_t flushedUpTo = 0;
    bool kernelCopies = true;
    std::vector<char> buffer;
    for (;;) {
        ssize_t n = -1;
        if (kernelCopies) {
            loff_t from = written;
            loff_t to = written;
            n = ::copy_file_range(in, &from, out, &to, kCopyChunkBytes, 0);
            // These errors mean the kernel cannot copy between this pair of files. The switch to
            // the buffer happens only while nothing has been copied; the same error after the
            // first chunk is returned as a real failure.
            if (n < 0 &&
                (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                 errno == EBADF) &&
                written == 0) {
                kernelCopies = false;
                continue;
            }
        } else {
            if (buffer.empty())
                buffer.resize(kCopyChunkBytes);
            n = ::pread(in, buffer.data(), buffer.size(), written);
            // pwrite may accept fewer bytes than asked, so the rest of the chunk is offered again
            // from where it stopped. A read of 0 or an error skips the loop and is handled below,
            // together with the kernel copy's result.
            for (ssize_t put = 0; n > 0 && put < n;) {
                const ssize_t m =
                    ::pwrite(out, buffer.data() + put, static_cast<std::size_t>(n - put), written + put);
                if (m < 0 && errno == EINTR)
                    continue;
                if (m < 0)
                    return errno;
                put += m;
            }
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // Zero bytes means end of file; it is the only successful way out of the loop.
        if (n == 0)
            return 0;
        written += n;
        startWriteback(out, written, flushedUpTo);
    }
}

} // namespace

// Nothing notifies this local condition variable and the predicate stays false, so the wait ends
// by timeout or by the stop token, and a spurious wakeup cannot shorten it. A stop that arrives
// just as the time runs out still gives false.
bool SteadyDownloadSleeper::sleep(std::chrono::milliseconds duration, std::stop_token stop) {
    std::mutex lock;
    std::condition_variable_any woken;
    std::unique_lock guard(lock);
    woken.wait_for(guard, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

IsolatedModelDownloader::IsolatedModelDownloader(std::shared_ptr<ModelDownloaderConnector> connector,
                                                 std::shared_ptr<DownloadSleeper> sleeper,
                                                 std::function<QVariantMap()> infoDictionary)
    : m_connector(std::move(connector)), m_sleeper(std::move(sleeper)),
      m_infoDictionary(std::move(infoDictionary)) {}

IsolatedModelDownloader& IsolatedModelDownloader::shared() {
    return InstalledInstance<IsolatedModelDownloader>::get();
}

void IsolatedModelDownloader::install(IsolatedModelDownloader* downloader) {
    InstalledInstance<IsolatedModelDownloader>::install(downloader);
}

// Connects on first use or after a drop, with the lock held, so that threads arriving together get
// one connection. The returned reference keeps the connection alive for the caller's call even if
// another download drops it meanwhile.
std::shared_ptr<ModelDownloaderConnection> IsolatedModelDownloader::activeConnection() {
    std::lock_guard lock(m_lock);
    if (!m_connection)
        m_connection = m_connector->connect();
    return m_connection;
}

// Takes the shared connection out of the member, so that the next activeConnection() makes a new
// one.
void IsolatedModelDownloader::dropConnection() {
    std::shared_ptr<ModelDownloaderConnection> dropped;
    {
        std::lock_guard lock(m_lock);
        dropped = std::move(m_connection);
    }
    // Ending the old service happens outside the lock.
    dropped.reset();
}

void IsolatedModelDownloader::enter(const std::string& identifier) {
    std::lock_guard lock(m_lock);
    ++m_users[identifier];
}

// Returns true when no user of the identifier remains. With two downloads of one asset the first
// call takes the count from 2 to 1 and returns false; the second reaches 0, erases the entry and
// returns true. An unknown identifier also counts as having no users.
bool IsolatedModelDownloader::leave(const std::string& identifier) {
    std::lock_guard lock(m_lock);
    const auto it = m_users.find(identifier);
    if (it == m_users.end())
        return true;
    if (--it->second > 0)
        return false;
    m_users.erase(it);
    return true;
}

// Asked by a download that is still counted itself, so a count of 1 means nobody else needs the
// service entry. Unlike leave(), it changes nothing.
bool IsolatedModelDownloader::isOnlyUser(const std::string& identifier) {
    std::lock_guard lock(m_lock);
    const auto it = m_users.find(identifier);
    return it == m_users.end() || it->second <= 1;
}

void IsolatedModelDownloader::sendLater(std::function<void()> message) {
    m_messages.post(std::move(message));
}

// Returns nothing once the service has accepted the request. Connection failures are retried on a
// new connection up to kMaximumStartAttempts times, while a refusal by the service or a stop ends
// the loop at once.
std::optional<DownloadError>
IsolatedModelDownloader::startWithReconnect(const std::string& identifier, const std::string& assetIdentifier,
                                            const std::shared_ptr<HTTPDownloadControl>& control,
                                            std::stop_token stop) {
    for (int attempt = 0;; ++attempt) {
        if (stop.stop_requested())
            return cancellationError();
        // Worked out anew for every attempt, because dictation or a required download may have
        // begun or ended during the wait. Without a control the download is scheduled as optional,
        // with no other activity.
        HLVModelDownloadScheduling scheduling;
        if (control) {
            const auto activity = control->coordinator().activity();
            scheduling = HLVModelDownloadPolicy::scheduling(control->importance(), activity.requiredActive,
                                                            activity.runtimeActive);
        } else {
            scheduling =
                HLVModelDownloadPolicy::scheduling(HLVModelDownloadImportance::optional, false, false);
        }
        const auto error =
            activeConnection()->start(identifier, assetIdentifier, scheduling.priority, scheduling.suspended);
        if (!error)
            return std::nullopt;
        // The service refused the request: asking again cannot help.
        if (error->domain == ErrorDomain::downloadService)
            return error;
        dropConnection();
        // The wait grows from 250 ms at attempt 0 to 2000 ms at attempt 7 and stays there. Twenty
        // failed attempts therefore wait 9 s + 12 × 2 s = 33 s in total, the time spent in the
        // start calls not included.
        const auto wait = std::chrono::milliseconds(250) +
                          std::min(std::chrono::milliseconds(250) * attempt, std::chrono::milliseconds(1750));
        if (!m_sleeper->sleep(wait, stop))
            return cancellationError();
        if (attempt == kMaximumStartAttempts - 1)
            return urlError(URLErrorCode::networkConnectionLost);
    }
}

// Every return after enter() must be matched by one leave(), and every return after the handler is
// installed must remove it again; the exit lambda does both for failures, and the success path
// does them itself.
std::optional<DownloadError>
IsolatedModelDownloader::download(const std::string& url, const std::string& destination,
                                  const std::string& assetIdentifier, const std::string& expectedSHA256,
                                  const std::shared_ptr<HTTPDownloadControl>& control, std::stop_token stop) {
    if (!HLVAppIdentity::downloaderServiceName(m_infoDictionary()))
        return urlError(URLErrorCode::unsupportedURL);
    const auto asset = HLVDownloadManifest::asset(assetIdentifier);
    // The URL must match the manifest exactly, while the caller's digest may be in upper or lower
    // case. Rejected requests return before enter() and never touch the user count or the service.
    if (!asset || url != asset->url || lowercased(expectedSHA256) != asset->sha256)
        return urlError(URLErrorCode::badURL);
    const std::string identifier = "approved-asset:" + assetIdentifier;
    const std::string expected = lowercased(expectedSHA256);

    // Counted before the stop callback exists, because the message that callback posts consults
    // the count.
    enter(identifier);
    std::weak_ptr<bool> alive = m_alive;
    // Runs at once when `stop` is already requested, or on the requesting thread later.
    std::stop_callback onCancel(stop, [this, control, identifier] {
        if (control)
            control->setExternalSchedulingHandler(nullptr);
        // The user count is read when the message runs, not when the stop is requested, so a
        // second download of the same asset that has joined by then keeps the service entry.
        sendLater([this, identifier] {
            if (isOnlyUser(identifier))
                activeConnection()->cancel(identifier);
        });
    });

    if (auto error = startWithReconnect(identifier, assetIdentifier, control, stop)) {
        leave(identifier);
        return error;
    }
    if (control) {
        // Installing the handler also calls it once, which sends the service any scheduling change
        // that happened between the start request and this point. The control can outlive the
        // downloader; the weak flag expires with it, and the handler then posts nothing.
        control->setExternalSchedulingHandler([this, alive, identifier](double priority, bool suspended) {
            if (alive.lock())
                sendLater([this, identifier, priority, suspended] {
                    activeConnection()->update(identifier, priority, suspended);
                });
        });
    }

    // Messages sent later go out before the ones that end the download, and none is left
    // behind to overtake a later start of the same identifier.
    const auto endWith = [&](void (ModelDownloaderConnection::*message)(const std::string&)) {
        m_messages.drain();
        (activeConnection().get()->*message)(identifier);
    };
    // leave() comes first because its answer decides whether the service entry may be cancelled:
    // while another download of the asset remains, the entry stays. The handler is removed before
    // the queue is drained, so that no new scheduling update is posted behind the drain.
    const auto exit = [&](DownloadError error) -> std::optional<DownloadError> {
        const bool last = leave(identifier);
        if (control)
            control->setExternalSchedulingHandler(nullptr);
        if ((stop.stop_requested() || isCancellation(error)) && last)
            endWith(&ModelDownloaderConnection::cancel);
        m_messages.drain();
        return error;
    };

    int failures = 0;
    for (;;) {
        if (stop.stop_requested())
            return exit(cancellationError());
        auto polled = activeConnection()->poll(identifier, kPollInterval);
        // A cancel sent while the poll was held ends the hold; the answer is then not the
        // download's outcome.
        if (stop.stop_requested())
            return exit(cancellationError());
        // An error in place of a status means the poll itself failed, not the download. Twenty
        // such failures in a row are survived by reconnecting; the twenty-first gives up.
        if (std::holds_alternative<DownloadError>(polled)) {
            if (failures >= kMaximumConsecutivePollFailures)
                return exit(urlError(URLErrorCode::networkConnectionLost));
            const int n = failures + 1;
            if (control)
                control->setPhase(kReconnecting);
            dropConnection();
            // Waits 250 ms after the first failure, 500 ms after the second, and 2000 ms from the
            // eighth on.
            if (!m_sleeper->sleep(
                    std::min(std::chrono::milliseconds(250) * n, std::chrono::milliseconds(2000)), stop))
                return exit(cancellationError());
            // The new connection has to be told about the download again before it can be polled.
            if (auto error = startWithReconnect(identifier, assetIdentifier, control, stop))
                return exit(*error);
            // A successful restart does not clear the count; that takes a poll answered with a
            // status. Otherwise a service that accepts each start but fails each poll would be
            // retried forever.
            failures = n;
            continue;
        }
        auto& status = std::get<ModelDownloadStatus>(polled);
        if (control)
            control->updateExternalProgress(status.progress, QString::fromStdString(status.phase));
        // This error is the service's own verdict on the download, so it is passed on without a
        // retry. The finish message goes out while this download is still counted, and only if no
        // other download shares the entry.
        if (status.error) {
            if (isOnlyUser(identifier))
                endWith(&ModelDownloaderConnection::finish);
            return exit(*status.error);
        }
        if (status.handle) {
            // The copy runs before finish is sent, and finish is sent whether or not the copy
            // succeeded, since the service has done its part once it hands over the file.
            auto copyError = copy(std::move(status.handle), destination, expected);
            if (isOnlyUser(identifier))
                endWith(&ModelDownloaderConnection::finish);
            if (copyError)
                return exit(*copyError);
            leave(identifier);
            if (control)
                control->setExternalSchedulingHandler(nullptr);
            m_messages.drain();
            return std::nullopt;
        }
        // A held poll spent the interval in the service, which answers the moment the file is
        // ready; only a poll answered at once is followed by a wait here.
        if (!status.held && !m_sleeper->sleep(kPollInterval, stop))
            return exit(cancellationError());
        failures = 0;
    }
}

// Removes whatever file or link is at the destination, creates a new one and fills it from offset
// 0 of the handle. Once the new file exists, every failure goes through failWith(), which deletes
// it.
std::optional<DownloadError> IsolatedModelDownloader::copy(UniqueFd handle, const std::string& destination,
                                                           const std::string& expectedSHA256) {
    const QString path = QString::fromStdString(destination);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return posixError(errno ? errno : EACCES);
    if (::unlink(destination.c_str()) != 0 && errno != ENOENT)
        return posixError(errno);
    // O_EXCL with O_NOFOLLOW: a link planted at the path after the removal is not followed.
    UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return cocoaError(CocoaErrorCode::fileWriteUnknown);

    // The error is built from errno before this body runs, so the close and unlink here cannot
    // change the code that is reported.
    const auto failWith = [&](DownloadError error) {
        out.reset();
        ::unlink(destination.c_str());
        return error;
    };
    // The digest is taken on the hasher's thread while the copy runs, from the handed-over file
    // (fresh in the page cache), so the copy is never read back.
    BackgroundSha256 hasher;
    hasher.feedFile(handle.get(), -1);
    const auto copied = copyFileContents(handle.get(), out.get());
    // Collected before any of the returns below, while the handle the hasher reads from is still
    // open.
    const std::variant<std::string, int> digest = hasher.finish();
    if (copied != 0)
        return failWith(posixError(copied));
    if (::fsync(out.get()) != 0)
        return failWith(posixError(errno));
    // Closed by hand because a late write error can surface here, and the UniqueFd would not
    // report it. release() gives up ownership first, so the descriptor is not closed twice.
    if (::close(out.release()) != 0)
        return failWith(posixError(errno));
    // The variant holds an error number instead of a digest when the input could not be hashed.
    if (const auto* code = std::get_if<int>(&digest))
        return failWith(posixError(*code));
    if (std::get<std::string>(digest) != lowercased(expectedSHA256))
        return failWith(cocoaError(CocoaErrorCode::fileReadCorruptFile));
    return std::nullopt;
}

} // namespace hlv
