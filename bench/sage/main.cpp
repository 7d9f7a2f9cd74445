// Tokeniser throughput, and the runner's cost per request on the tiny test models.
#include "ByteBPE.h"
#include "SageRunner.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <random>
#include <string>

using namespace hlv::sage;

namespace {

// The benchmark's temporary folder goes on every way out, failures included.
struct RemovedAtExit {
    std::string path;
    ~RemovedAtExit() {
        // The overload that takes an error code reports a failed removal through it; the throwing
        // one could end the program from inside a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Byte symbols plus merges that build the two-byte Cyrillic letters and common pairs.
void tokenizerThroughput() {
    // Has an empty vocabulary and serves only to ask which symbol stands for each byte; the real
    // tokeniser is built from the answers.
    ByteBPE probe("{}", std::nullopt);
    nlohmann::json vocab = nlohmann::json::object();
    std::string merges = "#version: 0.2\n";
    // The single bytes take ids 5 to 260, so the merged symbols, numbered from 300, cannot collide
    // with them.
    for (int b = 0; b < 256; ++b)
        vocab[probe.symbolOfByte(static_cast<unsigned char>(b))] = 5 + b;
    std::int64_t next = 300;
    // These two lead bytes cover the Russian letters in UTF-8. With 64 trail bytes each they give
    // 128 merges, ids 300 to 427.
    for (int lead : {0xD0, 0xD1})
        for (int trail = 0x80; trail <= 0xBF; ++trail) {
            const std::string l = probe.symbolOfByte(static_cast<unsigned char>(lead));
            const std::string t = probe.symbolOfByte(static_cast<unsigned char>(trail));
            merges += l + " " + t + "\n";
            // Each merge also needs a vocabulary entry, or its result would have no id.
            vocab[l + t] = next++;
        }
    ByteBPE bpe(vocab.dump(), merges);

    const char* words[] = {"привет", "мир",   "сегодня", "обсуждаем", "новый",
                           "проект", "hello", "world",   "42",        "—"};
    std::mt19937 random(7);
    std::string text;
    // The size is checked before each word is added, so the text ends slightly above 4,000,000
    // bytes. About one word in nine is followed by a comma.
    while (text.size() < 4'000'000)
        text += std::string(words[random() % std::size(words)]) + (random() % 9 == 0 ? ", " : " ");
    const auto start = std::chrono::steady_clock::now();
    const auto ids = bpe.encode(text);
    const double encodeSeconds = secondsSince(start);
    const auto decodeStart = std::chrono::steady_clock::now();
    const std::string back = bpe.decode(ids);
    const double decodeSeconds = secondsSince(decodeStart);
    const double mb = static_cast<double>(text.size()) / 1e6;
    std::printf("tokeniser: encode %.1f MB in %.3f s = %.2f MB/s (target >= 5 MB/s) %s; %zu ids\n", mb,
                encodeSeconds, mb / encodeSeconds, mb / encodeSeconds >= 5 ? "OK" : "BELOW TARGET",
                ids.size());
    std::printf("tokeniser: decode %.2f MB/s\n", mb / decodeSeconds);
}

void runnerOverhead() {
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // created.
    char folder[] = "/tmp/hlv-bench-sage-XXXXXX";
    if (!mkdtemp(folder))
        return;
    // Declared before the runner and so destroyed after it: the model files are removed only once
    // the runner is gone.
    const RemovedAtExit cleanup{folder};
    const std::string command =
        std::string("/usr/bin/python3 " HLV_TINY_SAGE_SCRIPT " ") + folder + "/text text";
    if (std::system(command.c_str()) != 0) {
        std::printf("runner: tiny models could not be generated\n");
        return;
    }
    const auto loadStart = std::chrono::steady_clock::now();
    // The load figure covers this constructor alone; generating the models comes before the clock
    // starts.
    SageRunner runner(std::string(folder) + "/text");
    std::printf("runner: load %.1f ms\n", secondsSince(loadStart) * 1e3);
    constexpr int kRequests = 200;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i)
        runner.punctuate("привет мир как дела");
    const double s = secondsSince(start);
    // 0.5 s for 200 requests prints as 2.50 ms.
    std::printf("runner: %.2f ms per request on the tiny models (22 decoder steps each)\n",
                s / kRequests * 1e3);
}

} // namespace

int main() {
    tokenizerThroughput();
    runnerOverhead();
    return 0;
}
