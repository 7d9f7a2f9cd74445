// Stands in for the app's update engine as it hands its install to the installer, for the tools
// that drive an install from outside (the kill-point sweep): the app's own hand-over takes the
// install, starts the installer with it and its channel, and withdraws it as the app does when the
// user quits meanwhile. Which process the installer waits for is an argument (the stand-in app
// the user quits).
//
//   hlv-handover-test-app INSTALLER APP-PID BUNDLE STAGED EXECUTABLE
//
// It writes one word a line on its output: "started" once the installer runs, then the hand-over's
// outcome ("taken", "ended" or "timedOut"). A line "quit" on its input is the user's quit: it
// answers "withdrawn" (the install is withdrawn and the staging folder goes, as the engine's quit
// does) or "taken" (the installer held it first: it goes on), and ends.
#include "HLVDirectUpdater/HandoverToInstaller.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>

namespace {

void say(const char* word) {
    printf("%s\n", word);
    fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 6) {
        fprintf(stderr, "usage: hlv-handover-test-app INSTALLER APP-PID BUNDLE STAGED EXECUTABLE\n");
        return 2;
    }
    hlv::QtScheduler mainLoop;
    hlv::HandoverToInstaller::Request request;
    request.installer = arguments[1];
    request.processToAwait = arguments[2].toLongLong();
    request.bundle = arguments[3];
    request.staged = arguments[4];
    request.executable = arguments[5];
    const QString staging = QFileInfo(request.staged).path();
    int error = 0;
    const char* outcome = nullptr; // once the hand-over ended
    std::unique_ptr<hlv::HandoverToInstaller> handover = hlv::HandoverToInstaller::start(
        request, mainLoop,
        [&outcome](hlv::HandoverToInstaller::Outcome ended) {
            using Outcome = hlv::HandoverToInstaller::Outcome;
            outcome = ended == Outcome::taken ? "taken" : ended == Outcome::ended ? "ended" : "timedOut";
            say(outcome);
        },
        error);
    if (!handover) {
        fprintf(stderr, "hlv-handover-test-app: the installer could not be started: %s\n", strerror(error));
        return 1;
    }
    say("started");
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &application, [&] {
        char line[64];
        const ssize_t read = ::read(STDIN_FILENO, line, sizeof line);
        input.setEnabled(false);
        // The user's quit (or its input gone): as the engine goes with the app.
        const bool withdrawn = handover->withdraw(hlv::HandoverToInstaller::Withdrawal::quit);
        if (withdrawn)
            QDir(staging).removeRecursively();
        say(outcome ? outcome : withdrawn ? "withdrawn" : "taken");
        QCoreApplication::exit(read >= 0 ? 0 : 1);
    });
    return application.exec();
}
