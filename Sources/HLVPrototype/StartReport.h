#pragma once

namespace hlv {

// The app's side of its start's report to a watcher (an installer or launcher giving this version
// its trial). Only a quit the user or the session asked for is announced: every other end of the
// event loop (a launch that only starts and ends, a start-up step that gives up) is the release's
// own, and counts against it.
class StartReport final {
public:
    // Ends the event loop for a quit the user or the session asked for (the menu's Quit, a
    // termination signal, a relaunch, an update's install): the watcher learns it first.
    static void quitOnRequest();
};

} // namespace hlv
