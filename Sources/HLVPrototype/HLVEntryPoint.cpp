#include "HLVPrototype/HLVPrototypeApp.h"

#include "HLVInstall/AppStart.h"
#include "HLVInstall/StartHandshake.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Desktop/SessionBusPolicy.h"
#include "HLVPlatform/Desktop/SingleInstance.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Paths/XdgPaths.h"
#include "HLVPlatform/Process/ChildProcessSweep.h"
#include "HLVPlatform/Util/RunningProgram.h"
#include "HLVPlatform/X11/X11DisplayLoss.h"
#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Shell/AppDelegate.h"
#include "HLVPrototype/Shell/Kit/DesktopIdentity.h"
#include "HLVPrototype/ShellWiring.h"

#include <QApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

// How long a relaunched instance, or a launch during a quit, waits for the instance it replaces
// to be gone; that one ends its children first, each within its own grace.
constexpr std::chrono::seconds relaunchWait{30};

// The instance this one replaces, when it was started as a relaunch.
pid_t replacedInstance(const QStringList& arguments) {
    const qsizetype at = arguments.indexOf(QLatin1String(hlv::ShellWiring::relaunchedFromArgument));
    if (at < 0 || at + 1 >= arguments.size())
        return 0;
    bool ok = false;
    const int pid = arguments.at(at + 1).toInt(&ok);
    return ok && pid > 0 ? pid : 0;
}

} // namespace

int main(int argc, char** argv) {
    // The app's bundle names its log categories and gives the name and edition it shows.
    const hlv::Bundle& bundle = hlv::Bundle::main();
    hlv::Log::setSubsystem(bundle.string(QStringLiteral("CFBundleIdentifier")).value_or(QString()));
    hlv::HLVAppIdentity::useBundle(bundle);
    // Writes to a worker that has gone away must fail with EPIPE, not end the app.
    std::signal(SIGPIPE, SIG_IGN);
    // Started by the update installer: it waits for word that this version runs.
    const int startReport =
        hlv::start_handshake::holdStartReport(QFile::encodeName(bundle.rootPath()).toStdString());
    // Started straight from the bundle while a new version awaits its trial: the launcher beside
    // the bundle gives it one (starting this program again) and brings the old version back
    // should it fail.
    if (startReport < 0 &&
        !hlv::app_start::handOverToLauncher(QFile::encodeName(bundle.rootPath()).toStdString(), argc, argv))
        hlv::Log::warning("app", QStringLiteral("event=launcher_not_started"));
    // Before anything looks for the session bus: none of the app's own is ever started.
    hlv::SessionBusPolicy::apply();
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    // The release probe runs without any interface and exits with its status.
    if (const auto status = hlv::HLVPrototypeApp::runCommandLineProbe(arguments))
        return *status;
    std::vector<char*> qtArguments = hlv::DesktopIdentity::argumentsWithInstanceName(argc, argv);
    int qtArgumentCount = static_cast<int>(qtArguments.size()) - 1;
    QApplication application(qtArgumentCount, qtArguments.data());
    QApplication::setQuitOnLastWindowClosed(false);
    hlv::DesktopIdentity::apply(bundle);
    hlv::HLVPrototypeApp::quitOnTerminationSignals();
    // A logout ends the display: the app ends as after a quit, and tells its watcher so.
    const hlv::X11DisplayLoss displayLoss(hlv::start_handshake::reportQuitting);

    // One instance per user: a later launch asks the running one for its window and exits. A
    // relaunched instance first waits until the one it replaces has let go of sockets and locks.
    std::unique_ptr<hlv::SingleInstance> instance;
    if (!arguments.contains(QLatin1String(hlv::AppDelegate::releaseLaunchSmokeArgument))) {
        if (const pid_t replaced = replacedInstance(arguments);
            replaced > 0 && !hlv::SingleInstance::waitForProcessToEnd(replaced, relaunchWait))
            hlv::Log::warning("app", QStringLiteral("event=relaunch_wait_timed_out pid=%1").arg(replaced));
        // Not below XDG_RUNTIME_DIR: a launch from su or another shell may not have it, and must
        // still find the instance the user already runs on this display.
        if (const std::optional<QString> folder =
                hlv::XdgPaths::instanceDirectory(qEnvironmentVariable("DISPLAY"))) {
            instance = std::make_unique<hlv::SingleInstance>(*folder);
            switch (instance->claim()) {
            case hlv::SingleInstance::Claim::claimed:
                // A start that only asks found no instance to ask, and ends without taking requests.
                if (!hlv::start_handshake::onlyAsksInstance())
                    instance->listen();
                break;
            case hlv::SingleInstance::Claim::heldByAnother:
                // A watcher that watches the instance another start handed over to only asks
                // whether it answers: its window stays as it is.
                if (hlv::start_handshake::onlyAsksInstance()) {
                    const pid_t holder = instance->lockHolder();
                    if (!hlv::processRunsProgram(holder, "/proc/self/exe"))
                        return 0;
                    if (instance->askRunningInstanceToAnswer(
                            hlv::start_handshake::askLimit(hlv::SingleInstance::answerTimeout)))
                        hlv::start_handshake::reportHandedOver(startReport, holder);
                    else
                        hlv::start_handshake::reportUnanswered(startReport, holder);
                    return 0;
                }
                // A start under watch is the trial of this bundle's new version: another copy of
                // the app (another bundle) that runs on this display learns nothing of it, and
                // this version runs on its own to be tried. It takes the lock once that copy has
                // quit, so that a later start raises it instead of running a second app.
                if (hlv::start_handshake::startedUnderWatch() &&
                    !hlv::processRunsProgram(instance->lockHolder(), "/proc/self/exe")) {
                    hlv::Log::info(
                        "app",
                        QStringLiteral("event=trial_beside_other_copy pid=%1").arg(instance->lockHolder()));
                    instance->claimOnceReleased();
                    break;
                }
                // The lock decides: a busy or stopped instance that does not answer in time is
                // still running, and gets the request when it reads its socket again. One that is
                // quitting leaves the user without the app unless this launch takes over.
                if (instance->askRunningInstanceToRaise(
                        hlv::start_handshake::askLimit(hlv::SingleInstance::answerTimeout))) {
                    hlv::Log::info("app", QStringLiteral("event=raised_running_instance"));
                    // A watcher of this start learns that the app runs already, in that instance,
                    // and watches it in this start's place.
                    hlv::start_handshake::reportHandedOver(startReport, instance->lockHolder());
                    return 0;
                }
                if (instance->claimAfterQuittingInstance(relaunchWait) ==
                    hlv::SingleInstance::Claim::claimed) {
                    hlv::Log::info("app", QStringLiteral("event=quitting_instance_ended"));
                    instance->listen();
                    break;
                }
                hlv::Log::info("app", QStringLiteral("event=running_instance_did_not_answer"));
                // Nothing was handed over: a watcher of this start learns that the instance hangs.
                hlv::start_handshake::reportUnanswered(startReport, instance->lockHolder());
                return 0;
            case hlv::SingleInstance::Claim::failed:
                instance.reset();
                break;
            }
        }
    }

    // A start that only asks never becomes the app: the instance it was to ask has gone.
    if (hlv::start_handshake::onlyAsksInstance())
        return 0;

    int status = 0;
    {
        hlv::HLVPrototypeApp app(QApplication::arguments());
        if (instance)
            instance->onRaiseRequested = [&app] { app.reopen(); };
        status = app.launch();
        // A watcher of this start asks, once the version has run for its settling time, whether it
        // works: the event loop answers, so a hung app never does.
        std::unique_ptr<QSocketNotifier> watcher;
        if (status < 0) {
            QTimer::singleShot(0, [startReport, &watcher] {
                const int asked = hlv::start_handshake::reportStarted(startReport);
                if (asked < 0)
                    return;
                watcher = std::make_unique<QSocketNotifier>(asked, QSocketNotifier::Read);
                QObject::connect(watcher.get(), &QSocketNotifier::activated, [asked, &watcher] {
                    if (hlv::start_handshake::answerWatcher(asked))
                        return;
                    watcher->setEnabled(false);
                    hlv::start_handshake::closeChannel(asked);
                });
            });
            status = QApplication::exec();
            // The event loop ends only when the user or the session asks (a menu's Quit, a
            // termination signal, a relaunch or an update's install): a watcher learns that this
            // end is no failure of the version it watches.
            if (status == 0)
                hlv::start_handshake::reportQuitting();
        }
        // The quit begins: a later launch now waits for this process to end instead of asking it.
        if (instance) {
            instance->onRaiseRequested = nullptr;
            instance->stopListening();
        }
    }
    // Whatever the app started and has not ended by now gets its grace, then is killed.
    const auto killed = hlv::ChildProcessSweep::endAll(hlv::ChildProcessSweep::quitGrace);
    if (!killed.empty())
        hlv::Log::warning("app", QStringLiteral("event=children_killed count=%1").arg(killed.size()));
    return status;
}
