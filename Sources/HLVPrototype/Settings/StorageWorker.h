#pragma once

#include <QObject>
#include <QString>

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
};

// Runs the work and its continuation at once, inside submit(): the stores behave as plain
// synchronous objects (tools and tests that want no thread).
class InlineStorageWorker final : public StorageWorker {
public:
    void submit(QObject& context, Work work) override;
    void waitForQueuedWork() override {}
};

// One thread of its own; continuations are queued to the context's thread.
class SerialStorageWorker final : public StorageWorker {
public:
    explicit SerialStorageWorker(const QString& name = QStringLiteral("storage"));
    ~SerialStorageWorker() override;
    void submit(QObject& context, Work work) override;
    void waitForQueuedWork() override;

private:
    std::unique_ptr<SerialQueue> m_queue;
};

} // namespace hlv
