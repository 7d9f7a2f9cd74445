#pragma once

#include <QString>

#include <utility>
#include <variant>

namespace hlv {

// Failures of the encrypted local files and their key store. The first three are the storage
// layer's own; the others carry failures of the file system and the cipher through.
class SecureLocalStorageError {
public:
    enum class Code {
        keychain,             // a key-store call or the secure random generator failed (status)
        invalidEnvelope,      // the bytes are not a readable sealed file
        keyUnavailable,       // unknown format version, or the key is gone
        fileSystem,           // reading, writing, removing or creating failed
        cipher,               // sealing or opening failed inside the cipher
        authenticationFailed, // the sealed data does not verify under its key
        tooLarge,             // the sealed file would be larger than a read accepts
    };

    static SecureLocalStorageError keychain(qint32 status) { return {Code::keychain, status, {}}; }
    static SecureLocalStorageError invalidEnvelope(QString detail = {}) {
        return {Code::invalidEnvelope, 0, std::move(detail)};
    }
    static SecureLocalStorageError keyUnavailable() { return {Code::keyUnavailable, 0, {}}; }
    static SecureLocalStorageError fileSystem(QString detail) {
        return {Code::fileSystem, 0, std::move(detail)};
    }
    static SecureLocalStorageError cipher(QString detail) { return {Code::cipher, 0, std::move(detail)}; }
    static SecureLocalStorageError authenticationFailed() { return {Code::authenticationFailed, 0, {}}; }
    static SecureLocalStorageError tooLarge(QString detail) { return {Code::tooLarge, 0, std::move(detail)}; }

    Code code() const { return m_code; }
    // The platform status of a keychain failure; 0 otherwise.
    qint32 status() const { return m_status; }
    const QString& detail() const { return m_detail; }
    // One line for logs; never contains key material or file contents.
    QString description() const;

    // Two errors are equal when their case and status are; the detail is for logs only.
    bool operator==(const SecureLocalStorageError& other) const {
        return m_code == other.m_code && m_status == other.m_status;
    }

private:
    SecureLocalStorageError(Code code, qint32 status, QString detail)
        : m_code(code), m_status(status), m_detail(std::move(detail)) {}
    Code m_code;
    qint32 m_status;
    QString m_detail;
};

// A value or the failure that prevented it.
template <class T> class SecureResult {
public:
    SecureResult(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    SecureResult(SecureLocalStorageError error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<0>(m_state); }
    T&& value() && { return std::get<0>(std::move(m_state)); }
    const SecureLocalStorageError& error() const { return std::get<1>(m_state); }

private:
    std::variant<T, SecureLocalStorageError> m_state;
};

template <> class SecureResult<void> {
public:
    SecureResult() = default;
    SecureResult(SecureLocalStorageError error) : m_error(std::move(error)), m_failed(true) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const SecureLocalStorageError& error() const { return m_error; }

private:
    SecureLocalStorageError m_error = SecureLocalStorageError::keyUnavailable();
    bool m_failed = false;
};

} // namespace hlv
