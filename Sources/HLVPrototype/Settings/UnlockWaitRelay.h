#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

class QThread;

namespace hlv {

// Carries a key store's news that a call waits for the user to unlock the keyring, from
// whichever thread the store calls on, to the main-thread object that shows it. A call that a
// quit left behind can still report after that object has gone, so the object detaches first
// and later news goes nowhere.
class UnlockWaitRelay : public std::enable_shared_from_this<UnlockWaitRelay> {
public:
    // `show` runs on `target`'s thread, only while the target is attached.
    UnlockWaitRelay(QObject* target, std::function<void()> show);

    // The key store's observer; it keeps the relay alive, never the target.
    std::function<void(bool waiting)> observer();
    // Called on the target's thread before the target goes.
    void detach();

private:
    void relay();
    void showIfAttached();

    std::mutex m_mutex;
    QObject* m_target;
    QThread* m_thread;
    std::function<void()> m_show;
};

} // namespace hlv
