#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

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
    // the waiting keychain call fail, and waits at most `limit` again. Work still running after
    // that is left behind: nothing waits for it and its continuation never runs. False when it
    // gave up.
    bool finishForQuit(std::chrono::milliseconds limit, const std::function<void()>& giveUp);
    // True once a quit gave up: work that fails from then on was not saved. The flag outlives the
    // worker, for work left behind.
    bool gaveUp() const { return m_gaveUp->load(); }
    std::shared_ptr<const std::atomic<bool>> gaveUpFlag() const { return m_gaveUp; }

protected:
    // Stops waiting for the work under way, which may never end.
    virtual void abandon() {}

private:
    std::shared_ptr<std::atomic<bool>> m_gaveUp = std::make_shared<std::atomic<bool>>(false);
};

// The names of a store's changes given to its worker and not yet done there (none for reads,
// whose name is null), for the log of a quit that could not wait for them. Any thread.
class InFlightOperations {
public:
    void add(const char* name);
    void remove(const char* name);
    QStringList take();

private:
    std::mutex m_mutex;
    QStringList m_names;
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

protected:
    void abandon() override;

private:
    std::unique_ptr<SerialQueue> m_queue;
    // Set once abandoned; guards the posting of continuations, which stops then.
    std::shared_ptr<std::mutex> m_postMutex = std::make_shared<std::mutex>();
    std::shared_ptr<bool> m_abandoned = std::make_shared<bool>(false);
};

} // namespace hlv
