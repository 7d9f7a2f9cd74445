#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace hlv {

class UserDefaults;

// One file of the required speech model.
struct ParakeetModelArtifact {
    QString path; // relative to the model folder, "/"-separated
    std::int64_t byteCount = 0;
    QString sha256; // 64 lower-case hexadecimal characters; empty while the manifest is unpinned

    bool operator==(const ParakeetModelArtifact&) const = default;
};

// The speech model's file table and its key files, with the checks of a model folder. The
// checks touch only the file system and may run on any thread; verifyArtifact hashes, so it
// never runs on the main thread.
class SpeechModelTable {
public:
    SpeechModelTable(std::vector<ParakeetModelArtifact> artifacts, QStringList keyFiles);

    // The manifest's speech-model table. Every file of it is one the speech worker loads, so
    // all of them are key files, in table order.
    static SpeechModelTable fromManifest();

    const std::vector<ParakeetModelArtifact>& artifacts() const { return m_artifacts; }
    const QStringList& keyFiles() const { return m_keyFiles; }
    std::int64_t totalByteCount() const { return m_total; }
    // The model's size as shown to the user: whole mebibytes, rounded up.
    std::int64_t displayMegabytes() const;

    // Quick check: every key file exists below `folder` with at least 1 byte. Reads no contents.
    bool validate(const QString& folder) const;
    // A regular file, no symbolic link on the way, of exactly byteCount bytes.
    static bool hasExpectedShape(const ParakeetModelArtifact& artifact, const QString& folder);
    // The shape, then the SHA-256 (read 1 MiB at a time).
    static bool verifyArtifact(const ParakeetModelArtifact& artifact, const QString& folder);
    // Every artifact verifies.
    bool verifyAll(const QString& folder) const;

    // Bytes of the receipted artifacts that still have their expected shape; hashes nothing.
    std::int64_t receiptedArtifactBytes(const QString& folder, const QSet<QString>& receipts) const;
    // `verifiedBytes` over the table's total, clamped to 0...1; 0 when the total is not positive.
    double fraction(std::int64_t verifiedBytes) const;

private:
    std::vector<ParakeetModelArtifact> m_artifacts;
    QStringList m_keyFiles;
    std::int64_t m_total = 0;
};

// The user-defaults list "model.parakeet.verified-artifacts": paths verified in the download
// folder, sorted, without duplicates. Main thread only (the defaults are).
class SpeechModelReceipts {
public:
    static constexpr const char* kVerifiedArtifactsKey = "model.parakeet.verified-artifacts";

    explicit SpeechModelReceipts(UserDefaults& defaults) : m_defaults(defaults) {}

    QSet<QString> paths() const;
    void setArtifactReceipt(const QString& path, bool verified);
    void recordAllArtifactReceipts(const SpeechModelTable& table);

private:
    void write(const QSet<QString>& paths);
    UserDefaults& m_defaults;
};

} // namespace hlv
