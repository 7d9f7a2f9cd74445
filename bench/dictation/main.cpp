// The dictation pipeline's own cost. Part one: from the key release to the delivered text, with
// recognition and refinement answering at once and time virtual (the deliberate waits before
// the paste cost nothing), so what is measured is the coordinator, the session, the cleaning,
// the history and the insertion code. The reference, timed in the same run, is the least any
// pipeline must do with the same recording: resample it to 16 kHz and encode it as PCM.
// Part two (with the app's path as argument): the idle app's CPU time per minute, wake-ups per
// second and resident memory while it waits for the shortcut.

#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPlatform/Events/RecordingPasteEventPoster.h"
#include "HLVPlatform/Language/DominantLanguageRecognizer.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Pasteboard/InMemoryPasteboard.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPlatform/Workspace/InMemoryWorkspace.h"
#include "HLVPrototype/Dictation/Capture/AudioCaptureService.h"
#include "HLVPrototype/Dictation/DictationCoordinator.h"
#include "HLVPrototype/Dictation/DictationShell.h"
#include "HLVPrototype/Dictation/FeedbackSoundPlayer.h"
#include "HLVPrototype/Dictation/Hotkey/HotkeyService.h"
#include "HLVPrototype/Dictation/Insertion/TextInsertionService.h"
#include "HLVPrototype/Dictation/SpeechModelStatus.h"
#include "HLVPrototype/Models/Downloads/ModelDownloadPriorityCoordinator.h"
#include "HLVPrototype/Refinement/RefinementProviderAssembly.h"
#include "HLVPrototype/Settings/HistoryRepository.h"
#include "HLVPrototype/Settings/InMemoryEncryptionKeyStore.h"
#include "HLVPrototype/Settings/SettingsRepository.h"
#include "HLVPrototype/Speech/RecognitionAudioFormat.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <unistd.h>
#include <vector>

using namespace hlv;

namespace {

constexpr double rate = 48000;
constexpr double recordingSeconds = 5.0;
constexpr int runs = 200;

class InstantInput final : public AudioInput {
public:
    AudioInputFormat inputFormat() override { return {rate, 1}; }
    void installTap(std::size_t, BufferHandler handler) override { tap = std::move(handler); }
    void removeTap() override { tap = nullptr; }
    bool start() override { return true; }
    void stop() override {}
    QCoro::Task<AudioInputStatus> open(std::shared_ptr<const MicrophoneWanted>) override {
        co_return AudioInputStatus::ready;
    }
    BufferHandler tap;
};

class NoTap final : public KeyEventTap {
public:
    bool hasListenAccess() override { return false; }
    bool create(Handler) override { return false; }
    bool exists() const override { return false; }
    void enable() override {}
    void remove() override {}
};

class NoMonitor final : public LocalKeyMonitor {
public:
    void install(Handler) override {}
    void remove() override {}
};

class NoIndicator final : public RecordingIndicator {
public:
    void update(const DictationState&) override {}
    void updateAudioLevel(double) override {}
    void setToggleHandler(std::function<void()>) override {}
};

class PresentModel final : public SpeechModelStatus {
public:
    QString activeModelURL() const override { return QStringLiteral("/model"); }
    bool validate(const QString&) const override { return true; }
    bool isVerifyingCore() const override { return false; }
    ObserverToken observeInventoryChanges(std::function<void()>) override { return {}; }
    void startCoreModelsOnLaunch() override {}
};

class Silent final : public FeedbackSoundPlayer {
public:
    void play(const QString&) override {}
};

class InstantSpeech final : public TranscriptionProvider {
public:
    QString providerID() const override { return QStringLiteral("instant"); }
    QCoro::Task<TranscriptionResult> transcribe(CapturedAudio, std::optional<QString>) override {
        co_return TranscriptionResult{QStringLiteral("so this is um the text that was spoken"), providerID(),
                                      0};
    }
};

std::vector<float> speech(double seconds) {
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] =
            static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 200 * static_cast<double>(i) / rate));
    return out;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

using Clock = std::chrono::steady_clock;
double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// False when a delivery failed; the temporary folder goes either way.
bool pipelineOverhead() {
    QTemporaryDir temp;
    VirtualScheduler scheduler;
    NotificationCenter center;
    InMemoryUserDefaults defaults;
    auto keys = std::make_shared<InMemoryEncryptionKeyStore>();
    SettingsRepository settings(defaults, temp.filePath("vocabulary.sealed"), keys, false, {}, center);
    settings.setSmartFormatting(false);
    settings.setPlayFeedbackSound(false);
    settings.setHistoryEnabled(true);
    settings.setRemoveFillerWords(true);
    HistoryRepository history(temp.filePath("history.sealed"), keys);
    auto input = std::make_unique<InstantInput>();
    InstantInput* tap = input.get();
    AudioCaptureService audio(std::move(input), scheduler, center, temp.path());
    InMemoryPasteboard pasteboard;
    InMemoryWorkspace workspace(1000);
    workspace.setFrontmost(RunningApplication{4242, QStringLiteral("org.example.Editor"), 11});
    RecordingPasteEventPoster poster;
    TextInsertionService insertion(pasteboard, workspace, poster, scheduler, [] { return true; });
    HotkeyService hotkey(std::make_unique<NoTap>(), std::make_unique<NoMonitor>(), scheduler, center);
    NoIndicator indicator;
    PresentModel models;
    ModelDownloadPriorityCoordinator priority;
    Silent sounds;
    RefinementProviderAssembly refinements([](SmartLocalModel) { return RefinementProviderPtr(); }, nullptr,
                                           [] { return false; }, std::make_shared<Cld2LanguageRecognizer>());
    DictationCoordinator coordinator(DictationCoordinator::Services{
        .scheduler = scheduler,
        .settings = settings,
        .history = history,
        .audio = audio,
        .insertion = insertion,
        .workspace = workspace,
        .hotkey = hotkey,
        .indicator = indicator,
        .models = models,
        .downloadPriority = priority,
        .admission = nullptr,
        .makeProvider = [](std::function<void(bool)> done) -> std::shared_ptr<TranscriptionProvider> {
            done(true);
            return std::make_shared<InstantSpeech>();
        },
        .refinements = refinements,
        .activateLocalModelServer = {},
        .sounds = sounds,
        .postToMainThread = [](std::function<void()> fn) { fn(); },
    });

    const std::vector<float> recording = speech(recordingSeconds);
    std::vector<double> pipeline;
    std::vector<double> reference;
    for (int run = 0; run < runs; ++run) {
        coordinator.toggle();
        tap->tap(recording.data(), recording.size(), 1);
        // The pump hands nothing over: the whole recording is processed after the release.
        const auto start = Clock::now();
        coordinator.toggle();
        // Virtual time runs through the deliberate waits (activation, settling, restore, hold).
        while (coordinator.state().kind() == DictationState::Kind::transcribing)
            scheduler.advance(std::chrono::milliseconds(25));
        pipeline.push_back(millisecondsSince(start));
        if (poster.posted.size() != static_cast<std::size_t>(run + 1)) {
            std::fprintf(stderr, "delivery %d did not paste\n", run);
            return false;
        }
        scheduler.advance(std::chrono::seconds(3));

        const auto referenceStart = Clock::now();
        const QByteArray pcm = RecognitionAudioFormat::encodePCM16LE(
            RecognitionAudioFormat::resample(recording, rate, RecognitionAudioFormat::sampleRate));
        reference.push_back(millisecondsSince(referenceStart));
        if (pcm.isEmpty())
            return false;
    }
    const double p = median(pipeline);
    const double r = median(reference);
    std::printf("release to delivered text, %.0f s recording, instant recognition (median of %d)\n",
                recordingSeconds, runs);
    std::printf("  pipeline        %8.3f ms   (target <= 30 ms)\n", p);
    std::printf("  reference       %8.3f ms   (resample to 16 kHz and encode the same recording)\n", r);
    std::printf("  ratio           %8.2f\n", p / r);
    return true;
}

struct ProcessSample {
    double cpuMs = 0;
    long long wakeUps = 0;
    long long rssKiB = 0;
};

ProcessSample sample(qint64 pid) {
    ProcessSample s;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        // utime and stime are fields 14 and 15 (1-based); after the name they are 12 and 13.
        if (fields.size() > 12)
            s.cpuMs = (fields[11].toDouble() + fields[12].toDouble()) * 1000.0 / sysconf(_SC_CLK_TCK);
    }
    // Wake-ups: the context switches of every thread.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                s.rssKiB = line.mid(6).trimmed().split(' ').first().toLongLong();
        }
    }
    const QStringList tasks =
        QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        QFile taskStatus(QStringLiteral("/proc/%1/task/%2/status").arg(pid).arg(task));
        if (!taskStatus.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : taskStatus.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
                s.wakeUps += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
    }
    return s;
}

void idleCost(const QString& app) {
    constexpr int settleSeconds = 5;
    constexpr int measureSeconds = 20;
    QTemporaryDir home;
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath("config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath("data"));
    if (!environment.contains(QStringLiteral("DISPLAY")))
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(environment);
    process.start(app, {});
    if (!process.waitForStarted()) {
        std::fprintf(stderr, "cannot start %s\n", qPrintable(app));
        return;
    }
    QThread::sleep(settleSeconds);
    const ProcessSample before = sample(process.processId());
    QThread::sleep(measureSeconds);
    const ProcessSample after = sample(process.processId());
    process.terminate();
    process.waitForFinished(10000);
    std::printf("idle app, waiting for the shortcut (%d s after a %d s start)\n", measureSeconds,
                settleSeconds);
    std::printf("  CPU             %8.1f ms per minute\n",
                (after.cpuMs - before.cpuMs) * 60.0 / measureSeconds);
    std::printf("  wake-ups        %8.1f per second\n",
                static_cast<double>(after.wakeUps - before.wakeUps) / measureSeconds);
    std::printf("  resident memory %8.1f MiB\n", static_cast<double>(after.rssKiB) / 1024.0);
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // The pipeline logs a few records per dictation; they are not what is measured.
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false"));
    if (!pipelineOverhead())
        return 1;
    if (argc > 1)
        idleCost(QString::fromLocal8Bit(argv[1]));
    else
        std::printf("idle app: pass the app's path (build/bundle/Halvane/bin/HLVPrototype) to measure it\n");
    return 0;
}
