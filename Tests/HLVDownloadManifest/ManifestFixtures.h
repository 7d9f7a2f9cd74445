#pragma once

#include "HLVDownloadManifest/ManifestData.h"

#include <string>

namespace hlv::test {

std::string readTextFile(const std::string& path);
// The data file of the desktop build's table of the speech model (23 files, sizes and all).
std::string coreMLFixturePath();
ManifestData loadManifestData(const std::string& path);

// Swaps the manifest's tables for the duration of a test.
class ScopedManifestTables {
public:
    explicit ScopedManifestTables(ManifestTables tables);
    ~ScopedManifestTables();
    ScopedManifestTables(const ScopedManifestTables&) = delete;
    ScopedManifestTables& operator=(const ScopedManifestTables&) = delete;
};

} // namespace hlv::test
