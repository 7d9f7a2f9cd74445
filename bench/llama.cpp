// Prints the local-model provider's end-to-end latency for a 40-word piece on the tiny test
// model, and the Unix-socket client's own overhead beyond the server's reported timings.
#include "HLVPlatform/Net/LocalUnixHTTP.h"
#include "HLVPlatform/Process/SpawnedProcess.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "HLVPrototype/Refinement/QwenLocalRefinementProvider.h"
#include "HLVPrototype/Refinement/QwenPersistentServer.h"
#include "HLVPrototype/Refinement/QwenServerPool.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <variant>
#include <vector>

using namespace hlv;

namespace {

// The provider rounds and the raw exchange both send this text, so their two figures describe the
// same input.
const QString kText = QStringLiteral(
    "so the plan for tomorrow is simple we meet at nine in the small room on the second floor then we walk "
    "through the budget line by line and after lunch we call the supplier about the late delivery and the "
    "invoice");

// Answers the pool's questions about files from build-time paths instead of an installed bundle:
// the base class gets an empty Bundle, and the overrides point it at the generated model and the
// HLV_BENCH_LLAMA_SERVER program.
class BenchEnvironment : public SystemQwenServerEnvironment {
public:
    BenchEnvironment(Scheduler& scheduler, QString model)
        : SystemQwenServerEnvironment(scheduler, Bundle(QString())), m_model(model) {}
    // Holds for whichever model is asked about, because main generates the file before it creates
    // the pool.
    bool isReady(SmartLocalModel) override { return true; }
    QString modelPath(SmartLocalModel) override { return m_model; }
    QString serverProgram() override { return QStringLiteral(HLV_BENCH_LLAMA_SERVER); }
    // The bench runs the installed server, not a bundle's copy.
    bool mayExecute(const QString&) override { return true; }
    // This check stays real although mayExecute is waived: the process must actually be running
    // the given program.
    bool isValidRunningProcess(const SpawnedProcess& process, const QString& program) override {
        return process.isRunningExecutable(program);
    }

private:
    QString m_model;
};

// QCoro::waitFor never returns for a task that ends with an exception: the task is awaited
// inside one that catches, and the outcome reported as a Boolean.
QCoro::Task<bool> succeeded(QCoro::Task<QString> task) {
    try {
        // The refined text is dropped, so true means only that the task ended without an
        // exception, even when the answer is empty.
        co_await std::move(task);
        co_return true;
    } catch (...) {
        co_return false;
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // An even count takes the upper of the two middle values: 20 rounds give index 10, the 11th
    // smallest. No samples give 0.
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Set before a server is launched, since a child process can only inherit what the environment
    // holds when it starts.
    qputenv("LLAMA_ARG_THREADS", "2");
    // Holds the model, the runtime folder, the key file and the raw socket. It is declared before
    // the pool and so destroyed after it, which keeps the files in place while the pool exists.
    QTemporaryDir dir;
    const QString model = dir.path() + QStringLiteral("/tiny.gguf");
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(HLV_BENCH_MODEL_SCRIPT), QStringLiteral(HLV_BENCH_GGUF_PY),
                  QStringLiteral(HLV_BENCH_VOCABULARY), model});
    // Two minutes at most; a timeout and a non-zero exit code both end the bench, since nothing
    // below can run without the model.
    if (!python.waitForFinished(120000) || python.exitCode() != 0) {
        std::fprintf(stderr, "tiny model generation failed\n");
        return 1;
    }
    // Comes before the scheduler and pool, so that a runtime folder looked up from here on is the
    // temporary one and not the user's session folder.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path()));

    QtScheduler scheduler;
    QwenServerPool pool(std::make_shared<BenchEnvironment>(scheduler, model));
    QwenLocalRefinementProvider provider(pool, SmartLocalModel::qwen06, true);
    const auto server = pool.server(SmartLocalModel::qwen06);
    QElapsedTimer clock;
    clock.start();
    // The application's own event loop is never started, so events are processed by hand while the
    // server prepares. The loop also ends after 120 s, and the readiness check below then decides
    // between success and failure.
    while (server->preparationStatus() == QwenPreparationStatus::preparing && clock.elapsed() < 120000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    if (!server->isReadyForRequests()) {
        std::fprintf(stderr, "server not ready: %s\n", qPrintable(server->diagnostic()));
        return 1;
    }
    // Model generation is not in this figure, because the clock starts after the pool has handed
    // out the server. The 5 ms sleep between looks limits its precision.
    std::printf("cold start to ready: %.0f ms\n", static_cast<double>(clock.elapsed()));

    constexpr int kRounds = 20;
    std::vector<double> endToEnd;
    int accepted = 0;
    for (int i = 0; i < kRounds; ++i) {
        QElapsedTimer t;
        t.start();
        // waitFor blocks until the task has ended, so the requests run one after another and never
        // overlap. A failed request is still timed and only missing from the accepted count.
        if (QCoro::waitFor(succeeded(provider.refine(kText))))
            ++accepted;
        endToEnd.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    std::printf("provider end-to-end, 40-word piece: median %.2f ms over %d rounds (%d accepted; the tiny "
                "model's answer is empty)\n",
                median(endToEnd), kRounds, accepted);

    // The client's own cost: wall time of one request minus what the server reports it spent.
    std::vector<double> overhead;
    {
        // A raw exchange through the same client, reading the server's timings.
        const QString keyFile = dir.path() + QStringLiteral("/bench.key");
        QFile key(keyFile);
        // The key is written and closed before the launch, so the server finds the whole file. The
        // requests below send the same key without its newline.
        key.open(QIODevice::WriteOnly);
        key.write("bench-key\n");
        key.close();
        const QString rawSocket = dir.path() + QStringLiteral("/bench.sock");
        // A second server with its own socket and key, started directly, so the raw requests
        // bypass the pool and the provider.
        auto launched =
            SpawnedProcess::launch(QStringLiteral(HLV_BENCH_LLAMA_SERVER),
                                   QwenPersistentServer::serverArguments(model, rawSocket, keyFile));
        if (!std::holds_alternative<std::shared_ptr<SpawnedProcess>>(launched)) {
            std::fprintf(stderr, "llama-server for the raw exchange did not start\n");
            pool.shutdownAll();
            return 1;
        }
        auto process = std::get<std::shared_ptr<SpawnedProcess>>(launched);
        clock.restart();
        // Asks every 20 ms, without a key, until an answer comes or 60 s have passed.
        while (!LocalUnixHTTP::request(rawSocket, {}, "GET", "/health", std::nullopt, 0.3) &&
               clock.elapsed() < 60000)
            QThread::msleep(20);
        const QByteArray body = QwenPersistentServer::requestBody(kText);
        // One pass more than kRounds, because the first is not counted: 21 requests give at most
        // 20 samples.
        for (int i = 0; i < kRounds + 1; ++i) {
            QElapsedTimer t;
            t.start();
            const auto answer =
                LocalUnixHTTP::request(rawSocket, "bench-key", "POST", "/v1/chat/completions", body, 30.0);
            const double wall = static_cast<double>(t.nsecsElapsed()) / 1e6;
            if (!answer || i == 0) // the first fills the prompt cache
                continue;
            // With exceptions switched off, malformed text yields a discarded value, which is not
            // an object and is skipped below.
            const auto json = nlohmann::json::parse(answer->toStdString(), nullptr, false);
            // Anything but the expected numbers is skipped rather than thrown out of main.
            const auto timings = json.is_object() ? json.find("timings") : json.end();
            if (timings == json.end() || !timings->is_object())
                continue;
            const auto number = [&](const char* key) {
                const auto it = timings->find(key);
                return it != timings->end() && it->is_number() ? it->get<double>() : 0.0;
            };
            // A wall time of 12.5 ms with 4 ms for the prompt and 7 ms for the prediction leaves
            // 1.5 ms of overhead. A missing number counts as 0.
            const double server = number("prompt_ms") + number("predicted_ms");
            overhead.push_back(wall - server);
        }
        process->terminate();
    }
    std::printf("client overhead beyond the server's reported timings: median %.3f ms over %zu requests "
                "(target <= 2 ms; includes the server's own HTTP handling)\n",
                median(overhead), overhead.size());
    pool.shutdownAll();
    return 0;
}
