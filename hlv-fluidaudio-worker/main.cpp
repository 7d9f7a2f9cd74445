// hlv-fluidaudio-worker: the speech worker. Loads the model, says it is ready, then answers
// each request line on standard input with one line on standard output, in order.
#include "HugePageTunables.h"
#include "Recognizer.h"
#include "WorkerProtocol.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <poll.h>
#include <string>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <unistd.h>

using namespace hlv::speech;

namespace {

bool writeLine(const std::string& line) {
    std::string out = line;
    out.push_back('\n');
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

std::string answer(Recognizer& recognizer, std::string_view line) {
    WorkerProtocol::Parsed parsed;
    try {
        parsed = WorkerProtocol::parseRequest(line);
        if (!parsed.request)
            return WorkerProtocol::errorLine(parsed.id, parsed.error);
        const Recognition recognition = recognizer.recognize(parsed.request->samples);
        return WorkerProtocol::resultLine(parsed.request->id, recognition.text);
    } catch (const std::bad_alloc&) {
        return WorkerProtocol::errorLine(parsed.id, "out of memory");
    } catch (const Ort::Exception& error) {
        return WorkerProtocol::errorLine(parsed.id,
                                         "inference failed: " + WorkerProtocol::plainLine(error.what()));
    } catch (const std::exception& error) {
        return WorkerProtocol::errorLine(parsed.id,
                                         "recognition failed: " + WorkerProtocol::plainLine(error.what()));
    }
}

// With the allocator's large blocks (packed weights, each request's buffers) on huge pages, the
// encoder ran a tenth to a fifth faster while other programs kept the CPUs busy, and the features
// and the reading of a request took half as long. glibc reads its tunables only as a program
// starts, so the worker starts itself once more with them; where it cannot, it runs as it is.
void restartWithHugePages(char** argv) {
    const char* before = std::getenv("GLIBC_TUNABLES");
    const auto tunables = tunablesWithHugePages(before);
    // A secure start drops the tunables, and would start again and again.
    if (!tunables || ::getauxval(AT_SECURE) != 0)
        return;
    const std::string kept = before ? before : "";
    ::setenv("GLIBC_TUNABLES", tunables->c_str(), 1);
    ::execv("/proc/self/exe", argv);
    if (before)
        ::setenv("GLIBC_TUNABLES", kept.c_str(), 1);
    else
        ::unsetenv("GLIBC_TUNABLES");
}

// Started again through /proc/self/exe, the process would be named "exe" in ps and top; it takes
// the name it was started under, as the first start had it.
void keepOwnName(const char* argv0) {
    if (!argv0 || !*argv0)
        return;
    const char* slash = std::strrchr(argv0, '/');
    ::prctl(PR_SET_NAME, slash ? slash + 1 : argv0);
}

void say(const std::string& line) {
    std::fprintf(stderr, "hlv-fluidaudio-worker: %s\n", line.c_str());
}

// When a program wants to write the derived copy's weights, the encoder lets go of them and runs
// from the model file (a request notices it between its windows too). When that does not load,
// the next request tries again.
void leaveChangingCopy(Recognizer& recognizer) {
    if (!recognizer.model().derivedCopyChanging())
        return;
    try {
        recognizer.model().leaveDerivedCopy(Recognizer::kCopyBeingWritten);
    } catch (const std::exception& error) {
        say("model load failed: " + WorkerProtocol::plainLine(error.what()));
    }
}

// A copy left to a writer is taken up again once the writer is gone, when it changed nothing (an
// open for writing that failed, or wrote nothing); looked at every so often while idle.
constexpr int kCopyReturnCheckMs = 1000;

void returnToCopy(Recognizer& recognizer) {
    try {
        switch (recognizer.model().returnToDerivedCopy()) {
        case ParakeetModel::CopyReturn::back:
            say("the converted encoder's weights were not changed; running from them again");
            break;
        case ParakeetModel::CopyReturn::changed:
            say("the converted encoder's weights were changed; running from the model file");
            break;
        case ParakeetModel::CopyReturn::none:
        case ParakeetModel::CopyReturn::waiting:
            break;
        }
    } catch (const std::exception& error) {
        say("model load failed: " + WorkerProtocol::plainLine(error.what()));
    }
}

// Says when the encoder moved from the copy to the model file.
void sayWhenLeft(Recognizer& recognizer, std::string* source) {
    if (recognizer.model().encoderSource() == *source)
        return;
    *source = recognizer.model().encoderSource();
    if (!recognizer.model().derivedFailure().empty())
        say(recognizer.model().derivedFailure());
}

int usage() {
    std::fprintf(
        stderr, "usage: hlv-fluidaudio-worker --model-dir DIR [--precision int8|fp32] [--derived-dir DIR]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    restartWithHugePages(argv);
    keepOwnName(argv[0]);
    // The application closing its end must show up as a failed write, not end us mid-line.
    std::signal(SIGPIPE, SIG_IGN);
    // ONNX Runtime would keep a device identifier and an event store under the user's cache
    // folder and try to send them; its switch has to be set before the first environment exists.
    ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
    std::string modelDirectory;
    std::string precision = "int8";
    std::string derivedDirectory;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--model-dir" && i + 1 < argc)
            modelDirectory = argv[++i];
        else if (argument == "--precision" && i + 1 < argc)
            precision = argv[++i];
        else if (argument == "--derived-dir" && i + 1 < argc)
            derivedDirectory = argv[++i];
        else
            return usage();
    }
    if (modelDirectory.empty())
        return usage();

    std::unique_ptr<Recognizer> recognizer;
    try {
        recognizer = Recognizer::load(modelDirectory, precision, derivedDirectory);
        // Still usable from the model file itself, only with more memory: said on stderr, which
        // the application logs.
        if (!recognizer->model().derivedFailure().empty())
            say(recognizer->model().derivedFailure() + "; running from the model file");
        else if (recognizer->model().derivedRebuilt())
            say("converted the encoder for this processor: " + recognizer->model().encoderSource());
    } catch (const std::exception& error) {
        writeLine(WorkerProtocol::errorLine(std::nullopt,
                                            "model load failed: " + WorkerProtocol::plainLine(error.what())));
        return 1;
    }
    if (!writeLine(WorkerProtocol::readyLine()))
        return 1;

    std::string buffer;
    bool discarding = false; // inside a line that went past the size limit
    char chunk[1 << 16];
    const int leaseNotifier = ReadLease::brokenNotifier();
    std::string source = recognizer->model().encoderSource();
    for (;;) {
        leaveChangingCopy(*recognizer);
        sayWhenLeft(*recognizer, &source);
        pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {leaseNotifier, POLLIN, 0}};
        const int waitMs = recognizer->model().awaitingDerivedCopy() ? kCopyReturnCheckMs : -1;
        const int ready = ::poll(waits, leaseNotifier >= 0 ? 2 : 1, waitMs);
        if (ready == 0) {
            returnToCopy(*recognizer);
            source = recognizer->model().encoderSource();
            continue;
        }
        if (ready < 0 && errno == EINTR)
            continue;
        if (leaseNotifier >= 0 && (waits[1].revents & POLLIN)) {
            while (::read(leaseNotifier, chunk, sizeof chunk) > 0) {
            }
            continue;
        }
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return 0; // input closed: the application is done with us
        size_t start = 0;
        while (const void* end = std::memchr(chunk + start, '\n', size_t(n) - start)) {
            const size_t i = size_t(static_cast<const char*>(end) - chunk);
            if (discarding) {
                discarding = false;
                if (!writeLine(WorkerProtocol::errorLine(std::nullopt, "request too large")))
                    return 0;
            } else {
                buffer.append(chunk + start, i - start);
                leaveChangingCopy(*recognizer);
                const std::string response = answer(*recognizer, buffer);
                buffer.clear();
                if (!writeLine(response))
                    return 0;
            }
            start = i + 1;
        }
        if (!discarding) {
            buffer.append(chunk + start, size_t(n) - start);
            if (buffer.size() > WorkerProtocol::kMaxLineBytes) {
                buffer.clear();
                buffer.shrink_to_fit();
                discarding = true;
            }
        }
    }
}
