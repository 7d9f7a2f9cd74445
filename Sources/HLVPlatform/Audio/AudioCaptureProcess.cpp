/*
 * Captures audio through a helper process and passes its samples to the installed handler. open()
 * launches the helper on two pipes and suspends until its first output line has been parsed or a
 * time limit has passed; start() then lets the reader thread hand over whole frames. Status,
 * format and the waiting coroutine belong to the main thread, which the reader reaches by queued
 * calls, while `recording` and `finished` are atomics used by both and a mutex guards the handler.
 * A helper that is being ended moves to m_ending until its reader has finished and can be joined.
 */
#include "HLVPlatform/Audio/AudioCaptureProcess.h"

#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Process/ChildReaper.h"
#include "HLVPlatform/Process/LaunchedChild.h"
#include "HLVPlatform/Process/ProcessLauncher.h"
#include "HLVPlatform/Scheduling/Scheduler.h"
#include "HLVPlatform/Security/ExecutableRuntimePolicy.h"

#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <coroutine>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace hlv {

namespace {

// The helper's first line is short; anything longer is not the helper speaking.
constexpr std::size_t kLongestAnswer = 256;
constexpr std::size_t kReadBytes = 64 * 1024;

void closeIfOpen(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        // Marks the descriptor as gone, so that ~Helper does not close the same number again after
        // the system has given it to another file.
        fd = -1;
    }
}

std::pair<AudioInputStatus, AudioInputFormat> parseAnswer(const std::string& line) {
    if (line == "none server")
        return {AudioInputStatus::noSoundServer, {}};
    if (line == "none microphone")
        return {AudioInputStatus::noMicrophone, {}};
    double rate = 0;
    int channels = 0;
    // Catches anything after the channel count: "ready 48000 2" converts two values and is
    // accepted, "ready 48000 2x" converts three and is a failure.
    char rest = 0;
    if (std::sscanf(line.c_str(), "ready %lf %d%c", &rate, &channels, &rest) == 2 && rate > 0 &&
        channels > 0 && channels <= 64)
        return {AudioInputStatus::ready, {rate, channels}};
    return {AudioInputStatus::failed, {}};
}

} // namespace

// Shared by the owner, the reader thread and the queued answers, so the descriptors stay open
// until the last of them lets go and the reader cannot poll a number that was reused. The reader
// must be joined first, because destroying a joinable std::thread terminates the program.
struct AudioCaptureProcess::Helper {
    std::shared_ptr<LaunchedChild> child;
    int input = -1;  // the write end of the helper's standard input; closing it ends the helper
    int output = -1; // the read end of its standard output, read by `reader`
    int wake = -1;   // an eventfd that makes the reader give up
    std::thread reader;
    std::atomic<bool> recording{false};
    std::atomic<bool> finished{false}; // the reader has returned
    // Main thread only.
    std::optional<AudioInputStatus> status;
    // Meaningful only once `status` is ready.
    AudioInputFormat format;
    // The suspended open(), or null when none is waiting.
    std::coroutine_handle<> waiting;
    // Used twice: first it bounds the wait for the answer, then the time a ready helper may go
    // unstarted.
    TimerHandle limit;

    ~Helper() {
        closeIfOpen(input);
        closeIfOpen(output);
        closeIfOpen(wake);
    }
};

// Suspends open() until the helper's answer or the time limit, whichever comes first. A frame
// destroyed while waiting is never resumed.
struct AudioCaptureProcess::AnswerAwaiter {
    std::shared_ptr<Helper> helper;
    // With an answer already there, open() goes on without suspending.
    bool await_ready() const noexcept { return helper->status.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) noexcept { helper->waiting = handle; }
    AudioInputStatus await_resume() {
        helper->waiting = {};
        return *helper->status;
    }
    // Clearing the handle is what makes a resume already queued by answer() find nothing when the
    // frame has been destroyed.
    ~AnswerAwaiter() {
        if (helper)
            helper->waiting = {};
    }
};

AudioCaptureProcess::AudioCaptureProcess(Bundle bundle, Scheduler& scheduler, NotificationCenter& center,
                                         QObject* parent)
    : QObject(parent), m_bundle(std::move(bundle)), m_scheduler(scheduler), m_center(center) {}

// Unlike stop(), this blocks until every reader has returned, since those threads use this
// object's members.
AudioCaptureProcess::~AudioCaptureProcess() {
    *m_alive = false;
    if (m_helper)
        m_ending.push_back(std::exchange(m_helper, nullptr));
    for (const auto& helper : m_ending) {
        // Cleared before the kill, so that the reader does not take the helper's end for a lost
        // device and post a change.
        helper->recording = false;
        helper->limit.cancel();
        helper->child->signal(SIGKILL);
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(helper->wake, &one, sizeof one);
        if (helper->reader.joinable())
            helper->reader.join();
        ChildReaper::shared().adopt(helper->child);
    }
}

std::shared_ptr<AudioCaptureProcess::Helper> AudioCaptureProcess::launch() {
    const QString path = m_bundle.workersPath() + QLatin1Char('/') + QLatin1String(kHelperName);
    const std::optional<VettedExecutable> vetted = ExecutableRuntimePolicy::vet(path, m_bundle);
    if (!vetted)
        return nullptr;
    auto helper = std::make_shared<Helper>();
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps these ends out of other child processes; a stray copy of the write end
    // would keep the helper from seeing its input close.
    if (::pipe2(toChild, O_CLOEXEC) != 0)
        return nullptr;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return nullptr;
    }
    helper->input = toChild[1];
    helper->output = fromChild[0];
    helper->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ProcessLauncher::Request request;
    request.program = vetted->realPath();
    request.executableFd = vetted->fd();
    {
        std::lock_guard lock(m_handlerMutex);
        request.arguments = {QString::number(m_bufferFrames)};
    }
    request.descriptors = {{STDIN_FILENO, toChild[0]}, {STDOUT_FILENO, fromChild[1]}};
    request.lifetime = ProcessLauncher::Lifetime::endsWithApp;
    // The child's ends are closed here right after the launch: if this process kept fromChild[1]
    // open, the reader would never see the end of the output.
    helper->child = ProcessLauncher::launch(request);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (!helper->child || helper->wake < 0)
        return nullptr;
    helper->reader = std::thread([this, helper] { readFromHelper(helper); });
    return helper;
}

void AudioCaptureProcess::readFromHelper(const std::shared_ptr<Helper>& helper) {
    std::vector<char> buffer(kReadBytes);
    std::vector<char> pending;
    bool answered = false;
    int channels = 0;
    // Runs on the reader's thread, so the answer is queued to the thread of this object, the only
    // one that may touch `status` and `format`.
    const auto report = [this, helper](AudioInputStatus status, AudioInputFormat format) {
        QMetaObject::invokeMethod(
            this, [this, helper, status, format] { answer(helper, status, format); }, Qt::QueuedConnection);
    };
    while (true) {
        pollfd entries[2] = {{helper->output, POLLIN, 0}, {helper->wake, POLLIN, 0}};
        const int ready = ::poll(entries, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        // The wake event is looked at before the output, so a reader told to give up leaves at
        // once, even with samples still unread.
        if (ready < 0 || entries[1].revents != 0)
            break;
        const ssize_t n = ::read(helper->output, buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        pending.insert(pending.end(), buffer.data(), buffer.data() + n);
        if (!answered) {
            const auto newline = std::find(pending.begin(), pending.end(), '\n');
            if (newline == pending.end()) {
                if (pending.size() > kLongestAnswer)
                    break;
                continue;
            }
            const auto [status, format] = parseAnswer(std::string(pending.begin(), newline));
            // Bytes after the newline are already samples; they stay in `pending` and are handled
            // in this same pass.
            pending.erase(pending.begin(), newline + 1);
            answered = true;
            report(status, format);
            if (status != AudioInputStatus::ready)
                break;
            channels = format.channelCount;
        }
        // A read may end in the middle of a frame. In stereo a frame is 8 bytes, so 20 pending
        // bytes give 2 frames and the last 4 wait for the next read. `channels` is not zero here,
        // as only a ready answer gets this far.
        const std::size_t frameBytes = sizeof(float) * static_cast<std::size_t>(channels);
        const std::size_t frames = pending.size() / frameBytes;
        if (frames == 0)
            continue;
        // Samples that come before start() are read and dropped, so the pipe does not fill up and
        // block the helper.
        if (helper->recording) {
            std::shared_ptr<BufferHandler> handler;
            {
                // Only the pointer is copied under the lock. The handler runs without it, so it
                // may itself call removeTap(), and it stays alive until the call returns even if
                // it is replaced meanwhile.
                std::lock_guard lock(m_handlerMutex);
                handler = m_handler;
            }
            // The storage of a vector of char is aligned for any fundamental type.
            if (handler && *handler)
                (*handler)(reinterpret_cast<const float*>(pending.data()), frames, channels);
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(frames * frameBytes));
    }
    if (!answered)
        report(AudioInputStatus::failed, {});
    helper->finished = true;
    // The helper ended on its own while recording: its device or the sound server went away.
    // start() sets `recording` before it reads `finished`, so one of us sees the other.
    if (helper->recording.exchange(false))
        postConfigurationChange();
}

void AudioCaptureProcess::answer(const std::shared_ptr<Helper>& helper, AudioInputStatus status,
                                 AudioInputFormat format) {
    // The reader, the time limit and end() can each answer; the first one counts and later ones
    // are ignored.
    if (helper->status)
        return;
    helper->status = status;
    helper->format = format;
    // Resumed on a later turn of the loop, never inside the timer or the caller that answered.
    QMetaObject::invokeMethod(
        this,
        [helper] {
            // Taking the handle out before resuming ensures that the coroutine is resumed once.
            if (const auto waiting = std::exchange(helper->waiting, {}))
                waiting.resume();
        },
        Qt::QueuedConnection);
}

// Ends any earlier helper, then launches a new one and waits for it. On ready the helper is left
// running but not recording until start() is called.
QCoro::Task<AudioInputStatus> AudioCaptureProcess::open() {
    joinEnded();
    if (m_helper)
        end(std::exchange(m_helper, nullptr), false);
    m_format = {};
    const std::shared_ptr<Helper> helper = launch();
    if (!helper)
        co_return AudioInputStatus::failed;
    m_helper = helper;
    // The timers hold the helper weakly, so a pending limit does not keep an ended one and its
    // descriptors alive.
    const std::weak_ptr<Helper> weak = helper;
    auto onTimeLimit = [this, weak] {
        if (const auto late = weak.lock())
            answer(late, AudioInputStatus::failed, {});
    };
    helper->limit =
        m_scheduler.after(std::chrono::duration_cast<Duration>(kOpenTimeLimit), std::move(onTimeLimit));
    AnswerAwaiter answered{helper};
    // When another open() or a stop() ends this helper, end() answers failed for it, so this wait
    // finishes instead of hanging; the comparison below then leaves the newer helper alone.
    const AudioInputStatus status = co_await answered;
    // A later open or a stop took over while we waited.
    if (m_helper != helper)
        co_return AudioInputStatus::failed;
    helper->limit.cancel();
    if (status != AudioInputStatus::ready) {
        // A helper that did not answer may be stuck inside the sound layer: it is killed.
        end(std::exchange(m_helper, nullptr), status == AudioInputStatus::failed);
        co_return status;
    }
    m_format = helper->format;
    auto onUnstarted = [this, weak] {
        const auto unstarted = weak.lock();
        // Acts only if this helper is still the current one and start() was not called.
        if (unstarted && unstarted == m_helper && !unstarted->recording) {
            end(unstarted, false);
            m_helper = nullptr;
            m_format = {};
        }
    };
    helper->limit =
        m_scheduler.after(std::chrono::duration_cast<Duration>(kUnstartedLimit), std::move(onUnstarted));
    co_return status;
}

// Does not wait for the reader: it starts the ending and leaves the thread to joinEnded().
// `recording` is cleared first, so that a wanted end is not reported as a configuration change.
void AudioCaptureProcess::end(const std::shared_ptr<Helper>& helper, bool kill) {
    helper->recording = false;
    helper->limit.cancel();
    // Releases an open() still waiting on this helper.
    if (!helper->status)
        answer(helper, AudioInputStatus::failed, {});
    closeIfOpen(helper->input);
    if (kill)
        helper->child->signal(SIGKILL);
    ChildReaper::shared().adopt(helper->child, kEndGrace);
    if (kill) {
        // Its output may be held open by a process it started; the reader stops anyway.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(helper->wake, &one, sizeof one);
    }
    m_ending.push_back(helper);
}

void AudioCaptureProcess::joinEnded() {
    // Joins only readers that have set `finished`, which have little left to do; the others stay
    // in the list for a later open(), stop() or the destructor.
    std::erase_if(m_ending, [](const std::shared_ptr<Helper>& helper) {
        if (!helper->finished)
            return false;
        if (helper->reader.joinable())
            helper->reader.join();
        return true;
    });
}

AudioInputFormat AudioCaptureProcess::inputFormat() {
    return m_format;
}

// The frame count is read when a helper is launched, so it must be set before open() to take
// effect; a new handler is used from the next block of samples on.
void AudioCaptureProcess::installTap(std::size_t bufferFrames, BufferHandler handler) {
    std::lock_guard lock(m_handlerMutex);
    m_bufferFrames = bufferFrames;
    m_handler = std::make_shared<BufferHandler>(std::move(handler));
}

// A handler call already under way on the reader's thread may still be running when this returns.
void AudioCaptureProcess::removeTap() {
    std::lock_guard lock(m_handlerMutex);
    m_handler.reset();
}

// If the helper ends during this call, both sides may notice. The exchange gives the true value to
// just one of them, so the loss is told either by a false result here or by the reader's
// configuration change, not by both.
bool AudioCaptureProcess::start() {
    if (!m_helper || m_helper->status != AudioInputStatus::ready || m_helper->finished)
        return false;
    // Stops the timer that would end an unstarted helper.
    m_helper->limit.cancel();
    m_helper->recording = true;
    // The helper ended just now: the reader may not have seen us start.
    return !(m_helper->finished && m_helper->recording.exchange(false));
}

// Closes the helper's input rather than killing it, and clears m_helper, so an open() still
// waiting returns failed.
void AudioCaptureProcess::stop() {
    if (m_helper)
        end(std::exchange(m_helper, nullptr), false);
    m_format = {};
    joinEnded();
}

qint64 AudioCaptureProcess::helperProcessId() const {
    return m_helper && m_helper->child ? m_helper->child->pid() : 0;
}

// Called from the reader's thread, so it must not touch state kept for the main thread.
void AudioCaptureProcess::postConfigurationChange() {
    // The object is the AudioInput the observers were given, not the QObject part of us.
    m_center.post(QString::fromLatin1(audioInputConfigurationDidChange),
                  static_cast<const AudioInput*>(this));
}

} // namespace hlv
