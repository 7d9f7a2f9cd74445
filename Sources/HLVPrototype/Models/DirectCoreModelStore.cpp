/*
 * Builds the list of approved model files, derives a folder name from it and fills that folder
 * with verified clones of the bundle's files. A migration takes the file lock, sweeps old staging
 * folders, and stops there if the set already verifies. Otherwise it clones into a new staging
 * folder, verifies that, and only then swaps it into place. The lock must be held from the sweep
 * to the swap, because the sweep removes staging folders regardless of which process made them.
 */
#include "HLVPrototype/Models/DirectCoreModelStore.h"

#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Models/Files/ModelFileVerifier.h"
#include "HLVPrototype/Models/Files/OptionalModelStaging.h"

#include "HLVDownloadManifest/HLVDownloadManifest.h"
#include "HLVDownloadManifest/Sha256.h"
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Util/Uuid.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hlv {

namespace {

// The identifier is the key looked up in the download manifest; the path is relative to the models
// folder and is kept unchanged inside a set folder.
struct OptionalRow {
    const char* identifier;
    const char* path;
};
// The optional models the complete edition ships, where the bundle's models folder has them.
constexpr OptionalRow kShippedOptionalModels[] = {
    {"qwen:0.6b", "Qwen3-0.6B-GGUF/Qwen3-0.6B-Q8_0.gguf"},
    {"gemma:4-e2b", "Gemma-4-E2B-GGUF/gemma-4-E2B-it-Q4_0.gguf"},
    {"sage:encoder_model_quantized.onnx", "SAGE-95M-INT8/encoder_model_quantized.onnx"},
    {"sage:decoder_model_quantized.onnx", "SAGE-95M-INT8/decoder_model_quantized.onnx"},
    {"sage:vocab.json", "SAGE-95M-INT8/vocab.json"},
    {"sage:merges.txt", "SAGE-95M-INT8/merges.txt"},
};
// production() compares against this count to notice a row the manifest does not know.
constexpr std::size_t kShippedOptionalCount = std::size(kShippedOptionalModels);

QString joined(const QString& folder, const QString& relative) {
    return folder + QLatin1Char('/') + relative;
}

// Holds an exclusive flock on the store's lock file until destroyed.
class MigrationLock {
public:
    explicit MigrationLock(const QString& path) {
        // O_NOFOLLOW makes the open fail if the lock path is a symbolic link. O_CLOEXEC keeps the
        // descriptor out of programs the process starts, which could otherwise hold the lock after
        // this object has gone.
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0)
            return;
        int rc;
        do {
            // Blocks until the current holder lets go. The lock belongs to this open of the file,
            // so two migrations in the same process exclude each other as well. A signal can
            // interrupt the wait, hence the retry on EINTR.
            rc = ::flock(m_fd, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        m_locked = true;
    }
    ~MigrationLock() {
        if (m_locked)
            ::flock(m_fd, LOCK_UN);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    MigrationLock(const MigrationLock&) = delete;
    MigrationLock& operator=(const MigrationLock&) = delete;
    bool isLocked() const { return m_locked; }

private:
    int m_fd = -1;
    bool m_locked = false;
};

} // namespace

DirectCoreModelStore::DirectCoreModelStore(QString bundleModels, QString storeRoot,
                                           std::vector<Artifact> artifacts, CloneFile clone)
    : m_bundleModels(std::move(bundleModels)), m_storeRoot(std::move(storeRoot)),
      m_artifacts(std::move(artifacts)),
      m_clone(clone ? std::move(clone) : CloneFile(&ModelFileVerifier::cloneFile)) {}

std::vector<DirectCoreModelStore::Artifact> DirectCoreModelStore::approvedArtifacts() {
    std::vector<Artifact> result;
    const QString speechFolder = QLatin1String(kSpeechModelFolder) + QLatin1Char('/');
    for (const ApprovedModelDownload& entry : HLVDownloadManifest::parakeet()) {
        // Entries without a path are dropped here without an error; the shorter list then fails
        // the count check in production().
        if (!entry.relativePath)
            continue;
        result.push_back({speechFolder + QString::fromStdString(*entry.relativePath),
                          QString::fromStdString(entry.sha256), entry.byteCount});
    }
    // These rows carry no byte count, so verification of them rests on the digest alone.
    for (const OptionalRow& row : kShippedOptionalModels) {
        if (const auto entry = HLVDownloadManifest::asset(row.identifier))
            result.push_back(
                {QString::fromLatin1(row.path), QString::fromStdString(entry->sha256), std::nullopt});
    }
    return result;
}

// Artifacts b with digest 22 and a with digest 11 give the text "a:11", a newline, then "b:22",
// whichever came first in the list. Any changed path or digest therefore leads to a new folder
// name, while byteCount has no influence on it.
QString DirectCoreModelStore::modelSetID(const std::vector<Artifact>& artifacts) {
    std::vector<const Artifact*> sorted;
    for (const Artifact& a : artifacts)
        sorted.push_back(&a);
    // Byte order of the UTF-8 paths, stable for equal paths.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Artifact* a, const Artifact* b) {
        return a->path.toUtf8() < b->path.toUtf8();
    });
    QByteArray text;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0)
            text += '\n';
        text += sorted[i]->path.toUtf8() + ':' + sorted[i]->sha256.toUtf8();
    }
    return QStringLiteral("direct-core-") + QString::fromStdString(Sha256::of(text.toStdString())).left(16);
}

std::optional<DirectCoreModelStore> DirectCoreModelStore::production(const Bundle& bundle,
                                                                     const QString& applicationSupport) {
    const QVariantMap info = bundle.infoDictionary();
    if (distributionEdition(info) != DistributionEdition::complete)
        return std::nullopt;
    const QVariant channel = info.value(QStringLiteral("HLVDistributionChannel"));
    // The type is tested first so that a value of another type is not accepted through its
    // conversion to text.
    if (channel.typeId() != QMetaType::QString || channel.toString() != QLatin1String("developer-id"))
        return std::nullopt;
    auto artifacts = approvedArtifacts();
    // The list must be complete. With 2 speech files in the manifest, 2 + 6 = 8 artifacts are
    // expected; one skipped entry leaves 7, and the installation gets no store at all.
    if (artifacts.size() != HLVDownloadManifest::parakeet().size() + kShippedOptionalCount)
        return std::nullopt;
    if (bundle.rootPath().isEmpty())
        return std::nullopt;
    return DirectCoreModelStore(bundle.modelsPath(),
                                applicationSupport + QStringLiteral("/HLV/DirectCoreModels"),
                                std::move(artifacts));
}

QString DirectCoreModelStore::setFolder() const {
    return joined(m_storeRoot, modelSetID(m_artifacts));
}

bool DirectCoreModelStore::safeRelativePath(const QString& path) {
    return ModelFileVerifier::isSafeRelativePath(path);
}

bool DirectCoreModelStore::verify(const QString& root) const {
    return verify(root, {});
}

bool DirectCoreModelStore::verify(const QString& root, const std::stop_token& stop) const {
    // An empty list is refused because the loop below would otherwise accept any folder.
    if (m_artifacts.empty() || !ModelFileVerifier::isPlainDirectory(root))
        return false;
    for (const Artifact& artifact : m_artifacts) {
        // A stop gives the same false as a mismatch, so callers that must tell them apart check
        // the token themselves.
        if (stop.stop_requested())
            return false;
        // The walk below the root refuses unsafe paths and symbolic links on the way.
        if (!ModelFileVerifier::verifyFile(root, artifact.path, artifact.byteCount,
                                           artifact.sha256.toStdString()))
            return false;
    }
    return true;
}

// Call this only with the migration lock held; otherwise it could delete the staging folder
// another migration is still filling.
void DirectCoreModelStore::cleanStaleDirectories(const QString& prefix) const {
    DIR* dir = ::opendir(QFile::encodeName(m_storeRoot).constData());
    if (!dir)
        return;
    // Paths are collected first and removed after the directory is closed, so the listing is not
    // changed while it is being read.
    std::vector<QString> doomed;
    const QByteArray rawPrefix = QFile::encodeName(prefix);
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (!name.startsWith(rawPrefix))
            continue;
        struct stat info {};
        // The entry itself is examined, not what a link points to, so symbolic links and plain
        // files with the prefix stay where they are.
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(info.st_mode))
            doomed.push_back(joined(m_storeRoot, QFile::decodeName(name)));
    }
    ::closedir(dir);
    for (const QString& path : doomed)
        ModelFileVerifier::removeTree(path);
}

DirectCoreModelStore::MigrationResult DirectCoreModelStore::migrateUsingClone(std::stop_token stop) const {
    // 1. Check the list before touching the disk.
    if (m_artifacts.empty())
        return MigrationResult::failed;
    std::set<QString> paths;
    for (const Artifact& artifact : m_artifacts) {
        // Unsafe paths could lead outside the staging folder, and a duplicate would clone twice
        // onto the same target.
        if (!safeRelativePath(artifact.path) || !paths.insert(artifact.path).second)
            return MigrationResult::failed;
    }

    // 2.–3. The store root, a real folder.
    if (!QDir().mkpath(m_storeRoot) || !ModelFileVerifier::isPlainDirectory(m_storeRoot))
        return MigrationResult::failed;

    // 4. Exclusive lock, released on every way out.
    const MigrationLock lock(joined(m_storeRoot, QLatin1String(kLockFileName)));
    if (!lock.isLocked())
        return MigrationResult::failed;

    // 5. Leftovers of an interrupted migration.
    cleanStaleDirectories(QLatin1String(kStagingPrefix));

    // 6. Nothing to do when the set is already in place.
    const QString set = setFolder();
    if (verify(set, stop))
        return MigrationResult::alreadyVerified;
    // Without this check, a verification cut short by a stop would look like a bad set and start
    // the cloning.
    if (stop.stop_requested())
        return MigrationResult::failed;

    // 7.–8. Clone every file into a fresh staging folder.
    const QString staging = joined(m_storeRoot, QLatin1String(kStagingPrefix) + makeUuidString());
    // Every failure from here on goes through this, so no partly filled staging folder is
    // deliberately left behind.
    const auto failAndClean = [&] {
        ModelFileVerifier::removeTree(staging);
        return MigrationResult::failed;
    };
    if (!QDir().mkpath(staging))
        return failAndClean();
    for (const Artifact& artifact : m_artifacts) {
        if (stop.stop_requested())
            return failAndClean();
        const QString target = joined(staging, artifact.path);
        // Artifacts lie in subfolders: SAGE-95M-INT8/vocab.json needs its parent folder in staging
        // before the clone can create the file.
        if (!QDir().mkpath(QFileInfo(target).path()))
            return failAndClean();
        if (!m_clone(joined(m_bundleModels, artifact.path), target))
            return failAndClean();
    }

    // 9. The copy must verify before it may replace anything.
    if (!verify(staging, stop))
        return failAndClean();

    // 10. Put it in place. A set that failed verification is exchanged with the new one in one
    // step, so a crash never leaves the store without a set; the old one is then removed.
    const auto aside = [this] {
        // The name carries the staging prefix so that, if a crash leaves this folder behind, the
        // next migration's sweep removes it.
        return joined(m_storeRoot, QLatin1String(kStagingPrefix) + makeUuidString());
    };
    // A result that tests true means the replacement failed.
    if (OptionalModelStaging::replaceFolder(staging, set, aside))
        return failAndClean();
    return MigrationResult::migrated;
}

} // namespace hlv
