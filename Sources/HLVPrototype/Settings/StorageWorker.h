#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace hlv {

class SerialQueue;

// Where a store runs its disk and keychain work, in the order it was given, and how the result
// comes back: the work returns what is to run next on the store's own thread. A keychain call
// can wait for the user (an unlock prompt), so the app's worker is never the main thread.
class StorageWorker {
public:
    using Continuation = std::function<void()>;
    using Work = std::function<Continuation()>;

    virtual ~StorageWorker() = default;
    // Runs `work`, later than all work given before; its continuation runs on `context`'s thread
    // unless `context` has gone by then.
    virtual void submit(QObject& context, Work work) = 0;
    // Blocks until all work given so far has run (its continuations may still be queued).
    virtual void waitForQueuedWork() = 0;
    // The same, at most `limit`; false when some work is still running then.
    virtual bool waitForQueuedWork(std::chrono::milliseconds limit) = 0;

    // For a quit, which must not wait for the user (a keyring prompt left open): waits at most
    // `limit` for the work given so far; when some still runs then, calls `giveUp`, which makes
    // the waiting keychain call fail, and waits for the rest. False when it gave up.
    bool finishForQuit(std::chrono::milliseconds limit, const std::function<void()>& giveUp);
    // True once a quit gave up: work that fails from then on was not saved.
    bool gaveUp() const { return m_gaveUp.load(); }

private:
    std::atomic<bool> m_gaveUp{false};
};

// Runs the work and its continuation at once, inside submit(): the stores behave as plain
// synchronous objects (tools and tests that want no thread).
class InlineStorageWorker final : public StorageWorker {
public:
    void submit(QObject& context, Work work) override;
    void waitForQueuedWork() override {}
    bool waitForQueuedWork(std::chrono::milliseconds) override { return true; }
};

// One thread of its own; continuations are queued to the context's thread.
class SerialStorageWorker final : public StorageWorker {
public:
    explicit SerialStorageWorker(const QString& name = QStringLiteral("storage"));
    ~SerialStorageWorker() override;
    void submit(QObject& context, Work work) override;
    void waitForQueuedWork() override;
    bool waitForQueuedWork(std::chrono::milliseconds limit) override;

private:
    std::unique_ptr<SerialQueue> m_queue;
};

} // namespace hlv
