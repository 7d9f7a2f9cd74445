/*
 * Lets tests run whole dictations step by step and look at what reached each service. Rig owns the
 * fakes and stores, and make() hands them to a DictationCoordinator by reference; a test then
 * toggles, speaks through the fake input and advances the virtual scheduler. Work for the main
 * thread is only queued in posted, and a provider's warm-up completion is kept in warmup, so the
 * test decides when each runs. What the coordinator did is read back from the fakes' recorded
 * lists and from the log records the rig collects. The Coordinator fixture does the warm-up steps
 * before each test.
 */
#pragma once

// A dictation coordinator with every service it is given faked or in memory, on virtual time;
// the audio input is a fake unless a test brings its own.
#include "HLVPrototype/Dictation/DictationCoordinator.h"

#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPlatform/Events/RecordingPasteEventPoster.h"
#include "HLVPlatform/Language/DominantLanguageRecognizer.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Pasteboard/InMemoryPasteboard.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPlatform/Workspace/InMemoryWorkspace.h"
#include "HLVPlatform/Workspace/RecordingWindowPing.h"
#include "HLVPrototype/Dictation/Capture/AudioCaptureService.h"
#include "HLVPrototype/Dictation/Capture/CaptureAdmissionGate.h"
#include "HLVPrototype/Dictation/DictationShell.h"
#include "HLVPrototype/Dictation/FeedbackSoundPlayer.h"
#include "HLVPrototype/Dictation/Hotkey/HotkeyService.h"
#include "HLVPrototype/Dictation/IncrementalDictationSession.h"
#include "HLVPrototype/Dictation/Insertion/TextInsertionService.h"
#include "HLVPrototype/Dictation/SpeechModelStatus.h"
#include "HLVPrototype/Models/Downloads/ModelDownloadPriorityCoordinator.h"
#include "HLVPrototype/Refinement/RefinementProviderAssembly.h"
#include "HLVPrototype/Settings/HistoryRepository.h"
#include "HLVPrototype/Settings/InMemoryEncryptionKeyStore.h"
#include "HLVPrototype/Settings/SettingsRepository.h"

#include "FakeTranscriptionProvider.h"
#include "SyntheticAudio.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <vector>

namespace hlv::coordinator_test {

using test::FakeRefinementProvider;
using test::FakeTranscriptionProvider;
using test::Signal;

// Shared by the format the fake input reports and the signal it speaks; the two must agree, or the
// audio's length would be misjudged.
constexpr double rate = 16000;

class FakeAudioInput final : public AudioInput {
public:
    bool startSucceeds = true;
    bool live = false;
    AudioInputStatus opens = AudioInputStatus::ready;
    // Held between installTap() and removeTap(); speak() needs it.
    BufferHandler tap;
    // An open that takes this long on `scheduler` (none: at once).
    Scheduler* scheduler = nullptr;
    // Has an effect only with a scheduler set; otherwise open() finishes without suspending.
    Duration openTakes{};
    // Whether the caller still wanted the microphone when the open ended.
    std::optional<bool> wantedAtTheEnd;
    // What an open answers a caller that no longer wants it (none: as any other).
    std::optional<AudioInputStatus> opensUnwanted;
    // How often the open's caller withdrew while the open ran, as the input heard it.
    int withdrawals = 0;

    // The request is taken by value, so the coroutine keeps it alive through the sleep. A null
    // request counts as still wanted.
    QCoro::Task<AudioInputStatus> open(std::shared_ptr<const MicrophoneWanted> wanted) override {
        m_withdrawn.reset();
        // If the stop was requested before this point, the callback runs during construction, so
        // an early withdrawal is counted too.
        if (wanted)
            m_withdrawn.emplace(wanted->token(), [this] { ++withdrawals; });
        if (scheduler && openTakes > Duration::zero())
            co_await scheduler->sleep(openTakes);
        // Ends the listening with the open: a withdrawal after this is no longer counted.
        m_withdrawn.reset();
        wantedAtTheEnd = !wanted || wanted->wanted();
        // opensUnwanted applies only when the caller has withdrawn and a value is set. With opens
        // at ready and opensUnwanted at noMicrophone, a withdrawn caller gets noMicrophone and any
        // other gets ready.
        co_return !*wantedAtTheEnd && opensUnwanted ? *opensUnwanted : opens;
    }
    AudioInputFormat inputFormat() override { return {rate, 1}; }
    void installTap(std::size_t, BufferHandler handler) override { tap = std::move(handler); }
    void removeTap() override { tap = nullptr; }
    bool start() override { return startSucceeds; }
    void stop() override {}
    bool deliversLive() const override { return live; }
    // Hands over the whole tone in one call: 2.0 seconds at 16000 a second is 32000 samples. They
    // belong to the local signal, so the handler must copy what it keeps. Without a tap the
    // assertion fails and returns from this function only; the caller goes on.
    void speak(double seconds) {
        ASSERT_TRUE(tap);
        Signal signal(rate);
        signal.tone(seconds, 200, 0.1);
        tap(signal.samples().data(), signal.size(), 1);
    }

private:
    // A stop_callback can be neither copied nor moved, so the optional is what lets open() create
    // and end it in place.
    std::optional<std::stop_callback<std::function<void()>>> m_withdrawn;
};

// Whether the tap exists follows from the handler it holds: create() stores one and remove() drops
// it.
class QuietTap final : public KeyEventTap {
public:
    bool hasListenAccess() override { return true; }
    bool create(Handler h) override {
        handler = std::move(h);
        return true;
    }
    bool exists() const override { return static_cast<bool>(handler); }
    void enable() override {}
    void remove() override { handler = nullptr; }
    Handler handler;
};

// Drops the handler it is given, so no local key press ever reaches the hotkey service.
class QuietMonitor final : public LocalKeyMonitor {
public:
    void install(Handler) override {}
    void remove() override {}
};

class FakeIndicator final : public RecordingIndicator {
public:
    void update(const DictationState& state) override {
        states.push_back(state);
        // Entries of shownAt pair with those of states by index only if the clock was set before
        // the first update, as Rig's constructor does.
        if (clock)
            shownAt.push_back(clock->now());
    }
    void updateAudioLevel(double level) override { levels.push_back(level); }
    void setToggleHandler(std::function<void()> handler) override { toggle = std::move(handler); }
    // When each state came, on this clock.
    const Scheduler* clock = nullptr;
    std::vector<Scheduler::TimePoint> shownAt;
    std::vector<DictationState> states;
    std::vector<double> levels;
    std::function<void()> toggle;
};

class FakeShell final : public DictationShell {
public:
    void updateDictationState(const DictationState& state) override { states.push_back(state); }
    void updateCopyLastTranscriptAvailability(bool available) override { availability.push_back(available); }
    void showRequiredModelSetup() override { ++setupShown; }
    std::vector<DictationState> states;
    std::vector<bool> availability;
    int setupShown = 0;
};

class FakeModels final : public SpeechModelStatus {
public:
    QString activeModelURL() const override { return QStringLiteral("/models/parakeet"); }
    // Both conditions count: the one known folder is refused too once present is false.
    bool validate(const QString& folder) const override {
        return present && folder == QStringLiteral("/models/parakeet");
    }
    bool isVerifyingCore() const override { return verifying; }
    ObserverToken observeInventoryChanges(std::function<void()> handler) override {
        return center.addObserver(QStringLiteral("inventory"), [handler](const Notification&) { handler(); });
    }
    void startCoreModelsOnLaunch() override { ++coreLaunches; }
    // The flags change before the notice goes out, so an observer that asks validate() or
    // modelUnusable() in its handler sees the new state.
    void reportModelUnusable(const QString&, const QString&) override {
        unusable = true;
        present = false;
        inventoryChanged();
    }
    bool modelUnusable() const override { return unusable; }
    void inventoryChanged() { center.post(QStringLiteral("inventory")); }

    bool unusable = false;

    bool present = true;
    bool verifying = false;
    int coreLaunches = 0;
    NotificationCenter center;
};

// Tokens are numbered from token-1, and several may be open at once. A refusal while reserved uses
// up no number. Whatever is left in open was never finished, which is how a test finds a capture
// that was not closed.
class FakeAdmission final : public CaptureAdmissionGate {
public:
    std::optional<QString> beginCapture() override {
        if (reserved)
            return std::nullopt;
        const QString token = QStringLiteral("token-") + QString::number(++issued);
        open.insert(token);
        return token;
    }
    void finish(const QString& token) override { open.erase(token); }
    bool reserved = false;
    int issued = 0;
    std::set<QString> open;
};

class FakeSounds final : public FeedbackSoundPlayer {
public:
    void play(const QString& name) override { played.append(name); }
    QStringList played;
};

// Members are built in the order declared, and several take references to earlier ones: settings
// needs temp, defaults, keys and center, and history needs temp and keys. Moving a member above
// what it uses would hand it something not yet built.
struct Rig {
    QTemporaryDir temp;
    VirtualScheduler scheduler;
    NotificationCenter center;
    InMemoryUserDefaults defaults;
    std::shared_ptr<InMemoryEncryptionKeyStore> keys = std::make_shared<InMemoryEncryptionKeyStore>();
    SettingsRepository settings{defaults, temp.filePath("vocabulary.sealed"), keys, false, {}, center};
    HistoryRepository history{temp.filePath("history.sealed"), keys};
    FakeAudioInput* input = nullptr; // none when the rig was given another input
    std::unique_ptr<AudioCaptureService> audio;
    InMemoryPasteboard pasteboard;
    // The PRIMARY selection, which Shift+Insert pastes.
    InMemoryPasteboard primary;
    InMemoryWorkspace workspace{1000};
    Workspace* appWorkspace = nullptr; // the desktop's own, when set
    RecordingPasteEventPoster poster;
    // No window lets itself be asked whether it is busy unless a test says so.
    RecordingWindowPing ping;
    std::unique_ptr<TextInsertionService> insertion;
    std::unique_ptr<HotkeyService> hotkey;
    FakeIndicator indicator;
    FakeShell shell;
    FakeModels models;
    ModelDownloadPriorityCoordinator priority;
    FakeAdmission admission;
    bool withAdmission = true;
    CaptureAdmissionGate* appAdmission = nullptr; // the application's own, when set
    FakeSounds sounds;
    std::shared_ptr<FakeRefinementProvider> localRefiner =
        std::make_shared<FakeRefinementProvider>(QStringLiteral("local"));
    RefinementProviderAssembly refinements{[this](SmartLocalModel) { return localRefiner; },
                                           std::make_shared<FakeRefinementProvider>(QStringLiteral("sage")),
                                           [] { return false; }, std::make_shared<Cld2LanguageRecognizer>()};
    std::vector<SmartLocalModel> activated;
    // Nothing runs these by itself; a test calls them when the main thread should get its turn.
    std::vector<std::function<void()>> posted;
    std::optional<HLVError> providerError;
    int providersMade = 0;
    std::function<void(bool)> warmup;
    FakeTranscriptionProvider::Script script = [](int call, const CapturedAudio&) {
        return FakeTranscriptionProvider::Reply(QStringLiteral("spoken words ") + QString::number(call));
    };
    std::shared_ptr<FakeTranscriptionProvider> provider;
    std::unique_ptr<DictationCoordinator> coordinator;
    QStringList summaries;
    QStringList outcomesTold;
    QStringList insertionLog;

    // Makes the input on the rig's scheduler and centre, in place of the fake.
    using InputMaker = std::function<std::unique_ptr<AudioInput>(Scheduler&, NotificationCenter&)>;

    explicit Rig(const InputMaker& makeInput = {}) {
        std::unique_ptr<AudioInput> made;
        if (makeInput) {
            made = makeInput(scheduler, center);
        } else {
            auto fake = std::make_unique<FakeAudioInput>();
            // Taken before the pointer is moved away. The capture service owns the input from then
            // on, so this one is only for looking in and must not outlive audio.
            input = fake.get();
            made = std::move(fake);
        }
        audio = std::make_unique<AudioCaptureService>(std::move(made), scheduler, center, temp.path());
        // The setting is read through a function, so a test may change it after the service is
        // built.
        insertion = std::make_unique<TextInsertionService>(
            pasteboard, workspace, poster, scheduler, [this] { return settings.restorePreviousClipboard(); },
            &primary, &ping);
        hotkey = std::make_unique<HotkeyService>(std::make_unique<QuietTap>(),
                                                 std::make_unique<QuietMonitor>(), scheduler, center);
        indicator.clock = &scheduler;
        workspace.setFrontmost(RunningApplication{4242, QStringLiteral("org.example.Editor"), 11});
        pasteboard.simulateExternalWrite({PasteboardItem{{{"text/plain", "user's words"}}}});
        // The target reads the transcript when the keystroke arrives, as a real one does.
        poster.onPost = [this](const RunningApplication& app) {
            pasteboard.simulateExternalRead("text/plain", app.window);
        };
        // Both are off from the start; a test of sounds or formatting has to switch its own on.
        settings.setPlayFeedbackSound(false);
        settings.setSmartFormatting(false);
        // The sink is set for the whole program and captures this rig, so it must be taken away
        // before the rig's lists are gone. A live-insertion record is kept in insertionLog and
        // then leaves at the next check.
        Log::setSinkForTesting([this](const QString& category, QtMsgType, const QString& record) {
            if (category.endsWith(QStringLiteral("live-insertion")))
                insertionLog.append(record);
            if (!category.endsWith(QStringLiteral("dictation-summary")))
                return;
            // The outcomes told are counted apart from the summary lines.
            if (record.startsWith(QStringLiteral("event=outcome_told ")))
                outcomesTold.append(record);
            else
                summaries.append(record);
        });
    }
    // The coordinator goes first, while the services it refers to still exist and the sink can
    // still take any record it writes on the way out. Left to the member order, the lists declared
    // after it would be destroyed before it.
    ~Rig() {
        coordinator.reset();
        Log::setSinkForTesting({});
    }

    // The workspace and admission gate are chosen here, so appWorkspace, appAdmission and
    // withAdmission must be set before the call. The application's own gate wins over the fake,
    // and with neither the coordinator gets null.
    DictationCoordinator& make() {
        coordinator = std::make_unique<DictationCoordinator>(DictationCoordinator::Services{
            .scheduler = scheduler,
            .settings = settings,
            .history = history,
            .audio = *audio,
            .insertion = *insertion,
            .workspace = appWorkspace ? *appWorkspace : static_cast<Workspace&>(workspace),
            .hotkey = *hotkey,
            .indicator = indicator,
            .models = models,
            .downloadPriority = priority,
            .admission = appAdmission ? appAdmission : (withAdmission ? &admission : nullptr),
            .makeProvider =
                [this](std::function<void(bool)> completion) -> std::shared_ptr<TranscriptionProvider> {
                // Thrown before anything is recorded, so a failed attempt leaves providersMade,
                // warmup and provider as they were.
                if (providerError)
                    throw *providerError;
                ++providersMade;
                warmup = std::move(completion);
                provider = std::make_shared<FakeTranscriptionProvider>(script);
                return provider;
            },
            .refinements = refinements,
            .activateLocalModelServer = [this](SmartLocalModel model) { activated.push_back(model); },
            .sounds = sounds,
            .postToMainThread = [this](std::function<void()> fn) { posted.push_back(std::move(fn)); },
        });
        // Attached after construction, so the shell hears nothing of what the constructor does.
        coordinator->setShell(&shell);
        return *coordinator;
    }

    // Start, speak, stop and let the delivery and its clean-up run.
    void dictate(double spoken = 2.0) {
        // Works only with the fake input, as input is null otherwise, and with an open that ends
        // at once, since listening is expected right after the toggle. The clock moves 1.0 s
        // however much is spoken. Nothing is advanced after the second toggle, so timed work waits
        // for the caller to move the scheduler.
        coordinator->toggle();
        ASSERT_EQ(coordinator->state().kind(), DictationState::Kind::listening);
        input->speak(spoken);
        scheduler.advance(seconds(1.0));
        coordinator->toggle();
    }
    long long runtimeWork() const { return priority.runtimeWorkCount(); }
};

// Tests that start from a coordinator with a warmed-up provider.
class Coordinator : public ::testing::Test {
protected:
    void SetUp() override {
        rig.make();
        // Calling an empty std::function would throw, so the fixture first checks that make() led
        // to a provider being asked for.
        ASSERT_TRUE(rig.warmup);
        rig.warmup(true);
        // Whatever the warm-up posted takes effect only when run here; the clear afterwards keeps
        // a test from running it a second time.
        for (auto& fn : rig.posted)
            fn();
        rig.posted.clear();
    }
    Rig rig;
};

} // namespace hlv::coordinator_test
