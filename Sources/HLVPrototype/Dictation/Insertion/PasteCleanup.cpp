/*
 * Chains asynchronous operations through completions: schedule() hands each new operation the
 * completion of the one before it, and runAfter() awaits that before starting. Only the newest
 * entry is stored, as its completion implies that the earlier ones are done.
 */
#include "HLVPrototype/Dictation/Insertion/PasteCleanup.h"

#include "HLVPlatform/Util/Uuid.h"

namespace hlv {

std::shared_ptr<PasteCleanup::Completion> PasteCleanup::Completion::make() {
    auto completion = std::make_shared<Completion>();
    completion->m_self = completion;
    return completion;
}

void PasteCleanup::Completion::complete(TextDeliveryResult result) {
    m_result = result;
    // Resumed waiters run inside this call and may wait again, so the list is detached first; the
    // result is already set for them to read.
    auto waiters = std::move(m_waiters);
    m_waiters.clear();
    for (auto handle : waiters)
        handle.resume();
}

namespace {

// Runs detached: the chain keeps going when nobody awaits it.
QCoro::Task<void> runAfter(std::shared_ptr<PasteCleanup::Completion> earlier,
                           PasteCleanup::Operation operation,
                           std::shared_ptr<PasteCleanup::Completion> done) {
    if (earlier)
        co_await earlier->wait();
    const TextDeliveryResult result = co_await operation();
    done->complete(result);
}

} // namespace

void PasteCleanup::schedule(Operation operation) {
    std::shared_ptr<Completion> earlier = m_pending ? m_pending->completion : nullptr;
    auto done = Completion::make();
    m_pending = Entry{makeUuidString(), done};
    // The entry is stored first: an operation that finishes at once must not be overtaken.
    runAfter(std::move(earlier), std::move(operation), std::move(done));
}

QCoro::Task<std::optional<TextDeliveryResult>> PasteCleanup::finish() {
    if (!m_pending)
        co_return std::nullopt;
    std::optional<TextDeliveryResult> last;
    while (m_pending) {
        const Entry entry = *m_pending;
        last = co_await entry.completion->wait();
        // Another operation may have been scheduled during the wait. If B replaced A, the ids
        // differ, B stays pending and the loop waits for it, returning B's result.
        if (m_pending && m_pending->id == entry.id) {
            m_pending.reset();
            break;
        }
    }
    co_return last;
}

QCoro::Task<void> PasteCleanup::allFinished() {
    do {
        co_await finish();
    } while (m_pending);
}

} // namespace hlv
