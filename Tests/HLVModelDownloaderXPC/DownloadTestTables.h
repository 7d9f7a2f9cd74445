#pragma once

#include "HLVDownloadManifest/ManifestData.h"
#include "TestSupport/Sha256Hex.h"

#include <map>
#include <string>

namespace hlv::test {

// A speech-model table of `files` (path -> contents) in repository "test/speech" at a fixed
// commit, plus one optional entry "opt:file" with `optionalContents`, addressed at `baseAddress`.
struct DownloadTestTables {
    static constexpr const char* commit = "0123456789abcdef0123456789abcdef01234567";
    std::map<std::string, std::string> files;
    std::string optionalContents = "optional file";

    std::string dataFileJson() const;
    ManifestTables tables(const std::string& baseAddress) const;
    // Where the loopback server must serve `path` for the table's address.
    static std::string servedPath(const std::string& path) {
        return std::string("test/speech/resolve/") + commit + "/" + path;
    }
};

} // namespace hlv::test
