#include "DerivedModelFile.h"
#include "Recognizer.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <set>
#include <sys/stat.h>

namespace hlv::speech {
namespace {

namespace fs = std::filesystem;

const std::string kScript = std::string(HLV_TINY_MODELS) + "/script";
const std::string kProbe = std::string(HLV_TINY_MODELS) + "/probe";
const std::string kWeighted = std::string(HLV_TINY_MODELS) + "/weighted";

std::string readAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void writeAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename() != ".lock")
            names.insert(entry.path().filename().string());
    return names;
}

// The weights file beside a derived graph.
std::string weightsOf(const std::string& graph) {
    const std::string extension = DerivedModelFile::kExtension;
    return graph.substr(0, graph.size() - extension.size()) + DerivedModelFile::kWeightsExtension;
}

// What a finished copy of a model with this base name leaves in its folder.
std::set<std::string> copyNames(const std::string& base) {
    return {base + ".optimized.onnx", base + ".optimized.onnx.json", base + ".weights"};
}

// A model file and a derived folder of the test's own, with a builder that writes a copy
// made from the model's bytes, graph and weights, and counts its calls.
class DerivedCopy : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        source = m_dir.filePath("model").toStdString() + "/encoder-model.int8.onnx";
        folder = m_dir.filePath("derived").toStdString();
        fs::create_directories(fs::path(source).parent_path());
        writeAll(source, "model bytes " + std::string(4096, 'w'));
        build = [this](const std::string& from, const std::string& to, const std::string& weights,
                       std::string*) {
            ++builds;
            writeAll(to, "copy of " + readAll(from));
            writeAll(fs::path(to).parent_path() / weights, "weights of " + readAll(from));
            return true;
        };
    }
    DerivedModelFile::Prepared prepare() { return DerivedModelFile::prepare(source, folder, build); }

    QTemporaryDir m_dir;
    std::string source, folder;
    int builds = 0;
    DerivedModelFile::Builder build;
};

TEST_F(DerivedCopy, isBuiltOnceAndThenUsedAsItIs) {
    // What an earlier version of the worker made of the same model goes.
    const std::string base = DerivedModelFile::baseName(source, DerivedModelFile::sha256OfFile(source));
    fs::create_directories(folder);
    writeAll(folder + "/" + base + ".ort", "a copy in another format");
    writeAll(folder + "/" + base + ".ort.json", "{}");

    const auto first = prepare();
    ASSERT_FALSE(first.path.empty()) << first.error;
    EXPECT_TRUE(first.rebuilt);
    EXPECT_EQ(readAll(first.path), "copy of " + readAll(source));
    EXPECT_EQ(readAll(weightsOf(first.path)), "weights of " + readAll(source));
    EXPECT_EQ(namesIn(folder), copyNames(base));

    const auto second = prepare();
    EXPECT_EQ(second.path, first.path);
    EXPECT_FALSE(second.rebuilt);
    EXPECT_EQ(builds, 1);
}

// Each way the copy can stop matching its model leads to a new copy of the model as it is now,
// and nothing of the old one stays behind.
TEST_F(DerivedCopy, isRebuiltWhenItNoLongerMatches) {
    struct Case {
        const char* what;
        std::function<void(const std::string& copy)> change;
    };
    const std::vector<Case> cases{
        {"model file replaced",
         [&](const std::string&) { writeAll(source, "another model " + std::string(99, 'x')); }},
        {"model file changed in place, same size",
         [&](const std::string&) {
             std::string bytes = readAll(source);
             bytes[20] ^= 1;
             writeAll(source, bytes);
         }},
        {"copy changed, same size",
         [](const std::string& copy) {
             std::string bytes = readAll(copy);
             bytes[bytes.size() / 2] ^= 1;
             writeAll(copy, bytes);
         }},
        {"copy cut short", [](const std::string& copy) { fs::resize_file(copy, fs::file_size(copy) / 2); }},
        {"copy gone", [](const std::string& copy) { fs::remove(copy); }},
        {"weights changed, same size",
         [](const std::string& copy) {
             std::string bytes = readAll(weightsOf(copy));
             bytes[bytes.size() - 1] ^= 1;
             writeAll(weightsOf(copy), bytes);
         }},
        {"weights cut short",
         [](const std::string& copy) {
             fs::resize_file(weightsOf(copy), fs::file_size(weightsOf(copy)) - 1);
         }},
        {"weights gone", [](const std::string& copy) { fs::remove(weightsOf(copy)); }},
        {"record gone", [](const std::string& copy) { fs::remove(copy + ".json"); }},
        {"record of another runtime or processor",
         [](const std::string& copy) {
             std::string record = readAll(copy + ".json");
             const std::string environment = DerivedModelFile::environmentSignature();
             record.replace(record.find(environment), environment.size(), "onnxruntime 0.0.1; cpu 0");
             writeAll(copy + ".json", record);
         }},
        {"record not JSON", [](const std::string& copy) { writeAll(copy + ".json", "{\"source_sha256\":"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = prepare();
        ASSERT_FALSE(before.path.empty()) << before.error;
        const int buildsBefore = builds;
        c.change(before.path);

        const auto after = prepare();
        ASSERT_FALSE(after.path.empty()) << after.error;
        EXPECT_TRUE(after.rebuilt);
        EXPECT_EQ(builds, buildsBefore + 1);
        EXPECT_EQ(readAll(after.path), "copy of " + readAll(source));
        EXPECT_EQ(readAll(weightsOf(after.path)), "weights of " + readAll(source));
        const std::string base = DerivedModelFile::baseName(source, DerivedModelFile::sha256OfFile(source));
        EXPECT_EQ(namesIn(folder), copyNames(base));
    }
}

TEST_F(DerivedCopy, aFailedBuildLeavesNothingAndSaysWhy) {
    build = [](const std::string&, const std::string& to, const std::string& weights, std::string* error) {
        writeAll(to, "half a cop");
        writeAll(fs::path(to).parent_path() / weights, "half the wei");
        *error = "disk full";
        return false;
    };
    const auto prepared = prepare();
    EXPECT_TRUE(prepared.path.empty());
    EXPECT_EQ(prepared.error, "disk full");
    EXPECT_TRUE(namesIn(folder).empty());
}

// A graph whose weights are all small keeps them in itself; its copy has an empty weights file.
TEST_F(DerivedCopy, aGraphWithoutLargeWeightsIsUsedAgainAsItIs) {
    build = [this](const std::string& from, const std::string& to, const std::string&, std::string*) {
        ++builds;
        writeAll(to, "copy of " + readAll(from));
        return true;
    };
    const auto first = prepare();
    ASSERT_FALSE(first.path.empty()) << first.error;
    EXPECT_EQ(fs::file_size(weightsOf(first.path)), 0u);
    const auto second = prepare();
    EXPECT_EQ(second.path, first.path);
    EXPECT_FALSE(second.rebuilt);
    EXPECT_EQ(builds, 1);
}

TEST_F(DerivedCopy, copiesOfOtherModelFilesAreLeftAlone) {
    const std::string other = folder + "/decoder_joint-model.int8.0123456789abcdef.optimized.onnx";
    fs::create_directories(folder);
    writeAll(other, "another model's copy");
    ASSERT_FALSE(prepare().path.empty());
    writeAll(source, "the next version of the model");
    ASSERT_FALSE(prepare().path.empty());
    EXPECT_TRUE(fs::exists(other));
}

std::vector<float> tone(size_t count) {
    std::vector<float> x(count);
    for (size_t n = 0; n < count; ++n)
        x[n] = float(0.25 * std::sin(2 * std::numbers::pi * 300.0 * double(n) / 16000.0) +
                     0.05 * std::sin(double(n) * 0.37));
    return x;
}

// The optimised copy of a real graph gives what the graph gives; a large weight goes to the
// copy's weights file, and the graph finds it there.
TEST(DerivedEncoder, convertedCopyGivesTheSameResultsAsTheModelFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string folder = dir.filePath("derived").toStdString();
    const auto features = LogMelFeatures().compute(tone(16000).data(), 16000);
    for (const std::string& model : {kScript, kProbe, kWeighted}) {
        SCOPED_TRACE(model);
        const auto direct = Recognizer::load(model, "int8");
        const auto derived = Recognizer::load(model, "int8", folder);
        EXPECT_EQ(direct->model().encoderSource(), model + "/encoder-model.int8.onnx");
        EXPECT_EQ(fs::path(derived->model().encoderSource()).parent_path(), fs::path(folder));
        EXPECT_TRUE(derived->model().encoderSource().ends_with(DerivedModelFile::kExtension));
        EXPECT_TRUE(derived->model().derivedFailure().empty());
        if (model == kWeighted) {
            EXPECT_GE(fs::file_size(weightsOf(derived->model().encoderSource())), 1024u * 1024u * 4u);
            EXPECT_LT(fs::file_size(derived->model().encoderSource()), 1024u * 1024u);
        }

        const EncodedAudio a = direct->model().encode(features);
        const EncodedAudio b = derived->model().encode(features);
        EXPECT_EQ(a.frames, b.frames);
        EXPECT_EQ(a.encodedLength, b.encodedLength);
        EXPECT_EQ(a.values, b.values);
        const auto audio = tone(6400);
        const Recognition ra = direct->recognize(audio), rb = derived->recognize(audio);
        EXPECT_EQ(ra.text, rb.text);
        EXPECT_EQ(ra.tokens.tokens, rb.tokens.tokens);
        EXPECT_EQ(ra.tokens.frames, rb.tokens.frames);
    }
}

// Where no copy can be written, the worker still recognises from the model file and says why.
TEST(DerivedEncoder, unwritableFolderFallsBackToTheModelFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string blocked = dir.filePath("file").toStdString();
    writeAll(blocked, "a file where the folder would be");
    const auto recognizer = Recognizer::load(kScript, "int8", blocked + "/derived");
    EXPECT_EQ(recognizer->model().encoderSource(), kScript + "/encoder-model.int8.onnx");
    EXPECT_FALSE(recognizer->model().derivedFailure().empty());
    EXPECT_EQ(recognizer->recognize(tone(6400)).text,
              Recognizer::load(kScript, "int8")->recognize(tone(6400)).text);
}

} // namespace
} // namespace hlv::speech
