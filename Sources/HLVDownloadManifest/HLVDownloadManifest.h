#pragma once

#include "HLVDownloadManifest/ApprovedModelDownload.h"
#include "HLVDownloadManifest/ManifestData.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hlv {

// Every file the system is allowed to download, compiled in from the approved-downloads data
// file. The lists are built once on first use and never change afterwards (tests may swap in
// tables of their own).
class HLVDownloadManifest {
public:
    HLVDownloadManifest() = delete;

    static const std::string& parakeetRevision();
    // The required speech model's files, in table order.
    static const std::vector<ApprovedModelDownload>& parakeet();
    static const std::vector<ApprovedModelDownload>& optional();
    // parakeet() followed by optional().
    static const std::vector<ApprovedModelDownload>& all();

    // The first entry of all() whose identifier equals `identifier` exactly.
    static std::optional<ApprovedModelDownload> asset(std::string_view identifier);

    // Derived from the table; 0 while any speech-model size is unknown.
    static std::int64_t parakeetTotalByteCount();

    // The model hub's base address the build was configured with.
    static std::string_view baseAddress();

    // Replaces the compiled-in tables until reset with std::nullopt. Not thread-safe against
    // concurrent readers: tests call it before anything reads the lists.
    static void setTablesForTesting(std::optional<ManifestTables> tables);
};

} // namespace hlv
