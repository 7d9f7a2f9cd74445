/*
 * Delivers named notifications to observers through a mutex-guarded registry that the centre owns
 * and its tokens reference weakly. addObserver stores an entry and returns a token whose reset
 * erases it. A post on the centre's own thread runs the handlers before it returns; from another
 * thread it returns at once and they run later.
 */
#include "HLVPlatform/Notifications/NotificationCenter.h"

#include <QCoreApplication>
#include <QThread>

#include <map>
#include <mutex>
#include <vector>

namespace hlv {

struct ObserverToken::Registry {
    struct Entry {
        QString name;
        const void* object;
        std::shared_ptr<NotificationCenter::Handler> handler;
    };
    std::mutex mutex;
    // Starts at 1 because a token uses id 0 for no observation. Ids only grow, so deliver walks
    // the map in order of registration.
    quint64 nextId = 1;
    std::map<quint64, Entry> entries;
};

ObserverToken::ObserverToken(ObserverToken&& other) noexcept
    : m_registry(std::move(other.m_registry)), m_id(std::exchange(other.m_id, 0)) {}

ObserverToken& ObserverToken::operator=(ObserverToken&& other) noexcept {
    if (this != &other) {
        reset();
        m_registry = std::move(other.m_registry);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

void ObserverToken::reset() {
    if (m_id == 0)
        return;
    // The lock fails once the centre is gone, and its entries with it, so a token may outlive its
    // centre.
    if (auto registry = m_registry.lock()) {
        std::lock_guard lock(registry->mutex);
        registry->entries.erase(m_id);
    }
    m_id = 0;
    m_registry.reset();
}

NotificationCenter::NotificationCenter(QObject* parent)
    : QObject(parent), m_registry(std::make_shared<ObserverToken::Registry>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never deleted, so tokens destroyed late still find its registry. The first call may come
    // from any thread, hence the move to the application's thread.
    static NotificationCenter* center = [] {
        auto* c = new NotificationCenter;
        if (QCoreApplication::instance())
            c->moveToThread(QCoreApplication::instance()->thread());
        return c;
    }();
    return *center;
}

ObserverToken NotificationCenter::addObserver(const QString& name, Handler handler, const void* object) {
    std::lock_guard lock(m_registry->mutex);
    const quint64 id = m_registry->nextId++;
    m_registry->entries.emplace(
        id, ObserverToken::Registry::Entry{name, object, std::make_shared<Handler>(std::move(handler))});
    return ObserverToken(m_registry, id);
}

void NotificationCenter::post(const QString& name, const void* object, const QVariantMap& userInfo) {
    Notification notification{name, object, userInfo};
    if (QThread::currentThread() == thread()) {
        deliver(notification);
        return;
    }
    // The lambda carries its own copy of the notification, as the caller's arguments may be gone
    // when it runs.
    QMetaObject::invokeMethod(
        this, [this, notification] { deliver(notification); }, Qt::QueuedConnection);
}

void NotificationCenter::deliver(const Notification& notification) {
    // Snapshot first: an observer may add or remove observers while it runs.
    std::vector<std::pair<quint64, std::shared_ptr<Handler>>> targets;
    {
        std::lock_guard lock(m_registry->mutex);
        for (const auto& [id, entry] : m_registry->entries) {
            if (entry.name == notification.name && (!entry.object || entry.object == notification.object))
                targets.emplace_back(id, entry.handler);
        }
    }
    // If the first handler resets the second's token, the second is skipped although the snapshot
    // holds it. The mutex is not recursive, so it is released before a handler that may call
    // addObserver or reset.
    for (const auto& [id, handler] : targets) {
        bool stillObserving = false;
        {
            std::lock_guard lock(m_registry->mutex);
            stillObserving = m_registry->entries.count(id) != 0;
        }
        if (stillObserving)
            (*handler)(notification);
    }
}

} // namespace hlv
