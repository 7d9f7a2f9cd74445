#pragma once

#include <QByteArray>
#include <QString>

#include <QtGlobal>

#include <functional>

namespace hlv {

// Statuses of keychain calls. The numbers are those of the keychain the app was first written
// for, so logs and errors read the same on every platform.
namespace KeychainStatus {
inline constexpr qint32 success = 0;
inline constexpr qint32 itemNotFound = -25300;
inline constexpr qint32 notAvailable = -25291;          // no Secret Service on the session bus
inline constexpr qint32 interactionNotAllowed = -25308; // the collection is locked
inline constexpr qint32 authFailed = -25293;            // the service refused the request
inline constexpr qint32 ioError = -36;                  // any other failure of the call
inline constexpr qint32 randomFailure = -67674;         // the secure random generator failed
inline constexpr qint32 userCanceled = -128;            // given up: the app is quitting
} // namespace KeychainStatus

// Ends the unlock waits given it: the one under way and every later one.
class UnlockCancellation {
public:
    UnlockCancellation();
    ~UnlockCancellation();
    UnlockCancellation(const UnlockCancellation&) = delete;
    UnlockCancellation& operator=(const UnlockCancellation&) = delete;
    void cancel();
    // The GCancellable.
    void* handle() const { return m_cancellable; }

private:
    void* m_cancellable;
};

// Generic-password items in the Secret Service (libsecret, synchronous): one item per
// (service, account) pair in the default collection, holding raw bytes.
class SecretServiceKeychain {
public:
    // Stores the item, replacing one with the same service and account.
    static qint32 add(const QString& service, const QString& account, const QByteArray& data);
    // success with the bytes in `data`, itemNotFound, or a failure status. A locked item is
    // first unlocked through the service (which may ask the user); `waiting` is told true before
    // and false after that wait; interactionNotAllowed when it stays locked or `cancellation`
    // ends the wait. Blocks: never call it on the main thread.
    static qint32 copy(const QString& service, const QString& account, QByteArray* data,
                       const std::function<void(bool waiting)>& waiting = {},
                       const UnlockCancellation* cancellation = nullptr);
    // success also when nothing matched.
    static qint32 remove(const QString& service, const QString& account);

    // Drops the cached connection to the service (tests that run their own bus).
    static void disconnect();

    // For a quit that cannot wait for the user: a call waiting on the service (an unlock or
    // new-keyring prompt) gives up, leaving the prompt to the keyring, and every later call fails at once
    // with userCanceled. Any thread; for the rest of the process.
    static void cancelWaitingCalls();
    static bool callsCanceled();
};

} // namespace hlv
