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
    // The one way the app ends for a quit the user or the session asked for (the menu's Quit in the
    // tray, the indicator or a window, a termination signal, a relaunch, an update's install): the
    // watcher learns it first, then the event loop ends.
    static void quitOnRequest();
    // Tells the watcher that the user or the session asked for the end that follows: the first
    // step of quitOnRequest(), and all there is to do when the display has gone and the process
    // ends at once.
    static void announceQuit();
    // Ends the event loop with no word to the watcher: the release's own end (its smoke launch),
    // which counts against it.
    static void endUnannounced();
};

} // namespace hlv
