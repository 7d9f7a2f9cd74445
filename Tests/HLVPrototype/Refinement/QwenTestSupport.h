/*
 * Supplies the Qwen server tests with the expected command line, a check that a process has ended,
 * and a fake server environment. The environment's launch method starts a harmless child process
 * and, beside it, a scripted HTTP server on the socket path taken from the arguments, then records
 * both. Public flags and the answer function let a test steer each step before or during a run.
 * Time stands still until a test advances virtualScheduler, and work posted to the scheduler
 * thread goes to the main thread, so tests must pump it.
 */
#pragma once

#include "HLVPlatform/Process/SpawnedProcess.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPrototype/Refinement/QwenServerEnvironment.h"

#include "ScriptedUnixServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include "TestSupport/TestHelpers.h"
#include <cerrno>

#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace hlv::test {

// The command line the server is started with, around the three paths that vary.
inline QStringList qwenServerArguments(const QString& model, const QString& socket, const QString& keyFile) {
    // Positions matter as well as content: the fake launch reads the socket from index 3, and the
    // pool tests read the key file from index 5.
    return {"-m",
            model,
            "--host",
            socket,
            "--api-key-file",
            keyFile,
            "--no-webui",
            "--jinja",
            "--reasoning",
            "off",
            "--reasoning-format",
            "none",
            "--reasoning-budget",
            "0",
            "-c",
            "1024",
            "-np",
            "1",
            "--offline",
            "--log-disable"};
}

inline bool processGone(pid_t pid) {
    // Signal 0 delivers nothing and only tests whether the pid exists. A child that has exited but
    // has not been reaped still counts as existing, so this also waits for the reaping.
    return pumpUntil([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

// A server environment of the tests: virtual time, scripted vetting, a private folder of its
// own, and a "server" that is a real child process (sleep) with the scripted stand-in HTTP
// server listening on the socket named in its command line.
class FakeQwenServerEnvironment : public QwenServerEnvironment {
public:
    // One launch attempt, with the program as requested even when another was run in its place.
    // The process is null if the launch failed, and http is null if realProgram was used.
    struct Launch {
        QString program;
        QStringList arguments;
        std::shared_ptr<SpawnedProcess> process;
        std::shared_ptr<ScriptedUnixServer> http;
    };

    bool modelReady = true;
    bool programAllowed = true;
    bool processValid = true;
    bool directoryAvailable = true;
    // When set, the launch really runs this program with the server's arguments.
    std::optional<QString> realProgram;
    // How the stand-in answers each request.
    std::function<ScriptedUnixServer::Reply(const QByteArray& request)> answer = [](const QByteArray&) {
        return ScriptedUnixServer::ok("{\"status\":\"ok\"}");
    };

    // Removed with its contents when the environment is destroyed. The short prefix helps socket
    // paths fit into sun_path, beyond which ScriptedUnixServer does not listen.
    QTemporaryDir root{QStringLiteral("/tmp/hlvq-XXXXXX")};
    VirtualScheduler virtualScheduler;

    // Only names the folder; nothing here creates it.
    QString directory() const { return root.path() + QStringLiteral("/private"); }

    bool isReady(SmartLocalModel) override { return modelReady; }
    QString modelPath(SmartLocalModel model) override {
        return root.path() + QStringLiteral("/models/") + rawValue(model) + QStringLiteral(".gguf");
    }
    QString serverProgram() override { return QStringLiteral("/opt/bundle/Resources/Runtime/llama-server"); }
    bool mayExecute(const QString&) override { return programAllowed; }
    SpawnedProcess::LaunchResult launch(const QString& program, const QStringList& arguments) override {
        Launch record{program, arguments, nullptr, nullptr};
        SpawnedProcess::LaunchResult result;
        if (realProgram) {
            result = SpawnedProcess::launch(*realProgram, arguments);
        } else {
            auto forward = [this](const QByteArray& request) { return answer(request); };
            record.http = std::make_shared<ScriptedUnixServer>(arguments.value(3));
            record.http->setDefault(forward);
            result = SpawnedProcess::launch(QStringLiteral("/bin/sleep"), {QStringLiteral("600")});
        }
        if (auto* process = std::get_if<std::shared_ptr<SpawnedProcess>>(&result))
            record.process = *process;
        std::lock_guard lock(m_mutex);
        // Failed attempts are recorded too, so the number of launches counts attempts.
        m_launches.push_back(record);
        return result;
    }
    bool isValidRunningProcess(const SpawnedProcess&, const QString&) override { return processValid; }
    std::optional<QString> privateDirectory() override {
        if (!directoryAvailable)
            return std::nullopt;
        return directory();
    }
    Scheduler& scheduler() override { return virtualScheduler; }
    void postToSchedulerThread(std::function<void()> fn) override { postToMainThread(std::move(fn)); }

    std::vector<Launch> launches() const {
        // Returns a copy whose shared pointers keep the process and the HTTP server alive for as
        // long as the caller holds it.
        std::lock_guard lock(m_mutex);
        return m_launches;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Launch> m_launches;
};

} // namespace hlv::test
