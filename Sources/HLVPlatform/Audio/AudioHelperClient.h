#pragma once

#include "HLVPlatform/Audio/AudioHelperProcess.h"
#include "HLVPlatform/Audio/AudioHelperProtocol.h"
#include "HLVPlatform/Audio/AudioInput.h"
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Scheduling/Scheduler.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace hlv {

class NotificationCenter;

// All of the app's audio, in the audio helper (a child process of the bundle running Qt
// Multimedia) that lives as long as this object: it is started at once and connects to the sound
// server ahead of the first press, opens the default input device only between open() and stop(),
// plays the feedback sounds and reads the device list. Qt's sound-server layer can hang for good
// when the server goes away or stops answering; a helper that does not answer within its time
// limit is killed and replaced, one that ends is started again: at once when the one lost had
// served, else with a growing pause, never in a tight loop. The end of every dictation is
// answered (the close once the server let go of the stream, the stop sound once it started), so
// a helper that hangs there is replaced before the next press; otherwise nothing runs while
// idle, and a helper that hung while idle is found at the user's next key (checkIdleHelper), or
// at the latest when it is next needed.
// Nothing here waits on the helper: its answers come through the event loop, bounded on the
// scheduler, and its buffers arrive on a reader thread of its own. A device or server that goes
// while recording posts the configuration notification; a helper that ends while recording stops
// delivering (delivering() turns false). Every call holds its own reference to the helper it
// speaks to, so a helper replaced meanwhile stays valid until the call returns. Main thread,
// except the tap.
class AudioHelperClient final : public QObject, public AudioInput {
    Q_OBJECT
public:
    // How long the helper gets to open the device (and, just started, to connect to the server).
    static constexpr std::chrono::milliseconds kOpenTimeLimit{4000};
    // How long an opened device waits for start() before it is closed: a press released while
    // the device opened never starts, and the microphone must not stay open behind it.
    static constexpr std::chrono::milliseconds kUnstartedLimit{2000};
    // How long a helper that answered before gets to answer a devices question.
    static constexpr std::chrono::milliseconds kAnswerLimit{1500};
    // How long a helper gets to confirm that the sound server let go of a closed recording
    // stream, or that a sound started, and to answer an open whose key went up; one that does
    // not is ended (which closes the stream) and replaced at once. An open whose key went down
    // again meanwhile is wanted again, and goes on within its own limit.
    static constexpr std::chrono::milliseconds kCloseLimit{1000};
    // How long a helper that answered before gets to answer a ping sent along with a press's
    // open: one that does not is hung and the press goes to a fresh helper at once.
    static constexpr std::chrono::milliseconds kPingLimit{500};
    // The least time between two pings of checkIdleHelper(): at most one in this time while the
    // user types, none while nobody does.
    static constexpr std::chrono::milliseconds kIdleCheckInterval{2000};
    // The pause before a helper is started again; it doubles with each helper that ends or is
    // replaced without having answered anything, up to the longest.
    static constexpr std::chrono::milliseconds kFirstRestartDelay{250};
    static constexpr std::chrono::milliseconds kLongestRestartDelay{8000};
    // How long a helper whose input we closed gets to end before it is killed.
    static constexpr std::chrono::milliseconds kEndGrace{1000};
    static constexpr const char* kHelperName = AudioHelperProcess::kName;

    // The helper plays `soundsFolder`/<name>.wav; an empty folder means the bundle's sounds.
    AudioHelperClient(Bundle bundle, Scheduler& scheduler, NotificationCenter& center,
                      QObject* parent = nullptr, QString soundsFolder = QString());
    ~AudioHelperClient() override;

    QCoro::Task<AudioInputStatus> open(std::shared_ptr<const MicrophoneWanted> wanted = {}) override;
    AudioInputFormat inputFormat() override;
    void installTap(std::size_t bufferFrames, BufferHandler handler) override;
    void removeTap() override;
    bool start() override;
    void stop() override;
    bool deliversLive() const override { return true; }
    bool delivering() const override;

    // Called at the user's activity (a key at the desktop), never on a timer: an idle helper is
    // pinged (once per kIdleCheckInterval at most), and one that hung or stopped while idle is
    // replaced before the press that may follow needs it.
    void checkIdleHelper();
    // Plays a feedback sound without waiting; silent while no helper runs.
    void play(const QString& name);
    // Whether the sound server has an input device now, read by the helper within kAnswerLimit:
    // ready, noMicrophone, noSoundServer, timedOut when the helper did not answer in time, or
    // failed when it could not be asked.
    QCoro::Task<AudioInputStatus> microphoneStatus();
    // The same, about the sound server running now: a helper that finds its server gone or replaced,
    // or ends, before it answers is replaced and a fresh one asked once more.
    QCoro::Task<AudioInputStatus> currentMicrophoneStatus();

    // The process id of the current helper, 0 when there is none (for tests and logs).
    qint64 helperProcessId() const;
    // Whether the current helper has the input device open (for tests).
    bool isDeviceOpen() const { return m_opened; }

Q_SIGNALS:
    // The helper found a server, or saw an input device come or go, the default change, or its
    // server go: a microphone status read now may differ from the last.
    void microphoneMayHaveChanged();

private:
    struct Helper;
    struct Request;
    struct RequestAwaiter;
    class LeadIn;

    // Helpers are passed by value throughout: drop() clears m_helper, and a callee must never
    // find the helper it was given gone under it.
    void launchNow();
    std::shared_ptr<Helper> launch();
    std::shared_ptr<Helper> usableHelper(bool startOne);
    void readFromHelper(std::shared_ptr<Helper> helper);
    void received(std::shared_ptr<Helper> helper, const AudioHelperProtocol::Answer& answer);
    void helperEnded(std::shared_ptr<Helper> helper);
    std::shared_ptr<Request> ask(std::shared_ptr<Helper> helper, std::string_view verb,
                                 std::chrono::milliseconds limit, const std::string& extra = {});
    void complete(const std::shared_ptr<Request>& request, std::optional<AudioHelperProtocol::Answer> answer);
    bool send(std::shared_ptr<Helper> helper, const std::string& line);
    enum class Restart {
        afterFailure, // it hung or stopped: at once if it had served, else after a growing pause
        afterEnd,     // it ended: the same, but one that ended after answering is no failure
        byCaller,     // the caller starts the next one itself
    };
    void drop(std::shared_ptr<Helper> helper, Restart restart);
    void end(std::shared_ptr<Helper> helper, bool kill);
    void scheduleRestart();
    void restartAfterLoss(bool answered, bool countsAsFailure);
    void closeDevice();
    void watchOpen(const std::shared_ptr<Helper>& helper, const std::shared_ptr<Request>& request);
    void watchOpenWithdrawal();
    void armCloseLimit();
    void joinEnded();
    void postConfigurationChange(bool serverWent);

    Bundle m_bundle;
    Scheduler& m_scheduler;
    NotificationCenter& m_center;
    QString m_soundsFolder;
    std::mutex m_handlerMutex;
    std::shared_ptr<BufferHandler> m_handler;
    std::size_t m_bufferFrames = 2048;
    std::shared_ptr<Helper> m_helper;              // the running helper, if any
    std::shared_ptr<Helper> m_recorder;            // the helper that records, from start() to stop()
    std::vector<std::shared_ptr<Helper>> m_ending; // ended, reader not joined yet
    AudioInputFormat m_format;
    bool m_opened = false;          // the current helper has the device open for us
    std::uint64_t m_openSerial = 0; // moves on with every open and stop
    std::uint64_t m_nextRequest = 0;
    std::optional<Scheduler::TimePoint> m_lastIdlePing;
    std::vector<std::weak_ptr<Request>> m_teardownAnswered; // status reads, answered when we go
    int m_unansweredHelpers = 0;                            // helpers in a row that ended without answering
    TimerHandle m_restart;
    TimerHandle m_unstarted;
    // The open in flight: whom it asked, whether its caller still wants it, and the watch on
    // that token which arms the close limit once it is withdrawn.
    std::weak_ptr<Helper> m_openHelper;
    std::weak_ptr<Request> m_openRequest;
    std::shared_ptr<const MicrophoneWanted> m_openWanted;
    std::optional<std::stop_callback<std::function<void()>>> m_openWithdrawn;
    TimerHandle m_unwantedOpen;
    // Lets a question still waiting when this object goes notice it.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace hlv
