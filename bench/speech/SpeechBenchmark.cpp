// Prints the speech path's figures: feature extraction speed, the worker's own overhead per
// request on the tiny test models, and, when HLV_PARAKEET_DIR names a folder with the real
// export, the real-time factor and peak memory for a 60 s recording.
#include "LogMelFeatures.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// The benchmark's temporary folder goes on every way out, failures included.
struct RemovedAtExit {
    std::string path;
    ~RemovedAtExit() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

using Clock = std::chrono::steady_clock;

// The fixed seed makes the signal repeatable between runs. The loudness envelope swings between 0
// and 1 three times a second, and the samples are left unrounded here; base64 puts them on the
// 16-bit grid.
std::vector<float> speechLikeAudio(size_t seconds) {
    std::mt19937 random(1);
    std::normal_distribution<double> noise(0.0, 0.02);
    std::vector<float> x(seconds * 16000);
    for (size_t n = 0; n < x.size(); ++n) {
        const double t = double(n) / 16000.0;
        const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3.0 * t);
        x[n] = float(envelope * 0.2 * std::sin(2 * std::numbers::pi * (150.0 + 50.0 * std::sin(t)) * t) +
                     noise(random));
    }
    return x;
}

std::string base64(const std::vector<float>& samples) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    bytes.reserve(samples.size() * 2);
    for (float s : samples) {
        // The upper limit is one step below 1.0, because 1.0 would scale to 32768, which int16_t
        // cannot hold. -1.0 maps to -32768 and 0.5 to 16384.
        const auto v = int16_t(std::lround(std::clamp(s, -1.0f, 32767.0f / 32768.0f) * 32768.0f));
        // Low byte first, whatever the host's byte order. The cast to unsigned keeps the sign bit
        // of a negative sample from spreading in the shift.
        bytes.push_back(char(uint16_t(v) & 0xFF));
        bytes.push_back(char(uint16_t(v) >> 8));
    }
    std::string out;
    // Each three bytes become four characters, and missing bytes count as zero and are marked with
    // '='. A lone sample of 0.5 is the bytes 00 40, which give "AEA=".
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t b0 = uint8_t(bytes[i]), b1 = i + 1 < bytes.size() ? uint8_t(bytes[i + 1]) : 0,
                       b2 = i + 2 < bytes.size() ? uint8_t(bytes[i + 2]) : 0;
        const uint32_t triple = b0 << 16 | b1 << 8 | b2;
        out.push_back(alphabet[(triple >> 18) & 63]);
        out.push_back(alphabet[(triple >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? alphabet[(triple >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? alphabet[triple & 63] : '=');
    }
    return out;
}

// The real worker, spoken to through pipes.
struct Worker {
    pid_t pid = -1;
    FILE* in = nullptr;
    FILE* out = nullptr;

    bool start(const std::string& modelDir) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        // The child drops the parent's ends. If it kept the write end of its own input pipe, it
        // would never see end of input when the parent closes its side.
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        const std::string exe = HLV_WORKER_PATH;
        std::vector<std::string> args{exe, "--model-dir", modelDir, "--precision", "int8"};
        // These pointers refer into the strings of args, so args must be complete before they are
        // taken and must outlive the spawn call.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends too; while it held the write end of the output pipe,
        // line() would block forever after the worker died instead of reaching end of file.
        close(toChild[0]);
        close(fromChild[1]);
        if (rc != 0)
            return false;
        in = fdopen(toChild[1], "w");
        out = fdopen(fromChild[0], "r");
        // Blocks until the worker has written its first line. A worker that exits early yields an
        // empty line and so counts as not started.
        return line().find("\"ready\"") != std::string::npos;
    }
    // Returns the text without its newline. At end of file it returns what was read so far, so a
    // closed pipe looks the same as an empty line.
    std::string line() {
        std::string text;
        int c;
        while ((c = fgetc(out)) != EOF && c != '\n')
            text.push_back(char(c));
        return text;
    }
    std::string ask(long id, const std::string& audio) {
        fprintf(in, "{\"id\":%ld,\"sample_rate\":16000,\"pcm_s16le_base64\":\"%s\"}\n", id, audio.c_str());
        // Without the flush the request could stay in the stream's buffer while both sides wait
        // for each other.
        fflush(in);
        return line();
    }
    // VmHWM is the peak resident memory the kernel keeps for a process, in kB. It has to be read
    // while the worker is still running; without that entry the result is -1.
    long peakKilobytes() const {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string key;
        while (status >> key) {
            if (key == "VmHWM:") {
                long kb = 0;
                status >> kb;
                return kb;
            }
            status.ignore(1 << 12, '\n');
        }
        return -1;
    }
    // The input is closed before the wait, because waitpid blocks until the child has exited and a
    // worker still reading requests needs the end of input to stop.
    ~Worker() {
        if (in)
            fclose(in);
        if (out)
            fclose(out);
        if (pid > 0) {
            int status;
            waitpid(pid, &status, 0);
        }
    }
};

void featureSpeed() {
    const hlv::speech::LogMelFeatures extractor;
    const auto audio = speechLikeAudio(60);
    (void)extractor.compute(audio.data(), audio.size()); // warm caches
    const int rounds = 10;
    const auto begin = Clock::now();
    // Printing a value that depends on every round keeps the compiler from dropping the timed
    // work.
    double checksum = 0;
    for (int i = 0; i < rounds; ++i)
        checksum += extractor.compute(audio.data(), audio.size()).values[100];
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // Seconds of audio per second of computing: ten rounds of 60 s done in 0.5 s give 1200x.
    const double factor = 60.0 * rounds / seconds;
    std::printf("feature extraction: %.0fx real time on one core (target >= 1000x) %s [checksum %.3f]\n",
                factor, factor >= 1000 ? "OK" : "BELOW TARGET", checksum);
}

void workerOverhead() {
    char dir[] = "/tmp/hlv-bench-speech-XXXXXX";
    if (!mkdtemp(dir)) {
        std::printf("worker overhead: no temporary folder\n");
        return;
    }
    // Declared outside the worker's block, so the worker has exited before its model folder is
    // removed.
    const RemovedAtExit cleanup{dir};
    const std::string command = std::string("/usr/bin/python3 '") + HLV_TINY_MODEL_SCRIPT + "' '" + dir + "'";
    if (std::system(command.c_str()) != 0) {
        std::printf("worker overhead: could not generate the tiny models (python3-onnx)\n");
        return;
    }
    {
        Worker worker;
        if (!worker.start(std::string(dir) + "/script")) {
            std::printf("worker overhead: worker did not start\n");
            return;
        }
        const std::string audio = base64(speechLikeAudio(1));
        // An untimed first request keeps one-off start costs out of the average.
        worker.ask(0, audio);
        const int rounds = 200;
        const auto begin = Clock::now();
        for (int i = 1; i <= rounds; ++i)
            worker.ask(i, audio);
        // Mean wall time of a full round trip, the tiny models' own run included: 600 ms for the
        // 200 requests prints as 3.00 ms.
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count() / rounds;
        std::printf("worker overhead per 1 s request (tiny models): %.2f ms (target <= 5 ms) %s\n", ms,
                    ms <= 5.0 ? "OK" : "ABOVE TARGET");
    }
}

void realModel() {
    const char* dir = std::getenv("HLV_PARAKEET_DIR");
    if (!dir || !*dir) {
        std::printf("real model: skipped (set HLV_PARAKEET_DIR to a folder with the ONNX export)\n");
        return;
    }
    Worker worker;
    // Load time runs from before the spawn to the ready line, so it includes process start.
    const auto loadBegin = Clock::now();
    if (!worker.start(dir)) {
        std::printf("real model: worker did not become ready\n");
        return;
    }
    const double load = std::chrono::duration<double>(Clock::now() - loadBegin).count();
    const std::string audio = base64(speechLikeAudio(60));
    const auto begin = Clock::now();
    const std::string answer = worker.ask(1, audio);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // The two ratios are inverses: an answer after 1.5 s is 40.0x real time and an RTF of 0.025.
    std::printf("real model: load %.1f s; 60 s recording in %.2f s = %.1fx real time (RTF %.3f); peak memory "
                "%.0f MB\n",
                load, seconds, 60.0 / seconds, seconds / 60.0, double(worker.peakKilobytes()) / 1024.0);
    std::printf("real model answer: %.200s\n", answer.c_str());
}

} // namespace

// The exit code is 0 even when a target is missed or a part is skipped; the outcome is only in the
// printed lines.
int main() {
    featureSpeed();
    workerOverhead();
    realModel();
    return 0;
}
