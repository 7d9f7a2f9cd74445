#include "HLVPrototype/Settings/StorageWorker.h"

#include "HLVPlatform/Concurrency/SerialQueue.h"

#include <QMetaObject>

#include <future>
#include <utility>
#include <vector>

namespace hlv {

bool StorageWorker::finishForQuit(std::chrono::milliseconds limit, const std::function<void()>& giveUp) {
    if (waitForQueuedWork(limit))
        return true;
    *m_gaveUp = true;
    if (giveUp)
        giveUp();
    // A keyring call may not end even then (an unlock prompt given up that way never returns).
    if (!waitForQueuedWork(limit))
        abandon();
    return false;
}

void InFlightOperations::add(const char* name) {
    if (!name)
        return;
    std::lock_guard lock(m_mutex);
    m_names.append(QLatin1String(name));
}

void InFlightOperations::remove(const char* name) {
    if (!name)
        return;
    std::lock_guard lock(m_mutex);
    m_names.removeOne(QLatin1String(name));
}

QStringList InFlightOperations::take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_names, {});
}

void InlineStorageWorker::submit(QObject&, Work work) {
    if (Continuation then = work())
        then();
}

SerialStorageWorker::SerialStorageWorker(const QString& name)
    : m_queue(std::make_unique<SerialQueue>(name)) {}

SerialStorageWorker::~SerialStorageWorker() {
    std::lock_guard lock(*m_postMutex);
    if (*m_abandoned) {
        // Its thread may never return; the process ends without waiting for it. Held here, the
        // queue stays reachable rather than leaked.
        // Never destroyed, not even at exit, which would wait for the thread.
        static auto* leftBehind = new std::vector<std::unique_ptr<SerialQueue>>();
        leftBehind->push_back(std::move(m_queue));
    }
}

void SerialStorageWorker::abandon() {
    std::lock_guard lock(*m_postMutex);
    *m_abandoned = true;
}

void SerialStorageWorker::submit(QObject& context, Work work) {
    QObject* target = &context;
    // The context's owner waits for this work before it goes, so `target` is alive here unless the
    // work was abandoned; a continuation still queued when it goes is dropped with it.
    m_queue->post([target, work = std::move(work), mutex = m_postMutex, abandoned = m_abandoned] {
        Continuation then = work();
        std::lock_guard lock(*mutex);
        if (then && !*abandoned)
            QMetaObject::invokeMethod(target, std::move(then), Qt::QueuedConnection);
    });
}

void SerialStorageWorker::waitForQueuedWork() {
    {
        std::lock_guard lock(*m_postMutex);
        if (*m_abandoned)
            return;
    }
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
