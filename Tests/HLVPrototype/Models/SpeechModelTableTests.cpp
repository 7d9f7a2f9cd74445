/*
 * Exercises the table of model files in a temporary folder, from the quick key-file check through
 * shape and digest verification to the byte totals behind a progress fraction. The fixture
 * describes three artifacts whose digests come from generated bytes, and nothing is on disk until
 * a test installs it. Tests then shorten, alter, remove or link files and ask the table again. The
 * last test leaves the disk alone and follows receipts through an in-memory defaults store.
 */
#include "HLVPrototype/Models/Files/SpeechModelTable.h"
#include "ModelTestFiles.h"

#include "HLVPlatform/Defaults/UserDefaults.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hlv;
using namespace hlv::test;

namespace {

class SpeechModelTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& [path, size] : std::vector<std::pair<QString, int>>{
                 {QStringLiteral("config.json"), 30},
                 {QStringLiteral("vocab.txt"), 700},
                 {QStringLiteral("sub/encoder-model.int8.onnx"), 5000},
             }) {
            // The digest is taken from the same bytes that install() writes later, so an installed
            // file matches its entry until a test changes it.
            const QByteArray bytes = contentsFor(path, size);
            contents[path] = bytes;
            artifacts.push_back({path, size, sha256Hex(bytes)});
        }
    }
    // config.json is left out of the key files, so the quick check and the full verification can
    // give different answers.
    SpeechModelTable table() const {
        return SpeechModelTable(artifacts,
                                {QStringLiteral("sub/encoder-model.int8.onnx"), QStringLiteral("vocab.txt")});
    }
    // at() throws for a path that SetUp did not register, so a mistyped name ends the test instead
    // of writing an empty file.
    void install(const QString& path) { writeFile(folder() + QLatin1Char('/') + path, contents.at(path)); }
    void installAll() {
        for (const auto& a : artifacts)
            install(a.path);
    }
    // SetUp does not create this folder, so a check made before the first install meets a missing
    // one.
    QString folder() const { return dir.path() + QStringLiteral("/model"); }

    QTemporaryDir dir;
    std::map<QString, QByteArray> contents;
    std::vector<ParakeetModelArtifact> artifacts;
};

} // namespace

TEST_F(SpeechModelTableTest, QuickCheckLooksAtKeyFilesAndTheirSizeOnly) {
    const auto t = table();
    EXPECT_FALSE(t.validate(folder()));
    install(QStringLiteral("vocab.txt"));
    install(QStringLiteral("sub/encoder-model.int8.onnx"));
    EXPECT_TRUE(t.validate(folder()));                       // config.json is not a key file here
    writeFile(folder() + QStringLiteral("/vocab.txt"), "x"); // wrong contents, still at least a byte
    EXPECT_TRUE(t.validate(folder()));
    writeFile(folder() + QStringLiteral("/vocab.txt"), "");
    // One empty key file is enough to refuse the folder, although the encoder is still intact.
    EXPECT_FALSE(t.validate(folder()));
    // An empty list of key files gives false, not a vacuous true.
    EXPECT_FALSE(SpeechModelTable(artifacts, {}).validate(folder()));
}

TEST_F(SpeechModelTableTest, ManifestTableHasEveryFileAsKeyFileAndDerivedTotals) {
    const auto t = table();
    // 30 + 700 + 5000 = 5730.
    EXPECT_EQ(t.totalByteCount(), 5730);
    // Megabytes are rounded up in units of 1,048,576 bytes: 5730 bytes show as 1, and one byte
    // past three full units shows as 4.
    EXPECT_EQ(t.displayMegabytes(), 1);
    EXPECT_EQ(SpeechModelTable({{QStringLiteral("a"), 3 * 1'048'576, {}}}, {}).displayMegabytes(), 3);
    EXPECT_EQ(SpeechModelTable({{QStringLiteral("a"), 3 * 1'048'576 + 1, {}}}, {}).displayMegabytes(), 4);
}

TEST_F(SpeechModelTableTest, VerifyArtifactRefusesLinksSizesAndDigests) {
    installAll();
    const auto& encoder = artifacts[2];
    EXPECT_TRUE(SpeechModelTable::verifyArtifact(encoder, folder()));
    EXPECT_TRUE(table().verifyAll(folder()));

    const QString path = folder() + QLatin1Char('/') + encoder.path;
    // One byte longer.
    writeFile(path, contents.at(encoder.path) + 'x');
    EXPECT_FALSE(SpeechModelTable::hasExpectedShape(encoder, folder()));
    EXPECT_FALSE(SpeechModelTable::verifyArtifact(encoder, folder()));
    // Right size, one byte changed.
    QByteArray changed = contents.at(encoder.path);
    // Flipping the lowest bit changes the byte whatever its value was, and the length stays at
    // 5000, so only the digest can tell.
    changed[0] = char(changed[0] ^ 1);
    writeFile(path, changed);
    EXPECT_TRUE(SpeechModelTable::hasExpectedShape(encoder, folder()));
    EXPECT_FALSE(SpeechModelTable::verifyArtifact(encoder, folder()));
    // A link to a correct file.
    const QString elsewhere = dir.path() + QStringLiteral("/elsewhere.onnx");
    // The target holds the right bytes, so the refusal below is due to the link itself.
    writeFile(elsewhere, contents.at(encoder.path));
    // QFile::link() does not replace an existing file, so the old one has to go first.
    QFile::remove(path);
    ASSERT_TRUE(QFile::link(elsewhere, path));
    EXPECT_FALSE(SpeechModelTable::hasExpectedShape(encoder, folder()));
    EXPECT_FALSE(SpeechModelTable::verifyArtifact(encoder, folder()));
    // The other two files are still correct; one bad entry fails the whole folder.
    EXPECT_FALSE(table().verifyAll(folder()));
    // An unpinned entry never verifies.
    install(QStringLiteral("config.json"));
    EXPECT_FALSE(SpeechModelTable::verifyArtifact({QStringLiteral("config.json"), 30, QString()}, folder()));
}

TEST_F(SpeechModelTableTest, ReceiptedBytesCountOnlyFilesStillInShape) {
    installAll();
    const auto t = table();
    const QSet<QString> all{QStringLiteral("config.json"), QStringLiteral("vocab.txt"),
                            QStringLiteral("sub/encoder-model.int8.onnx")};
    EXPECT_EQ(t.receiptedArtifactBytes(folder(), all), 5730);
    // The other two files are intact but have no receipt, so they add nothing.
    EXPECT_EQ(t.receiptedArtifactBytes(folder(), {QStringLiteral("vocab.txt")}), 700);
    QFile::remove(folder() + QStringLiteral("/vocab.txt"));
    writeFile(folder() + QStringLiteral("/config.json"), "short");
    // All three receipts are still passed in, but vocab.txt is gone and config.json has 5 bytes
    // instead of 30, which leaves the encoder's 5000.
    EXPECT_EQ(t.receiptedArtifactBytes(folder(), all), 5000);
    // Shape only: a changed byte still counts here.
    QByteArray changed = contents.at(QStringLiteral("sub/encoder-model.int8.onnx"));
    changed[9] = 'Z';
    writeFile(folder() + QStringLiteral("/sub/encoder-model.int8.onnx"), changed);
    EXPECT_EQ(t.receiptedArtifactBytes(folder(), all), 5000);
}

TEST_F(SpeechModelTableTest, FractionClamps) {
    const auto t = table();
    // The total is 5730, so 2865 is exactly half; negative counts clamp to 0 and counts beyond the
    // total to 1.
    const std::pair<std::int64_t, double> cases[] = {
        {0, 0.0}, {-5, 0.0}, {2865, 0.5}, {5730, 1.0}, {999999, 1.0},
    };
    for (const auto& [bytes, expected] : cases)
        EXPECT_DOUBLE_EQ(t.fraction(bytes), expected) << bytes;
    // Without artifacts the total is zero, and the result must be a plain 0 instead of a division
    // by it.
    EXPECT_EQ(SpeechModelTable({}, {}).fraction(10), 0.0);
}

TEST(SpeechModelReceipts, SortedWithoutDuplicates) {
    InMemoryUserDefaults defaults;
    SpeechModelReceipts receipts(defaults);
    // The assertions read the stored list through this key, so they check its order and not just
    // its members.
    const QString key = QLatin1String(SpeechModelReceipts::kVerifiedArtifactsKey);
    EXPECT_TRUE(receipts.paths().isEmpty());
    receipts.setArtifactReceipt(QStringLiteral("vocab.txt"), true);
    receipts.setArtifactReceipt(QStringLiteral("config.json"), true);
    receipts.setArtifactReceipt(QStringLiteral("vocab.txt"), true);
    EXPECT_EQ(defaults.stringArrayValue(key),
              (QStringList{QStringLiteral("config.json"), QStringLiteral("vocab.txt")}));
    receipts.setArtifactReceipt(QStringLiteral("absent"), false);
    EXPECT_EQ(defaults.stringArrayValue(key),
              (QStringList{QStringLiteral("config.json"), QStringLiteral("vocab.txt")}));
    receipts.setArtifactReceipt(QStringLiteral("config.json"), false);
    EXPECT_EQ(defaults.stringArrayValue(key), QStringList{QStringLiteral("vocab.txt")});

    // An unsorted list written by someone else comes back sorted after any change.
    defaults.set(key, QStringList{QStringLiteral("b"), QStringLiteral("a")});
    // "zz" is not in the list, yet removing it still writes the list back in order.
    receipts.setArtifactReceipt(QStringLiteral("zz"), false);
    EXPECT_EQ(defaults.stringArrayValue(key), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));

    const SpeechModelTable t({{QStringLiteral("z.bin"), 1, {}}, {QStringLiteral("a.bin"), 1, {}}}, {});
    // The result no longer holds "a" and "b": recording a whole table replaces the earlier
    // receipts instead of adding to them.
    receipts.recordAllArtifactReceipts(t);
    EXPECT_EQ(defaults.stringArrayValue(key),
              (QStringList{QStringLiteral("a.bin"), QStringLiteral("z.bin")}));
}
