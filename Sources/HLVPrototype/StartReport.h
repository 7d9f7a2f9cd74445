#pragma once

#include "HLVInstall/StartHandshake.h"

class QObject;

namespace hlv {

// The app's side of its start's report to a watcher (an installer or launcher giving this version
// its trial). Only a quit the user or the session asked for is announced: every other end of the
// event loop (a launch that only starts and ends, a start-up step that gives up) is the release's
// own, and counts against it.
class StartReport final {
public:
    // Tells the watcher on `channel` (-1: none) how this start ended without becoming the app
    // (StartDecision: it handed over to the instance that runs, or that one did not answer).
    static void endOfStart(int channel, const start_handshake::Report& report);
    // Once the event loop turns, reports on `channel` that the app runs, and answers a watcher that
    // asks whether it works from the loop, so a hung app never does; for as long as `app` lives.
    static void answerFrom(QObject& app, int channel);
    // Ends the event loop for a quit the user or the session asked for (the menu's Quit, a
    // termination signal, a relaunch, an update's install): the watcher learns it first.
    static void quitOnRequest();
};

} // namespace hlv
