#pragma once

#include "HLVPrototype/Dictation/Insertion/TextDeliveryResult.h"

#include <QCoroTask>
#include <QString>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace hlv {

// The ordered chain of delayed clipboard restores: each scheduled operation starts only after
// the one before it has finished, and finish() waits for the whole chain.
class PasteCleanup {
public:
    using Operation = std::function<QCoro::Task<TextDeliveryResult>()>;

    PasteCleanup() = default;
    PasteCleanup(const PasteCleanup&) = delete;
    PasteCleanup& operator=(const PasteCleanup&) = delete;

    void schedule(Operation operation);
    // Waits for the newest clean-up, and for any scheduled meanwhile; none when nothing is pending.
    QCoro::Task<std::optional<TextDeliveryResult>> finish();
    // Waits until none is pending, should another be scheduled as the one awaited ends.
    QCoro::Task<void> allFinished();
    bool hasPending() const { return m_pending.has_value(); }

    // The result of one scheduled operation, awaitable by any number of coroutines.
    class Completion {
    public:
        bool isDone() const { return m_result.has_value(); }
        void complete(TextDeliveryResult result);
        auto wait() {
            struct Awaiter {
                std::shared_ptr<Completion> completion;
                bool await_ready() const noexcept { return completion->isDone(); }
                void await_suspend(std::coroutine_handle<> handle) {
                    completion->m_waiters.push_back(handle);
                }
                TextDeliveryResult await_resume() const { return *completion->m_result; }
            };
            return Awaiter{m_self.lock()};
        }
        static std::shared_ptr<Completion> make();

    private:
        std::weak_ptr<Completion> m_self;
        std::optional<TextDeliveryResult> m_result;
        std::vector<std::coroutine_handle<>> m_waiters;
    };

private:
    struct Entry {
        QString id;
        std::shared_ptr<Completion> completion;
    };
    std::optional<Entry> m_pending;
};

} // namespace hlv
