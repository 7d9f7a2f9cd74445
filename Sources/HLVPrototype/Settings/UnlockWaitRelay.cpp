#include "HLVPrototype/Settings/UnlockWaitRelay.h"

#include <QMetaObject>
#include <QThread>

namespace hlv {

UnlockWaitRelay::UnlockWaitRelay(QObject* target, std::function<void()> show)
    : m_target(target), m_thread(target->thread()), m_show(std::move(show)) {}

std::function<void(bool)> UnlockWaitRelay::observer() {
    return [self = shared_from_this()](bool waiting) {
        if (waiting)
            self->relay();
    };
}

void UnlockWaitRelay::detach() {
    std::lock_guard lock(m_mutex);
    m_target = nullptr;
}

void UnlockWaitRelay::relay() {
    // Inline work runs on the target's thread, before its own outcome.
    if (QThread::currentThread() == m_thread) {
        showIfAttached();
        return;
    }
    // Worker threads queue behind their outcome; the target cannot go while this posts.
    std::lock_guard lock(m_mutex);
    if (!m_target)
        return;
    QMetaObject::invokeMethod(
        m_target, [self = shared_from_this()] { self->showIfAttached(); }, Qt::QueuedConnection);
}

void UnlockWaitRelay::showIfAttached() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_target)
            return;
    }
    m_show();
}

} // namespace hlv
