/*
 * Forwards the app's start and quit reports to start_handshake and keeps a socket notifier on the
 * event loop for the watcher's questions.
 */
#include "HLVPrototype/StartReport.h"

#include "HLVInstall/StartHandshake.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

namespace hlv {

void StartReport::endOfStart(int channel, const start_handshake::Report& report) {
    start_handshake::reportEnd(channel, report);
}

void StartReport::answerFrom(QObject& app, int channel) {
    QTimer::singleShot(0, &app, [&app, channel] {
        const int asked = start_handshake::reportStarted(channel);
        if (asked < 0)
            return;
        auto* question = new QSocketNotifier(asked, QSocketNotifier::Read, &app);
        QObject::connect(question, &QSocketNotifier::activated, question, [asked, question] {
            if (start_handshake::answerWatcher(asked))
                return;
            // A false answer ends the exchange: the notifier is switched off before its descriptor
            // is closed, since an enabled one would go on watching a closed or reused number.
            question->setEnabled(false);
            start_handshake::closeChannel(asked);
        });
    });
}

void StartReport::quitOnRequest() {
    announceQuit();
    QCoreApplication::quit();
}

void StartReport::announceQuit() {
    start_handshake::reportQuitting();
}

void StartReport::endUnannounced() {
    QCoreApplication::quit();
}

} // namespace hlv
