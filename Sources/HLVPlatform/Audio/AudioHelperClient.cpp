#include "HLVPlatform/Audio/AudioHelperClient.h"

#include "HLVPlatform/Audio/AudioHelperClientParts.h"
#include "HLVPlatform/Audio/AudioHelperProcess.h"
#include "HLVPlatform/Audio/AudioHelperProtocol.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"

#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <coroutine>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <poll.h>
#include <unistd.h>

namespace hlv {

namespace {

constexpr std::size_t kReadBytes = 64 * 1024;

namespace Protocol = AudioHelperProtocol;
using Answer = Protocol::Answer;

} // namespace

AudioHelperClient::AudioHelperClient(Bundle bundle, Scheduler& scheduler, NotificationCenter& center,
                                     QObject* parent, QString soundsFolder)
    : QObject(parent), m_bundle(std::move(bundle)), m_scheduler(scheduler), m_center(center),
      m_soundsFolder(soundsFolder.isEmpty() ? m_bundle.resourcePath(QStringLiteral("Sounds"))
                                            : std::move(soundsFolder)) {
    launchNow();
}

AudioHelperClient::~AudioHelperClient() {
    m_openWithdrawn.reset();
    m_alive.reset();
    m_restart.cancel();
    m_unstarted.cancel();
    m_unwantedOpen.cancel();
    // Every helper goes as any other does, and none outlives the client: each is killed, also
    // one given its grace, and its reader is joined here.
    if (m_helper)
        end(std::exchange(m_helper, nullptr), true);
    for (const auto& helper : m_ending) {
        helper->recording = false;
        helper->process->kill();
        if (helper->reader.joinable())
            helper->reader.join();
    }
    // A status read still waiting would otherwise never end, and its frame would stay behind.
    for (const std::weak_ptr<Request>& each : m_teardownAnswered)
        if (const auto request = each.lock())
            request->abandon();
}

void AudioHelperClient::launchNow() {
    m_restart.cancel();
    joinEnded();
    m_helper = launch();
    if (!m_helper) {
        ++m_unansweredHelpers;
        scheduleRestart();
    }
}

std::shared_ptr<AudioHelperClient::Helper> AudioHelperClient::launch() {
    auto process = AudioHelperProcess::start(m_bundle, m_soundsFolder);
    if (!process)
        return nullptr;
    auto helper = std::make_shared<Helper>();
    helper->process = std::move(process);
    helper->reader = std::thread([this, helper] { readFromHelper(helper); });
    return helper;
}

// The reader thread: each line is taken apart here, once, and goes to the main thread as an
// answer; audio goes to the tap while recording, and is kept as the lead-in while the device is
// open and the recording has not started. A line that is no answer is not the helper speaking.
void AudioHelperClient::readFromHelper(std::shared_ptr<Helper> helper) {
    std::vector<char> buffer(kReadBytes);
    std::vector<char> pending;
    std::vector<float> samples;
    LeadIn leadIn;
    int channels = 0;
    const auto deliver = [this](const std::vector<float>& audio, int channelCount) {
        std::shared_ptr<BufferHandler> handler;
        {
            std::lock_guard lock(m_handlerMutex);
            handler = m_handler;
        }
        if (handler && *handler && !audio.empty())
            (*handler)(audio.data(), audio.size() / static_cast<std::size_t>(channelCount), channelCount);
    };
    bool intact = true;
    while (intact) {
        pollfd entries[2] = {{helper->process->output(), POLLIN, 0}, {helper->process->wake(), POLLIN, 0}};
        const int ready = ::poll(entries, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || entries[1].revents != 0)
            break;
        const ssize_t n = ::read(helper->process->output(), buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        pending.insert(pending.end(), buffer.data(), buffer.data() + n);
        const AudioHelperProtocol::DecodedRecords decoded =
            AudioHelperProtocol::decodeRecords(std::string_view(pending.data(), pending.size()));
        intact = decoded.intact;
        for (const AudioHelperProtocol::Record& record : decoded.records) {
            if (record.kind == Protocol::kLineRecord) {
                const std::optional<Answer> answer = Protocol::parseAnswer(record.payload);
                if (!answer) {
                    intact = false;
                    break;
                }
                if (answer->kind == Answer::Kind::ready) {
                    channels = answer->channels;
                    leadIn.restart(answer->rate, channels);
                    helper->capturing = true;
                } else if (answer->kind == Answer::Kind::closed || answer->kind == Answer::Kind::ended ||
                           answer->kind == Answer::Kind::gone) {
                    helper->capturing = false;
                    leadIn.clear();
                    // The capture ended on its own while recording: its device or its server
                    // went away.
                    if (answer->kind != Answer::Kind::closed && helper->recording.exchange(false))
                        postConfigurationChange(answer->kind == Answer::Kind::gone);
                }
                QMetaObject::invokeMethod(
                    this, [this, helper, answer = *answer] { received(helper, answer); },
                    Qt::QueuedConnection);
                continue;
            }
            if (!helper->capturing || channels <= 0)
                continue;
            const std::size_t count = record.payload.size() / sizeof(float) /
                                      static_cast<std::size_t>(channels) * static_cast<std::size_t>(channels);
            samples.resize(count);
            std::memcpy(samples.data(), record.payload.data(), count * sizeof(float));
            if (helper->recording) {
                deliver(leadIn.take(), channels);
                deliver(samples, channels);
            } else {
                leadIn.keep(samples);
            }
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(decoded.consumed));
    }
    helper->capturing = false;
    helper->finished = true;
    // The helper ended while recording without a word (killed, crashed, or replaced): not a
    // change of device, no more audio comes. start() sets `recording` before it reads
    // `finished`, so one of us sees the other.
    if (helper->recording.exchange(false))
        helper->lost = true;
    QMetaObject::invokeMethod(
        this, [this, helper] { helperEnded(helper); }, Qt::QueuedConnection);
}

void AudioHelperClient::received(std::shared_ptr<Helper> helper, const Answer& answer) {
    if (answer.kind == Answer::Kind::gone) {
        Log::info("audio",
                  QStringLiteral("event=audio_helper_gone why=%1")
                      .arg(answer.why == Answer::Why::server ? QLatin1String(Protocol::kWhyServer)
                                                             : QLatin1String(Protocol::kWhyAudioLayer)));
        helper->serverReplaced = true;
        Q_EMIT microphoneMayHaveChanged();
        return;
    }
    if (answer.kind == Answer::Kind::changed) {
        if (helper == m_helper)
            Q_EMIT microphoneMayHaveChanged();
        return;
    }
    if (!answer.asked())
        return;
    const auto found = helper->requests.find(answer.id);
    if (found == helper->requests.end())
        return;
    const std::shared_ptr<Request> request = found->second;
    helper->requests.erase(found);
    helper->answered = true;
    if (helper == m_helper)
        m_unansweredHelpers = 0;
    complete(request, answer);
}

void AudioHelperClient::helperEnded(std::shared_ptr<Helper> helper) {
    if (helper != m_helper) {
        joinEnded();
        return;
    }
    Log::info("audio", QStringLiteral("event=audio_helper_ended"));
    drop(helper, Restart::afterEnd);
}

std::shared_ptr<AudioHelperClient::Request> AudioHelperClient::ask(std::shared_ptr<Helper> helper,
                                                                   std::string_view verb,
                                                                   std::chrono::milliseconds limit,
                                                                   const std::string& extra) {
    auto request = std::make_shared<Request>();
    const std::uint64_t id = ++m_nextRequest;
    helper->requests[id] = request;
    const std::weak_ptr<Helper> weakHelper = helper;
    const std::weak_ptr<Request> weakRequest = request;
    auto onTimeLimit = [this, weakHelper, weakRequest] {
        const auto late = weakHelper.lock();
        // A helper that does not answer may be stuck inside the sound layer: it is replaced.
        if (late && late == m_helper) {
            late->hung = true;
            Log::warning("audio", QStringLiteral("event=audio_helper_not_answering"));
            drop(late, Restart::afterFailure);
        }
        if (const auto unanswered = weakRequest.lock()) {
            unanswered->timedOut = true;
            complete(unanswered, {});
        }
    };
    request->limit = m_scheduler.after(std::chrono::duration_cast<Duration>(limit), std::move(onTimeLimit));
    if (!send(helper,
              Protocol::formatMessage(
                  verb, id, extra.empty() ? std::vector<std::string>{} : std::vector<std::string>{extra})))
        complete(request, {});
    return request;
}

void AudioHelperClient::complete(const std::shared_ptr<Request>& request, std::optional<Answer> answer) {
    if (request->done)
        return;
    request->done = true;
    request->answer = answer;
    request->limit.cancel();
    // Resumed on a later turn of the loop, never inside the timer or the caller that answered.
    QMetaObject::invokeMethod(
        this,
        [request] {
            if (const auto waiting = std::exchange(request->waiting, {}))
                waiting.resume();
        },
        Qt::QueuedConnection);
}

bool AudioHelperClient::send(std::shared_ptr<Helper> helper, const std::string& line) {
    if (helper->process->write(line))
        return true;
    // A pipe full of commands it never read, or a helper that has gone.
    if (helper == m_helper)
        drop(helper, Restart::afterFailure);
    return false;
}

// The one way a helper goes: it is killed, what was asked of it is answered empty, and the
// current one is forgotten; a fresh one follows as `restart` says.
void AudioHelperClient::drop(std::shared_ptr<Helper> helper, Restart restart) {
    const bool current = helper == m_helper;
    if (current) {
        m_helper = nullptr;
        m_format = {};
        m_opened = false;
    } else if (std::find(m_ending.begin(), m_ending.end(), helper) != m_ending.end()) {
        return; // gone already
    }
    end(helper, true);
    if (!current)
        return;
    switch (restart) {
    case Restart::afterFailure:
        restartAfterLoss(helper->answered, true);
        break;
    case Restart::afterEnd:
        // One that ends before it ever answered is not started again at once.
        restartAfterLoss(helper->answered, !helper->answered);
        break;
    case Restart::byCaller:
        break;
    }
}

// The next press needs a helper that has connected: one that served well and was lost is
// replaced at once; helpers lost in a row wait longer and longer.
void AudioHelperClient::restartAfterLoss(bool answered, bool countsAsFailure) {
    const bool servedWell = answered && m_unansweredHelpers == 0;
    if (countsAsFailure)
        ++m_unansweredHelpers;
    if (servedWell)
        launchNow();
    else
        scheduleRestart();
}

void AudioHelperClient::end(std::shared_ptr<Helper> helper, bool kill) {
    helper->process->closeInput();
    if (kill)
        helper->process->kill();
    helper->process->handOver(kEndGrace);
    const auto requests = std::exchange(helper->requests, {});
    for (const auto& [id, request] : requests)
        complete(request, {});
    if (std::find(m_ending.begin(), m_ending.end(), helper) == m_ending.end())
        m_ending.push_back(helper);
}

void AudioHelperClient::scheduleRestart() {
    if (m_restart.isActive())
        return;
    const int doublings = std::min(m_unansweredHelpers, 5);
    const auto delay = std::min(kFirstRestartDelay * (1 << doublings), kLongestRestartDelay);
    m_restart = m_scheduler.after(std::chrono::duration_cast<Duration>(delay), [this] {
        if (!m_helper)
            launchNow();
    });
}

// The helper to speak to now. One that is stopped (SIGSTOP, a debugger) cannot answer and is
// replaced at once, before it costs a press its speech.
void AudioHelperClient::checkIdleHelper() {
    const std::shared_ptr<Helper> helper = usableHelper(false);
    // Only a helper that served and has nothing in hand: one still connecting has its own limit,
    // and one at work is watched by what it was asked.
    if (!helper || !helper->answered || m_opened || m_recorder || !helper->requests.empty())
        return;
    // An answer at the end of the last dictation says nothing of a hang since.
    const Scheduler::TimePoint now = m_scheduler.now();
    if (m_lastIdlePing && now - *m_lastIdlePing < kIdleCheckInterval)
        return;
    m_lastIdlePing = now;
    ask(helper, Protocol::kPing, kPingLimit);
}

std::shared_ptr<AudioHelperClient::Helper> AudioHelperClient::usableHelper(bool startOne) {
    joinEnded();
    if (const auto helper = m_helper; helper && helper->process->isStopped()) {
        Log::warning("audio", QStringLiteral("event=audio_helper_stopped"));
        drop(helper, Restart::afterFailure);
    }
    if (!m_helper && startOne)
        launchNow();
    return m_helper;
}

void AudioHelperClient::joinEnded() {
    std::erase_if(m_ending, [](const std::shared_ptr<Helper>& helper) {
        if (!helper->finished)
            return false;
        if (helper->reader.joinable())
            helper->reader.join();
        return true;
    });
}

QCoro::Task<AudioInputStatus> AudioHelperClient::open(std::shared_ptr<const MicrophoneWanted> caller) {
    const auto wanted = [&caller] { return !caller || caller->wanted(); };
    closeDevice();
    const std::uint64_t serial = ++m_openSerial;
    m_openWanted = caller;
    std::shared_ptr<Helper> helper = usableHelper(true);
    if (!helper)
        co_return AudioInputStatus::failed;
    std::size_t frames = 0;
    {
        std::lock_guard lock(m_handlerMutex);
        frames = m_bufferFrames;
    }
    // Nobody asks an idle helper whether it still answers; a ping goes along with the open, and
    // one that answered before and now misses the ping's short limit is hung: it is replaced
    // and the open goes to a fresh helper. One still connecting has the open's limit.
    if (helper->answered)
        ask(helper, Protocol::kPing, kPingLimit);
    const std::shared_ptr<Request> first =
        ask(helper, Protocol::kOpen, kOpenTimeLimit, std::to_string(frames));
    watchOpen(helper, first);
    std::shared_ptr<Request> last = first;
    RequestAwaiter answered{first};
    std::optional<Answer> answer = co_await answered;
    // A helper that finds its server replaced (restarted between two presses) answers for the
    // server that went, or just ends: the press gets one more try with a fresh helper on the new
    // server. One that did not answer in time is not waited for twice.
    if (serial == m_openSerial && !first->timedOut && (helper->serverReplaced || helper != m_helper)) {
        drop(helper, Restart::byCaller);
        if (!m_helper)
            launchNow();
        // A press whose key went up meanwhile is not opened anew behind the user's back: it is
        // told that its open failed, or, as any open that ran out of time, that it hung.
        if (!m_helper || !wanted())
            co_return helper->hung ? AudioInputStatus::timedOut : AudioInputStatus::failed;
        helper = m_helper;
        last = ask(helper, Protocol::kOpen, kOpenTimeLimit, std::to_string(frames));
        watchOpen(helper, last);
        RequestAwaiter again{last};
        answer = co_await again;
    }
    // A later open or a stop took over while we waited.
    if (serial != m_openSerial)
        co_return AudioInputStatus::failed;
    // Whichever limit found the helper hung, the ping's or the open's, the press reads the same.
    if (last->timedOut || (!answer && helper->hung))
        co_return AudioInputStatus::timedOut;
    if (helper != m_helper)
        co_return AudioInputStatus::failed;
    if (answer && answer->kind == Answer::Kind::none)
        co_return answer->why == Answer::Why::server ? AudioInputStatus::noSoundServer
                                                     : AudioInputStatus::noMicrophone;
    if (!answer || answer->kind != Answer::Kind::ready)
        co_return AudioInputStatus::failed;
    m_format = {static_cast<double>(answer->rate), answer->channels};
    m_opened = true;
    // Opened for a press that is over: nothing will record, and the microphone closes now.
    if (!wanted()) {
        closeDevice();
        co_return AudioInputStatus::ready;
    }
    m_unstarted = m_scheduler.after(std::chrono::duration_cast<Duration>(kUnstartedLimit), [this, serial] {
        if (serial == m_openSerial && m_helper && !m_helper->recording)
            closeDevice();
    });
    co_return AudioInputStatus::ready;
}

void AudioHelperClient::watchOpen(const std::shared_ptr<Helper>& helper,
                                  const std::shared_ptr<Request>& request) {
    m_unwantedOpen.cancel();
    m_openHelper = helper;
    m_openRequest = request;
    // Withdrawn already (the key went up before the open was sent): the limit starts now.
    watchOpenWithdrawal();
}

// Watches the caller's token as it is now; a caller that wants the microphone again holds a
// fresh one, watched in turn.
void AudioHelperClient::watchOpenWithdrawal() {
    m_openWithdrawn.reset();
    if (m_openWanted)
        m_openWithdrawn.emplace(m_openWanted->token(), [this] { armCloseLimit(); });
}

// An open still unanswered once its caller withdrew gets the close limit to answer, whatever
// holds it up (a slow server, a helper hung or stopped inside the open). Then the caller is
// asked again: one that wants the microphone again (its key went down again) keeps the open
// going within its own limit; otherwise the helper is ended, which closes any stream it opened
// meanwhile, and the open reads as one that ran out of time.
void AudioHelperClient::armCloseLimit() {
    const auto request = m_openRequest.lock();
    if (!request || request->done || m_unwantedOpen.isActive())
        return;
    auto onCloseLimit = [this, weakHelper = m_openHelper, weakRequest = m_openRequest] {
        const auto unanswered = weakRequest.lock();
        const auto helper = weakHelper.lock();
        if (!unanswered || unanswered->done || !helper)
            return;
        if (m_openWanted && m_openWanted->wanted()) {
            Log::info("audio", QStringLiteral("event=audio_helper_open_wanted_again"));
            watchOpenWithdrawal();
            return;
        }
        Log::warning("audio", QStringLiteral("event=audio_helper_open_unanswered_after_release"));
        helper->hung = true;
        unanswered->timedOut = true;
        drop(helper, Restart::afterFailure);
        complete(unanswered, {});
    };
    m_unwantedOpen =
        m_scheduler.after(std::chrono::duration_cast<Duration>(kCloseLimit), std::move(onCloseLimit));
}

void AudioHelperClient::closeDevice() {
    m_unstarted.cancel();
    if (const auto recorder = std::exchange(m_recorder, nullptr))
        recorder->recording = false;
    if (const auto helper = m_helper) {
        helper->recording = false;
        // The answer comes once the server let go of the stream; a helper that does not give it
        // in time is ended, and its end closes the stream.
        if (m_opened)
            ask(helper, Protocol::kClose, kCloseLimit);
    }
    m_opened = false;
    m_format = {};
}

AudioInputFormat AudioHelperClient::inputFormat() {
    return m_format;
}

void AudioHelperClient::installTap(std::size_t bufferFrames, BufferHandler handler) {
    std::lock_guard lock(m_handlerMutex);
    m_bufferFrames = bufferFrames;
    m_handler = std::make_shared<BufferHandler>(std::move(handler));
}

void AudioHelperClient::removeTap() {
    std::lock_guard lock(m_handlerMutex);
    m_handler.reset();
}

bool AudioHelperClient::start() {
    const auto helper = m_helper;
    if (!helper || !m_opened || helper->finished || !helper->capturing)
        return false;
    m_unstarted.cancel();
    helper->recording = true;
    // The capture or the helper ended just now: the reader may not have seen us start.
    if ((helper->finished || !helper->capturing) && helper->recording.exchange(false))
        return false;
    m_recorder = helper;
    return true;
}

bool AudioHelperClient::delivering() const {
    return !(m_recorder && m_recorder->lost);
}

void AudioHelperClient::stop() {
    ++m_openSerial;
    // A stopped helper would keep the microphone open behind the close: it goes now.
    usableHelper(false);
    closeDevice();
    joinEnded();
}

void AudioHelperClient::play(const QString& name) {
    if (const auto helper = usableHelper(false))
        // Answered once the sound started: a helper that hangs at it is replaced before the next
        // press needs it.
        ask(helper, Protocol::kPlay, kCloseLimit, name.toStdString());
}

QCoro::Task<AudioInputStatus> AudioHelperClient::microphoneStatus() {
    std::optional<Answer> answer;
    // A helper lost while it answers (it ended, or found its server gone) gets one more try on a
    // fresh one; one that did not answer in time is not waited for twice.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::shared_ptr<Helper> helper = usableHelper(true);
        if (!helper)
            co_return AudioInputStatus::failed;
        // One that never answered is still connecting, and gets as long as an open does.
        const std::shared_ptr<Request> request =
            ask(helper, Protocol::kDevices, helper->answered ? kAnswerLimit : kOpenTimeLimit);
        std::erase_if(m_teardownAnswered, [](const std::weak_ptr<Request>& each) { return each.expired(); });
        m_teardownAnswered.push_back(request);
        RequestAwaiter answered{request};
        answer = co_await answered;
        if (request->abandoned)
            co_return AudioInputStatus::failed;
        // The server (or the helper's audio layer) did not answer: nothing was read.
        if (request->timedOut)
            co_return AudioInputStatus::timedOut;
        if (!helper->serverReplaced && helper == m_helper)
            break;
    }
    if (!answer || answer->kind != Answer::Kind::devices)
        co_return AudioInputStatus::failed;
    if (answer->why == Answer::Why::server)
        co_return AudioInputStatus::noSoundServer;
    co_return answer->count > 0 ? AudioInputStatus::ready : AudioInputStatus::noMicrophone;
}

QCoro::Task<AudioInputStatus> AudioHelperClient::currentMicrophoneStatus() {
    const std::weak_ptr<bool> alive = m_alive;
    const std::shared_ptr<Helper> asked = m_helper;
    const AudioInputStatus status = co_await microphoneStatus();
    if (alive.expired() || !asked)
        co_return status;
    // Its answer, or its silence, was about a server that is no more.
    const bool wentWithItsServer =
        asked->serverReplaced || (status == AudioInputStatus::failed && asked->finished);
    if (!wentWithItsServer)
        co_return status;
    drop(asked, Restart::byCaller);
    co_return co_await microphoneStatus();
}

qint64 AudioHelperClient::helperProcessId() const {
    return m_helper ? m_helper->process->pid() : 0;
}

void AudioHelperClient::postConfigurationChange(bool serverWent) {
    // The object is the AudioInput the observers were given, not the QObject part of us.
    m_center.post(QString::fromLatin1(audioInputConfigurationDidChange), static_cast<const AudioInput*>(this),
                  {{QString::fromLatin1(audioInputServerWentKey), serverWent}});
}

} // namespace hlv
