/*
 * Turns the fixture's files into manifest tables by writing them out as a JSON data file and
 * parsing that text back, so the tables depend on ManifestData::parse accepting what dataFileJson
 * writes.
 */
#include "DownloadTestTables.h"
#include "TestSupport/Sha256Hex.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <variant>

namespace hlv::test {

std::string DownloadTestTables::dataFileJson() const {
    nlohmann::ordered_json speech = nlohmann::ordered_json::array();
    for (const auto& [path, contents] : files)
        speech.push_back({{"path", path}, {"size", contents.size()}, {"sha256", sha256Hex(contents)}});
    // Sizes and digests are computed from the contents, so they match whatever bytes a test puts
    // in. The explicit array() keeps the single optional entry a list of one.
    nlohmann::ordered_json data = {
        {"repositories", {{"test/speech", commit}, {"test/optional", commit}}},
        {"speechModel", {{"repository", "test/speech"}, {"files", speech}}},
        {"optional", nlohmann::ordered_json::array({{{"identifier", "opt:file"},
                                                     {"repository", "test/optional"},
                                                     {"path", "file.bin"},
                                                     {"size", optionalContents.size()},
                                                     {"sha256", sha256Hex(optionalContents)}}})}};
    return data.dump(2);
}

ManifestTables DownloadTestTables::tables(const std::string& baseAddress) const {
    auto parsed = ManifestData::parse(dataFileJson());
    // A data file that does not parse stops the test here with the parser's message.
    if (auto* error = std::get_if<std::string>(&parsed))
        throw std::runtime_error("test tables: " + *error);
    return buildManifestTables(std::get<ManifestData>(parsed), baseAddress);
}

} // namespace hlv::test
