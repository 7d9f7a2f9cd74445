/*
 * Hashes a byte stream on a second thread while the feeding thread carries on. feed() gathers
 * bytes into blocks, and feedFile(), reset() and finish() queue their own items behind them, so
 * run() meets everything in the order of the calls. m_lock guards the queue, its byte count, the
 * spare buffers and the result, while m_block stays with the feeding thread and needs no lock.
 * Buffers go to run() full and return empty through m_spare.
 */
#include "HLVDownloadManifest/BackgroundSha256.h"

#include "HLVDownloadManifest/Sha256.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <optional>
#include <unistd.h>
#include <vector>

namespace hlv {

namespace {

// A fresh hasher, or none when there is no memory for one (finish() then gives ENOMEM).
std::optional<Sha256> newHasher() {
    try {
        return std::optional<Sha256>(std::in_place);
    } catch (const std::bad_alloc&) {
        // An exception leaving the hashing thread would end the process through std::terminate, so
        // lack of memory becomes a value here.
        return std::nullopt;
    }
}

} // namespace

// m_thread is declared last in the class, so the lock, queue and flags that run() uses exist
// before the thread starts.
BackgroundSha256::BackgroundSha256() : m_thread([this] { run(); }) {}

BackgroundSha256::~BackgroundSha256() {
    {
        std::lock_guard lock(m_lock);
        // Both flags are needed: m_stopping ends run() before it takes another item, and
        // m_abandoned cuts short a file it is already reading.
        m_stopping = true;
        m_abandoned = true;
    }
    m_changed.notify_all();
    m_thread.join();
    // After the join nobody else touches the queue. File items that run() never took still own
    // their duplicated descriptors.
    for (auto& item : m_queue)
        if (item.fd >= 0)
            ::close(item.fd);
}

void BackgroundSha256::push(Item item) {
    {
        std::lock_guard lock(m_lock);
        m_queuedBytes += item.bytes.size();
        m_queue.push_back(std::move(item));
    }
    m_changed.notify_all();
}

std::vector<char> BackgroundSha256::spareBuffer() {
    std::vector<char> buffer;
    {
        std::lock_guard lock(m_lock);
        if (!m_spare.empty()) {
            buffer = std::move(m_spare.back());
            m_spare.pop_back();
        }
    }
    // Done outside the lock, since a buffer that was not recycled allocates its whole block here.
    buffer.reserve(kBlockBytes);
    return buffer;
}

void BackgroundSha256::pushBlock() {
    if (m_block.empty())
        return;
    if (m_abandoned) {
        m_block.clear(); // nobody wants its digest
        return;
    }
    Item item;
    item.bytes = std::move(m_block);
    m_block.clear();
    {
        std::unique_lock lock(m_lock);
        // A block counts as queued until it has been hashed, not just taken. The limit is tested
        // before adding, so the total can pass it by less than one block.
        m_changed.wait(lock,
                       [&] { return m_queuedBytes < kMaximumQueuedBytes || m_stopping || m_abandoned; });
    }
    push(std::move(item));
}

void BackgroundSha256::feedFile(int fd, std::int64_t count) {
    // Bytes gathered so far come before the file in the stream, so they must be queued first.
    pushBlock();
    Item item;
    item.kind = Item::Kind::file;
    // A failed duplication leaves -1 here, which run() reports as EBADF through finish().
    item.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    item.count = count;
    push(std::move(item));
}

void BackgroundSha256::feed(const char* data, std::size_t size) {
    while (size > 0) {
        if (m_block.capacity() < kBlockBytes)
            m_block = spareBuffer();
        // With 3 MiB gathered and 6 MiB arriving, 1 MiB fills the first block, 4 MiB make a
        // second, and 1 MiB stays in m_block until more arrives or finish() pushes it.
        const std::size_t taken = std::min(size, kBlockBytes - m_block.size());
        m_block.insert(m_block.end(), data, data + taken);
        data += taken;
        size -= taken;
        if (m_block.size() >= kBlockBytes)
            pushBlock();
    }
}

void BackgroundSha256::reset() {
    m_block.clear();
    Item item;
    item.kind = Item::Kind::reset;
    push(std::move(item));
}

void BackgroundSha256::abandon() {
    {
        std::lock_guard lock(m_lock);
        m_abandoned = true;
    }
    m_changed.notify_all();
}

std::variant<std::string, int> BackgroundSha256::finish() {
    pushBlock();
    Item item;
    item.kind = Item::Kind::finish;
    push(std::move(item));
    std::unique_lock lock(m_lock);
    m_changed.wait(lock, [this] { return m_resultReady; });
    m_resultReady = false;
    return std::move(m_result);
}

void BackgroundSha256::run() {
    std::optional<Sha256> hasher = newHasher();
    int failure = hasher ? 0 : ENOMEM;
    std::unique_lock lock(m_lock);
    for (;;) {
        m_changed.wait(lock, [this] { return !m_queue.empty() || m_stopping; });
        if (m_stopping)
            return;
        Item item = std::move(m_queue.front());
        m_queue.pop_front();
        // Hashing runs unlocked, so the feeding thread can queue more meanwhile.
        lock.unlock();
        if (m_abandoned)
            failure = ECANCELED;
        switch (item.kind) {
        case Item::Kind::bytes:
            if (!failure)
                hasher->add(item.bytes.data(), item.bytes.size());
            break;
        case Item::Kind::file:
            if (item.fd < 0 && !failure)
                failure = EBADF;
            else if (!failure)
                failure = hasher->addFile(item.fd, item.count, &m_abandoned);
            // The duplicate is closed even when an earlier failure meant the file was not read.
            if (item.fd >= 0)
                ::close(item.fd);
            break;
        case Item::Kind::reset:
        case Item::Kind::finish:
            break;
        }
        std::variant<std::string, int> result;
        if (item.kind == Item::Kind::finish) {
            if (failure)
                result = failure;
            else if (hasher)
                result = hasher->finish();
        }
        // Both kinds end a stream: a new hasher and a cleared failure keep an old error out of the
        // next one.
        if (item.kind == Item::Kind::finish || item.kind == Item::Kind::reset) {
            hasher = newHasher();
            failure = hasher ? 0 : ENOMEM;
        }
        lock.lock();
        // The size must be taken off before the buffer is cleared for reuse below.
        m_queuedBytes -= item.bytes.size();
        // Every block buffer comes back: at most the queue's worth of them ever exists.
        if (item.kind == Item::Kind::bytes && m_spare.size() <= kMaximumQueuedBytes / kBlockBytes) {
            item.bytes.clear();
            m_spare.push_back(std::move(item.bytes));
        }
        if (item.kind == Item::Kind::finish) {
            m_result = std::move(result);
            m_resultReady = true;
        }
        // One condition variable serves waits for room, for work and for the result, so all
        // waiters are woken to test their own condition.
        m_changed.notify_all();
    }
}

} // namespace hlv
