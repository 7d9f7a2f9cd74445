#include "HLVPlatform/Keychain/SecretServiceKeychain.h"

#include <libsecret/secret.h>

#include <atomic>
#include <memory>
#include <optional>

namespace hlv {

namespace {

// The attribute names follow the keychain's generic-password item: service and account. Items are
// stored under this schema's name.
constexpr const char* kSchemaName = "app.halvane.GenericPassword";

// Both schemas name the same attributes; only how a search treats the schema name differs.
SecretSchema makeSchema(SecretSchemaFlags flags) {
    return SecretSchema{
        kSchemaName,
        flags,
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
}

const SecretSchema* schema() {
    static const SecretSchema s = makeSchema(SECRET_SCHEMA_NONE);
    return &s;
}

// Looks items up by their attributes alone. A keyring that was locked when the service loaded it
// (a login that did not unlock it) keeps no schema names, so a search that names the schema
// finds none of its items.
const SecretSchema* lookupSchema() {
    static const SecretSchema s = makeSchema(SECRET_SCHEMA_DONT_MATCH_NAME);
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

constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
// The service answers Unlock and Prompt at once (the prompt itself runs on); this only bounds a
// service that hangs.
constexpr int kCallTimeoutMs = 10'000;

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};

// What the prompt's Completed signal and the call that started it said; filled on this thread's
// context.
struct PromptOutcome {
    bool done = false;
    bool dismissed = false;
    bool started = false;
    GError* startError = nullptr;
};

// Asks the service to unlock the item and waits for the answer, which may take the user's time,
// on a main context of this thread's own. A cancellation ends the wait at once; nothing of the
// request outlives this function.
std::optional<qint32> waitForUnlock(SecretItem* item, GCancellable* cancellable) {
    GDBusProxy* service = G_DBUS_PROXY(secret_item_get_service(item));
    GDBusConnection* connection = g_dbus_proxy_get_connection(service);
    const gchar* name = g_dbus_proxy_get_name(service);
    const gchar* itemPath = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&paths, "o", itemPath);
    GError* raw = nullptr;
    std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
        connection, name, kServicePath, kServiceInterface, "Unlock", g_variant_new("(ao)", &paths),
        G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, quitCancellable(), &raw));
    std::unique_ptr<GError, ErrorFree> error(raw);
    if (!reply)
        return statusOf(error.get());
    const gchar* promptPath = nullptr;
    g_variant_get_child(reply.get(), 1, "&o", &promptPath);
    // Nothing to ask the user: reading the secret tells whether the item is open now.
    if (g_strcmp0(promptPath, "/") == 0)
        return std::nullopt;

    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    PromptOutcome outcome;
    // Subscribed before the prompt starts, so its end cannot be missed; the signal comes from the
    // service's own connection.
    gchar* owner = g_dbus_proxy_get_name_owner(service);
    const guint subscription = g_dbus_connection_signal_subscribe(
        connection, owner ? owner : name, kPromptInterface, "Completed", promptPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
            auto* o = static_cast<PromptOutcome*>(data);
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)")))
                return;
            gboolean dismissed = FALSE;
            g_variant_get_child(parameters, 0, "b", &dismissed);
            o->dismissed = dismissed;
            o->done = true;
        },
        &outcome, nullptr);
    g_free(owner);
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
    // The window id is empty: the app has no window the prompt belongs to. The call is cancelled
    // with the wait, and its answer always awaited, so nothing of it outlives this function.
    GCancellable* callCancellable = g_cancellable_new();
    g_dbus_connection_call(
        connection, name, promptPath, kPromptInterface, "Prompt", g_variant_new("(s)", ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, callCancellable,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* o = static_cast<PromptOutcome*>(data);
            GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &o->startError);
            if (answer)
                g_variant_unref(answer);
            o->started = true;
        },
        &outcome);
    while (!outcome.done && !(outcome.started && outcome.startError) && !cancelled())
        g_main_context_iteration(context, TRUE);
    g_cancellable_cancel(callCancellable);
    while (!outcome.started)
        g_main_context_iteration(context, TRUE);
    g_object_unref(callCancellable);
    error.reset(outcome.startError);

    std::optional<qint32> result;
    if (outcome.done) {
        if (outcome.dismissed)
            result = KeychainStatus::interactionNotAllowed;
    } else {
        // WORKAROUND: the prompt is left to the keyring, not dismissed. gnome-keyring 42 aborts on
        // a Dismiss of the unlock it is prompting for (an assertion in its unlock queue), which
        // would end the user's keyring; left alone, the user's answer still unlocks the keyring,
        // and a later look-up waits behind it.
        if (g_cancellable_is_cancelled(quitCancellable()))
            result = KeychainStatus::userCanceled;
        else if (cancellable && g_cancellable_is_cancelled(cancellable))
            result = KeychainStatus::interactionNotAllowed;
        else
            result = statusOf(error.get());
    }
    if (cancellable)
        g_cancellable_disconnect(cancellable, handler);
    g_cancellable_disconnect(quitCancellable(), quitHandler);
    g_dbus_connection_signal_unsubscribe(connection, subscription);
    g_main_context_pop_thread_default(context);
    // Signals still queued for the subscription go with the context, unrun.
    g_main_context_unref(context);
    return result;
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
        secret_attributes_build(lookupSchema(), "service", s.constData(), "account", a.constData(), nullptr));
    GError* raw = nullptr;
    // Locked items too: a plain look-up skips them, and a locked key would read as a lost one.
    std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
        nullptr, lookupSchema(), attributes.get(), SECRET_SEARCH_ALL, quitCancellable(), &raw));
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
    secret_password_clear_sync(lookupSchema(), quitCancellable(), &raw, "service", s.constData(), "account",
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
