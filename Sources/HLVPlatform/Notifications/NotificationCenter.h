#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace hlv {

struct Notification {
    QString name;
    const void* object = nullptr; // the sender, when it names one
    QVariantMap userInfo;
};

class NotificationCenter;

// Keeps one observation alive; the observer is removed when the token is destroyed or reset.
class [[nodiscard]] ObserverToken {
public:
    ObserverToken() = default;
    ObserverToken(ObserverToken&& other) noexcept;
    ObserverToken& operator=(ObserverToken&& other) noexcept;
    ObserverToken(const ObserverToken&) = delete;
    ObserverToken& operator=(const ObserverToken&) = delete;
    ~ObserverToken() { reset(); }

    void reset();
    bool isActive() const { return m_id != 0 && !m_registry.expired(); }

private:
    friend class NotificationCenter;
    struct Registry;
    ObserverToken(std::weak_ptr<Registry> registry, quint64 id) : m_registry(std::move(registry)), m_id(id) {}
    std::weak_ptr<Registry> m_registry;
    quint64 m_id = 0;
};

// In-process notification bus. Observers run on the centre's thread (the main thread for
// the default centre); a post from another thread is queued there.
class NotificationCenter : public QObject {
    Q_OBJECT
public:
    explicit NotificationCenter(QObject* parent = nullptr);
    ~NotificationCenter() override;

    static NotificationCenter& defaultCenter();

    using Handler = std::function<void(const Notification&)>;
    // `object`, when given, limits the observation to notifications sent by that object.
    ObserverToken addObserver(const QString& name, Handler handler, const void* object = nullptr);

    void post(const QString& name, const void* object = nullptr, const QVariantMap& userInfo = {});

private:
    void deliver(const Notification& notification);
    std::shared_ptr<ObserverToken::Registry> m_registry;
};

} // namespace hlv
