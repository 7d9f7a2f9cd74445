#include "HLVPrototype/HLVPrototypeApp.h"

#include "HLVPlatform/Desktop/SessionBusPolicy.h"

#include <QApplication>

#include <csignal>

int main(int argc, char** argv) {
    // Writes to a worker that has gone away must fail with EPIPE, not end the app.
    std::signal(SIGPIPE, SIG_IGN);
    // Before anything looks for the session bus: none of the app's own is ever started.
    hlv::SessionBusPolicy::apply();
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    // The release probe runs without any interface and exits with its status.
    if (const auto status = hlv::HLVPrototypeApp::runCommandLineProbe(arguments))
        return *status;
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    hlv::HLVPrototypeApp::quitOnTerminationSignals();
    hlv::HLVPrototypeApp app(QApplication::arguments());
    if (const int status = app.launch(); status >= 0)
        return status;
    return QApplication::exec();
}
