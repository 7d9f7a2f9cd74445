#include "HLVPlatform/Keychain/SecretServiceKeychain.h"

#include <libsecret/secret.h>

#include <atomic>
#include <memory>
#include <optional>

namespace hlv {

namespace {

const SecretSchema* schema() {
    // The attribute names follow the keychain's generic-password item: service and account.
    static const SecretSchema s = {
        "app.halvane.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &s;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct ValueFree {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// One for the process, cancelled once at a quit that cannot wait.
GCancellable* quitCancellable() {
    static GCancellable* cancellable = g_cancellable_new();
    return cancellable;
}

qint32 statusOf(const GError* error) {
    if (!error)
        return KeychainStatus::success;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return KeychainStatus::userCanceled;
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
        case SECRET_ERROR_IS_LOCKED:
            return KeychainStatus::interactionNotAllowed;
        case SECRET_ERROR_NO_SUCH_OBJECT:
            return KeychainStatus::itemNotFound;
        default:
            return KeychainStatus::ioError;
        }
    }
    if (error->domain == G_DBUS_ERROR) {
        if (error->code == G_DBUS_ERROR_ACCESS_DENIED || error->code == G_DBUS_ERROR_AUTH_FAILED)
            return KeychainStatus::authFailed;
        return KeychainStatus::notAvailable;
    }
    // No session bus at all (no address, nothing listening).
    if (error->domain == G_IO_ERROR)
        return KeychainStatus::notAvailable;
    return KeychainStatus::ioError;
}

struct ItemListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

// The outcome of one unlock request; shared with its callback, which may come after the waiter
// gave up.
struct UnlockRequest {
    std::atomic<bool> done{false};
    GError* error = nullptr;
};

// Asks the service to unlock the item and waits for the answer, which may take the user's
// time, on a main context of this thread's own. A cancellation ends the wait at once: the
// request is abandoned with its context (its prompt goes when our connection does), as
// dismissing it through libsecret can leave its call unfinished for good.
std::optional<qint32> waitForUnlock(SecretItem* item, GCancellable* cancellable) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    auto* request = new UnlockRequest;
    GList one{item, nullptr, nullptr};
    secret_service_unlock(
        nullptr, &one, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* r = static_cast<UnlockRequest*>(data);
            secret_service_unlock_finish(nullptr, result, nullptr, &r->error);
            r->done = true;
        },
        request);
    // Either the caller's cancellation or a quit that cannot wait ends the wait.
    const auto wake =
        G_CALLBACK(+[](GCancellable*, gpointer c) { g_main_context_wakeup(static_cast<GMainContext*>(c)); });
    gulong handler = 0;
    if (cancellable)
        handler = g_cancellable_connect(cancellable, wake, context, nullptr);
    const gulong quitHandler = g_cancellable_connect(quitCancellable(), wake, context, nullptr);
    const auto cancelled = [&] {
        return (cancellable && g_cancellable_is_cancelled(cancellable)) ||
               g_cancellable_is_cancelled(quitCancellable());
    };
    while (!request->done && !cancelled())
        g_main_context_iteration(context, TRUE);
    if (cancellable)
        g_cancellable_disconnect(cancellable, handler);
    g_cancellable_disconnect(quitCancellable(), quitHandler);
    g_main_context_pop_thread_default(context);
    if (!request->done)
        return g_cancellable_is_cancelled(quitCancellable())
                   ? KeychainStatus::userCanceled
                   : KeychainStatus::interactionNotAllowed; // request and context are left to the abandoned
                                                            // call
    std::unique_ptr<GError, ErrorFree> error(request->error);
    delete request;
    g_main_context_unref(context);
    if (error)
        return statusOf(error.get());
    return std::nullopt;
}

} // namespace

UnlockCancellation::UnlockCancellation() : m_cancellable(g_cancellable_new()) {}

UnlockCancellation::~UnlockCancellation() {
    g_object_unref(m_cancellable);
}

void UnlockCancellation::cancel() {
    g_cancellable_cancel(G_CANCELLABLE(m_cancellable));
}

qint32 SecretServiceKeychain::add(const QString& service, const QString& account, const QByteArray& data) {
    if (callsCanceled())
        return KeychainStatus::userCanceled;
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    const QByteArray label = s + ' ' + a;
    GError* raw = nullptr;
    std::unique_ptr<SecretValue, ValueFree> value(
        secret_value_new(data.constData(), data.size(), "application/octet-stream"));
    secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(), value.get(),
                                      quitCancellable(), &raw, "service", s.constData(), "account",
                                      a.constData(), nullptr);
    std::unique_ptr<GError, ErrorFree> error(raw);
    return statusOf(error.get());
}

qint32 SecretServiceKeychain::copy(const QString& service, const QString& account, QByteArray* data,
                                   const std::function<void(bool)>& waiting,
                                   const UnlockCancellation* cancellation) {
    if (callsCanceled())
        return KeychainStatus::userCanceled;
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    std::unique_ptr<GHashTable, HashTableUnref> attributes(
        secret_attributes_build(schema(), "service", s.constData(), "account", a.constData(), nullptr));
    GError* raw = nullptr;
    // Locked items too: a plain look-up skips them, and a locked key would read as a lost one.
    std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
        nullptr, schema(), attributes.get(), SECRET_SEARCH_ALL, quitCancellable(), &raw));
    std::unique_ptr<GError, ErrorFree> error(raw);
    if (error)
        return statusOf(error.get());
    if (!items)
        return KeychainStatus::itemNotFound;
    SecretItem* item = SECRET_ITEM(items->data);
    if (secret_item_get_locked(item)) {
        // Ask the service to unlock it, as a command-line look-up does; the user may be asked.
        GCancellable* cancellable = cancellation ? G_CANCELLABLE(cancellation->handle()) : nullptr;
        if (cancellable && g_cancellable_is_cancelled(cancellable))
            return KeychainStatus::interactionNotAllowed;
        if (waiting)
            waiting(true);
        const std::optional<qint32> failure = waitForUnlock(item, cancellable);
        if (waiting)
            waiting(false);
        if (failure)
            return *failure;
        if (secret_item_get_locked(item))
            return KeychainStatus::interactionNotAllowed;
    }
    raw = nullptr;
    if (!secret_item_load_secret_sync(item, quitCancellable(), &raw)) {
        error.reset(raw);
        return error ? statusOf(error.get()) : KeychainStatus::ioError;
    }
    std::unique_ptr<SecretValue, ValueFree> value(secret_item_get_secret(item));
    if (!value)
        return secret_item_get_locked(item) ? KeychainStatus::interactionNotAllowed
                                            : KeychainStatus::itemNotFound;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (data)
        *data = QByteArray(bytes, static_cast<qsizetype>(length));
    return KeychainStatus::success;
}

qint32 SecretServiceKeychain::remove(const QString& service, const QString& account) {
    if (callsCanceled())
        return KeychainStatus::userCanceled;
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    GError* raw = nullptr;
    // FALSE without an error means nothing matched, which counts as success.
    secret_password_clear_sync(schema(), quitCancellable(), &raw, "service", s.constData(), "account",
                               a.constData(), nullptr);
    std::unique_ptr<GError, ErrorFree> error(raw);
    return statusOf(error.get());
}

void SecretServiceKeychain::disconnect() {
    secret_service_disconnect();
}

void SecretServiceKeychain::cancelWaitingCalls() {
    g_cancellable_cancel(quitCancellable());
}

bool SecretServiceKeychain::callsCanceled() {
    return g_cancellable_is_cancelled(quitCancellable());
}

} // namespace hlv
