/*
 * Checks, on throwaway directories, that Bundle rereads its Info.json at each lookup, treats a
 * missing or cut-off file as empty, and finds its root from an executable's path.
 */
#include "HLVPlatform/Bundle/Bundle.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hlv;

TEST(Bundle, ReadsInfoOnEveryUse) {
    test::TemporaryBundle bundle({{QStringLiteral("HLVEdition"), QStringLiteral("lite")}});
    EXPECT_EQ(Bundle::main().string(QStringLiteral("HLVEdition")), QStringLiteral("lite"));
    // The key now holds a number: string() must give no value instead of a converted "3" or the
    // earlier "lite", while object() still finds it.
    bundle.writeInfo({{QStringLiteral("HLVEdition"), 3}});
    EXPECT_FALSE(Bundle::main().string(QStringLiteral("HLVEdition")).has_value());
    EXPECT_TRUE(Bundle::main().object(QStringLiteral("HLVEdition")).isValid());
    EXPECT_EQ(Bundle::main().workersPath(), bundle.root() + QStringLiteral("/Resources/Workers"));
}

TEST(Bundle, BrokenOrMissingInfoIsEmpty) {
    QTemporaryDir dir;
    EXPECT_TRUE(Bundle(dir.path()).infoDictionary().isEmpty());
    QFile f(dir.filePath(QStringLiteral("Info.json")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Cut off after the colon, so the file can be opened but does not parse as JSON.
    f.write("{\"CFBundleName\": ");
    f.close();
    EXPECT_TRUE(Bundle(dir.path()).infoDictionary().isEmpty());
}

TEST(Bundle, LocatesRootAboveExecutable) {
    QTemporaryDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("Resources/Workers"));
    QFile f(dir.filePath(QStringLiteral("Info.json")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{}");
    f.close();
    EXPECT_EQ(Bundle::locateRoot(dir.filePath(QStringLiteral("Resources/Workers/hlv-sage-worker"))),
              QDir(dir.path()).absolutePath());
    // Nothing here marks a bundle, so the root falls back to the directory that holds the
    // executable.
    QTemporaryDir bare;
    EXPECT_EQ(Bundle::locateRoot(bare.filePath(QStringLiteral("tool"))), QDir(bare.path()).absolutePath());
}
