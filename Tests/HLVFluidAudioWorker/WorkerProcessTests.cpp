#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Process/ChildProcess.h"
#include "HLVPlatform/Security/ExecutableRuntimePolicy.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <numbers>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hlv {
namespace {

using nlohmann::json;

const QString kBuiltBundle = QStringLiteral(HLV_BINARY_DIR "/bundle/Halvane");
const QString kScript = QStringLiteral(HLV_TINY_MODELS "/script");
const QString kWeighted = QStringLiteral(HLV_TINY_MODELS "/weighted");
// Only a safety net for a hung worker; a healthy one answers in milliseconds.
constexpr int kReadSafetyMs = 30000;
constexpr std::chrono::milliseconds kWriteLimit{30000};
const QString kWorkerProgram =
    QStringLiteral(HLV_BINARY_DIR "/bundle/Halvane/Resources/Workers/hlv-fluidaudio-worker");

QByteArray pcm(size_t samples) {
    QByteArray bytes;
    bytes.resize(qsizetype(samples * 2));
    for (size_t n = 0; n < samples; ++n) {
        const auto v = int16_t(8000 * std::sin(2 * std::numbers::pi * 300.0 * double(n) / 16000.0));
        bytes[qsizetype(2 * n)] = char(uint16_t(v) & 0xFF);
        bytes[qsizetype(2 * n + 1)] = char(uint16_t(v) >> 8);
    }
    return bytes;
}

std::string request(int64_t id, const QByteArray& audio) {
    return json{{"id", id}, {"pcm_s16le_base64", audio.toBase64().toStdString()}, {"sample_rate", 16000}}
        .dump();
}

// The real worker executable from the build's bundle, spoken to through its pipes.
class Worker {
public:
    explicit Worker(const QString& modelDir, const QString& precision = QStringLiteral("int8"),
                    const QStringList& more = {}) {
        Bundle bundle(kBuiltBundle);
        auto vetted = ExecutableRuntimePolicy::vet(bundle.workersPath() + "/hlv-fluidaudio-worker", bundle);
        EXPECT_TRUE(vetted) << "worker missing from the build's bundle";
        if (vetted)
            m_child = ChildProcess::launch(
                *vetted, QStringList{"--model-dir", modelDir, "--precision", precision} + more);
    }
    bool started() const { return m_child != nullptr; }
    ChildProcess& child() { return *m_child; }

    void send(const std::string& line) {
        std::string data = line + "\n";
        ASSERT_EQ(writeAllWithTimeout(m_child->inputFd(), data.data(), data.size(), kWriteLimit), 0);
    }
    // Next line, or nullopt at end of output.
    std::optional<std::string> line() {
        for (;;) {
            if (const auto nl = m_buffer.find('\n'); nl != std::string::npos) {
                std::string out = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return out;
            }
            pollfd entry{m_child->outputFd(), POLLIN, 0};
            if (::poll(&entry, 1, kReadSafetyMs) != 1) {
                ADD_FAILURE() << "worker did not answer";
                return std::nullopt;
            }
            char chunk[65536];
            const ssize_t n = ::read(m_child->outputFd(), chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            m_buffer.append(chunk, size_t(n));
        }
    }
    json message() {
        const auto text = line();
        return text ? json::parse(*text, nullptr, false) : json();
    }

private:
    std::unique_ptr<ChildProcess> m_child;
    std::string m_buffer;
};

const json kReady = json::parse(R"({"hlv_worker_protocol":1,"event":"ready"})");

json result(int64_t id, const std::string& text) {
    return json{{"hlv_worker_protocol", 1}, {"event", "result"}, {"id", id}, {"text", text}};
}

const std::string kScriptText = "Hello, world <unk>\u043b\u043a\u0438? end";

TEST(WorkerProcess, becomesReadyAndAnswersRequestsInOrder) {
    Worker worker(kScript);
    ASSERT_TRUE(worker.started());
    EXPECT_EQ(worker.message(), kReady);
    worker.send(request(1, pcm(6400)));
    EXPECT_EQ(worker.message(), result(1, kScriptText));
    worker.send(request(2, pcm(100))); // too short for any feature frame: no speech
    EXPECT_EQ(worker.message(), result(2, ""));
    // A forced language and escaped slashes change nothing for this model.
    std::string withLanguage = json{
        {"id", 3},
        {"pcm_s16le_base64", pcm(6400).toBase64().toStdString()},
        {"sample_rate", 16000},
        {"language", "de"}}.dump();
    for (size_t at = withLanguage.find('/'); at != std::string::npos; at = withLanguage.find('/', at + 2))
        withLanguage.replace(at, 1, "\\/");
    worker.send(withLanguage);
    EXPECT_EQ(worker.message(), result(3, kScriptText));
    // Lines that arrive in one read are answered one by one, in order.
    worker.send(request(4, pcm(100)) + "\n" + request(5, pcm(100)) + "\n" + request(6, pcm(100)));
    EXPECT_EQ(worker.message(), result(4, ""));
    EXPECT_EQ(worker.message(), result(5, ""));
    EXPECT_EQ(worker.message(), result(6, ""));
}

TEST(WorkerProcess, everyBadRequestGetsAnErrorLineAndTheNextGoodOneSucceeds) {
    Worker worker(kScript);
    ASSERT_TRUE(worker.started());
    ASSERT_EQ(worker.message(), kReady);
    struct Bad {
        std::string line;
        json id;
        const char* reason;
    };
    const std::string tooLong = R"({"id":44,"sample_rate":16000,"pcm_s16le_base64":")" +
                                QByteArray(19200002, '\0').toBase64().toStdString() + "\"}";
    const std::vector<Bad> cases{
        {"{not json", nullptr, "invalid JSON request"},
        {R"({"sample_rate":16000,"pcm_s16le_base64":"AAA="})", nullptr, "missing id"},
        {R"({"id":40,"sample_rate":16000,"pcm_s16le_base64":"AA*="})", 40, "invalid base64 audio"},
        {R"({"id":41,"sample_rate":16000,"pcm_s16le_base64":"AAAA"})", 41, "odd PCM byte count"},
        {R"({"id":42,"sample_rate":8000,"pcm_s16le_base64":"AAAA"})", 42, "unsupported sample rate"},
        {tooLong, 44, "audio longer than 10 minutes"},
        {"", nullptr, "invalid JSON request"},
    };
    int64_t next = 100;
    for (const Bad& bad : cases) {
        worker.send(bad.line);
        const json answer = worker.message();
        EXPECT_EQ(answer.value("event", ""), "error") << bad.reason;
        EXPECT_EQ(answer.value("hlv_worker_protocol", 0), 1);
        EXPECT_EQ(answer.value("error_type", ""), bad.reason);
        EXPECT_EQ(answer.contains("id") ? answer["id"] : json(nullptr), bad.id) << bad.reason;
        worker.send(request(next, pcm(6400)));
        EXPECT_EQ(worker.message(), result(next, kScriptText)) << "after " << bad.reason;
        ++next;
    }
    EXPECT_TRUE(worker.child().isRunning());
}

TEST(WorkerProcess, anOverlongLineIsRefusedWithoutHoldingIt) {
    Worker worker(kScript);
    ASSERT_TRUE(worker.started());
    ASSERT_EQ(worker.message(), kReady);
    worker.send(std::string(33 * 1024 * 1024, 'x'));
    EXPECT_EQ(worker.message().value("error_type", ""), "request too large");
    worker.send(request(5, pcm(6400)));
    EXPECT_EQ(worker.message(), result(5, kScriptText));
}

TEST(WorkerProcess, otherPrecisionsLoadThePlainFiles) {
    // Under the plain names the script folder holds the probe encoder, whose output decodes
    // differently; so a different answer proves which pair was loaded.
    Worker worker(kScript, QStringLiteral("fp32"));
    ASSERT_TRUE(worker.started());
    ASSERT_EQ(worker.message(), kReady);
    worker.send(request(1, pcm(6400)));
    const json answer = worker.message();
    EXPECT_EQ(answer.value("event", ""), "result");
    EXPECT_NE(answer.value("text", ""), kScriptText);
}

// A sync or restore tool writing the derived copy's weights in place while a worker maps them: the
// writer waits until the worker has let go of them, and the worker goes on from the model file
// with the same answers, never a fault or a wrong text.
TEST(WorkerProcess, weightsChangedUnderARunningWorkerNeverReachARequest) {
    struct Case {
        const char* what;
        std::function<void(const std::string& weights)> change;
    };
    const std::vector<Case> cases{
        {"cut to nothing", [](const std::string& weights) { EXPECT_EQ(::truncate(weights.c_str(), 0), 0); }},
        {"written over in place",
         [](const std::string& weights) {
             const int fd = ::open(weights.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             struct stat info {};
             ASSERT_EQ(::fstat(fd, &info), 0);
             const std::string garbage(size_t(info.st_size), 'A');
             EXPECT_EQ(::pwrite(fd, garbage.data(), garbage.size(), 0), ssize_t(garbage.size()));
             ::close(fd);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir derived;
        ASSERT_TRUE(derived.isValid());
        Worker worker(kWeighted, QStringLiteral("int8"), {QStringLiteral("--derived-dir"), derived.path()});
        ASSERT_TRUE(worker.started());
        ASSERT_EQ(worker.message(), kReady);
        worker.send(request(1, pcm(6400)));
        const json first = worker.message();
        ASSERT_EQ(first.value("event", ""), "result");
        const QStringList weights =
            QDir(derived.path()).entryList({QStringLiteral("*.weights")}, QDir::Files);
        ASSERT_EQ(weights.size(), 1);
        const std::string weightsPath = QDir(derived.path()).filePath(weights.front()).toStdString();
        ASSERT_GT(QFileInfo(QString::fromStdString(weightsPath)).size(), 1024 * 1024);

        c.change(weightsPath);
        worker.send(request(2, pcm(6400)));
        EXPECT_EQ(worker.message(), result(2, first.value("text", "")));
        EXPECT_TRUE(worker.child().isRunning());
    }
}

// A program that opens the copy's weights for writing and changes nothing (its open fails, as a
// non-blocking one does while the worker holds them) costs the worker the copy only for a moment:
// once idle, it runs from the copy again, and holds it against the next writer.
TEST(WorkerProcess, aWriterThatChangedNothingLeavesTheWorkerOnTheCopy) {
    QTemporaryDir derived;
    ASSERT_TRUE(derived.isValid());
    QProcess worker;
    worker.start(kWorkerProgram,
                 {QStringLiteral("--model-dir"), kWeighted, QStringLiteral("--derived-dir"), derived.path()});
    ASSERT_TRUE(worker.waitForStarted());
    const auto nextLine = [&worker] {
        while (!worker.canReadLine() && worker.waitForReadyRead(kReadSafetyMs)) {
        }
        return json::parse(worker.readLine().toStdString(), nullptr, false);
    };
    ASSERT_EQ(nextLine(), kReady);
    worker.write(QByteArray::fromStdString(request(1, pcm(6400)) + "\n"));
    const json first = nextLine();
    ASSERT_EQ(first.value("event", ""), "result");
    const QStringList weights = QDir(derived.path()).entryList({QStringLiteral("*.weights")}, QDir::Files);
    ASSERT_EQ(weights.size(), 1);
    const std::string weightsPath = QDir(derived.path()).filePath(weights.front()).toStdString();

    ASSERT_LT(::open(weightsPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_EQ(errno, EWOULDBLOCK);
    QByteArray said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadSafetyMs);
    worker.setReadChannel(QProcess::StandardError);
    while (!said.contains("not changed") && std::chrono::steady_clock::now() < deadline) {
        worker.waitForReadyRead(1000);
        said += worker.readAllStandardError();
    }
    worker.setReadChannel(QProcess::StandardOutput);
    EXPECT_TRUE(said.contains("being written by another program")) << said.constData();
    EXPECT_TRUE(said.contains("not changed; running from them again")) << said.constData();

    worker.write(QByteArray::fromStdString(request(2, pcm(6400)) + "\n"));
    EXPECT_EQ(nextLine(), result(2, first.value("text", "")));
    const int again = ::open(weightsPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_LT(again, 0) << "the weights are no longer held";
    if (again >= 0)
        ::close(again);
    worker.closeWriteChannel();
    EXPECT_TRUE(worker.waitForFinished(kReadSafetyMs));
}

// The address space a worker holds once it is ready on `model` (no copy), on the CPUs `pin` leaves it.
qint64 addressSpaceWhenReady(const QString& model, const std::function<void()>& pin) {
    QProcess worker;
    worker.setChildProcessModifier(pin);
    worker.start(kWorkerProgram, {QStringLiteral("--model-dir"), model});
    if (!worker.waitForStarted() || !worker.waitForReadyRead(kReadSafetyMs))
        return -1;
    std::ifstream status("/proc/" + std::to_string(worker.processId()) + "/status");
    qint64 bytes = -1;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0)
            bytes = std::stoll(line.substr(7)) * 1024;
    worker.closeWriteChannel();
    worker.waitForFinished(kReadSafetyMs);
    return bytes;
}

// A start that cannot load the copy for want of address space (nor then the model file) leaves the
// copy as it is and notes nothing: the next start runs from it, without converting again.
TEST(WorkerProcess, aStartShortOfAddressSpaceLeavesTheCopyToTheNextStart) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own mappings do not fit under an address-space limit";
#endif
    const QString heavy = QStringLiteral(HLV_TINY_MODELS "/heavy");
    QTemporaryDir derived;
    ASSERT_TRUE(derived.isValid());
    const QStringList arguments{QStringLiteral("--model-dir"), heavy, QStringLiteral("--derived-dir"),
                                derived.path()};
    // The encoder's pool has a thread per CPU; two leave the heavy weight the larger part.
    const auto twoCpus = [] {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0)
            return;
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu)
            if (CPU_ISSET(cpu, &cpus)) {
                CPU_SET(cpu, &two);
                ++kept;
            }
        ::sched_setaffinity(0, sizeof two, &two);
    };
    const auto startOnce = [&](const std::function<void()>& modifier, QByteArray* errors) {
        QProcess worker;
        worker.setChildProcessModifier(modifier);
        worker.start(kWorkerProgram, arguments);
        EXPECT_TRUE(worker.waitForStarted());
        worker.closeWriteChannel(); // it ends once ready, or at once when it cannot load
        EXPECT_TRUE(worker.waitForFinished(kReadSafetyMs));
        *errors = worker.readAllStandardError();
        return json::parse(worker.readAllStandardOutput().split('\n').front().toStdString(), nullptr, false);
    };
    const auto copyFiles = [&] {
        QStringList out;
        for (const QFileInfo& file : QDir(derived.path()).entryInfoList(QDir::Files | QDir::NoDotAndDotDot))
            out << file.fileName() + QLatin1Char('@') +
                       QString::number(file.lastModified().toMSecsSinceEpoch());
        return out.join(QStringLiteral(", ")).toStdString();
    };

    QByteArray errors;
    ASSERT_EQ(startOnce(twoCpus, &errors), kReady) << errors.constData();
    const std::string made = copyFiles();
    ASSERT_NE(made.find(".weights@"), std::string::npos) << made;

    // Room for the files' checks and the runtime, not for the heavy weight mapped and packed.
    const qint64 limit = addressSpaceWhenReady(kScript, twoCpus) + 32 * 1024 * 1024;
    ASSERT_GT(limit, 32 * 1024 * 1024);
    const json failed = startOnce(
        [&] {
            twoCpus();
            const rlimit bound{rlim_t(limit), rlim_t(limit)};
            ::setrlimit(RLIMIT_AS, &bound);
        },
        &errors);
    EXPECT_EQ(failed.value("event", ""), "error") << errors.constData();
    // It got as far as the copy's load.
    EXPECT_NE(failed.value("error_type", "").find("the converted encoder did not load"), std::string::npos)
        << failed.dump();
    EXPECT_EQ(copyFiles(), made);

    ASSERT_EQ(startOnce(twoCpus, &errors), kReady) << errors.constData();
    EXPECT_EQ(errors.indexOf("model file"), -1) << errors.constData();
    EXPECT_EQ(errors.indexOf("converted"), -1) << errors.constData();
    EXPECT_EQ(copyFiles(), made);
}

TEST(WorkerProcess, aMissingModelGivesAnErrorLineInsteadOfReady) {
    Worker worker(QStringLiteral(HLV_TINY_MODELS "/nowhere"));
    ASSERT_TRUE(worker.started());
    const json answer = worker.message();
    EXPECT_EQ(answer.value("event", ""), "error");
    EXPECT_NE(answer.value("error_type", "").find("encoder-model.int8.onnx"), std::string::npos);
    EXPECT_FALSE(worker.line()); // and it exits
}

TEST(WorkerProcess, endsQuietlyWhenItsInputCloses) {
    Worker worker(kScript);
    ASSERT_TRUE(worker.started());
    ASSERT_EQ(worker.message(), kReady);
    worker.child().closeInput();
    EXPECT_FALSE(worker.line());
    int status = 0;
    ASSERT_EQ(::waitpid(worker.child().pid(), &status, 0), worker.child().pid());
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A home and XDG folders of its own under `root`, and the worker started in the home.
QProcessEnvironment freshHome(const QString& root) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("ORT_DISABLE_TELEMETRY")); // the worker must see to it itself
    for (const char* name :
         {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "TMPDIR"}) {
        QDir(root).mkpath(QLatin1String(name));
        environment.insert(QLatin1String(name), root + QLatin1Char('/') + QLatin1String(name));
    }
    return environment;
}

// Everything under `root` except the folders freshHome made.
QStringList entriesUnder(const QString& root) {
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = QDir(root).relativeFilePath(it.next());
        if (relative.contains(QLatin1Char('/')) ||
            (!relative.startsWith(QLatin1String("HOME")) && !relative.startsWith(QLatin1String("XDG_")) &&
             relative != QLatin1String("TMPDIR")))
            out << relative;
    }
    return out;
}

// Starts the built worker on the script model in `worker` and sends it one request; returns its
// output once it has answered (the ready line and the result), or what came before the limit.
QByteArray readyAndOneAnswer(QProcess& worker) {
    worker.start(QStringLiteral(HLV_BINARY_DIR "/bundle/Halvane/Resources/Workers/hlv-fluidaudio-worker"),
                 {QStringLiteral("--model-dir"), QDir(kScript).absolutePath(), QStringLiteral("--precision"),
                  QStringLiteral("int8")});
    if (!worker.waitForStarted())
        return {};
    worker.write(QByteArray::fromStdString(request(1, pcm(6400)) + "\n"));
    QByteArray output;
    while (output.count('\n') < 2 && worker.waitForReadyRead(kReadSafetyMs))
        output += worker.readAllStandardOutput();
    return output;
}

TEST(WorkerProcess, aDictationLeavesNothingInTheUsersFolders) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QProcess worker;
    worker.setProcessEnvironment(freshHome(root.path()));
    worker.setWorkingDirectory(root.path() + QStringLiteral("/HOME"));
    const QByteArray output = readyAndOneAnswer(worker);
    EXPECT_EQ(output.count('\n'), 2) << output.constData();
    worker.closeWriteChannel();
    EXPECT_TRUE(worker.waitForFinished(kReadSafetyMs));
    EXPECT_EQ(entriesUnder(root.path()).join(QStringLiteral(", ")).toStdString(), "");
}

// The environment strings a running process was started with, each ending in a newline.
std::string environmentOf(qint64 pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string out{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::replace(out.begin(), out.end(), '\0', '\n');
    return out;
}

TEST(WorkerProcess, restartsItselfWithHugePagesKeepingTheUsersTunablesAndStillAnswers) {
    QProcess worker;
    QProcessEnvironment started = QProcessEnvironment::systemEnvironment();
    started.insert(QStringLiteral("GLIBC_TUNABLES"), QStringLiteral("glibc.malloc.arena_max=2"));
    worker.setProcessEnvironment(started);
    // The request is in the pipe while the worker starts again; the second start reads it.
    const QByteArray output = readyAndOneAnswer(worker);
    const QList<QByteArray> lines = output.split('\n');
    ASSERT_GE(lines.size(), 2) << output.constData();
    EXPECT_EQ(json::parse(lines[0].toStdString(), nullptr, false), kReady);
    EXPECT_EQ(json::parse(lines[1].toStdString(), nullptr, false), result(1, kScriptText));
    // glibc ends each tunable it takes in place, so the colon between two reads as an end.
    const std::string environment = environmentOf(worker.processId());
    const std::string wanted = "\nGLIBC_TUNABLES=glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1\n";
    const std::string wantedAsTaken = "\nGLIBC_TUNABLES=glibc.malloc.arena_max=2\nglibc.malloc.hugetlb=1\n";
    EXPECT_TRUE(environment.find(wanted) != std::string::npos ||
                environment.find(wantedAsTaken) != std::string::npos)
        << environment;
    // Still under its own name, as a first start names it (cut to the kernel's 15 bytes).
    std::ifstream comm("/proc/" + std::to_string(worker.processId()) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "hlv-fluidaudio-");
    worker.closeWriteChannel();
    EXPECT_TRUE(worker.waitForFinished(kReadSafetyMs));
    EXPECT_EQ(worker.exitCode(), 0);
}

} // namespace
} // namespace hlv
