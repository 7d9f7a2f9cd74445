#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

namespace hlv {

class Bundle;

// A verified copy of the models the complete edition ships, kept outside the bundle in a
// folder named after the exact set of files. Verifies a folder byte for byte and migrates the
// bundle's files into the store. Both operations block for as long as hashing takes: run
// them off the main thread.
class DirectCoreModelStore {
public:
    struct Artifact {
        QString path;   // relative, "/"-separated
        QString sha256; // 64 lower-case hexadecimal characters
        std::optional<std::int64_t> byteCount;

        bool operator==(const Artifact&) const = default;
    };

    enum class MigrationResult { alreadyVerified, migrated, failed };

    // The folder of the speech model inside the models folder and inside a set folder.
    static constexpr const char* kSpeechModelFolder = "parakeet-tdt-0.6b-v3";
    static constexpr const char* kLockFileName = ".migration.lock";
    static constexpr const char* kStagingPrefix = ".staging-";

    // Clones one file as a new file; false, leaving nothing at `destination`, when it cannot.
    using CloneFile = std::function<bool(const QString& source, const QString& destination)>;

    // `clone` defaults to a reflink clone (ModelFileVerifier::cloneFile).
    DirectCoreModelStore(QString bundleModels, QString storeRoot, std::vector<Artifact> artifacts,
                         CloneFile clone = {});

    // The store of this installation: only the complete edition distributed directly has one.
    static std::optional<DirectCoreModelStore> production(const Bundle& bundle,
                                                          const QString& applicationSupport);

    // The speech model's files below kSpeechModelFolder, then the shipped optional models the
    // manifest knows; built from the manifest on every call.
    static std::vector<Artifact> approvedArtifacts();
    // "direct-core-" and the first 16 hexadecimal digits of the SHA-256 of the sorted
    // "path:sha256" lines; independent of the list's order.
    static QString modelSetID(const std::vector<Artifact>& artifacts);
    static QString modelSetID() { return modelSetID(approvedArtifacts()); }

    const QString& bundleModels() const { return m_bundleModels; }
    const QString& storeRoot() const { return m_storeRoot; }
    const std::vector<Artifact>& artifacts() const { return m_artifacts; }
    // storeRoot / modelSetID of this store's artifacts.
    QString setFolder() const;

    // Whether `root` holds exactly correct copies of every artifact: no symbolic link on the
    // way, the exact size (checked before any hashing) and the digest.
    bool verify(const QString& root) const;

    // Makes sure the set folder holds a verified set, cloning the bundle's files when needed.
    // Where the file system cannot clone there is no migration (`failed`): copying would take
    // the models' size once more. Serialised with every other migration, in this process or
    // another, by a file lock. A stop request ends it before the next file, as `failed`.
    MigrationResult migrateUsingClone(std::stop_token stop = {}) const;

    static bool safeRelativePath(const QString& path);

private:
    void cleanStaleDirectories(const QString& prefix) const;
    bool verify(const QString& root, const std::stop_token& stop) const;

    QString m_bundleModels;
    QString m_storeRoot;
    std::vector<Artifact> m_artifacts;
    CloneFile m_clone;
};

} // namespace hlv
