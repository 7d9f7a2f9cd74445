#include "HLVPlatform/Keychain/SecretServiceKeychain.h"

#include <libsecret/secret.h>

#include <memory>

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

} // namespace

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

qint32 SecretServiceKeychain::copy(const QString& service, const QString& account, QByteArray* data) {
    if (callsCanceled())
        return KeychainStatus::userCanceled;
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    GError* raw = nullptr;
    std::unique_ptr<SecretValue, ValueFree> value(secret_password_lookup_binary_sync(
        schema(), quitCancellable(), &raw, "service", s.constData(), "account", a.constData(), nullptr));
    std::unique_ptr<GError, ErrorFree> error(raw);
    if (error)
        return statusOf(error.get());
    if (!value)
        return KeychainStatus::itemNotFound;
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
