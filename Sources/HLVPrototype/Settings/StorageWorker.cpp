#include "HLVPrototype/Settings/StorageWorker.h"

#include "HLVPlatform/Concurrency/SerialQueue.h"

#include <QMetaObject>

#include <future>

namespace hlv {

bool StorageWorker::finishForQuit(std::chrono::milliseconds limit, const std::function<void()>& giveUp) {
    if (waitForQueuedWork(limit))
        return true;
    m_gaveUp = true;
    if (giveUp)
        giveUp();
    waitForQueuedWork();
    return false;
}

void InlineStorageWorker::submit(QObject&, Work work) {
    if (Continuation then = work())
        then();
}

SerialStorageWorker::SerialStorageWorker(const QString& name)
    : m_queue(std::make_unique<SerialQueue>(name)) {}

SerialStorageWorker::~SerialStorageWorker() = default;

void SerialStorageWorker::submit(QObject& context, Work work) {
    QObject* target = &context;
    // The context's owner waits for this work before it goes, so `target` is alive here; a
    // continuation still queued when it goes is dropped with it.
    m_queue->post([target, work = std::move(work)] {
        Continuation then = work();
        if (then)
            QMetaObject::invokeMethod(target, std::move(then), Qt::QueuedConnection);
    });
}

void SerialStorageWorker::waitForQueuedWork() {
    m_queue->drain();
}

bool SerialStorageWorker::waitForQueuedWork(std::chrono::milliseconds limit) {
    // Shared: the marker may run after this wait has given up.
    auto reached = std::make_shared<std::promise<void>>();
    std::future<void> done = reached->get_future();
    m_queue->post([reached] { reached->set_value(); });
    return done.wait_for(limit) == std::future_status::ready;
}

} // namespace hlv
