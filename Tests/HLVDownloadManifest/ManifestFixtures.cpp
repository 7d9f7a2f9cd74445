/*
 * Reads fixture files and manifest data for the tests, and swaps the manifest's tables for a
 * scope. Unreadable files and data that does not parse become exceptions that name the path, so
 * callers get a usable value or a failed test.
 */
#include "ManifestFixtures.h"

#include "HLVDownloadManifest/HLVDownloadManifest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace hlv::test {

std::string readTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string coreMLFixturePath() {
    return std::string(HLV_TEST_FIXTURES) + "/ApprovedDownloads/coreml-speech-model.json";
}

ManifestData loadManifestData(const std::string& path) {
    auto parsed = ManifestData::parse(readTextFile(path));
    if (auto* error = std::get_if<std::string>(&parsed))
        throw std::runtime_error(path + ": " + *error);
    return std::get<ManifestData>(std::move(parsed));
}

ScopedManifestTables::ScopedManifestTables(ManifestTables tables) {
    HLVDownloadManifest::setTablesForTesting(std::move(tables));
}

ScopedManifestTables::~ScopedManifestTables() {
    // Clears the override instead of restoring an earlier one, so these scopes must not be nested.
    HLVDownloadManifest::setTablesForTesting(std::nullopt);
}

} // namespace hlv::test
