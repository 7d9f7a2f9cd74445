#include "HLVPrototype/Settings/StorageWorker.h"

#include "HLVPlatform/Concurrency/SerialQueue.h"

#include <QMetaObject>

namespace hlv {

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

} // namespace hlv
