// Feeds one hour of synthetic 48 kHz speech-like audio through the pause-aligned buffer (and,
// under live phrases, its pause detector) the way the capture pump does, one second at a time,
// and prints the processing time per second of audio and the allocations made per chunk once
// the buffer has reached its steady state.

#include "HLVPrototype/Dictation/Capture/PauseAlignedAudioBuffer.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <numbers>
#include <time.h>
#include <vector>

namespace {

// Raised by the replaced operator new below, so it counts allocations across the whole program.
// run() reads it before and after a call and takes the difference.
std::atomic<std::uint64_t> allocations{0};

} // namespace

// Replaces the global operator for the whole program. It must take its memory from malloc, since
// using new here would call itself. A size of 0 asks for one byte, because malloc(0) may return
// null and that would look like a failure.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    // Goes through the single-object form, so an array is counted exactly once.
    return operator new(size);
}
// Memory from the operators above comes from malloc, so this form and the three below must all
// release it with free.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

constexpr double rate = 48000;
constexpr double hourSeconds = 3600;
constexpr std::size_t chunkSamples = 48000; // the capture pump hands over about a second
// A chunk is steady when it starts at or after this time: of 3600 one-second chunks the first 60
// are left out and 3540 counted.
constexpr double warmUpSeconds = 60;

// Two minutes of phrases (voice at 100 to 220 Hz with harmonics, 2 to 7 s long) separated by
// pauses of 0.3 to 0.9 s, over a noise bed 40 dB down; the hour cycles through it.
std::vector<float> makePattern() {
    std::vector<float> out;
    const auto total = static_cast<std::size_t>(120 * rate);
    // 120 s at 48,000 Hz are 5,760,000 samples. Both inner loops stop at that total, so the last
    // phrase or pause may be cut short.
    out.reserve(total);
    // A fixed start value gives the same pattern on every run.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    const auto uniform = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // Keeps the upper 53 bits, as many as a double holds exactly, and divides by 2^53, so the
        // result is at least 0 and below 1.
        return static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53);
    };
    const double noise = 0.001;
    while (out.size() < total) {
        const double f0 = 100 + 120 * uniform();
        const auto phrase = static_cast<std::size_t>((2 + 5 * uniform()) * rate);
        for (std::size_t i = 0; i < phrase && out.size() < total; ++i) {
            const double t = static_cast<double>(i) / rate;
            // Swells three times a second between 0.2 and 1.0, giving the voice a syllable-like
            // rhythm.
            const double envelope = 0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3 * t);
            double v = 0;
            for (int h = 1; h <= 4; ++h)
                v += std::sin(2 * std::numbers::pi * f0 * h * t) / h;
            // The noise runs through phrases and pauses alike, so a pause is quiet but not digital
            // silence.
            out.push_back(static_cast<float>(0.05 * envelope * v + noise * (2 * uniform() - 1)));
        }
        const auto pause = static_cast<std::size_t>((0.3 + 0.6 * uniform()) * rate);
        for (std::size_t i = 0; i < pause && out.size() < total; ++i)
            out.push_back(static_cast<float>(noise * (2 * uniform() - 1)));
    }
    return out;
}

// CPU time of this thread: on a busy machine wall time also counts the time others ran.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The first three totals and longestSegment cover the whole hour; the fields named steady cover
// only the chunks after the warm-up.
struct Figures {
    double processingSeconds = 0;
    double cpuSeconds = 0;
    std::uint64_t segments = 0;
    std::uint64_t steadyChunks = 0;
    std::uint64_t steadySegments = 0;
    std::uint64_t steadyAppendAllocations = 0;
    std::uint64_t steadyIdleNextAllocations = 0;
    std::uint64_t steadySegmentAllocations = 0;
    double longestSegment = 0;
};

// Plays the pattern in a loop through a fresh buffer. For each chunk it appends, takes out
// segments until there are none, and books the time and allocations of both steps separately.
Figures run(const std::vector<float>& pattern, double target, hlv::PauseBoundaryPolicy policy) {
    Figures figures;
    hlv::PauseAlignedAudioBuffer buffer(target, policy);
    // One chunk is refilled for the whole run, so the bench itself allocates no new input.
    hlv::PendingCapturedAudio chunk{std::vector<float>(chunkSamples), rate};
    const auto chunks = static_cast<std::size_t>(hourSeconds * rate) / chunkSamples;
    std::size_t position = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
        // Filled before the clocks start, so making the input is not timed. The position carries
        // over between chunks and wraps at the end of the pattern.
        for (float& sample : chunk.monoSamples) {
            sample = pattern[position];
            position = (position + 1) % pattern.size();
        }
        const bool steady = static_cast<double>(c * chunkSamples) / rate >= warmUpSeconds;
        // The wall clock starts first and is read last, so its span encloses the CPU time measured
        // inside it.
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = threadCpuSeconds();
        const std::uint64_t beforeAppend = allocations.load(std::memory_order_relaxed);
        buffer.append(chunk);
        const std::uint64_t afterAppend = allocations.load(std::memory_order_relaxed);
        std::uint64_t idleNext = 0, segmentNext = 0;
        // One append may complete several segments, so next is called until it returns none. That
        // last, empty call is the one booked as idle.
        for (;;) {
            const std::uint64_t before = allocations.load(std::memory_order_relaxed);
            const auto segment = buffer.next(false);
            // Read straight after the call, so that only what next allocated is in the difference.
            const std::uint64_t made = allocations.load(std::memory_order_relaxed) - before;
            if (!segment) {
                idleNext += made;
                break;
            }
            segmentNext += made;
            ++figures.segments;
            if (steady)
                ++figures.steadySegments;
            figures.longestSegment = std::max(figures.longestSegment, hlv::durationSeconds(*segment));
        }
        figures.cpuSeconds += threadCpuSeconds() - cpuStart;
        figures.processingSeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (steady) {
            ++figures.steadyChunks;
            figures.steadyAppendAllocations += afterAppend - beforeAppend;
            figures.steadyIdleNextAllocations += idleNext;
            figures.steadySegmentAllocations += segmentNext;
        }
    }
    return figures;
}

void report(const char* name, const Figures& f) {
    // A total of 3.6 s for the hour is 1 ms per second of audio. Dividing that by 10 gives percent
    // of real time, here 0.1.
    const double perSecondMs = f.processingSeconds * 1000.0 / hourSeconds;
    std::printf("%s\n", name);
    std::printf("  audio: %.0f s at %.0f Hz in %.0f-sample chunks; %llu segments (longest %.2f s)\n",
                hourSeconds, rate, static_cast<double>(chunkSamples),
                static_cast<unsigned long long>(f.segments), f.longestSegment);
    std::printf(
        "  processing: %.3f s in total, %.4f ms per second of audio (%.4f %% of real time; target < 1 ms)\n",
        f.processingSeconds, perSecondMs, perSecondMs / 10.0);
    std::printf("  thread CPU time: %.3f s in total, %.4f ms per second of audio\n", f.cpuSeconds,
                f.cpuSeconds * 1000.0 / hourSeconds);
    // Allocations in append and in the empty next calls are divided by the steady chunks; those
    // that come with a segment are kept apart and divided by the steady segments, with 0 printed
    // if there were none.
    std::printf(
        "  steady state (after %.0f s): %llu chunks, allocations in append %llu, in next without a segment "
        "%llu (%.3f per chunk); %llu segments handed out with %llu allocations (%.2f per segment: the "
        "segment's "
        "own samples)\n",
        warmUpSeconds, static_cast<unsigned long long>(f.steadyChunks),
        static_cast<unsigned long long>(f.steadyAppendAllocations),
        static_cast<unsigned long long>(f.steadyIdleNextAllocations),
        static_cast<double>(f.steadyAppendAllocations + f.steadyIdleNextAllocations) /
            static_cast<double>(f.steadyChunks),
        static_cast<unsigned long long>(f.steadySegments),
        static_cast<unsigned long long>(f.steadySegmentAllocations),
        f.steadySegments
            ? static_cast<double>(f.steadySegmentAllocations) / static_cast<double>(f.steadySegments)
            : 0.0);
}

} // namespace

int main() {
    // Built once and shared, so the three runs hear identical audio and differ only in target
    // length and policy.
    const std::vector<float> pattern = makePattern();
    report("livePhrases, target 3 s (buffer + live phrase pause detector)",
           run(pattern, 3.0, hlv::PauseBoundaryPolicy::livePhrases));
    report("progressive, target 15 s", run(pattern, 15.0, hlv::PauseBoundaryPolicy::progressive));
    report("noiseRelative, target 15 s", run(pattern, 15.0, hlv::PauseBoundaryPolicy::noiseRelative));
    return 0;
}
