#include "HLVPrototype/HLVPrototypeApp.h"

#include "HLVInstall/AppStart.h"
#include "HLVInstall/StartHandshake.h"
#include "HLVInstall/UserNotice.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Desktop/SessionBusPolicy.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Pasteboard/ClipboardManagerHandover.h"
#include "HLVPlatform/Process/ChildProcessSweep.h"
#include "HLVPlatform/X11/X11DisplayLoss.h"
#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Shell/Kit/DesktopIdentity.h"
#include "HLVPrototype/StartDecision.h"
#include "HLVPrototype/StartReport.h"

#include <QApplication>
#include <QFile>

#include <csignal>
#include <memory>
#include <vector>

#include <unistd.h>

int main(int argc, char** argv) {
    // A start made just before a swap or an undo runs the version in place, as any start does. What
    // it decided is this start's bundle from here on, whatever moves later.
    const hlv::app_start::InPlace started = hlv::app_start::startInPlace(argc, argv);
    hlv::Bundle::setMainProgram(QFile::decodeName(QByteArray::fromStdString(started.program)));
    // The app's bundle names its log categories and gives the name and edition it shows.
    const hlv::Bundle& bundle = hlv::Bundle::main();
    hlv::Log::setSubsystem(bundle.string(QStringLiteral("CFBundleIdentifier")).value_or(QString()));
    hlv::HLVAppIdentity::useBundle(bundle);
    // Writes to a worker that has gone away must fail with EPIPE, not end the app.
    std::signal(SIGPIPE, SIG_IGN);
    // Started by the update installer: it waits for word that this version runs.
    const int startReport =
        hlv::start_handshake::holdStartReport(QFile::encodeName(bundle.rootPath()).toStdString());
    const hlv::app_start::InPlace place{QFile::encodeName(bundle.rootPath()).toStdString(), started.program};
    // Started straight from the bundle while a new version awaits its trial, or while an install is
    // at work: the launcher beside the bundle gives it its trial (starting this program again) or
    // waits for the install, and reaches the version in place.
    if (const auto acted = hlv::app_start::act(
            hlv::app_start::decideDuringUpdate(hlv::app_start::firstLook(place, startReport >= 0)), place,
            argc, argv);
        !acted.goesOn)
        return acted.status;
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
    const hlv::X11DisplayLoss displayLoss(hlv::StartReport::announceQuit);

    // One instance per user: a later start hands over to the one that runs, or takes its place.
    hlv::StartDecision::Start start = hlv::StartDecision::begin(arguments);
    if (start.update) {
        // An install was at work once this start held the lock: it waits for it, as the
        // launcher does, and reaches the version in place.
        // Having let go of the lock, it never goes on as the app from here.
        if (const auto acted = hlv::app_start::act(*start.update, place, argc, argv); !acted.goesOn)
            return acted.status;
        hlv::Log::warning("app", QStringLiteral("event=install_wait_not_started"));
        return 1;
    }
    if (start.report)
        hlv::StartReport::endOfStart(startReport, *start.report);
    if (start.notice)
        hlv::user_notice::startEnds(*start.notice);
    if (!start.runs)
        return 0;
    const std::unique_ptr<hlv::SingleInstance>& instance = start.instance;

    int status = 0;
    {
        hlv::HLVPrototypeApp app(QApplication::arguments());
        if (instance)
            instance->onRaiseRequested = [&app] { app.reopen(); };
        status = app.launch();
        if (status < 0) {
            hlv::StartReport::answerFrom(app, startReport);
            // A quit the user or the session asked for has told the watcher so (StartReport); any
            // other end is the release's own.
            status = QApplication::exec();
        }
        // The quit begins: a later launch now waits for this process to end instead of asking it.
        if (instance) {
            instance->onRaiseRequested = nullptr;
            instance->stopListening();
        }
    }
    // The dictation's quit handed over what the app held on the selections; anything a part left
    // there as it went goes the same way, within a limit of our own rather than Qt's five seconds.
    hlv::ClipboardManagerHandover::run();
    // Whatever the app started and has not ended by now gets its grace, then is killed.
    const auto killed = hlv::ChildProcessSweep::endAll(hlv::ChildProcessSweep::quitGrace);
    if (!killed.empty())
        hlv::Log::warning("app", QStringLiteral("event=children_killed count=%1").arg(killed.size()));
    return status;
}
