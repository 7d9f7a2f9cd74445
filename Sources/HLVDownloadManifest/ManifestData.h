#pragma once

#include "HLVDownloadManifest/ApprovedModelDownload.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hlv {

// One file of the data file: its path inside its repository and, once pinned, its size and digest.
struct ManifestFileRecord {
    std::string identifier; // optional files only; speech-model files derive theirs from the path
    std::string repository;
    std::string path;
    std::optional<std::int64_t> size;
    std::optional<std::string> sha256;
};

// The approved-download data file as parsed and checked, before addresses are formed.
struct ManifestData {
    std::map<std::string, std::string> revisions; // repository -> revision (a branch until pinned)
    std::string speechRepository;
    std::vector<ManifestFileRecord> speechFiles;
    std::vector<ManifestFileRecord> optionalFiles;

    // Parses and checks the data file's JSON; the error text names the offending entry.
    static std::variant<ManifestData, std::string> parse(std::string_view json);

    // Entries (and repositories) that still lack a commit revision, a size or a digest.
    std::vector<std::string> unpinnedEntries() const;
};

// The lists as the rest of the code sees them.
struct ManifestTables {
    std::string parakeetRevision;
    std::vector<ApprovedModelDownload> parakeet;
    std::vector<ApprovedModelDownload> optional;
    std::vector<ApprovedModelDownload> all;
};

constexpr std::string_view kSpeechModelIdentifierPrefix = "parakeet:";

bool isCommitRevision(std::string_view text);
bool isLowercaseSha256(std::string_view text);
// An http(s) address ending with a slash, without characters that would need quoting.
bool isWellFormedBaseAddress(std::string_view text);

// Forms every entry's address from the base address. An unpinned file keeps an empty digest,
// which no file can match, so it can be listed but never verified.
ManifestTables buildManifestTables(const ManifestData& data, std::string_view baseAddress);

} // namespace hlv
