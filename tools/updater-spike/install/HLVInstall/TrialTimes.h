#pragma once

// How long a new version's trial gives each of its steps, and so how long a start waits for an
// install at work: read by the trial and by every start of the app. Plain C++.

#include "HLVInstall/StartHandshake.h"

#include <chrono>

namespace hlv::version_trial {

// How long the new app may take from its start to a turning event loop.
inline constexpr std::chrono::seconds startReportWait{60};
// How long the new app must run on after its report before the old bundle goes: one that ends
// within this time is taken for a broken version.
inline constexpr std::chrono::seconds settleTime{5};
// How long the new app may take, at the end of its settling time, to answer that it works, whoever
// asks it (this trial on its channel, or a start that asks the instance handed over to). One that
// does not answer hangs, and is ended and undone.
inline constexpr std::chrono::seconds answerWait = start_handshake::answerLimit;
// How long a start waits for an install of the same bundle at work to end (an installer's or a
// launcher's): that one's new version has its start, settling time and answer, twice over. A
// launch then starts what is in place, which raises the app the install started.
inline constexpr std::chrono::seconds installWait = 2 * (startReportWait + settleTime + answerWait);

} // namespace hlv::version_trial
