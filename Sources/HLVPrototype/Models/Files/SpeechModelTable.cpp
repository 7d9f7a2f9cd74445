/*
 * Holds the list of files that make up the speech model, checks a folder against it, and stores
 * which files have already been verified. The checks grow in cost: validate looks for non-empty
 * key files, hasExpectedShape compares exact sizes, and verifyArtifact hashes the contents.
 * Receipts let progress be worked out from sizes without hashing again, but they count only
 * together with a matching size on disk.
 */
#include "HLVPrototype/Models/Files/SpeechModelTable.h"

#include "HLVPrototype/Models/Files/ModelFileVerifier.h"

#include "HLVDownloadManifest/HLVDownloadManifest.h"
#include "HLVPlatform/Defaults/UserDefaults.h"

#include <QFileInfo>

#include <algorithm>

namespace hlv {

namespace {
constexpr std::int64_t kMebibyte = 1'048'576;
}

SpeechModelTable::SpeechModelTable(std::vector<ParakeetModelArtifact> artifacts, QStringList keyFiles)
    : m_artifacts(std::move(artifacts)), m_keyFiles(std::move(keyFiles)) {
    // Sums the member, as the parameter has been moved from by now.
    for (const auto& artifact : m_artifacts)
        m_total += artifact.byteCount;
}

SpeechModelTable SpeechModelTable::fromManifest() {
    std::vector<ParakeetModelArtifact> artifacts;
    QStringList keys;
    for (const ApprovedModelDownload& entry : HLVDownloadManifest::parakeet()) {
        if (!entry.relativePath)
            continue;
        // An unpinned entry has no size and no digest: listed, but it never verifies.
        ParakeetModelArtifact artifact{QString::fromStdString(*entry.relativePath),
                                       entry.byteCount.value_or(0), QString::fromStdString(entry.sha256)};
        // The path has to be copied before the next line moves the artifact away.
        keys.push_back(artifact.path);
        artifacts.push_back(std::move(artifact));
    }
    return SpeechModelTable(std::move(artifacts), std::move(keys));
}

std::int64_t SpeechModelTable::displayMegabytes() const {
    // Adding one less than a mebibyte before dividing rounds up: 1,048,576 bytes give 1 and
    // 1,048,577 give 2.
    return m_total <= 0 ? 0 : (m_total + kMebibyte - 1) / kMebibyte;
}

bool SpeechModelTable::validate(const QString& folder) const {
    // Without this, an empty key list would pass the loop and any folder would count as a model.
    if (m_keyFiles.isEmpty())
        return false;
    for (const QString& key : m_keyFiles) {
        // QFileInfo follows symbolic links, so a linked file passes here although hasExpectedShape
        // refuses it.
        const QFileInfo info(folder + QLatin1Char('/') + key);
        if (!info.exists() || info.size() < 1)
            return false;
    }
    return true;
}

bool SpeechModelTable::hasExpectedShape(const ParakeetModelArtifact& artifact, const QString& folder) {
    const auto size = ModelFileVerifier::regularFileSize(folder, artifact.path);
    return size && *size == artifact.byteCount;
}

bool SpeechModelTable::verifyArtifact(const ParakeetModelArtifact& artifact, const QString& folder) {
    return ModelFileVerifier::verifyFile(folder, artifact.path, artifact.byteCount,
                                         artifact.sha256.toStdString());
}

bool SpeechModelTable::verifyAll(const QString& folder) const {
    // all_of is true for an empty range, so an empty table has to be refused separately.
    if (m_artifacts.empty())
        return false;
    return std::all_of(m_artifacts.begin(), m_artifacts.end(),
                       [&](const ParakeetModelArtifact& a) { return verifyArtifact(a, folder); });
}

std::int64_t SpeechModelTable::receiptedArtifactBytes(const QString& folder,
                                                      const QSet<QString>& receipts) const {
    std::int64_t sum = 0;
    // A receipt alone is not enough: with receipts for files of 100 and 50 bytes, the second since
    // cut short, the sum is 100.
    for (const auto& artifact : m_artifacts)
        if (receipts.contains(artifact.path) && hasExpectedShape(artifact, folder))
            sum += artifact.byteCount;
    return sum;
}

double SpeechModelTable::fraction(std::int64_t verifiedBytes) const {
    if (m_total <= 0)
        return 0.0;
    // Divides as doubles, since integer division would give 0 for any partial count: 250 of 1000
    // bytes is 0.25.
    return std::clamp(double(verifiedBytes) / double(m_total), 0.0, 1.0);
}

QSet<QString> SpeechModelReceipts::paths() const {
    const auto list = m_defaults.stringArrayValue(QLatin1String(kVerifiedArtifactsKey));
    if (!list)
        return {};
    return QSet<QString>(list->begin(), list->end());
}

void SpeechModelReceipts::write(const QSet<QString>& paths) {
    QStringList sorted(paths.begin(), paths.end());
    // A QSet has no fixed order; sorting makes equal sets give the same stored list.
    std::sort(sorted.begin(), sorted.end());
    m_defaults.set(QLatin1String(kVerifiedArtifactsKey), sorted);
}

// Reads the stored list, changes one path and writes the whole list back, so overlapping calls
// could lose a change.
void SpeechModelReceipts::setArtifactReceipt(const QString& path, bool verified) {
    QSet<QString> current = paths();
    if (verified)
        current.insert(path);
    else
        current.remove(path);
    write(current);
}

// Replaces the stored list, so receipts for paths outside `table` disappear.
void SpeechModelReceipts::recordAllArtifactReceipts(const SpeechModelTable& table) {
    QSet<QString> all;
    for (const auto& artifact : table.artifacts())
        all.insert(artifact.path);
    write(all);
}

} // namespace hlv
