/*
 * Runs the manifest compiler as a child process and judges it by its exit code, its error text and
 * the C++ file it writes. The tests go through compile(), which gives each run a fresh temporary
 * output folder, so no result carries over. The same data file is tried with and without
 * --require-pinned to show that the flag alone decides whether unpinned entries are refused.
 */
#include "ManifestFixtures.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace hlv {
namespace {

struct Outcome {
    int exitCode;
    std::string errors;
    std::string output;
};

// Collects what the compiler did before dir goes out of scope and deletes the output.
// HLV_MANIFEST_COMPILER has to expand to a string literal, since QStringLiteral takes nothing
// else.
Outcome compile(const std::string& input, const QStringList& extra) {
    QTemporaryDir dir;
    const QString output = dir.filePath(QStringLiteral("out.cpp"));
    QProcess process;
    process.start(QStringLiteral(HLV_MANIFEST_COMPILER),
                  QStringList{QStringLiteral("--input"), QString::fromStdString(input),
                              QStringLiteral("--output"), output} +
                      extra);
    process.waitForFinished();
    std::string written;
    // A run that wrote no file leaves the text empty, which is how a test sees that a refusal
    // produced no output.
    if (QFile::exists(output))
        written = test::readTextFile(output.toStdString());
    return {process.exitCode(), process.readAllStandardError().toStdString(), written};
}

const QStringList kHub{QStringLiteral("--base-address"), QStringLiteral("https://huggingface.co/")};

TEST(ManifestBuildStepTest, ReleaseConfigurationRefusesUnpinnedEntriesAndNamesThem) {
    const auto outcome =
        compile(HLV_SHIPPED_DOWNLOADS_FILE, kHub + QStringList{QStringLiteral("--require-pinned")});
    EXPECT_NE(outcome.exitCode, 0);
    EXPECT_NE(outcome.errors.find("parakeet:encoder-model.int8.onnx"), std::string::npos) << outcome.errors;
    EXPECT_NE(outcome.errors.find("istupakov/parakeet-tdt-0.6b-v3-onnx"), std::string::npos);
    EXPECT_TRUE(outcome.output.empty());
}

TEST(ManifestBuildStepTest, DevelopmentConfigurationAcceptsUnpinnedEntries) {
    const auto outcome = compile(HLV_SHIPPED_DOWNLOADS_FILE, kHub);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.errors;
    EXPECT_NE(outcome.output.find("kCompiledApprovedDownloads"), std::string::npos);
}

TEST(ManifestBuildStepTest, PinnedDataPassesTheReleaseConfiguration) {
    const auto outcome =
        compile(test::coreMLFixturePath(), kHub + QStringList{QStringLiteral("--require-pinned")});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.errors;
    EXPECT_NE(outcome.output.find("\"https://huggingface.co/\""), std::string::npos);
}

TEST(ManifestBuildStepTest, RefusesAMalformedBaseAddressOrDataFile) {
    // In turn: no closing slash, no scheme, and a quote character, which would end a string
    // literal in the generated C++.
    for (const char* base : {"https://huggingface.co", "huggingface.co/", "https://host/\"x/"}) {
        const auto outcome =
            compile(test::coreMLFixturePath(), {QStringLiteral("--base-address"), QString::fromUtf8(base)});
        EXPECT_NE(outcome.exitCode, 0) << base;
        EXPECT_NE(outcome.errors.find("base address"), std::string::npos) << outcome.errors;
    }
    QTemporaryDir dir;
    const QString broken = dir.filePath(QStringLiteral("broken.json"));
    QFile file(broken);
    file.open(QIODevice::WriteOnly);
    // Repository a/b has a revision here, so the parent-folder path is the fault the compiler has
    // to name.
    file.write(
        R"({"repositories": {"a/b": "main"}, "speechModel": {"repository": "a/b", "files": [{"path": "../x"}]}, "optional": []})");
    file.close();
    const auto outcome = compile(broken.toStdString(), kHub);
    EXPECT_NE(outcome.exitCode, 0);
    EXPECT_NE(outcome.errors.find("../x"), std::string::npos) << outcome.errors;
}

} // namespace
} // namespace hlv
