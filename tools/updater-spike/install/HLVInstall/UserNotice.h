#pragma once

// Telling the user why a start did not go as asked, from a program that has no window (the
// launcher the desktop entry starts, whose error output nobody reads). Plain C++.

#include <string>

namespace hlv::user_notice {

// Writes `text` to the error output and shows it as a desktop notification (through
// `notify-send`, or `gdbus` where that is missing) without waiting for the notification.
void tell(const std::string& summary, const std::string& text);

// Why a start of the app ends without running it or raising its window.
enum class StartEnd {
    cannotStart,       // its program could not be started (the caller says why)
    quitWhileStarting, // the user or the session quit the app this start was for before it came up
    closedAsItStarted, // a new version closed by itself as it started; the next start tries it again
    notResponding,     // the app that runs did not answer this start
    restoring,         // the new version that runs does not answer, and the previous one comes back
};

struct Notice {
    std::string summary;
    std::string text; // the reason and what to do
};
// What the user is told; `detail` completes the text of cannotStart.
Notice noticeOf(StartEnd why, const std::string& detail = {});

// Every start that ends without the app says so here: `logLine` (what happened, for whoever reads the
// error output) and the notice on the error output, and the notice on the desktop.
void startEnds(StartEnd why, const std::string& logLine = {}, const std::string& detail = {});

} // namespace hlv::user_notice
