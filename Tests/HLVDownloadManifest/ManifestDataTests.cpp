/*
 * Checks how manifest JSON is parsed, which entries count as unpinned, and how download tables are
 * built from the parsed data. ManifestData::parse gives either the data or an error string, and
 * the tests look at which one the variant holds. Most inputs are put together by dataFile() from
 * JSON fragments, so a test spells out only the part it is about. The last tests cover the checks
 * for base addresses, revisions and digests directly.
 */
#include "ManifestFixtures.h"

#include "HLVDownloadManifest/ManifestData.h"

#include <gtest/gtest.h>

namespace hlv {
namespace {

// Splices raw JSON text without checking it: repositories holds members without their braces, the
// two lists hold elements without their brackets. The speech repository is fixed as a/speech, so
// repositories has to give that name a revision unless its absence is the point of the test.
std::string dataFile(const std::string& repositories, const std::string& speechFiles,
                     const std::string& optional) {
    return R"({"repositories": {)" + repositories +
           R"(}, "speechModel": {"repository": "a/speech", "files": [)" + speechFiles +
           R"(]}, "optional": [)" + optional + "]}";
}

// Right length and lower-case hex, so these pass as a digest and a commit; the form tests below
// alter them by one character.
const std::string kDigest(64, 'c');
const std::string kRevision(40, 'e');

TEST(ManifestDataTest, RejectsMalformedDataNamingTheProblem) {
    struct Row {
        const char* name;
        std::string json;
        const char* mentions;
    };
    // Both repositories have a revision, so a row that uses this fails for its own fault and not
    // for a missing revision.
    const std::string repos = R"("a/speech": "main", "b/opt": "main")";
    // A speech file's identifier is "parakeet:" plus its path. That is why an optional entry
    // calling itself parakeet:x collides with speech file x, although their repositories and paths
    // differ.
    const Row rows[] = {
        {"not json", "{", "not a JSON object"},
        {"not an object", "[]", "not a JSON object"},
        {"parent folder in path", dataFile(repos, R"({"path": "../etc/passwd"})", ""), "../etc/passwd"},
        {"absolute path", dataFile(repos, R"({"path": "/etc/passwd"})", ""), "/etc/passwd"},
        {"empty component", dataFile(repos, R"({"path": "a//b"})", ""), "a//b"},
        {"query character", dataFile(repos, R"({"path": "a?b=c"})", ""), "a?b=c"},
        {"percent", dataFile(repos, R"({"path": "a%2e"})", ""), "a%2e"},
        {"space", dataFile(repos, R"({"path": "a b"})", ""), "a b"},
        {"no files", dataFile(repos, "", ""), "non-empty"},
        {"negative size", dataFile(repos, R"({"path": "x", "size": -1})", ""), "size"},
        {"fractional size", dataFile(repos, R"({"path": "x", "size": 1.5})", ""), "size"},
        {"upper-case digest",
         dataFile(repos, R"({"path": "x", "sha256": ")" + std::string(64, 'A') + R"("})", ""), "sha256"},
        {"short digest", dataFile(repos, R"({"path": "x", "sha256": "abc"})", ""), "sha256"},
        {"duplicate file", dataFile(repos, R"({"path": "x"}, {"path": "x"})", ""), "parakeet:x"},
        {"duplicate identifier across lists",
         dataFile(repos, R"({"path": "x"})",
                  R"({"identifier": "parakeet:x", "repository": "b/opt", "path": "y"})"),
         "parakeet:x"},
        {"optional without identifier",
         dataFile(repos, R"({"path": "x"})", R"({"repository": "b/opt", "path": "y"})"), "identifier"},
        {"repository without revision",
         dataFile(repos, R"({"path": "x"})", R"({"identifier": "o", "repository": "c/none", "path": "y"})"),
         "c/none"},
        {"repository not account/name", dataFile(R"("speech": "main")", R"({"path": "x"})", ""), "speech"},
        {"revision with odd characters", dataFile(R"("a/speech": "main?x")", R"({"path": "x"})", ""),
         "a/speech"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto parsed = ManifestData::parse(row.json);
        const auto* error = std::get_if<std::string>(&parsed);
        // Has to be an ASSERT: the next line dereferences the pointer, which is null when the
        // malformed text was accepted.
        ASSERT_TRUE(error);
        EXPECT_NE(error->find(row.mentions), std::string::npos) << *error;
    }
}

TEST(ManifestDataTest, ListsEveryUnpinnedRepositoryAndFile) {
    // Files x and w have both size and digest. File y lacks the digest and z the size, and either
    // gap makes a file unpinned. Of the repositories, a/speech is at a 40-digit commit and b/opt
    // at a branch, so b/opt is listed, ahead of the files.
    const auto json =
        dataFile(R"("a/speech": ")" + kRevision + R"(", "b/opt": "main")",
                 R"({"path": "x", "size": 3, "sha256": ")" + kDigest + R"("}, {"path": "y", "size": 4},
                                  {"path": "z", "sha256": ")" +
                     kDigest + R"("})",
                 R"({"identifier": "o", "repository": "b/opt", "path": "w", "size": 1, "sha256": ")" +
                     kDigest + R"("})");
    const auto parsed = ManifestData::parse(json);
    // The streamed std::get runs only when the assertion fails, when the variant holds the error
    // string; otherwise it would throw.
    ASSERT_TRUE(std::holds_alternative<ManifestData>(parsed)) << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<ManifestData>(parsed).unpinnedEntries(),
              (std::vector<std::string>{"repository b/opt (revision \"main\")", "parakeet:y", "parakeet:z"}));
}

TEST(ManifestDataTest, TheCoreMLFixtureIsFullyPinned) {
    EXPECT_TRUE(test::loadManifestData(test::coreMLFixturePath()).unpinnedEntries().empty());
}

TEST(ManifestDataTest, TheShippedDataFileParses) {
    EXPECT_NO_THROW(test::loadManifestData(HLV_SHIPPED_DOWNLOADS_FILE));
}

TEST(ManifestDataTest, UnpinnedFilesGetNoDigestAndNoSize) {
    const auto parsed = ManifestData::parse(
        dataFile(R"("a/speech": "main")", R"({"path": "dir/x.bin", "size": 7}, {"path": "y"})", ""));
    const auto tables = buildManifestTables(std::get<ManifestData>(parsed), "http://127.0.0.1:9/");
    ASSERT_EQ(tables.parakeet.size(), 2u);
    // The parts are base address, repository, "resolve", revision, path and the download query;
    // the base address brings its own closing slash.
    EXPECT_EQ(tables.parakeet[0].url, "http://127.0.0.1:9/a/speech/resolve/main/dir/x.bin?download=true");
    // A size without a digest is kept: 7 comes through while the digest stays empty. The file that
    // gives neither has no byte count at all, rather than zero.
    EXPECT_EQ(tables.parakeet[0].byteCount, 7);
    EXPECT_EQ(tables.parakeet[0].sha256, "");
    EXPECT_EQ(tables.parakeet[1].byteCount, std::nullopt);
    EXPECT_EQ(tables.parakeetRevision, "main");
}

TEST(ManifestDataTest, BaseAddressForm) {
    struct Row {
        const char* text;
        bool wellFormed;
    };
    // Port numbers, a bracketed IPv6 host and a path are accepted. Refused are a missing closing
    // slash, a scheme other than http or https, an empty host, and spaces, queries or percent
    // escapes, even when the text ends in a slash.
    const Row rows[] = {
        {"https://huggingface.co/", true},
        {"http://127.0.0.1:8080/", true},
        {"http://[::1]:8080/mirror/", true},
        {"https://huggingface.co", false},
        {"ftp://host/", false},
        {"https:///", false},
        {"", false},
        {"https://host/a b/", false},
        {"https://host/?q=/", false},
        {"https://host/%41/", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(isWellFormedBaseAddress(row.text), row.wellFormed) << row.text;
}

TEST(ManifestDataTest, RevisionAndDigestForms) {
    EXPECT_TRUE(isCommitRevision(kRevision));
    // One digit short, then upper case, then a branch name: a revision counts as a commit only as
    // 40 lower-case hex digits.
    EXPECT_FALSE(isCommitRevision(std::string(39, 'e')));
    EXPECT_FALSE(isCommitRevision(std::string(40, 'E')));
    EXPECT_FALSE(isCommitRevision("main"));
    EXPECT_TRUE(isLowercaseSha256(kDigest));
    // 65 characters, then 64 of which the last is not a hex digit.
    EXPECT_FALSE(isLowercaseSha256(kDigest + "0"));
    EXPECT_FALSE(isLowercaseSha256(std::string(63, 'c') + "g"));
}

} // namespace
} // namespace hlv
