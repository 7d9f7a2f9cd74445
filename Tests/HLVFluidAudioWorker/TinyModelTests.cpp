/*
 * Runs speech recognition on small model folders and checks its stages against known answers:
 * encoder output, decoding loop, text, the cutting of long audio and the CPUs of the encoder's
 * threads. The script folder's model gives a token trace known in advance, while the probe
 * folder's encoder hands features through so that they can be compared value by value. The
 * TinyModel tests share one recognizer, loaded once for the suite; the others load their own or
 * need none.
 */
#include "Recognizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace hlv::speech {
namespace {

const std::string kScript = std::string(HLV_TINY_MODELS) + "/script";
const std::string kProbe = std::string(HLV_TINY_MODELS) + "/probe";
constexpr int kBlank = 8192;

// A 300 Hz tone at 16 kHz plus a weaker sine, the same on each call. It has no long quiet stretch,
// so a part that a test sets to zero is the quietest place.
std::vector<float> signal(size_t count) {
    std::vector<float> x(count);
    for (size_t n = 0; n < count; ++n)
        x[n] = float(0.25 * std::sin(2 * std::numbers::pi * 300.0 * double(n) / 16000.0) +
                     0.05 * std::sin(double(n) * 0.37));
    return x;
}

// What a correct loop must produce on the script encoder: ten emissions on frame 0 (the cap),
// then 20 + 10 committed emissions on frame 3, nothing from frame 5 past the valid length.
::testing::AssertionResult isTheScriptTrace(const DecodedTokens& d) {
    const std::vector<int> tokens{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 30};
    std::vector<int64_t> frames(10, 0);
    frames.push_back(3);
    if (d.tokens != tokens || d.frames != frames) {
        std::string got;
        for (size_t i = 0; i < d.tokens.size(); ++i)
            got += std::to_string(d.tokens[i]) + "@" + std::to_string(d.frames[i]) + " ";
        return ::testing::AssertionFailure() << "trace " << got;
    }
    return ::testing::AssertionSuccess();
}

class TinyModel : public ::testing::Test {
protected:
    // The suite owns this raw pointer: release takes it from the smart pointer, and
    // TearDownTestSuite must delete it.
    static void SetUpTestSuite() { recognizer = Recognizer::load(kScript, "int8").release(); }
    static void TearDownTestSuite() {
        delete recognizer;
        recognizer = nullptr;
    }
    // Feature time 41, valid length 40: eight-fold subsampling gives 6 frames but 5 valid.
    static EncodedAudio encodeShortInput() {
        // 6400 samples over 40 valid frames is 160 samples a frame. Rounded up, (41 + 7) / 8 = 6
        // and (40 + 7) / 8 = 5.
        const auto x = signal(6400);
        const Features f = recognizer->features().compute(x.data(), x.size());
        EXPECT_EQ(f.frames, 41);
        EXPECT_EQ(f.validFrames, 40);
        return recognizer->model().encode(f);
    }
    static Recognizer* recognizer;
};
Recognizer* TinyModel::recognizer = nullptr;

TEST_F(TinyModel, encoderReportsSixFramesOfWhichFiveAreValid) {
    const EncodedAudio e = encodeShortInput();
    EXPECT_EQ(e.channels, 1024);
    EXPECT_EQ(e.frames, 6);
    EXPECT_EQ(e.encodedLength, 5);
    // Decoding has to stop at this number and not at frames, because the script has a token
    // waiting on frame 5.
    EXPECT_EQ(e.usableFrames(), 5);
}

TEST_F(TinyModel, greedyLoopProducesTheExpectedTrace) {
    const EncodedAudio e = encodeShortInput();
    auto joint = recognizer->model().joint(e);
    const TdtGreedyDecoder decoder(kBlank, {0, 1, 2, 3, 4});
    EXPECT_TRUE(isTheScriptTrace(decoder.decode(*joint, e.usableFrames())));
}

TEST_F(TinyModel, wholeRecognitionGivesTheTraceAndItsText) {
    const Recognition r = recognizer->recognize(signal(6400));
    EXPECT_TRUE(isTheScriptTrace(r.tokens));
    EXPECT_EQ(r.text, "Hello, world <unk>\u043b\u043a\u0438? end");
}

// Deliberately wrong loops, to show that the fixture and the trace check catch each mistake.
enum class Fault { targetNotBlankAtStart, stateCommittedOnBlank, loopToAllFrames };

// Apart from the chosen fault this is the ordinary loop: run, commit and record an emission, then
// move. The duration index is added to the frame directly, which works only because the durations
// are 0 to 4 and so equal their indices.
DecodedTokens brokenDecode(TransducerJoint& joint, const EncodedAudio& e, Fault fault) {
    DecodedTokens out;
    joint.resetState();
    int64_t t = 0;
    int emitted = 0;
    int last = fault == Fault::targetNotBlankAtStart ? 0 : kBlank;
    const int64_t bound = fault == Fault::loopToAllFrames ? e.frames : e.usableFrames();
    while (t < bound) {
        const JointDecision d = joint.run(t, last);
        const bool blank = d.token == kBlank;
        // Without the fault, a blank leaves the state alone, so the next frame is judged with the
        // state of the last emitted token.
        if (!blank || fault == Fault::stateCommittedOnBlank)
            joint.commitState();
        if (!blank) {
            out.tokens.push_back(d.token);
            out.frames.push_back(t);
            last = d.token;
            ++emitted;
        }
        // The two ways to move exclude each other: a tenth token with duration 2 moves two frames,
        // not three.
        if (d.durationIndex > 0) {
            t += d.durationIndex;
            emitted = 0;
        } else if (blank || emitted >= 10) {
            ++t;
            emitted = 0;
        }
    }
    return out;
}

TEST_F(TinyModel, eachBrokenLoopIsCaughtByTheTraceCheck) {
    const EncodedAudio e = encodeShortInput();
    struct Case {
        Fault fault;
        int telltaleToken; // what the fixture makes the mistake produce
    };
    // Token 110 is 99 + 11: eleven emissions are committed before the loop wrongly reads frame 5.
    for (const Case c : {Case{Fault::targetNotBlankAtStart, 1}, Case{Fault::stateCommittedOnBlank, 1},
                         Case{Fault::loopToAllFrames, 110}}) {
        auto joint = recognizer->model().joint(e);
        const DecodedTokens d = brokenDecode(*joint, e, c.fault);
        EXPECT_FALSE(isTheScriptTrace(d)) << int(c.fault);
        // A differing trace alone could have some other cause; the telltale token ties it to this
        // fault.
        EXPECT_NE(std::find(d.tokens.begin(), d.tokens.end(), c.telltaleToken), d.tokens.end())
            << int(c.fault);
    }
}

TEST_F(TinyModel, longAudioIsCutIntoWindowsWhoseTextsAreJoined) {
    // Each window plays the script again, and is long enough to reach frame 5 (token 99 + 11).
    const Recognition r = recognizer->recognize(signal(45 * 16000));
    // Three equal texts also show that no decoder state carries over from one window to the next.
    const std::string one = "Hello, world <unk>\u043b\u043a\u0438? end extra";
    EXPECT_EQ(r.text, one + " " + one + " " + one);
}

TEST(TinyProbeModel, encoderReceivesTheFeaturesAsComputed) {
    auto recognizer = Recognizer::load(kProbe, "int8");
    // At 160 samples a frame, 16159 is one sample short of 101 full frames (16160).
    for (const size_t count : {size_t(320), size_t(1440), size_t(16000), size_t(16159)}) {
        const auto x = signal(count);
        const Features f = recognizer->features().compute(x.data(), x.size());
        const EncodedAudio e = recognizer->model().encode(f);
        ASSERT_EQ(e.frames, (f.frames + 7) / 8) << count;
        EXPECT_EQ(e.encodedLength, (f.validFrames + 7) / 8) << count;
        for (int64_t j = 0; j < e.frames; ++j) {
            // Values are stored channel by channel, so channel m at encoder frame j sits at m *
            // frames + j. It must equal, bit for bit in effect, band m of feature frame 8 * j:
            // with 41 feature frames, j = 5 reads frame 40, the last one.
            for (int m = 0; m < 128; ++m)
                ASSERT_EQ(e.values[size_t(m * e.frames + j)], f.at(m, 8 * j))
                    << count << " m " << m << " j " << j;
            // Channels above the 128 bands must be zero; the stride of 111 samples nine of them,
            // from 128 to 1016.
            for (int m = 128; m < 1024; m += 111)
                ASSERT_EQ(e.values[size_t(m * e.frames + j)], 0.0f);
        }
    }
}

TEST(AudioWindows, shortAudioIsOneWindow) {
    const auto x = signal(20 * 16000);
    const auto w = AudioWindows::split(x.data(), x.size());
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], std::make_pair(size_t(0), x.size()));
}

TEST(AudioWindows, cutsAtTheQuietestPlaceBeforeEachLimit) {
    std::vector<float> x = signal(50 * 16000);
    // Silence from 18.0 s to 18.3 s and from 35.0 s to 35.2 s.
    for (size_t i = 18 * 16000; i < 18 * 16000 + 4800; ++i)
        x[i] = 0;
    for (size_t i = 35 * 16000; i < 35 * 16000 + 3200; ++i)
        x[i] = 0;
    const auto w = AudioWindows::split(x.data(), x.size());
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].first, 0u);
    EXPECT_GE(w[0].second, size_t(18 * 16000));
    EXPECT_LE(w[0].second, size_t(18 * 16000 + 4800));
    EXPECT_GE(w[1].second, size_t(35 * 16000));
    EXPECT_LE(w[1].second, size_t(35 * 16000 + 3200));
    // A window is a pair of begin and end positions, the end not included. Each begins where the
    // one before ended, so no sample is lost or recognized twice.
    for (size_t i = 0; i < w.size(); ++i) {
        EXPECT_LE(w[i].second - w[i].first, AudioWindows::kMaxWindowSamples);
        if (i > 0) {
            EXPECT_EQ(w[i].first, w[i - 1].second);
        }
    }
    EXPECT_EQ(w.back().second, x.size());
}

TEST(TinyModelLoading, missingFilesAreNamed) {
    try {
        Recognizer::load(std::string(HLV_TINY_MODELS) + "/nowhere", "int8");
        FAIL() << "loaded from a missing folder";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("encoder-model.int8.onnx"), std::string::npos)
            << error.what();
    }
    try {
        // Precision selects the file name: int8 adds ".int8" before ".onnx", while fp32 asks for
        // the plain name.
        Recognizer::load(kProbe, "fp32"); // the probe folder has only the int8 names
        FAIL() << "loaded files that are not there";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("encoder-model.onnx"), std::string::npos) << error.what();
    }
}

// Each thread of this process by id, with the CPUs it may run on as the kernel lists them.
std::map<std::string, std::string> threadCpus() {
    std::map<std::string, std::string> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        // The label is 18 characters long, so the value is looked for from there:
        // "Cpus_allowed_list:", a tab and "0-3" give "0-3". A thread that ends before its status
        // is opened gets no entry.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Cpus_allowed_list:", 0) == 0)
                out[task.path().filename().string()] = line.substr(line.find_first_not_of(" \t", 18));
    }
    return out;
}

std::vector<int> cpusOf(const cpu_set_t& set) {
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    return cpus;
}

// The encoder's pool threads each get one CPU of those the loading thread may use, the first
// left to the caller, whose own CPUs are as before once a run is over; a set with a gap too.
TEST(EncoderThreads, eachPoolThreadHasACpuOfItsOwnAndTheCallerKeepsItsCpus) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    const std::vector<int> allowed = cpusOf(all);
    if (allowed.size() < 2)
        GTEST_SKIP() << "one CPU: no pool to pin";
    std::vector<std::vector<int>> sets{allowed};
    // With CPUs 0 to 3 allowed this adds {0, 2}. A pool that counted up from the first CPU instead
    // of choosing from the set would land on 1.
    if (allowed.size() >= 3)
        sets.push_back({allowed[0], allowed[2]});
    const auto features = LogMelFeatures().compute(signal(16000).data(), 16000);
    for (const auto& set : sets) {
        SCOPED_TRACE(::testing::PrintToString(set));
        // The narrowed CPU mask belongs to this thread and ends with it, so the next set does not
        // start from it. The join keeps the captured references valid.
        std::thread([&] {
            cpu_set_t mask;
            CPU_ZERO(&mask);
            for (int cpu : set)
                CPU_SET(cpu, &mask);
            ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof mask, &mask), 0);
            // Taken after the mask is set and before the load, so it holds the narrowed list for
            // this thread, and ids missing from it belong to threads started later.
            const auto before = threadCpus();
            const auto recognizer = Recognizer::load(kProbe, "int8");
            EXPECT_TRUE(recognizer->model().encoderPinned());
            // Threads the runtime starts for itself keep the loading thread's CPUs. A pool thread
            // takes its own CPU when it first runs, which on a busy machine can be after the load.
            const std::string own = before.at(std::to_string(::gettid()));
            std::vector<std::string> expected;
            for (size_t i = 1; i < set.size(); ++i)
                expected.push_back(std::to_string(set[i]));
            const auto pinnedPool = [&] {
                std::vector<std::string> pool;
                // Each set has at least two CPUs, so own reads like "0-1" or "0,2" and cannot
                // equal the single number of a pinned thread.
                for (const auto& [id, cpus] : threadCpus())
                    if (!before.count(id) && cpus != own)
                        pool.push_back(cpus);
                // Sorted as numbers, to match the ascending order of the set: as text, "10" would
                // come before "2".
                std::sort(pool.begin(), pool.end(), [](const std::string& a, const std::string& b) {
                    return std::stoi(a) < std::stoi(b);
                });
                return pool;
            };
            std::vector<std::string> pool = pinnedPool();
            // Ends as soon as enough pinned threads are seen; after 10 s it gives up, and the
            // comparison below reports what was found.
            for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                 pool.size() < expected.size() && std::chrono::steady_clock::now() < giveUp;
                 pool = pinnedPool())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(pool, expected);

            (void)recognizer->model().encode(features);
            cpu_set_t after;
            ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof after, &after), 0);
            EXPECT_EQ(cpusOf(after), set);
        }).join();
    }
}

} // namespace
} // namespace hlv::speech
