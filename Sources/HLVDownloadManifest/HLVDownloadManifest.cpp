/*
 * Serves the approved download lists from data compiled into the program. The first access parses
 * the embedded text and builds the tables, and later ones return references into that single copy.
 * Every list accessor goes through tables(), which prefers the test tables when they are set;
 * baseAddress() does not, and keeps returning the compiled-in address.
 */
#include "HLVDownloadManifest/HLVDownloadManifest.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <variant>

namespace hlv {

// Written by the build from the data file (see CMakeLists.txt).
extern const char kCompiledApprovedDownloads[];
extern const char kCompiledModelHubBaseAddress[];

namespace {

const ManifestTables& compiledTables() {
    // A function-local static is initialised once even when several threads arrive together, so
    // readers need no lock afterwards.
    static const ManifestTables tables = [] {
        auto parsed = ManifestData::parse(kCompiledApprovedDownloads);
        if (auto* error = std::get_if<std::string>(&parsed)) {
            // The build checks the same data, so this only happens with a corrupted binary.
            std::fprintf(stderr, "approved downloads unreadable: %s\n", error->c_str());
            std::abort();
        }
        return buildManifestTables(std::get<ManifestData>(parsed), kCompiledModelHubBaseAddress);
    }();
    return tables;
}

std::optional<ManifestTables>& testTables() {
    static std::optional<ManifestTables> tables;
    return tables;
}

const ManifestTables& tables() {
    // The result refers into the optional itself, so replacing or clearing the test tables
    // invalidates references handed out earlier.
    if (const auto& replaced = testTables())
        return *replaced;
    return compiledTables();
}

} // namespace

const std::string& HLVDownloadManifest::parakeetRevision() {
    return tables().parakeetRevision;
}
const std::vector<ApprovedModelDownload>& HLVDownloadManifest::parakeet() {
    return tables().parakeet;
}
const std::vector<ApprovedModelDownload>& HLVDownloadManifest::optional() {
    return tables().optional;
}
const std::vector<ApprovedModelDownload>& HLVDownloadManifest::all() {
    return tables().all;
}

std::optional<ApprovedModelDownload> HLVDownloadManifest::asset(std::string_view identifier) {
    for (const auto& entry : all())
        if (entry.identifier == identifier)
            return entry;
    return std::nullopt;
}

std::int64_t HLVDownloadManifest::parakeetTotalByteCount() {
    std::int64_t total = 0;
    for (const auto& entry : parakeet()) {
        // One missing size makes the whole sum 0, so a partial total is never taken for the real
        // one.
        if (!entry.byteCount)
            return 0;
        total += *entry.byteCount;
    }
    return total;
}

std::string_view HLVDownloadManifest::baseAddress() {
    return kCompiledModelHubBaseAddress;
}

void HLVDownloadManifest::setTablesForTesting(std::optional<ManifestTables> tables) {
    testTables() = std::move(tables);
}

} // namespace hlv
