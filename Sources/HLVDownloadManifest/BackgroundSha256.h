#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace hlv {

// The SHA-256 of a byte stream, computed on a thread of its own while the caller goes on
// receiving or copying: the caller hands over each chunk as it passes by, so the bytes are
// hashed without being read again. Bytes already on disk (a kept partial file) can be put
// in front of the stream. One thread feeds; the hashing thread is the only other one, but
// abandon() may come from any.
class BackgroundSha256 {
public:
    // Chunks waiting for the hashing thread are bounded; feed() waits while this much is queued.
    static constexpr std::size_t kMaximumQueuedBytes = 64u << 20;
    // Fed bytes are gathered into blocks of this size before the hashing thread gets them: few
    // hand-overs, and the same few buffers used over and over instead of fresh memory per chunk.
    static constexpr std::size_t kBlockBytes = 4u << 20;

    BackgroundSha256();
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;

    // The first `count` bytes of the file open at `fd` come next in the stream, or all of it when
    // `count` is negative (read with pread from its start; the descriptor is duplicated, so the
    // caller may close its own).
    void feedFile(int fd, std::int64_t count);
    void feed(const char* data, std::size_t size);
    // Forgets everything fed so far (the stream starts again from its first byte).
    void reset();
    // Waits until everything fed is hashed: the digest as 64 lower-case hexadecimal characters,
    // or the errno of a failed read of a fed file. The hasher starts empty again afterwards.
    std::variant<std::string, int> finish();
    // From any thread: the digest is no longer wanted. Hashing stops within one chunk (a kept
    // file of gigabytes is not read to its end), feed() no longer waits for room, and every later
    // finish() gives ECANCELED.
    void abandon();

private:
    struct Item {
        enum class Kind { bytes, file, reset, finish } kind = Kind::bytes;
        std::vector<char> bytes;
        int fd = -1;
        std::int64_t count = 0;
    };

    void run();
    void push(Item item);
    // Hands the block being gathered to the hashing thread.
    void pushBlock();
    std::vector<char> spareBuffer();

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Item> m_queue;
    std::vector<std::vector<char>> m_spare; // recycled block buffers
    std::vector<char> m_block;              // being gathered; the feeding thread's alone
    std::size_t m_queuedBytes = 0;
    bool m_stopping = false;
    std::atomic<bool> m_abandoned{false}; // also read by the hashing thread between chunks
    bool m_resultReady = false;
    std::variant<std::string, int> m_result;
    std::thread m_thread;
};

} // namespace hlv
