#pragma once

#include "HLVPlatform/Process/SpawnedProcess.h"
#include "TestSupport/TestHelpers.h"

#include <QString>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <memory>

namespace hlv::test {

// Waits in real time (the process is real) until no process has the id `pid`.
inline bool goneWithin(pid_t pid, int limitMs) {
    return pumpUntil([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, limitMs);
}

// A real child, /bin/sleep 30. An ignored signal stays ignored across exec, so a child started
// while SIGTERM is ignored here ignores it from its first instruction.
inline std::shared_ptr<SpawnedProcess> startSleepingChild(bool ignoresTerm) {
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    if (ignoresTerm)
        ::sigaction(SIGTERM, &ignore, &previous);
    auto launched = SpawnedProcess::launch(QStringLiteral("/bin/sleep"), {QStringLiteral("30")});
    if (ignoresTerm)
        ::sigaction(SIGTERM, &previous, nullptr);
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<SpawnedProcess>>(launched));
    if (!std::holds_alternative<std::shared_ptr<SpawnedProcess>>(launched))
        return nullptr;
    return std::get<std::shared_ptr<SpawnedProcess>>(launched);
}

} // namespace hlv::test
