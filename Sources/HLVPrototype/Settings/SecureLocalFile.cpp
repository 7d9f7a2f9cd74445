/*
 * Keeps one byte string in an encrypted file made of a magic and a JSON envelope, which holds a
 * version, a key identifier and the AES-GCM box in base64. A write seals under a newly created
 * key, replaces the file and then deletes the key of the file before it, so that older copies can
 * no longer be opened; erasing likewise rests on deleting the key. `classify` decides how existing
 * bytes are treated and keeps a damaged sealed file from being taken for plaintext. Writing,
 * removing and setting the mode of the file go through replaceable functions.
 */
#include "HLVPrototype/Settings/SecureLocalFile.h"

#include "HLVPlatform/Crypto/AesGcm.h"
#include "HLVPlatform/Util/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <bit>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace hlv {

namespace {

// The first six bytes of every sealed file, whatever its version digit: a file that starts
// with them is a damaged sealed file, never plaintext to adopt.
constexpr char sealedPrefix[] = "HLVENC";
constexpr int envelopeVersion = 1;
constexpr int createdFolderMode = 0700;
constexpr int fileMode = 0600;

QString errnoText(const QString& what, int err) {
    return what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(err));
}

bool exists(const QString& path) {
    return QFileInfo::exists(path);
}

SecureResult<QByteArray> readAll(const QString& path) {
    // The limit is the one `write` checks its result against, so a file it saves is not too large
    // to be read.
    FileReadResult result = readWholeFile(path, SecureLocalFile::maximumFileBytes);
    if (result.status != FileReadResult::Status::ok)
        return SecureLocalStorageError::fileSystem(QStringLiteral("read %1: %2").arg(path, result.error));
    return std::move(result.data);
}

// Creates every missing folder of `path` with mode 0700; existing folders stay as they are.
SecureResult<void> createFolders(const QString& path) {
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    QStringList missing;
    QString current = absolute;
    // Walks up to the first existing folder and puts parents in front of children: with only /a
    // there, /a/b/c gives /a/b, then /a/b/c, the order in which they can be made.
    while (!current.isEmpty() && !QFileInfo::exists(current)) {
        missing.prepend(current);
        const QString parent = QFileInfo(current).path();
        if (parent == current)
            break;
        current = parent;
    }
    for (const QString& folder : missing) {
        const QByteArray name = QFile::encodeName(folder);
        if (::mkdir(name.constData(), createdFolderMode) != 0) {
            // Something else may have made the folder since the check above; it is accepted with
            // the mode it has.
            if (errno == EEXIST && QFileInfo(folder).isDir())
                continue;
            return SecureLocalStorageError::fileSystem(
                errnoText(QStringLiteral("create folder ") + folder, errno));
        }
        // The umask may have narrowed the mode; make it exactly 0700.
        if (::chmod(name.constData(), createdFolderMode) != 0)
            return SecureLocalStorageError::fileSystem(
                errnoText(QStringLiteral("set folder mode ") + folder, errno));
    }
    // The walk stops at anything that exists, which can also be a regular file.
    if (!QFileInfo(absolute).isDir())
        return SecureLocalStorageError::fileSystem(QStringLiteral("not a folder: ") + absolute);
    return {};
}

struct Envelope {
    qint64 version = 0;
    QString keyID;
    QByteArray sealedData;
};

// Strict standard base64: RFC 4648 alphabet, "=" padding, no line breaks or spaces.
std::optional<QByteArray> decodeBase64(const std::string& text) {
    // Padded base64 comes in groups of four characters, so "QUI" without its "=" is refused here.
    if (text.size() % 4 != 0)
        return std::nullopt;
    auto decoded =
        QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                       QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
        return std::nullopt;
    // Re-encoding must give the same text, which rules out stray bits in the padding group.
    if (decoded.decoded.toBase64().toStdString() != text)
        return std::nullopt;
    // "QR==" does not get this far: it carries the bits of "A" plus a stray one, and "A" encodes
    // as "QQ==".
    return std::move(decoded.decoded);
}

// Checks the form only. The version is left to `decrypt`, so the key identifier of an envelope
// with another version can still be found and its key deleted.
SecureResult<Envelope> decodeEnvelope(const QByteArray& json) {
    // The last argument turns exceptions off; bad JSON gives a discarded value, tested next.
    const nlohmann::json object = nlohmann::json::parse(json.constBegin(), json.constEnd(), nullptr, false);
    if (object.is_discarded() || !object.is_object())
        return SecureLocalStorageError::invalidEnvelope(QStringLiteral("envelope is not a JSON object"));
    const auto version = object.find("version");
    const auto keyID = object.find("keyID");
    const auto sealedData = object.find("sealedData");
    if (version == object.end() || keyID == object.end() || sealedData == object.end())
        return SecureLocalStorageError::invalidEnvelope(QStringLiteral("envelope member missing"));
    if (!version->is_number_integer() || !keyID->is_string() || !sealedData->is_string())
        return SecureLocalStorageError::invalidEnvelope(QStringLiteral("envelope member of the wrong type"));
    Envelope envelope;
    // Non-negative numbers are parsed as unsigned 64-bit. One above INT64_MAX is clamped, since a
    // plain conversion would make it negative: 9223372036854775808 becomes 9223372036854775807,
    // which is still not the supported version.
    if (version->is_number_unsigned())
        envelope.version = version->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                               ? INT64_MAX
                               : static_cast<qint64>(version->get<std::uint64_t>());
    else
        envelope.version = version->get<std::int64_t>();
    envelope.keyID = QString::fromStdString(keyID->get<std::string>());
    std::optional<QByteArray> box = decodeBase64(sealedData->get<std::string>());
    if (!box)
        return SecureLocalStorageError::invalidEnvelope(QStringLiteral("sealedData is not standard base64"));
    envelope.sealedData = std::move(*box);
    return envelope;
}

QByteArray encodeEnvelope(const QString& keyID, const QByteArray& box) {
    nlohmann::ordered_json object;
    object["version"] = envelopeVersion;
    object["keyID"] = keyID.toStdString();
    object["sealedData"] = box.toBase64().toStdString();
    return QByteArray::fromStdString(object.dump());
}

enum class Form { plaintext, sealed, damaged };

// Whether `bytes` (after optional white space) are a JSON object with the envelope's members.
bool isEnvelopeJson(QByteArrayView bytes) {
    const QByteArrayView trimmed = bytes.trimmed();
    if (!trimmed.startsWith('{'))
        return false;
    const nlohmann::json object = nlohmann::json::parse(trimmed.begin(), trimmed.end(), nullptr, false);
    return !object.is_discarded() && object.is_object() && object.contains("version") &&
           object.contains("keyID") && object.contains("sealedData");
}

// How many bits of the first bytes differ from the magic.
int bitsDifferingFromMagic(const QByteArray& bytes) {
    // `bytes` must be at least as long as the magic. The exclusive or is cut to eight bits before
    // counting, because a negative result would add the sign bits of the wider integer. For
    // example, 0x31 against 0x33 counts as one bit.
    const QByteArray& magic = SecureLocalFile::magic();
    int bits = 0;
    for (qsizetype i = 0; i < magic.size(); ++i)
        bits += std::popcount(static_cast<unsigned>(static_cast<unsigned char>(bytes[i] ^ magic[i])));
    return bits;
}

// A few flipped bits in the magic still mark a damaged sealed file; our plaintext (JSON, text)
// never comes that close to it.
constexpr int damagedMagicBits = 4;

// Plaintext only when it is not recognisably a sealed file that got damaged: one that starts
// like a sealed file, whose magic lost a few bits, or an envelope with a damaged or missing
// magic. Adopting any of them as plaintext would seal the damaged bytes over the user's data.
Form classify(const QByteArray& bytes) {
    const QByteArray& magic = SecureLocalFile::magic();
    if (bytes.startsWith(magic))
        return Form::sealed;
    // The exact magic was handled above, so what matches here has another or damaged end, such as
    // "HLVENC2".
    if (bytes.startsWith(sealedPrefix))
        return Form::damaged;
    // The size is tested first because the count reads as many bytes as the magic has.
    if (bytes.size() >= magic.size() && bitsDifferingFromMagic(bytes) <= damagedMagicBits)
        return Form::damaged;
    // The first test finds an envelope that lost its magic, the second one whose magic is too
    // damaged for the bit count but still takes up its place.
    if (isEnvelopeJson(bytes) ||
        (bytes.size() > magic.size() && isEnvelopeJson(QByteArrayView(bytes).sliced(magic.size()))))
        return Form::damaged;
    return Form::plaintext;
}

} // namespace

const QByteArray& SecureLocalFile::magic() {
    // The length is given because the last byte is a zero, at which a constructor without it would
    // stop after seven.
    static const QByteArray bytes("HLVENC1\0", 8);
    return bytes;
}

SecureLocalFile::SecureLocalFile(QString fileURL, QStringList legacyFileURLs,
                                 std::shared_ptr<LocalEncryptionKeyStore> keyStore,
                                 SetFilePermissions setFilePermissions, WriteAtomically writeAtomically,
                                 RemoveFile removeFile)
    : m_fileURL(std::move(fileURL)), m_legacyFileURLs(std::move(legacyFileURLs)),
      m_keyStore(std::move(keyStore)), m_setFilePermissions(std::move(setFilePermissions)),
      m_writeAtomically(std::move(writeAtomically)), m_removeFile(std::move(removeFile)) {}

SecureResult<void> SecureLocalFile::defaultRemoveFile(const QString& path) {
    // A file that is already gone counts as removed, so removals can be repeated.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        return SecureLocalStorageError::fileSystem(errnoText(QStringLiteral("remove ") + path, errno));
    return {};
}

SecureResult<void> SecureLocalFile::defaultSetFilePermissions(const QString& path) {
    if (::chmod(QFile::encodeName(path).constData(), fileMode) != 0)
        return SecureLocalStorageError::fileSystem(errnoText(QStringLiteral("set file mode ") + path, errno));
    return {};
}

SecureResult<void> SecureLocalFile::defaultWriteAtomically(const QByteArray& data, const QString& path) {
    const FileWriteResult result = writeFileAtomically(path, data, fileMode);
    if (!result)
        return SecureLocalStorageError::fileSystem(QStringLiteral("write %1: %2").arg(path, result.error));
    return {};
}

SecureResult<std::optional<QByteArray>> SecureLocalFile::read() {
    retryLegacyRemovals();
    if (exists(m_fileURL)) {
        SecureResult<QByteArray> bytes = readAll(m_fileURL);
        if (!bytes)
            return bytes.error();
        // An empty file is an empty store, not plaintext to adopt: sealing it would make a key
        // for no data.
        if (bytes.value().isEmpty())
            return std::optional<QByteArray>(QByteArray());
        switch (classify(bytes.value())) {
        case Form::sealed: {
            SecureResult<QByteArray> plaintext = decrypt(bytes.value());
            if (!plaintext)
                return plaintext.error();
            return std::optional<QByteArray>(std::move(plaintext).value());
        }
        case Form::damaged:
            return SecureLocalStorageError::invalidEnvelope(QStringLiteral("damaged sealed file"));
        case Form::plaintext:
            break;
        }
        // Plaintext found at the file's own path is sealed in place. If that fails the read fails
        // too, and the caller does not get contents that are still unprotected.
        if (SecureResult<void> sealed = write(bytes.value()); !sealed)
            return sealed.error();
        return std::optional<QByteArray>(std::move(bytes).value());
    }
    for (const QString& legacy : m_legacyFileURLs) {
        if (!exists(legacy))
            continue;
        SecureResult<QByteArray> bytes = readAll(legacy);
        if (!bytes)
            return bytes.error();
        if (classify(bytes.value()) != Form::plaintext)
            return SecureLocalStorageError::invalidEnvelope(QStringLiteral("legacy file is not plaintext"));
        // Sealed before the old file is removed: a stop between the two leaves the data in both
        // places, and the next read takes the sealed file.
        if (SecureResult<void> sealed = write(bytes.value()); !sealed)
            return sealed.error();
        // Its contents are sealed now; a removal that fails is tried again on later reads.
        if (!m_removeFile(legacy))
            m_pendingLegacyRemovals.append(legacy);
        return std::optional<QByteArray>(std::move(bytes).value());
    }
    return std::optional<QByteArray>{};
}

void SecureLocalFile::retryLegacyRemovals() {
    QStringList stillThere;
    for (const QString& legacy : std::as_const(m_pendingLegacyRemovals))
        if (!m_removeFile(legacy))
            stillThere.append(legacy);
    m_pendingLegacyRemovals = stillThere;
}

SecureResult<void> SecureLocalFile::write(const QByteArray& plaintext) {
    const auto tooLarge = [](qint64 bytes) {
        return SecureLocalStorageError::tooLarge(
            QStringLiteral("sealed file of %1 bytes; at most %2 can be read back")
                .arg(bytes)
                .arg(maximumFileBytes));
    };
    // Refused before a key is made or the disk is touched. The size reported is the fixed part
    // plus the base64 length, four characters for every three bytes begun: a box of 100 bytes
    // takes 4 * (102 / 3) = 136.
    if (plaintext.size() > maximumPlaintextBytes)
        return tooLarge(envelopeFixedBytes + 4 * ((plaintext.size() + crypto::aesGcmBoxOverhead + 2) / 3));
    // Must be read before the file is replaced, as only the file names its key. A damaged or
    // unreadable file ends the write here and is not overwritten.
    SecureResult<std::optional<QString>> previous = currentKeyID();
    if (!previous)
        return previous.error();
    // Done before the key is created, so that a failure leaves no unused key behind.
    if (SecureResult<void> folder = createFolders(QFileInfo(m_fileURL).absolutePath()); !folder)
        return folder;
    SecureResult<LocalEncryptionKey> created = m_keyStore->createKey();
    if (!created)
        return created.error();
    const LocalEncryptionKey& key = created.value();
    // For failures before the new file is in place, when nothing uses the key yet. Its own result
    // is ignored so that the caller gets the first error.
    const auto deleteNewKey = [&] { (void)m_keyStore->deleteKey(key.id); };

    crypto::AesGcmResult box = crypto::aesGcmSeal(key.key, plaintext);
    if (!box) {
        deleteNewKey();
        return SecureLocalStorageError::cipher(box.error);
    }
    const QByteArray fileBytes = magic() + encodeEnvelope(key.id, box.data);
    if (fileBytes.size() > maximumFileBytes) {
        deleteNewKey();
        return tooLarge(fileBytes.size());
    }
    // The previous key is still stored at this point, so after a failed replacement the old file
    // can be opened as before.
    if (SecureResult<void> written = m_writeAtomically(fileBytes, m_fileURL); !written) {
        deleteNewKey();
        return written;
    }
    // The new file is in place by now and needs the new key, so a failure from here on must not
    // delete it.
    if (SecureResult<void> mode = m_setFilePermissions(m_fileURL); !mode)
        return mode;
    // There is no backup-exclusion flag on this platform.
    if (previous.value() && *previous.value() != key.id)
        (void)m_keyStore->deleteKey(*previous.value());
    (void)sweepInterruptedWrites();
    // Deleting the old key and sweeping are only tidying up: the data is already saved, so their
    // failures do not fail the write.
    return {};
}

SecureResult<void> SecureLocalFile::checkKeyStore() {
    // Keys are created under UUIDs, so this identifier is expected to be absent, and an absent key
    // counts as success. Only a store that fails to answer gives an error.
    SecureResult<std::optional<QByteArray>> probe = m_keyStore->key(QStringLiteral("key-store-check"));
    if (!probe)
        return probe.error();
    return {};
}

SecureResult<void> SecureLocalFile::sweepInterruptedWrites() {
    const QFileInfo target(m_fileURL);
    // For history.sealed this matches names such as history.sealed.tmp-1. The list holds bare
    // names, which is why the folder is put in front again below.
    const QStringList leftovers = QDir(target.absolutePath())
                                      .entryList({target.fileName() + QStringLiteral(".tmp-*")},
                                                 QDir::Files | QDir::Hidden | QDir::System);
    if (leftovers.isEmpty())
        return {};
    // The current file's key must survive even should a leftover name it.
    SecureResult<std::optional<QString>> current = currentKeyID();
    std::optional<SecureLocalStorageError> firstFailure;
    for (const QString& name : leftovers) {
        const QString path = target.absoluteDir().filePath(name);
        SecureResult<QByteArray> bytes = readAll(path);
        if (bytes && bytes.value().startsWith(magic())) {
            if (SecureResult<Envelope> envelope = decodeEnvelope(bytes.value().mid(magic().size()));
                envelope) {
                const QString& keyID = envelope.value().keyID;
                // When the current key could not be determined, this one might be it, so the
                // leftover stays.
                if (!current || (current.value() && *current.value() == keyID))
                    continue;
                // The key goes before the file because the leftover is what names it: if the
                // deletion fails, the file stays and a later sweep can try again.
                if (SecureResult<void> deleted = m_keyStore->deleteKey(keyID); !deleted) {
                    if (!firstFailure)
                        firstFailure = deleted.error();
                    continue;
                }
            }
        }
        // Also reached by leftovers that are unreadable, lack the magic or have a cut-off
        // envelope; no key can be learned from them, so just the file goes.
        if (SecureResult<void> removed = m_removeFile(path); !removed && !firstFailure)
            firstFailure = removed.error();
    }
    if (firstFailure)
        return *firstFailure;
    return {};
}

SecureResult<void> SecureLocalFile::deleteCryptographically() {
    std::optional<SecureLocalStorageError> firstFailure;
    const auto keep = [&](const SecureResult<void>& result) {
        if (!result && !firstFailure)
            firstFailure = result.error();
    };
    SecureResult<std::optional<QString>> current = currentKeyID();
    // Starts as true because a missing or plaintext file has no key that would have to go first.
    bool keyDeleted = true;
    if (!current) {
        firstFailure = current.error();
    } else if (current.value()) {
        const SecureResult<void> deleted = m_keyStore->deleteKey(*current.value());
        keep(deleted);
        keyDeleted = deleted.ok();
    }
    // Without its key gone the erasure is not done: a copy of the file elsewhere could still be
    // opened. The file stays (a locked key store must not cost the user the data) for a retry.
    if (keyDeleted && exists(m_fileURL))
        keep(m_removeFile(m_fileURL));
    // Legacy files are plaintext without a key, so they are removed even when the key above could
    // not be deleted.
    for (const QString& legacy : m_legacyFileURLs)
        if (exists(legacy))
            keep(m_removeFile(legacy));
    m_pendingLegacyRemovals.removeIf([](const QString& legacy) { return !exists(legacy); });
    // Runs after the file is removed: while it exists, the sweep spares leftovers that name the
    // same key.
    keep(sweepInterruptedWrites());
    if (firstFailure)
        return *firstFailure;
    return {};
}

void SecureLocalFile::hardenExistingFile() {
    // Done as well as possible; a failure is ignored because the contents do not depend on the
    // mode.
    if (exists(m_fileURL))
        (void)m_setFilePermissions(m_fileURL);
    // There is no backup-exclusion flag on this platform.
}

SecureResult<QByteArray> SecureLocalFile::decrypt(const QByteArray& sealed) {
    if (!sealed.startsWith(magic()))
        return SecureLocalStorageError::invalidEnvelope(QStringLiteral("missing magic"));
    SecureResult<Envelope> envelope = decodeEnvelope(sealed.mid(magic().size()));
    if (!envelope)
        return envelope.error();
    // Refused before the key store is asked, which could make the user unlock it for nothing.
    if (envelope.value().version != envelopeVersion)
        return SecureLocalStorageError::keyUnavailable();
    SecureResult<std::optional<QByteArray>> key = m_keyStore->key(envelope.value().keyID);
    if (!key)
        return key.error();
    // The store answered but has no such key, for instance after an erasure that deleted it; a
    // store that failed was handled above.
    if (!key.value())
        return SecureLocalStorageError::keyUnavailable();
    crypto::AesGcmResult opened = crypto::aesGcmOpen(*key.value(), envelope.value().sealedData);
    switch (opened.status) {
    case crypto::AesGcmResult::Status::ok:
        return std::move(opened.data);
    // The box was altered or the key is not the one it was sealed with; AES-GCM does not tell
    // these apart.
    case crypto::AesGcmResult::Status::authenticationFailed:
        return SecureLocalStorageError::authenticationFailed();
    case crypto::AesGcmResult::Status::boxTooShort:
        return SecureLocalStorageError::invalidEnvelope(opened.error);
    case crypto::AesGcmResult::Status::invalidKeySize:
    case crypto::AesGcmResult::Status::failed:
        break;
    }
    return SecureLocalStorageError::cipher(opened.error);
}

// Reads the identifier from the envelope without decrypting, so it works while the key store is
// locked. A missing, empty or plaintext file gives no identifier and may be overwritten by
// `write`; a damaged one gives an error, which stops it.
SecureResult<std::optional<QString>> SecureLocalFile::currentKeyID() {
    if (!exists(m_fileURL))
        return std::optional<QString>{};
    SecureResult<QByteArray> bytes = readAll(m_fileURL);
    if (!bytes)
        return bytes.error();
    switch (classify(bytes.value())) {
    case Form::plaintext:
        return std::optional<QString>{};
    case Form::damaged:
        return SecureLocalStorageError::invalidEnvelope(QStringLiteral("damaged sealed file"));
    case Form::sealed:
        break;
    }
    SecureResult<Envelope> envelope = decodeEnvelope(bytes.value().mid(magic().size()));
    if (!envelope)
        return envelope.error();
    return std::optional<QString>(envelope.value().keyID);
}

} // namespace hlv
