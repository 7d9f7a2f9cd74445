#include "HLVPlatform/Concurrency/SerialQueue.h"

namespace hlv {

SerialQueue::SerialQueue(QString name) : m_name(std::move(name)) {
    // One thread and a FIFO queue give strict ordering.
    m_pool.setMaxThreadCount(1);
    m_pool.setExpiryTimeout(-1);
}

SerialQueue::~SerialQueue() {
    m_pool.waitForDone();
}

void SerialQueue::post(std::function<void()> fn) {
    m_pool.start(std::move(fn));
}

void SerialQueue::drain() {
    m_pool.waitForDone();
}

} // namespace hlv
