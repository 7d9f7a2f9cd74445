// What the app's audio costs while nobody speaks: over a stretch of idle time (60 s unless the
// first argument gives other seconds), the wake-ups per second of a process that holds the app's
// audio object and of the audio helper it started (context switches of all their threads, from
// /proc), the connections they make to the sound server and the events a subscriber to the
// server sees (`pactl subscribe`), each beside its goal. A private PulseAudio with a microphone;
// the audio object runs in a child of this program (`--host`) so that nothing of the
// measurement wakes it.
#include "HLVPlatform/Audio/AudioHelperClient.h"
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "PrivateSoundServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>

#include <QCoroTask>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <unistd.h>

using namespace hlv;
using hlv::bench::waitFor;

namespace {

constexpr int deviceRate = 48000;
constexpr double defaultSeconds = 60;
// Time for what the start set going to settle before the measurement.
constexpr int settleMs = 3000;
constexpr double wakeupGoal = 0.1; // per second, the app and the helper together

// The audio object of the app, alone in this process: once the helper answered, prints its
// process id and idles until its input closes.
int host(QCoreApplication& app) {
    QtScheduler scheduler;
    NotificationCenter center;
    AudioHelperClient audio(Bundle(QStringLiteral(HLV_BUNDLE_DIR)), scheduler, center);
    // A helper just started on a busy machine may miss its first answer's limit: asked again.
    std::optional<AudioInputStatus> status;
    auto asking = [&]() -> QCoro::Task<void> {
        for (int attempt = 0; attempt < 5 && status != AudioInputStatus::ready; ++attempt)
            status = co_await audio.microphoneStatus();
    };
    auto task = asking();
    if (!waitFor([&] { return status == AudioInputStatus::ready; }, 30000)) {
        std::fprintf(stderr, "the audio helper did not find the microphone\n");
        return 1;
    }
    std::printf("ready %lld\n", static_cast<long long>(audio.helperProcessId()));
    std::fflush(stdout);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) <= 0)
            app.quit();
    });
    return app.exec();
}

// Context switches of every thread of a process so far, voluntary and not.
long long switchesOf(qint64 pid) {
    long long total = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(tasks.filePath(task + QStringLiteral("/status")));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
                total += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
    }
    return total;
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc > 1 && QByteArray(argv[1]) == "--host")
        return host(app);
    const double duration = argc > 1 ? std::atof(argv[1]) : defaultSeconds;
    if (!(duration > 0)) {
        std::fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
        return 2;
    }
    bench::PrivateSoundServer server(deviceRate);
    if (!server.ready)
        return 1;

    QProcess hosted;
    hosted.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    hosted.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--host")});
    qint64 helper = 0;
    waitFor(
        [&] {
            const QByteArray line = hosted.readLine().trimmed();
            if (line.startsWith("ready "))
                helper = line.mid(6).toLongLong();
            return helper > 0 || hosted.state() == QProcess::NotRunning;
        },
        20000);
    if (helper <= 0) {
        std::fprintf(stderr, "the host did not start its audio helper\n");
        return 1;
    }
    waitFor([] { return false; }, settleMs);

    // Subscribed before the measurement starts; its own connection is made by then.
    QProcess subscriber;
    subscriber.start(QStringLiteral("pactl"), {QStringLiteral("subscribe")});
    subscriber.waitForStarted(10000);
    waitFor([] { return false; }, 1000);
    subscriber.readAllStandardOutput();

    const qint64 app_ = hosted.processId();
    const long long appBefore = switchesOf(app_), helperBefore = switchesOf(helper),
                    serverBefore = switchesOf(server.processId());
    std::printf("Idle for %.0f s: the app's audio object and its helper, nobody speaking\n", duration);
    std::fflush(stdout);
    waitFor([] { return false; }, static_cast<int>(duration * 1000));
    const double appRate = (switchesOf(app_) - appBefore) / duration;
    const double helperRate = (switchesOf(helper) - helperBefore) / duration;
    const double serverRate = (switchesOf(server.processId()) - serverBefore) / duration;
    const QByteArray events = subscriber.readAllStandardOutput();
    const int eventCount = static_cast<int>(events.count("Event '"));
    const int connections = static_cast<int>(events.count("Event 'new' on client"));
    const bool helperKept = ::kill(static_cast<pid_t>(helper), 0) == 0;

    std::printf("%-34s %10s %10s %8s\n", "figure", "measured", "goal", "");
    std::printf("%-34s %10.3f %10s\n", "app wake-ups per second", appRate, "");
    std::printf("%-34s %10.3f %10s\n", "helper wake-ups per second", helperRate, "");
    const bool wakeupsMet = appRate + helperRate <= wakeupGoal;
    std::printf("%-34s %10.3f %10.1f %8s\n", "together", appRate + helperRate, wakeupGoal,
                verdict(wakeupsMet));
    std::printf("%-34s %10d %10d %8s\n", "connections to the sound server", connections, 0,
                verdict(connections == 0));
    std::printf("%-34s %10d %10d %8s\n", "events seen by a subscriber", eventCount, 0,
                verdict(eventCount == 0));
    std::printf("%-34s %10.3f %10s\n", "(the sound server's own wake-ups/s)", serverRate, "no goal");
    if (!helperKept)
        std::printf("the helper ended during the measurement\n");
    if (eventCount > 0)
        std::printf("events:\n%s", events.constData());

    subscriber.kill();
    subscriber.waitForFinished(5000);
    hosted.closeWriteChannel();
    if (!hosted.waitForFinished(10000))
        hosted.kill();
    return wakeupsMet && connections == 0 && eventCount == 0 && helperKept ? 0 : 1;
}
