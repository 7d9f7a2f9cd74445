#pragma once

#include "HLVPlatform/Keychain/SecretServiceKeychain.h"
#include "HLVPrototype/Settings/LocalEncryptionKeyStore.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace hlv::test {

// A key store whose calls wait until the test lets them through, as a keyring does while its
// unlock prompt is open. A gate left shut gives way after a while, so a fault fails the test
// instead of hanging it.
class GatedKeyStore final : public LocalEncryptionKeyStore {
public:
    explicit GatedKeyStore(std::shared_ptr<LocalEncryptionKeyStore> inner) : m_inner(std::move(inner)) {}

    SecureResult<LocalEncryptionKey> createKey() override {
        if (!pass())
            return SecureLocalStorageError::keychain(KeychainStatus::userCanceled);
        return m_inner->createKey();
    }
    SecureResult<std::optional<QByteArray>> key(const QString& id) override {
        if (!pass())
            return SecureLocalStorageError::keychain(KeychainStatus::userCanceled);
        return m_inner->key(id);
    }
    SecureResult<void> deleteKey(const QString& id) override {
        if (!pass())
            return SecureLocalStorageError::keychain(KeychainStatus::userCanceled);
        return m_inner->deleteKey(id);
    }

    void setUnlockObserver(std::function<void(bool)> observer) override { m_observer = std::move(observer); }

    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // The prompt is dismissed: the waiting call and every later one fail, as the keyring's do
    // once a quit has given them up.
    void dismiss() {
        std::lock_guard lock(m_mutex);
        m_dismissed = true;
        m_changed.notify_all();
    }
    std::atomic<int> waiting{0};
    std::atomic<bool> gaveWay{false};
    std::thread::id callingThread;

private:
    // False when the call was dismissed.
    bool pass() {
        std::unique_lock lock(m_mutex);
        callingThread = std::this_thread::get_id();
        if (m_observer)
            m_observer(true);
        ++waiting;
        if (!m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_open || m_dismissed; }))
            gaveWay = true;
        --waiting;
        if (m_observer)
            m_observer(false);
        return !m_dismissed;
    }

    std::shared_ptr<LocalEncryptionKeyStore> m_inner;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    std::function<void(bool)> m_observer;
    bool m_dismissed = false;
};

} // namespace hlv::test
