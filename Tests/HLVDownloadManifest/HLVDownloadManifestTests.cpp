/*
 * Checks the download manifest's lists, lookup and entry equality against known tables. The CoreML
 * tests hold a ScopedManifestTables built from a fixture file, so they can name exact counts,
 * positions and sizes. The shipped-table tests set nothing up: they read the table the build
 * compiles in, and one of them compares it with its data file. Both kinds go through the same
 * static functions of HLVDownloadManifest, so which table a test sees depends on whether a
 * ScopedManifestTables is alive.
 */
#include "ManifestFixtures.h"

#include "HLVDownloadManifest/HLVDownloadManifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <regex>
#include <set>
#include <thread>

namespace hlv {
namespace {

constexpr const char* kHub = "https://huggingface.co/";

class CoreMLTableTest : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture object for each test, so the CoreML table is built anew and
    // held by this member until that test's object is destroyed.
    test::ScopedManifestTables tables{
        buildManifestTables(test::loadManifestData(test::coreMLFixturePath()), kHub)};
};

TEST_F(CoreMLTableTest, ListsHaveTheirSizesAndAllIsParakeetThenOptional) {
    EXPECT_EQ(HLVDownloadManifest::parakeet().size(), 23u);
    EXPECT_EQ(HLVDownloadManifest::optional().size(), 8u);
    ASSERT_EQ(HLVDownloadManifest::all().size(), 31u);
    EXPECT_TRUE(std::equal(HLVDownloadManifest::parakeet().begin(), HLVDownloadManifest::parakeet().end(),
                           HLVDownloadManifest::all().begin()));
    // The optional part starts at index 23, right after the 23 speech files, and its 8 entries end
    // at 31. The size assertion above stops the test first if all() is shorter, which could carry
    // this comparison past its end.
    EXPECT_TRUE(std::equal(HLVDownloadManifest::optional().begin(), HLVDownloadManifest::optional().end(),
                           HLVDownloadManifest::all().begin() + 23));
}

TEST_F(CoreMLTableTest, EveryEntryHasAUniqueIdentifierADigestAndAPinnedAddress) {
    // The part after resolve/ must be 40 lowercase hexadecimal digits, a fixed revision, so an
    // address with resolve/main/ would fail. The path after it may hold further slashes, as in
    // Encoder.mlmodelc/weights/weight.bin, while owner and repository are one segment each.
    const std::regex address(
        R"(^https://huggingface\.co/[A-Za-z0-9._-]+/[A-Za-z0-9._-]+/resolve/[0-9a-f]{40}/)"
        R"([A-Za-z0-9._/-]+\?download=true$)");
    const std::regex digest("^[0-9a-f]{64}$");
    std::set<std::string> identifiers;
    for (const auto& entry : HLVDownloadManifest::all()) {
        SCOPED_TRACE(entry.identifier);
        // insert() gives false in second when the identifier is already in the set, so a duplicate
        // fails at its second appearance.
        EXPECT_TRUE(identifiers.insert(entry.identifier).second);
        EXPECT_TRUE(std::regex_match(entry.url, address)) << entry.url;
        EXPECT_TRUE(std::regex_match(entry.sha256, digest));
    }
}

TEST_F(CoreMLTableTest, SpeechModelEntriesFollowTheirPathsAndAddUpToTheModelSize) {
    const auto& parakeet = HLVDownloadManifest::parakeet();
    for (const auto& entry : parakeet) {
        // Stops at an entry without a path or size, as the lines below and the sum further down
        // dereference them.
        ASSERT_TRUE(entry.relativePath && entry.byteCount);
        EXPECT_EQ(entry.identifier, "parakeet:" + *entry.relativePath);
        EXPECT_EQ(entry.url, std::string(kHub) + "FluidInference/parakeet-tdt-0.6b-v3-coreml/resolve/" +
                                 HLVDownloadManifest::parakeetRevision() + "/" + *entry.relativePath +
                                 "?download=true");
    }
    EXPECT_EQ(parakeet.front().relativePath, "Decoder.mlmodelc/analytics/coremldata.bin");
    EXPECT_EQ(parakeet[9].relativePath, "Encoder.mlmodelc/weights/weight.bin");
    EXPECT_EQ(parakeet[9].byteCount, 445'187'200);
    EXPECT_EQ(parakeet.back().relativePath, "parakeet_vocab.json");
    EXPECT_EQ(HLVDownloadManifest::parakeetTotalByteCount(), 483'256'769);
    // The start value sets the type of the running total. A plain 0 would make it int and narrow
    // each partial sum; the 64-bit zero keeps byte counts whole.
    const auto sum = std::accumulate(parakeet.begin(), parakeet.end(), std::int64_t{0},
                                     [](std::int64_t total, const auto& e) { return total + *e.byteCount; });
    EXPECT_EQ(sum, 483'256'769);
}

TEST_F(CoreMLTableTest, TheTwoVocabularyFilesCarryTheSameSizeAndDigest) {
    const auto v3 = HLVDownloadManifest::asset("parakeet:parakeet_v3_vocab.json");
    const auto plain = HLVDownloadManifest::asset("parakeet:parakeet_vocab.json");
    ASSERT_TRUE(v3 && plain);
    EXPECT_EQ(v3->sha256, plain->sha256);
    EXPECT_EQ(v3->byteCount, plain->byteCount);
    EXPECT_NE(v3->url, plain->url);
}

TEST_F(CoreMLTableTest, OptionalEntriesHaveNoPathOrSizeAndUseTheirFileNameInTheAddress) {
    struct Row {
        const char* identifier;
        const char* repository;
        const char* file;
    };
    const Row rows[] = {
        {"gemma:4-e2b", "ggml-org/gemma-4-E2B-it-GGUF", "gemma-4-E2B-it-Q4_0.gguf"},
        {"qwen:0.6b", "Qwen/Qwen3-0.6B-GGUF", "Qwen3-0.6B-Q8_0.gguf"},
        {"qwen:1.7b", "Qwen/Qwen3-1.7B-GGUF", "Qwen3-1.7B-Q8_0.gguf"},
        {"qwen:4b", "Qwen/Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf"},
        {"sage:encoder_model_quantized.onnx", "ulmot42/voice-sage95m-int8", "encoder_model_quantized.onnx"},
        {"sage:decoder_model_quantized.onnx", "ulmot42/voice-sage95m-int8", "decoder_model_quantized.onnx"},
        {"sage:vocab.json", "ulmot42/voice-sage95m-int8", "vocab.json"},
        {"sage:merges.txt", "ulmot42/voice-sage95m-int8", "merges.txt"},
    };
    const auto& optional = HLVDownloadManifest::optional();
    // The loop indexes rows by the position in optional(), so a longer list has to stop the test
    // here.
    ASSERT_EQ(optional.size(), std::size(rows));
    std::set<std::string> sageRevisions;
    for (std::size_t i = 0; i < optional.size(); ++i) {
        SCOPED_TRACE(rows[i].identifier);
        EXPECT_EQ(optional[i].identifier, rows[i].identifier);
        EXPECT_FALSE(optional[i].relativePath);
        EXPECT_FALSE(optional[i].byteCount);
        const std::string prefix = std::string(kHub) + rows[i].repository + "/resolve/";
        EXPECT_TRUE(optional[i].url.starts_with(prefix));
        EXPECT_TRUE(optional[i].url.ends_with(std::string("/") + rows[i].file + "?download=true"));
        // Right after the prefix come the 40 characters of the revision. The four sage files put
        // theirs in one set, so a single element at the end means they all come from the same
        // revision.
        if (optional[i].identifier.starts_with("sage:"))
            sageRevisions.insert(optional[i].url.substr(prefix.size(), 40));
    }
    EXPECT_EQ(sageRevisions.size(), 1u);
}

TEST_F(CoreMLTableTest, LookupIsExactAndCaseSensitive) {
    struct Row {
        std::string identifier;
        bool found;
    };
    const Row rows[] = {
        {"parakeet:config.json", true},
        {"Parakeet:config.json", false},
        {"parakeet:Config.json", false},
        {"parakeet:", false},
        {"", false},
        {"config.json", false},
        {"parakeet:config.json ", false},
        {" parakeet:config.json", false},
        {"sage:vocab.json", true},
        {"sage:", false},
        {"qwen:4b", true},
        {"QWEN:4b", false},
        {"approved-asset:qwen:4b", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("\"" + row.identifier + "\"");
        const auto entry = HLVDownloadManifest::asset(row.identifier);
        EXPECT_EQ(entry.has_value(), row.found);
        // Absent is the right result for many rows, so the entry is read only when there is one.
        if (entry) {
            EXPECT_EQ(entry->identifier, row.identifier);
        }
    }
}

TEST_F(CoreMLTableTest, LookupGivesTheWholeEntry) {
    const auto config = HLVDownloadManifest::asset("parakeet:config.json");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->relativePath, "config.json");
    EXPECT_EQ(config->byteCount, 2);
    EXPECT_EQ(*config, HLVDownloadManifest::parakeet()[20]);
    const auto vocab = HLVDownloadManifest::asset("sage:vocab.json");
    ASSERT_TRUE(vocab);
    EXPECT_FALSE(vocab->relativePath);
    EXPECT_FALSE(vocab->byteCount);
}

TEST(ApprovedModelDownloadTest, EqualityComparesAllFiveFieldsAbsentOnlyEqualToAbsent) {
    const ApprovedModelDownload base{"a", "https://h/x", std::string(64, 'a'), std::nullopt, std::nullopt};
    auto withPath = base;
    // An empty path and a size of 0 are values, so they differ from the absent fields of base.
    withPath.relativePath = "";
    auto withSize = base;
    withSize.byteCount = 0;
    auto otherDigest = base;
    otherDigest.sha256 = std::string(64, 'b');
    auto otherUrl = base;
    otherUrl.url = "https://h/y";
    EXPECT_EQ(base, ApprovedModelDownload(base));
    EXPECT_NE(base, withPath);
    EXPECT_NE(base, withSize);
    EXPECT_NE(base, otherDigest);
    EXPECT_NE(base, otherUrl);
}

// The table the build compiles in: the ONNX export our speech worker runs, plus the optional files.
TEST(ShippedTableTest, SpeechModelIsTheOnnxExportAndOptionalFilesAreThePartsEight) {
    // The file is read at run time while the manifest holds what was compiled in, so the loop
    // below shows that the two agree in order, path and size.
    const auto data = test::loadManifestData(HLV_SHIPPED_DOWNLOADS_FILE);
    EXPECT_EQ(data.speechRepository, "istupakov/parakeet-tdt-0.6b-v3-onnx");
    const auto& parakeet = HLVDownloadManifest::parakeet();
    ASSERT_EQ(parakeet.size(), data.speechFiles.size());
    for (std::size_t i = 0; i < parakeet.size(); ++i) {
        EXPECT_EQ(parakeet[i].relativePath, data.speechFiles[i].path);
        EXPECT_EQ(parakeet[i].identifier, "parakeet:" + data.speechFiles[i].path);
        EXPECT_EQ(parakeet[i].byteCount, data.speechFiles[i].size);
        EXPECT_TRUE(parakeet[i].url.starts_with(std::string(HLV_CONFIGURED_BASE_ADDRESS) +
                                                "istupakov/parakeet-tdt-0.6b-v3-onnx/resolve/"));
    }
    for (const char* path :
         {"config.json", "vocab.txt", "encoder-model.int8.onnx", "decoder_joint-model.int8.onnx"})
        EXPECT_TRUE(HLVDownloadManifest::asset(std::string("parakeet:") + path)) << path;
    std::vector<std::string> optional;
    for (const auto& entry : HLVDownloadManifest::optional())
        optional.push_back(entry.identifier);
    EXPECT_EQ(optional, (std::vector<std::string>{"gemma:4-e2b", "qwen:0.6b", "qwen:1.7b", "qwen:4b",
                                                  "sage:encoder_model_quantized.onnx",
                                                  "sage:decoder_model_quantized.onnx", "sage:vocab.json",
                                                  "sage:merges.txt"}));
    EXPECT_EQ(HLVDownloadManifest::all().size(), parakeet.size() + 8);
    EXPECT_EQ(HLVDownloadManifest::baseAddress(), HLV_CONFIGURED_BASE_ADDRESS);
}

TEST(ShippedTableTest, UnpinnedEntriesCarryNoDigestSoNoFileCanPass) {
    for (const auto& entry : HLVDownloadManifest::all()) {
        // Pinned entries are passed over. What is left must have an empty digest, so a malformed
        // one fails here, and must not state a size.
        if (isLowercaseSha256(entry.sha256))
            continue;
        EXPECT_TRUE(entry.sha256.empty()) << entry.identifier;
        EXPECT_FALSE(entry.byteCount) << entry.identifier;
    }
}

TEST(ShippedTableTest, FirstUseFromManyThreadsSeesOneTable) {
    // Each thread writes only its own element and the vector never grows, so no lock is needed;
    // the joins come before the elements are read.
    std::vector<const void*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &HLVDownloadManifest::all(); });
    for (auto& thread : threads)
        thread.join();
    // Addresses are compared, not contents: 8 equal pointers mean that all() gave each thread the
    // same object.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), seen.front()), static_cast<long>(seen.size()));
}

} // namespace
} // namespace hlv
