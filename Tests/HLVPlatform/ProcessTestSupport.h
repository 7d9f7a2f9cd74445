#pragma once

#include "HLVPlatform/Process/SpawnedProcess.h"
#include "TestSupport/TestHelpers.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>

namespace hlv::test {

// Waits in real time (the process is real) until no process has the id `pid`.
inline bool goneWithin(pid_t pid, int limitMs) {
    return pumpUntil([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, limitMs);
}

// Whether `pid` is gone, or has ended and waits to be reaped by whoever adopted it.
inline bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Starts this test executable again as the app of a test: it runs only the disabled test
// `appTest`, with the environment variable `role` set to `value`.
inline void startAppRole(QProcess& app, const QString& role, const QString& value, const QString& appTest) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(role, value);
    app.setProcessEnvironment(environment);
    app.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + appTest,
                                                        QStringLiteral("--gtest_also_run_disabled_tests")});
}

// Reads the app's output into `output` until it reports "`key`=<process number>"; 0 when it has
// not within `limitMs`.
inline pid_t reportedProcess(QProcess& app, const QByteArray& key, QByteArray& output, int limitMs = 30'000) {
    const QByteArray marker = key + '=';
    pid_t pid = 0;
    pumpUntil(
        [&] {
            output += app.readAllStandardOutput();
            const qsizetype at = output.indexOf(marker);
            const qsizetype end = at >= 0 ? output.indexOf('\n', at) : -1;
            if (end > at)
                pid = static_cast<pid_t>(output.mid(at + marker.size(), end - at - marker.size()).toInt());
            return pid != 0;
        },
        limitMs);
    return pid;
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
