// The app's audio and its helper: the records they speak in, decoded without a process; a real
// helper on a private PulseAudio answering in order; and the app surviving its helper dying
// (SIGKILL) or stopping (SIGSTOP) at any moment, killed at each command either just before it
// (dead, and the app has not noticed yet) or just after it. What was recorded stays, a lost
// helper is not told as a changed device, and a fresh helper serves the next press.
#include "HLVPlatform/Audio/AudioHelperClient.h"
#include "HLVPlatform/Audio/AudioHelperProtocol.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Process/ChildProcessSweep.h"
#include "HLVPlatform/Process/LaunchedChild.h"
#include "HLVPlatform/Process/ProcessLauncher.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "TestSupport/PrivatePulseAudio.h"
#include "TestSupport/TestHelpers.h"

#include "StalledServerPress.h"

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

using namespace hlv;
using hlv::test::recordStreams;
using hlv::test::ToneFeeder;

namespace {

constexpr int waitMs = 15000;
// Frames enough to show a recording stream: a tenth of a second.
constexpr std::size_t someFrames = test::kPulseDeviceRate / 10;

class AudioHelperOnPulseAudio : public test::PrivatePulseAudioSuite {};

// Kills the process and returns once it has ended, without running the event loop: the app has
// not heard of it yet, and its next write to the helper fails.
void killUnnoticed(qint64 pid) {
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    ASSERT_GE(ended, 0);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    pollfd entry{ended, POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, waitMs), 1);
    ::close(ended);
}

struct Rig {
    QtScheduler scheduler;
    NotificationCenter center;
    AudioHelperClient audio{Bundle(QStringLiteral(HLV_TEST_BUNDLE_DIR)), scheduler, center, nullptr,
                            QStringLiteral(HLV_BINARY_DIR "/bundle/Halvane/Resources/Sounds")};
    std::atomic<std::size_t> frames{0};
    int changes = 0;
    ObserverToken observer = center.addObserver(QString::fromLatin1(audioInputConfigurationDidChange),
                                                [this](const Notification&) { ++changes; });

    Rig() {
        audio.installTap(2048, [this](const float*, std::size_t count, int) { frames += count; });
    }
    // Waits until a helper has found the server with its microphone and answered.
    bool answers() {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < waitMs)
            if (test::await(audio.microphoneStatus()) == AudioInputStatus::ready)
                return true;
        return false;
    }
    // Starts the opened device and waits for audio from the pipe the feeder fills.
    bool hears() {
        if (!audio.start())
            return false;
        const std::size_t before = frames;
        return test::pumpUntil([&] { return frames >= before + someFrames; }, waitMs);
    }
};

enum class Moment { idle, opening, recording, stopping, playing, devices };

// The capture helper spoken to through its pipes, byte for byte as the app does.
class HelperPipes {
public:
    HelperPipes() {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            return;
        ProcessLauncher::Request request;
        request.program = QStringLiteral(HLV_TEST_BUNDLE_DIR "/Resources/Workers/") +
                          QLatin1String(AudioHelperClient::kHelperName);
        request.descriptors = {{STDIN_FILENO, toChild[0]}, {STDOUT_FILENO, fromChild[1]}};
        child = ProcessLauncher::launch(request);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        m_input = toChild[1];
        m_output = fromChild[0];
    }
    // Each closed end makes it end, even in the middle of writing audio nobody reads.
    ~HelperPipes() {
        ::close(m_output);
        ::close(m_input);
        if (child && !child->awaitEnd(std::chrono::seconds(5)))
            child->end(std::chrono::seconds(1));
    }
    // In one write, so the helper finds it all in the pipe at once.
    bool send(const std::string& text) {
        return ::write(m_input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Reads records until `done` holds or the limit passes: lines in order, audio counted by the
    // line it follows.
    bool readUntil(const std::function<bool()>& done, int limitMs = waitMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!done()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd entry{m_output, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buffer[65536];
            const ssize_t n = ::read(m_output, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            m_pending.insert(m_pending.end(), buffer, buffer + n);
            parse();
        }
        return true;
    }
    // The first line that starts with `start`; empty when none came.
    std::string lineStartingWith(const std::string& start) const {
        for (const std::string& line : lines)
            if (line.rfind(start, 0) == 0)
                return line;
        return {};
    }

    std::shared_ptr<LaunchedChild> child;
    std::vector<std::string> lines;
    std::size_t audioAfterLastLine = 0;

private:
    void parse() {
        const auto decoded =
            AudioHelperProtocol::decodeRecords(std::string_view(m_pending.data(), m_pending.size()));
        for (const AudioHelperProtocol::Record& record : decoded.records) {
            if (record.kind == AudioHelperProtocol::kLineRecord) {
                // Unasked news of the server comes whenever it does.
                if (record.payload == AudioHelperProtocol::kChanged)
                    continue;
                lines.emplace_back(record.payload);
                audioAfterLastLine = 0;
            } else {
                audioAfterLastLine += record.payload.size();
            }
        }
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(decoded.consumed));
    }

    int m_input = -1;
    int m_output = -1;
    std::vector<char> m_pending;
};

} // namespace

// Bytes as the helper writes them: each record's header, then its payload.
std::string records(const std::vector<std::pair<char, std::string>>& each) {
    std::string bytes;
    for (const auto& [kind, payload] : each) {
        const auto header =
            AudioHelperProtocol::recordHeader(kind, static_cast<std::uint32_t>(payload.size()));
        bytes.append(header.data(), header.size());
        bytes += payload;
    }
    return bytes;
}

TEST(AudioHelperProtocol, RecordsDecodeWholeInOrderAndWaitForTheRest) {
    using AudioHelperProtocol::kAudioRecord;
    using AudioHelperProtocol::kLineRecord;
    const std::string audio(3 * sizeof(float), '\x7f');
    const std::string two = records({{kLineRecord, "ready 1 48000 1"}, {kAudioRecord, audio}});
    const std::string longestLine(AudioHelperProtocol::kLongestLine, 'x');
    // The length is little-endian: 0x0102 bytes of audio.
    const std::string audio258 = records({{kAudioRecord, std::string(258, '\0')}});
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::pair<char, std::string>> expected;
        std::size_t consumed;
        bool intact;
    } cases[] = {
        {"nothing", "", {}, 0, true},
        {"a line and audio",
         two,
         {{kLineRecord, "ready 1 48000 1"}, {kAudioRecord, audio}},
         two.size(),
         true},
        {"an empty line", records({{kLineRecord, ""}}), {{kLineRecord, ""}}, 5, true},
        {"part of a header", two.substr(0, 3), {}, 0, true},
        {"part of a payload", two.substr(0, 10), {}, 0, true},
        {"a record and part of the next",
         two.substr(0, two.size() - 1),
         {{kLineRecord, "ready 1 48000 1"}},
         20,
         true},
        {"the longest line",
         records({{kLineRecord, longestLine}}),
         {{kLineRecord, longestLine}},
         5 + longestLine.size(),
         true},
        {"a line too long", records({{kLineRecord, longestLine + "x"}}), {}, 0, false},
        {"an unknown kind after a line",
         records({{kLineRecord, "closed"}, {'X', "?"}}),
         {{kLineRecord, "closed"}},
         11,
         false},
        {"a length beyond any buffer", std::string("A\xff\xff\xff\xff", 5), {}, 0, false},
        {"a two-byte length", audio258, {{kAudioRecord, std::string(258, '\0')}}, 263, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = AudioHelperProtocol::decodeRecords(c.bytes);
        std::vector<std::pair<char, std::string>> got;
        for (const auto& record : decoded.records)
            got.emplace_back(record.kind, std::string(record.payload));
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(decoded.consumed, c.consumed);
        EXPECT_EQ(decoded.intact, c.intact);
    }
    EXPECT_EQ(audio258.substr(0, 5), std::string("A\x02\x01\x00\x00", 5));
}

// Every answer of the helper reads back as the value it was written from; a line that is not
// exactly an answer of ours (a command, a word missing or too many, a number out of range) is
// none, so the app never reads a half-understood answer.
TEST(AudioHelperProtocol, AnswersReadBackAsWrittenAndNothingElseIsAnAnswer) {
    using Answer = AudioHelperProtocol::Answer;
    using Kind = Answer::Kind;
    using Why = Answer::Why;
    const struct {
        const char* line;
        std::optional<Answer> answer;
    } cases[] = {
        {"pong 7", Answer{.kind = Kind::pong, .id = 7}},
        {"ready 3 48000 2", Answer{.kind = Kind::ready, .id = 3, .rate = 48000, .channels = 2}},
        {"ready 18446744073709551615 44100 64",
         Answer{.kind = Kind::ready, .id = 18446744073709551615ULL, .rate = 44100, .channels = 64}},
        {"none 4 server", Answer{.kind = Kind::none, .id = 4, .why = Why::server}},
        {"none 4 microphone", Answer{.kind = Kind::none, .id = 4, .why = Why::microphone}},
        {"failed 5", Answer{.kind = Kind::failed, .id = 5}},
        {"closed 6", Answer{.kind = Kind::closed, .id = 6}},
        {"played 8", Answer{.kind = Kind::played, .id = 8}},
        {"devices 9 2", Answer{.kind = Kind::devices, .id = 9, .count = 2}},
        {"devices 9 0", Answer{.kind = Kind::devices, .id = 9, .count = 0}},
        {"devices 9 server", Answer{.kind = Kind::devices, .id = 9, .why = Why::server}},
        {"ended", Answer{.kind = Kind::ended}},
        {"changed", Answer{.kind = Kind::changed}},
        {"gone server", Answer{.kind = Kind::gone, .why = Why::server}},
        {"gone audio", Answer{.kind = Kind::gone, .why = Why::audioLayer}},
        {"", std::nullopt},
        {"ping 1", std::nullopt},
        {"hello 1", std::nullopt},
        {"pong", std::nullopt},
        {"pong x", std::nullopt},
        {"pong -1", std::nullopt},
        {"pong 18446744073709551616", std::nullopt},
        {"pong 1 more", std::nullopt},
        {"ready 1 48000", std::nullopt},
        {"ready 1 0 1", std::nullopt},
        {"ready 1 -48000 1", std::nullopt},
        {"ready 1 48000.5 1", std::nullopt},
        {"ready 1 48000 0", std::nullopt},
        {"ready 1 48000 65", std::nullopt},
        {"none 1", std::nullopt},
        {"none 1 audio", std::nullopt},
        {"devices 1", std::nullopt},
        {"devices 1 -1", std::nullopt},
        {"devices 1 microphone", std::nullopt},
        {"ended 1", std::nullopt},
        {"gone", std::nullopt},
        {"gone microphone", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(AudioHelperProtocol::parseAnswer(c.line), c.answer);
        if (c.answer) {
            EXPECT_EQ(AudioHelperProtocol::formatAnswer(*c.answer), c.line);
        }
    }
}

// A stop and the next press in quick succession: the helper finds the press's "open" in its pipe
// while Qt's audio layer closes the last capture (which runs the event loop). It answers in the
// order asked, and the new capture delivers.
TEST_F(AudioHelperOnPulseAudio, TheHelperAnswersInOrderAnOpenThatArrivesWhileACaptureCloses) {
    HelperPipes helper;
    ASSERT_TRUE(helper.child);
    ASSERT_TRUE(helper.send("open 1 2048\n"));
    ASSERT_TRUE(helper.readUntil([&] { return !helper.lines.empty(); })) << server->log().toStdString();
    ASSERT_EQ(helper.lines.front().rfind("ready 1 ", 0), 0U) << helper.lines.front();

    // The helper reads its pipe a kilobyte at a time: commands it ignores fill the first read up
    // to "close", so the "open" behind it is what arrives while the capture closes.
    constexpr std::size_t helperRead = 1024;
    const std::string close = "close 9\n";
    std::string commands;
    while (commands.size() + close.size() < helperRead)
        commands += "x\n";
    commands.resize(helperRead - close.size(), 'x');
    commands.back() = '\n';
    commands += close + "open 2 2048\n";
    ASSERT_TRUE(helper.send(commands));
    ASSERT_TRUE(helper.readUntil([&] { return !helper.lineStartingWith("ready 2 ").empty(); }))
        << server->log().toStdString();
    const std::vector<std::string> expected = {helper.lines.front(), "closed 9",
                                               helper.lineStartingWith("ready 2 ")};
    ToneFeeder feeder(server->fifo());
    // A tenth of a second of audio, after no other line.
    const std::size_t someAudio = test::kPulseDeviceRate / 10 * sizeof(float);
    const bool delivers = helper.readUntil(
        [&] { return helper.lines.size() > expected.size() || helper.audioAfterLastLine >= someAudio; },
        5000);
    EXPECT_EQ(helper.lines, expected);
    EXPECT_TRUE(delivers);
}

// The time limit runs on the injected scheduler: a server that accepts and never answers keeps
// the helper waiting until the limit, then the helper is ended and the open is a failure.
TEST(AudioHelperClientTimeLimit, AHelperThatDoesNotAnswerIsEndedAtTheTimeLimit) {
    QTemporaryDir dir;
    QLocalServer silent;
    ASSERT_TRUE(silent.listen(dir.filePath("native")));
    test::PulseServerOverride own(dir.filePath("native"));
    QList<QLocalSocket*> clients;
    QObject::connect(&silent, &QLocalServer::newConnection, [&] {
        while (QLocalSocket* client = silent.nextPendingConnection())
            clients.append(client);
    });

    VirtualScheduler scheduler;
    NotificationCenter center;
    AudioHelperClient input(Bundle(QStringLiteral(HLV_TEST_BUNDLE_DIR)), scheduler, center);
    std::optional<AudioInputStatus> result;
    auto opening = [&]() -> QCoro::Task<void> { result = co_await input.open(); };
    auto task = opening();
    ASSERT_TRUE(test::pumpUntil([&] { return !clients.isEmpty(); }, waitMs));
    const qint64 helper = input.helperProcessId();
    ASSERT_GT(helper, 0);

    // Real time passes, virtual time does not: still waiting.
    EXPECT_FALSE(test::pumpUntil([&] { return result.has_value(); }, 300));
    scheduler.advance(std::chrono::duration_cast<Duration>(AudioHelperClient::kOpenTimeLimit) -
                      seconds(0.01));
    EXPECT_FALSE(test::pumpUntil([&] { return result.has_value(); }, 100));
    scheduler.advance(seconds(0.01));
    ASSERT_TRUE(test::pumpUntil([&] { return result.has_value(); }, waitMs));
    EXPECT_EQ(*result, AudioInputStatus::timedOut);
    EXPECT_EQ(input.helperProcessId(), 0);
    // The helper is gone: its connections close.
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            return std::all_of(clients.begin(), clients.end(), [](QLocalSocket* client) {
                return client->state() == QLocalSocket::UnconnectedState;
            });
        },
        waitMs));
    EXPECT_FALSE(input.start());
}

TEST_F(AudioHelperOnPulseAudio, AHelperKilledAtAnyCommandLeavesTheAppToAFreshHelper) {
    const struct {
        const char* name;
        Moment moment;
        bool beforeCommand; // killed and gone before the command, or just after it was sent
    } cases[] = {
        {"idle", Moment::idle, false},
        {"before an open", Moment::opening, true},
        {"while opening", Moment::opening, false},
        {"while recording, before the stop", Moment::recording, true},
        {"while recording", Moment::recording, false},
        {"just after the stop", Moment::stopping, false},
        {"before a sound", Moment::playing, true},
        {"while playing", Moment::playing, false},
        {"before a devices question", Moment::devices, true},
        {"while answering a devices question", Moment::devices, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_TRUE(rig.answers()) << server->log().toStdString();
        ToneFeeder feeder(server->fifo());
        const qint64 first = rig.audio.helperProcessId();
        ASSERT_GT(first, 0);
        const auto kill = [&] {
            if (c.beforeCommand)
                killUnnoticed(first);
            else
                ::kill(static_cast<pid_t>(first), SIGKILL);
        };
        switch (c.moment) {
        case Moment::idle:
            kill();
            break;
        case Moment::opening: {
            if (c.beforeCommand)
                kill();
            std::optional<AudioInputStatus> opened;
            auto opening = [&]() -> QCoro::Task<void> { opened = co_await rig.audio.open(); };
            auto task = opening();
            if (!c.beforeCommand)
                kill();
            ASSERT_TRUE(test::pumpUntil([&] { return opened.has_value(); }, waitMs));
            // The press goes to a fresh helper and records.
            EXPECT_EQ(*opened, AudioInputStatus::ready);
            EXPECT_TRUE(rig.hears());
            rig.audio.stop();
            break;
        }
        case Moment::recording:
        case Moment::stopping: {
            ASSERT_EQ(test::await(rig.audio.open()), AudioInputStatus::ready);
            ASSERT_TRUE(rig.hears());
            if (c.moment == Moment::stopping) {
                rig.audio.stop();
                kill();
                break;
            }
            kill();
            const std::size_t kept = rig.frames;
            if (!c.beforeCommand) {
                // No more audio can come, and the input says so at once.
                EXPECT_TRUE(test::pumpUntil([&] { return !rig.audio.delivering(); }, waitMs));
            }
            rig.audio.stop();
            EXPECT_GE(rig.frames, kept);
            break;
        }
        case Moment::playing:
            if (c.beforeCommand)
                kill();
            rig.audio.play(QStringLiteral("Tink"));
            if (!c.beforeCommand)
                kill();
            break;
        case Moment::devices: {
            if (c.beforeCommand)
                kill();
            std::optional<AudioInputStatus> status;
            auto asking = [&]() -> QCoro::Task<void> { status = co_await rig.audio.microphoneStatus(); };
            auto task = asking();
            if (!c.beforeCommand)
                kill();
            ASSERT_TRUE(test::pumpUntil([&] { return status.has_value(); }, waitMs));
            // Answered by a fresh helper, as it is.
            EXPECT_EQ(*status, AudioInputStatus::ready);
            break;
        }
        }
        // A helper lost is not a device that changed.
        EXPECT_EQ(rig.changes, 0);
        // The next press records, on a fresh helper.
        ASSERT_EQ(test::await(rig.audio.open()), AudioInputStatus::ready);
        EXPECT_TRUE(rig.hears());
        EXPECT_TRUE(rig.audio.delivering());
        EXPECT_NE(rig.audio.helperProcessId(), first);
        rig.audio.stop();
        EXPECT_EQ(rig.changes, 0);
    }
}

// A helper stopped while idle (SIGSTOP) is found when it is next needed, and that press or
// question goes to a fresh helper at once instead of waiting out a time limit; the stopped one
// is ended.
TEST_F(AudioHelperOnPulseAudio, AStoppedHelperIsReplacedWhenNextNeededWithoutCostingThePress) {
    for (const bool press : {true, false}) {
        SCOPED_TRACE(press ? "a press" : "a devices question");
        Rig rig;
        ASSERT_TRUE(rig.answers()) << server->log().toStdString();
        ToneFeeder feeder(server->fifo());
        const qint64 stopped = rig.audio.helperProcessId();
        ::kill(static_cast<pid_t>(stopped), SIGSTOP);
        // Stopped once the signal has been taken, as a helper found stopped at the next need is.
        ASSERT_TRUE(test::pumpUntil([&] { return ChildProcessSweep::processState(stopped) == 'T'; }, waitMs));
        QElapsedTimer clock;
        clock.start();
        if (press) {
            ASSERT_EQ(test::await(rig.audio.open()), AudioInputStatus::ready);
            EXPECT_TRUE(rig.hears());
            rig.audio.stop();
        } else {
            EXPECT_EQ(test::await(rig.audio.microphoneStatus()), AudioInputStatus::ready);
        }
        EXPECT_LT(clock.elapsed(), AudioHelperClient::kPingLimit.count() + 2000);
        EXPECT_NE(rig.audio.helperProcessId(), stopped);
        EXPECT_TRUE(test::pumpUntil([&] { return ChildProcessSweep::processState(stopped) != 'T'; }, waitMs));
    }
}

// Nothing runs while idle: once the helper answered, no timer of ours is waiting.
TEST_F(AudioHelperOnPulseAudio, AnIdleHelperIsNeverAskedAnything) {
    VirtualScheduler scheduler;
    NotificationCenter center;
    AudioHelperClient audio(Bundle(QStringLiteral(HLV_TEST_BUNDLE_DIR)), scheduler, center);
    EXPECT_EQ(test::await(audio.microphoneStatus()), AudioInputStatus::ready);
    const qint64 helper = audio.helperProcessId();
    scheduler.runDue();
    EXPECT_EQ(scheduler.pendingCount(), 0u);
    scheduler.advance(std::chrono::hours(1));
    EXPECT_EQ(audio.helperProcessId(), helper);
}

// A helper that hung or stopped while idle is found at the user's next key, before a press needs
// it: the key pings it, and one that misses the ping's limit is replaced at once. Keys in quick
// succession ping once, and nothing runs on a timer.
TEST_F(AudioHelperOnPulseAudio, AHelperThatHungWhileIdleIsReplacedAtTheNextKey) {
    VirtualScheduler scheduler;
    NotificationCenter center;
    AudioHelperClient audio(Bundle(QStringLiteral(HLV_TEST_BUNDLE_DIR)), scheduler, center);
    ASSERT_EQ(test::await(audio.microphoneStatus()), AudioInputStatus::ready);
    const qint64 hung = audio.helperProcessId();
    scheduler.runDue();
    audio.checkIdleHelper();
    EXPECT_EQ(scheduler.pendingCount(), 1u) << "the ping's limit";
    // A helper that answers keeps its place, and the next keys within the interval ask nothing.
    ASSERT_TRUE(test::pumpUntil([&] { return scheduler.pendingCount() == 0; }, waitMs));
    scheduler.advance(AudioHelperClient::kIdleCheckInterval / 2);
    audio.checkIdleHelper();
    EXPECT_EQ(scheduler.pendingCount(), 0u);
    EXPECT_EQ(audio.helperProcessId(), hung);

    scheduler.advance(AudioHelperClient::kIdleCheckInterval / 2);
    audio.checkIdleHelper();
    EXPECT_EQ(scheduler.pendingCount(), 1u);
    // Its answer waits in the event loop, as a hung helper's never comes.
    scheduler.advance(AudioHelperClient::kPingLimit);
    const qint64 fresh = audio.helperProcessId();
    EXPECT_NE(fresh, 0);
    EXPECT_NE(fresh, hung);
    EXPECT_EQ(test::await(audio.microphoneStatus()), AudioInputStatus::ready);

    // A stopped one is replaced at the key itself.
    ::kill(static_cast<pid_t>(fresh), SIGSTOP);
    ASSERT_TRUE(test::pumpUntil([&] { return ChildProcessSweep::processState(fresh) == 'T'; }, waitMs));
    scheduler.advance(AudioHelperClient::kIdleCheckInterval);
    audio.checkIdleHelper();
    EXPECT_NE(audio.helperProcessId(), fresh);
    EXPECT_NE(audio.helperProcessId(), 0);
    EXPECT_EQ(test::await(audio.microphoneStatus()), AudioInputStatus::ready);
}

// The helper finds the server wherever PulseAudio's own clients find it, also when it is not at
// $XDG_RUNTIME_DIR/pulse/native: named by default-server in the user's client.conf, or in the
// user's runtime folder of a session without XDG_RUNTIME_DIR (an X session started without
// logind). Also when the server starts after the helper, as at a login.
TEST(AudioHelperFindsTheServer, WhereTheClientLibraryFindsIt) {
    using Placement = test::PrivatePulseAudio::Placement;
    const struct {
        const char* name;
        Placement placement;
        bool startsLate;
    } cases[] = {
        {"client.conf names it", Placement::atSocket, false},
        {"client.conf names it, started late", Placement::atSocket, true},
        {"a session without XDG_RUNTIME_DIR", Placement::inTheUsersRuntimeFolder, false},
        {"a session without XDG_RUNTIME_DIR, started late", Placement::inTheUsersRuntimeFolder, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        QTemporaryDir emptyRuntime;
        const bool conf = c.placement == Placement::atSocket;
        test::EnvironmentOverride session({{"PULSE_SERVER", QString()},
                                           {"PULSE_RUNTIME_PATH", QString()},
                                           {"PULSE_CLIENTCONFIG", QString()},
                                           {"PULSE_CONFIG_PATH", QString()},
                                           {"XDG_CONFIG_HOME", QString()},
                                           {"HOME", home.path()},
                                           {"XDG_RUNTIME_DIR", conf ? emptyRuntime.path() : QString()}});
        test::PrivatePulseAudio server(c.placement, false);
        if (conf) {
            ASSERT_TRUE(QDir().mkpath(home.filePath(".config/pulse")));
            QFile file(home.filePath(".config/pulse/client.conf"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(
                ("; the desktop's own server\ndefault-server = unix:" + server.socket() + "\n").toUtf8());
        }
        if (!c.startsLate) {
            ASSERT_TRUE(server.start()) << server.log().toStdString();
        }

        Rig rig;
        if (c.startsLate) {
            // The helper has looked and found nothing; then the server comes.
            EXPECT_EQ(test::await(rig.audio.microphoneStatus()), AudioInputStatus::noSoundServer);
            ASSERT_TRUE(server.start()) << server.log().toStdString();
        }
        ASSERT_TRUE(rig.answers()) << server.log().toStdString();
        ToneFeeder feeder(server.fifo());
        ASSERT_EQ(test::await(rig.audio.open()), AudioInputStatus::ready);
        EXPECT_TRUE(rig.hears());
        rig.audio.stop();
    }
}

namespace {

// Connections that wait in a server's listen queue, never accepted while it is stopped.
class QueuedConnections {
public:
    ~QueuedConnections() { closeAll(); }
    // Connects until the queue takes no more, or `most` are waiting; how many it took.
    int fill(const QString& socket, int most = 1000) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = socket.toLocal8Bit();
        std::memcpy(address.sun_path, path.constData(),
                    std::min<std::size_t>(path.size(), sizeof address.sun_path - 1));
        int taken = 0;
        while (taken < most) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                break;
            }
            m_fds.push_back(fd);
            ++taken;
        }
        return taken;
    }
    void closeAll() {
        for (const int fd : m_fds)
            ::close(fd);
        m_fds.clear();
    }

private:
    std::vector<int> m_fds;
};

} // namespace

// A server that stalls while a helper starts, its listen queue all but full of connections that
// wait (as probes of a socket leave it): the helper's connection waits with them, its audio layer
// starts only once the server answers, and the microphone is found when the server is back,
// never "no microphone" for good.
TEST(AudioHelperOnAStalledServer, AFullListenQueueLeavesNoHelperWithoutItsServer) {
    test::PrivatePulseAudio server;
    ASSERT_TRUE(server.ready) << server.log().toStdString();
    const auto pid = static_cast<pid_t>(server.processId());
    // How many connections the queue holds: filled once while stopped, then let in.
    ::kill(pid, SIGSTOP);
    QueuedConnections measure;
    const int room = measure.fill(server.socket());
    ASSERT_GT(room, 1);
    ::kill(pid, SIGCONT);
    measure.closeAll();
    ASSERT_TRUE(test::pumpUntil([] { return QProcess::execute("pactl", {"info"}) == 0; }, waitMs));

    // Stalled, with room for one more connection.
    ::kill(pid, SIGSTOP);
    QueuedConnections waiting;
    ASSERT_EQ(waiting.fill(server.socket(), room - 1), room - 1);
    Rig rig;
    test::pumpUntil([] { return false; }, 1500);
    ::kill(pid, SIGCONT);
    waiting.closeAll();

    ASSERT_TRUE(rig.answers()) << server.log().toStdString();
    ToneFeeder feeder(server.fifo());
    ASSERT_EQ(test::await(rig.audio.open()), AudioInputStatus::ready);
    EXPECT_TRUE(rig.hears());
    rig.audio.stop();
}

// A helper that stops at the release (just as the close is sent) or at the stop sound is ended
// within its short limit: the server lets go of the recording stream, and a fresh helper is
// there for the next press before it comes.
TEST_F(AudioHelperOnPulseAudio, AHelperThatStopsAtTheEndOfADictationIsEndedAndReplacedAtOnce) {
    for (const bool atTheSound : {false, true}) {
        SCOPED_TRACE(atTheSound ? "at the stop sound" : "at the release");
        Rig rig;
        ASSERT_TRUE(rig.answers()) << server->log().toStdString();
        ToneFeeder feeder(server->fifo());
        ASSERT_EQ(test::await(rig.audio.open()), AudioInputStatus::ready);
        ASSERT_TRUE(rig.hears());
        EXPECT_EQ(recordStreams(), 1);
        const qint64 helper = rig.audio.helperProcessId();
        rig.audio.stop();
        if (atTheSound) {
            ASSERT_TRUE(test::pumpUntil([] { return recordStreams() == 0; }, waitMs));
            rig.audio.play(QStringLiteral("Pop"));
        }
        ::kill(static_cast<pid_t>(helper), SIGSTOP);

        const int limit = static_cast<int>(AudioHelperClient::kAnswerLimit.count()) + 5000;
        EXPECT_TRUE(test::pumpUntil([] { return recordStreams() == 0; }, limit));
        // Replaced before the next press, which then records at once.
        EXPECT_TRUE(test::pumpUntil(
            [&] { return rig.audio.helperProcessId() > 0 && rig.audio.helperProcessId() != helper; }, limit));
        ASSERT_EQ(test::await(rig.audio.open()), AudioInputStatus::ready);
        EXPECT_TRUE(rig.hears());
        rig.audio.stop();
        EXPECT_TRUE(test::pumpUntil([] { return recordStreams() == 0; }, waitMs));
        ::kill(static_cast<pid_t>(helper), SIGKILL);
    }
}

// A helper stopped inside a press's open, after it answered the press's ping. To stop it there
// for sure, the server stalls as the press comes (the ping needs no server, the open waits for
// it), the helper is stopped, and the server runs on. The next key finds the stopped helper:
// - the press's key went up: the press is told that its open failed, no fresh helper opens the
//   microphone behind it, and the server holds no recording stream;
// - another key while the press's key is down: the press goes to a fresh helper and records.
TEST(AudioHelperStoppedInsideTheOpen, APressWhoseKeyIsUpIsToldAndNeverOpensTheMicrophone) {
    const struct {
        const char* name;
        bool keyUp;
        AudioInputStatus opened;
        int streams;
    } cases[] = {
        {"the key went up", true, AudioInputStatus::failed, 0},
        {"another key while held", false, AudioInputStatus::ready, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::StalledServerPress p;
        ASSERT_NO_FATAL_FAILURE(p.answeredAndSettled());
        const qint64 stopped = p.audio.helperProcessId();

        ASSERT_NO_FATAL_FAILURE(p.pressIntoTheStall());
        ASSERT_NO_FATAL_FAILURE(p.stopInsideTheOpen(stopped));
        ASSERT_TRUE(test::pumpUntil([] { return QProcess::execute("pactl", {"info"}) == 0; }, waitMs));
        EXPECT_FALSE(p.opened.has_value());

        if (c.keyUp)
            p.key->withdraw();
        p.audio.checkIdleHelper(); // what the desktop's key does
        ASSERT_TRUE(test::pumpUntil([&] { return p.opened.has_value(); }, waitMs));
        EXPECT_EQ(*p.opened, c.opened);
        // The stopped helper is ended; a fresh one is there, connected.
        EXPECT_NE(p.audio.helperProcessId(), stopped);
        EXPECT_TRUE(test::pumpUntil([&] { return ChildProcessSweep::processState(stopped) != 'T'; }, waitMs));
        EXPECT_TRUE(test::pumpUntil([&] { return recordStreams() == c.streams; }, waitMs));
        if (c.keyUp) {
            EXPECT_EQ(test::await(p.audio.microphoneStatus()), AudioInputStatus::ready);
            test::pumpUntil([] { return false; }, 300);
            EXPECT_EQ(recordStreams(), 0);
            EXPECT_FALSE(p.audio.isDeviceOpen());
        } else {
            ToneFeeder feeder(p.server.fifo());
            std::atomic<std::size_t> frames{0};
            p.audio.installTap(2048, [&](const float*, std::size_t count, int) { frames += count; });
            ASSERT_TRUE(p.audio.start());
            EXPECT_TRUE(test::pumpUntil([&] { return frames >= someFrames; }, waitMs));
            p.audio.stop();
            p.audio.removeTap();
            EXPECT_TRUE(test::pumpUntil([] { return recordStreams() == 0; }, waitMs));
        }
        ::kill(static_cast<pid_t>(stopped), SIGKILL);
    }
}

// A press on a stalled server whose helper is hung before it reads the press's ping (a status read
// waits in it for the server): the ping's limit finds it. Whether the press's key is still down
// (the open goes to a fresh helper, which runs out of time on the same server) or already up
// (nothing is opened anew), the press reads as a microphone that did not open in time, as one
// whose own open ran out of time does.
TEST(AudioHelperOnAStalledServer, APressWhoseHelperHungReadsTheSameWhicheverHelperWasAsked) {
    for (const bool keyUp : {true, false}) {
        SCOPED_TRACE(keyUp ? "the key went up" : "the key is down");
        test::StalledServerPress p;
        ASSERT_NO_FATAL_FAILURE(p.answered());
        const qint64 hung = p.audio.helperProcessId();

        ::kill(p.serverPid, SIGSTOP);
        auto reading = p.audio.microphoneStatus();
        auto task = p.press();
        test::pumpUntil([] { return false; }, 300);
        if (keyUp)
            p.key->withdraw();
        p.scheduler.advance(AudioHelperClient::kPingLimit);
        EXPECT_NE(p.audio.helperProcessId(), hung);
        if (!keyUp) {
            EXPECT_FALSE(test::pumpUntil([&] { return p.opened.has_value(); }, 300));
            p.scheduler.advance(AudioHelperClient::kOpenTimeLimit);
        }
        ASSERT_TRUE(test::pumpUntil([&] { return p.opened.has_value(); }, waitMs));
        EXPECT_EQ(*p.opened, AudioInputStatus::timedOut);
        ::kill(p.serverPid, SIGCONT);
        EXPECT_TRUE(test::pumpUntil([] { return recordStreams() == 0; }, waitMs));
    }
}

// The helper tells unasked when a server comes and when an input device comes or goes, so what
// the app shows follows the server without a click; a source's own changes as a recording opens
// and closes are not news.
TEST(AudioHelperTellsOfChanges, AServerThatComesAndAMicrophoneThatGoes) {
    test::PrivatePulseAudio server(false);
    Rig rig;
    int told = 0;
    QObject::connect(&rig.audio, &AudioHelperClient::microphoneMayHaveChanged, [&] { ++told; });
    EXPECT_EQ(test::await(rig.audio.microphoneStatus()), AudioInputStatus::noSoundServer);
    const int before = told;
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    EXPECT_TRUE(test::pumpUntil([&] { return told > before; }, waitMs));
    ASSERT_TRUE(rig.answers());

    // A recording opens and closes: nothing to tell.
    test::pumpUntil([] { return false; }, 300);
    const int settled = told;
    ToneFeeder feeder(server.fifo());
    ASSERT_EQ(test::await(rig.audio.open()), AudioInputStatus::ready);
    ASSERT_TRUE(rig.hears());
    rig.audio.stop();
    ASSERT_TRUE(test::pumpUntil([] { return recordStreams() == 0; }, waitMs));
    test::pumpUntil([] { return false; }, 300);
    const int quiet = told;
    EXPECT_EQ(quiet, settled);

    ASSERT_TRUE(test::run("pactl", {"unload-module", "module-pipe-source"}));
    EXPECT_TRUE(test::pumpUntil([&] { return told > quiet; }, waitMs));
    EXPECT_EQ(test::await(rig.audio.microphoneStatus()), AudioInputStatus::noMicrophone);
}

// What the helper says on standard error reaches the app's log under its name, as a worker's
// does; a helper that cannot be started logs the system's reason.
TEST(AudioHelperLog, TheHelpersReasonsAndAFailedStartReachTheLog) {
    std::mutex mutex;
    QStringList records;
    Log::setSinkForTesting([&](const QString& category, QtMsgType, const QString& record) {
        const std::lock_guard lock(mutex);
        records << category + QLatin1Char(' ') + record;
    });
    const auto logged = [&](const QString& part) {
        const std::lock_guard lock(mutex);
        return std::any_of(records.begin(), records.end(),
                           [&](const QString& each) { return each.contains(part); });
    };
    {
        test::PrivatePulseAudio nowhere(false);
        Rig rig;
        EXPECT_EQ(test::await(rig.audio.microphoneStatus()), AudioInputStatus::noSoundServer);
        EXPECT_TRUE(test::pumpUntil([&] { return logged(QStringLiteral("no sound server")); }, waitMs));
    }
    {
        QTemporaryDir emptyBundle;
        ASSERT_TRUE(QDir().mkpath(emptyBundle.filePath(QStringLiteral("Resources/Workers"))));
        VirtualScheduler scheduler;
        NotificationCenter center;
        AudioHelperClient audio(Bundle(emptyBundle.path()), scheduler, center);
        EXPECT_EQ(audio.helperProcessId(), 0);
        EXPECT_TRUE(logged(QStringLiteral("event=audio_helper_not_started reason=")));
    }
    Log::setSinkForTesting(nullptr);
}

// A server that takes no more clients for a while (it holds as many as it takes): a helper whose
// audio layer was turned away while its own connection held is replaced, not left answering "no
// microphone" for good; one turned away altogether says there is no server and looks again at
// the next question. Once the server takes clients again the microphone is found.
TEST(AudioHelperOnAFullServer, AnAudioLayerTurnedAwayIsReplacedAndTheMicrophoneFoundLater) {
    // The server turns away the connection beyond its 64th.
    const struct {
        const char* name;
        int held;
    } cases[] = {{"the audio layer turned away", 63}, {"every new connection turned away", 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::PrivatePulseAudio server;
        ASSERT_TRUE(server.ready) << server.log().toStdString();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = server.socket().toLocal8Bit();
        std::memcpy(address.sun_path, path.constData(), path.size());
        std::vector<int> held;
        for (int i = 0; i < c.held; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            held.push_back(fd);
        }
        test::pumpUntil([] { return false; }, 300);

        Rig rig;
        const AudioInputStatus first = test::await(rig.audio.microphoneStatus());
        EXPECT_NE(first, AudioInputStatus::ready);
        for (const int fd : held)
            ::close(fd);
        ASSERT_TRUE(rig.answers()) << server.log().toStdString();
        ToneFeeder feeder(server.fifo());
        ASSERT_EQ(test::await(rig.audio.open()), AudioInputStatus::ready);
        EXPECT_TRUE(rig.hears());
        rig.audio.stop();
    }
}
