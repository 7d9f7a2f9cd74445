/*
 * Keeps one text in an encrypted file and decides, at load and at each assignment, whether the
 * stored text or the caller's text wins. Both paths read through one helper that tells a failed
 * read from an absent text. A failed load is remembered: the next assignment then has to read the
 * file before it may write. Failures are logged and come back as a status.
 */
#include "HLVPrototype/Settings/VocabularyStore.h"

#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Util/Utf8.h"
#include "HLVPrototype/Settings/SecureLocalFile.h"
#include "HLVPrototype/Settings/SettingsMigrations.h"

namespace hlv {

namespace {
constexpr const char* logCategory = "Settings";

// The stored text; nothing when it cannot be read or is not UTF-8 (logged as `event`).
std::optional<std::optional<QString>> readText(SecureLocalFile& storage, const char* event) {
    // Two levels: an empty outer optional means the read failed, an empty inner one that nothing
    // is stored, so callers must test both.
    SecureResult<std::optional<QByteArray>> stored = storage.read();
    QString text;
    if (!stored ||
        (stored.value() &&
         !Utf8::toQString(std::string_view(stored.value()->constData(), stored.value()->size()), text))) {
        Log::warning(logCategory, QStringLiteral("event=%1 error=\"%2\"")
                                      .arg(QLatin1String(event), stored ? QStringLiteral("not UTF-8")
                                                                        : stored.error().description()));
        return std::nullopt;
    }
    if (!stored.value())
        return std::optional<QString>{};
    return std::optional<QString>{text};
}
} // namespace

VocabularyStore::VocabularyStore(const QString& fileURL, QStringList legacyFileURLs,
                                 std::shared_ptr<LocalEncryptionKeyStore> keyStore)
    : m_storage(std::make_unique<SecureLocalFile>(fileURL, std::move(legacyFileURLs), std::move(keyStore))) {}

VocabularyStore::~VocabularyStore() = default;

VocabularyStore::Outcome VocabularyStore::load(const std::optional<QString>& plainText) {
    // Copies left by a save cut short still open with their keys; they go at every start.
    if (SecureResult<void> swept = m_storage->sweepInterruptedWrites(); !swept)
        Log::warning(
            logCategory,
            QStringLiteral("event=vocabulary_sweep_failed error=\"%1\"").arg(swept.error().description()));
    const std::optional<std::optional<QString>> stored = readText(*m_storage, "vocabulary_load_failed");
    if (!stored) {
        // Starts true and is lowered only here; a later assign() that manages to read the file
        // raises it again.
        m_loadedSuccessfully = false;
        return Outcome{SecureStorageStatus::unavailable, QString(), false};
    }
    // Stored text wins over `plainText`, which is then not reported as sealed.
    if (*stored)
        return Outcome{SecureStorageStatus::available, **stored, false};
    if (!plainText)
        return Outcome{SecureStorageStatus::available, QString(), false};
    // The text is handed back even when sealing fails; the false flag then tells the caller that
    // its plain copy is still needed.
    const bool sealed = SettingsMigrations::sealPlainTextVocabulary(*plainText, *m_storage);
    return Outcome{sealed ? SecureStorageStatus::available : SecureStorageStatus::unavailable, *plainText,
                   sealed};
}

VocabularyStore::Outcome VocabularyStore::assign(const QString& value, bool typedOverStoredText) {
    // After a failed load, assign("abc", true) still reads first: if the file now holds "xyz",
    // "xyz" comes back and "abc" is not written.
    if (!m_loadedSuccessfully || !typedOverStoredText) {
        const bool wasUnreadable = !m_loadedSuccessfully;
        const std::optional<std::optional<QString>> stored =
            readText(*m_storage, "vocabulary_still_unreadable");
        if (!stored)
            return Outcome{SecureStorageStatus::unavailable, std::nullopt, false};
        m_loadedSuccessfully = true;
        if (*stored) {
            if (wasUnreadable)
                Log::info(logCategory, QStringLiteral("event=vocabulary_readable_again stored=true"));
            return Outcome{SecureStorageStatus::available, **stored, false};
        }
        // Nothing is stored: the assignment has nothing to overwrite.
        if (wasUnreadable)
            Log::info(logCategory, QStringLiteral("event=vocabulary_readable_again stored=false"));
    }
    // An empty value erases the file instead of storing an encrypted empty text. A failure here
    // leaves `m_loadedSuccessfully` true, so the next text typed over the stored one is written
    // without a read.
    const SecureResult<void> result =
        value.isEmpty() ? m_storage->deleteCryptographically() : m_storage->write(value.toUtf8());
    if (!result)
        Log::warning(
            logCategory,
            QStringLiteral("event=vocabulary_save_failed error=\"%1\"").arg(result.error().description()));
    return Outcome{result ? SecureStorageStatus::available : SecureStorageStatus::unavailable, std::nullopt,
                   false};
}

} // namespace hlv
