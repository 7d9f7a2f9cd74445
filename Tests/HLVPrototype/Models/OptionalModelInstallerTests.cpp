/*
 * Checks how the optional Qwen and SAGE models travel from a download into their installed place
 * under application support. The install tests give QwenModelDownload and SageModelDownload a
 * FakeFileDownload that writes fixture bytes to a staging path, then look at the returned error,
 * the recorded requests and the files on disk. The manifest tables set up by the fixture tie it
 * together: they supply the identifiers, addresses and digests that the installers ask for and
 * check against. The later tests call the staging and digest functions directly, to cover a failed
 * rename, hashing and the removal of leftovers.
 */
#include "HLVPrototype/Models/Downloads/HTTPDownloadControl.h"
#include "HLVPrototype/Models/Downloads/ModelDownloadPriorityCoordinator.h"
#include "HLVPrototype/Models/Downloads/QwenModelDownload.h"
#include "HLVPrototype/Models/Downloads/SageModelDownload.h"
#include "HLVPrototype/Models/Files/OptionalModelStaging.h"
#include "ModelTestFiles.h"
#include "OptionalModelTestSupport.h"

#include "HLVPlatform/Util/Uuid.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hlv;
using namespace hlv::test;

namespace {

// Gives each test its own temporary support folder, fake client and download control. GoogleTest
// builds a new object per test, so requests, scripted failures and installed files do not carry
// over from one test to the next.
class OptionalModelInstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(support.isValid());
        // The client starts out serving exactly the bytes whose digests are in the manifest, so an
        // install succeeds unless a test scripts something else.
        for (const auto& [identifier, bytes] : fixture.contents)
            client.served[identifier] = bytes;
        control = HTTPDownloadControl::create(HLVModelDownloadImportance::optional, priority);
    }

    QString A() const { return support.path(); }
    QString downloads() const { return OptionalModelStaging::downloadsFolder(A()); }
    QString modelFile(SmartLocalModel model) const {
        return OptionalModelStaging::installedModelFile(A(), model);
    }
    QString sageFolder() const { return OptionalModelStaging::installedSageFolder(A()); }
    QwenModelDownload qwen() { return QwenModelDownload(client.function(), A()); }
    SageModelDownload sage() { return SageModelDownload(client.function(), A()); }
    // The index follows the order of files(), which is also the order of the transfers the tests
    // expect. Index 2 is therefore the third file requested.
    static std::string sageAsset(int index) {
        return SageModelDownload::assetIdentifier(
            SageModelDownload::files()[static_cast<std::size_t>(index)]);
    }
    // Each old file holds "old " followed by its own name, for example "old vocab.json". A test
    // can then tell an untouched file from a new one and from a file that was mixed up with
    // another.
    void installOldSageFolder() {
        for (const std::string& name : SageModelDownload::files())
            writeFile(sageFolder() + QLatin1Char('/') + QString::fromStdString(name),
                      builtAtRunTime(QStringLiteral("old ")).toUtf8() + name.c_str());
    }

    // Declared first, so its constructor fills the manifest tables before the other members exist,
    // and its destructor clears them after the others are gone.
    OptionalModelFixture fixture;
    QTemporaryDir support;
    // function() hands out a callable that captures this object by pointer, so the client has to
    // outlive the installers made by qwen() and sage(). As a member it does.
    FakeFileDownload client;
    ModelDownloadPriorityCoordinator priority;
    std::shared_ptr<HTTPDownloadControl> control;
};

TEST_F(OptionalModelInstallerTest, ModelArrivesThroughAStagingFileUnderApplicationSupport) {
    const QByteArray old = builtAtRunTime(QStringLiteral("an older model")).toUtf8();
    writeFile(modelFile(SmartLocalModel::qwen17), old);
    // The installed file stays as it was until the new one has been fetched and checked.
    QByteArray seenDuringTransfer;
    // The hook runs inside the transfer, before the fake writes its bytes. That is the moment when
    // an installer that cleared the destination too early would be caught.
    client.during = [&](const std::string&, const std::string&, const std::shared_ptr<HTTPDownloadControl>&) {
        seenDuringTransfer = readFile(modelFile(SmartLocalModel::qwen17));
    };

    // The default stop token can never be stopped, and an empty optional means success.
    EXPECT_EQ(qwen().install(SmartLocalModel::qwen17, control, {}), std::nullopt);

    EXPECT_EQ(seenDuringTransfer, old);
    EXPECT_EQ(readFile(modelFile(SmartLocalModel::qwen17)), fixture.contents.at("qwen:1.7b"));
    EXPECT_EQ(modelFile(SmartLocalModel::qwen17),
              A() + QStringLiteral("/HLV/Models/Qwen3-1.7B-GGUF/Qwen3-1.7B-Q8_0.gguf"));
    // The address and digest must come from the manifest entry, not from anything the caller
    // passes in: install() is given only the model.
    const auto requests = client.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto approved = HLVDownloadManifest::asset("qwen:1.7b");
    EXPECT_EQ(requests[0].url, approved->url);
    EXPECT_EQ(requests[0].sha256, approved->sha256);
    EXPECT_EQ(requests[0].asset, "qwen:1.7b");
    // The staging name: the model's folder, a fresh UUID, ".gguf", in the downloads folder.
    const QString staging = QString::fromStdString(requests[0].destination);
    EXPECT_EQ(QFileInfo(staging).path(), downloads());
    const QString name = QFileInfo(staging).fileName();
    EXPECT_TRUE(name.startsWith(QStringLiteral("Qwen3-1.7B-GGUF-")) &&
                name.endsWith(QStringLiteral(".gguf")));
    // The prefix "Qwen3-1.7B-GGUF-" has 16 characters and a UUID has 36, so mid(16, 36) cuts out
    // just the part before ".gguf".
    EXPECT_TRUE(isUuidString(name.mid(16, 36))) << name.toStdString();
    // The staging file must have been moved, not copied: nothing may remain in the downloads
    // folder after a success.
    EXPECT_EQ(entriesBelow(downloads()), QStringList());
    // The phase is not reset at the end, so the last one the installer set can still be read here.
    EXPECT_EQ(control->phase(), QStringLiteral("Verifying and installing"));
}

// Runs one install per way of failing. In all three the fake has already written a file to the
// staging path by the time the error appears, so an empty downloads folder proves a real clean-up.
TEST_F(OptionalModelInstallerTest, FailedModelInstallLeavesNoStagingFileAndTheInstalledModelAlone) {
    struct Case {
        const char* name;
        std::function<void(FakeFileDownload&, std::stop_source&)> arrange;
        DownloadError expected;
    };
    // The first two errors are returned by the client. In the third the client reports success, so
    // only the installer's own digest check can produce the error.
    const Case cases[] = {
        {"transfer fails",
         [](FakeFileDownload& c, std::stop_source&) { c.failures["qwen:0.6b"] = urlError(-1005); },
         urlError(-1005)},
        {"cancelled during the transfer",
         [](FakeFileDownload& c, std::stop_source& stop) {
             // Capturing the reference parameter by reference binds to the stop source in the loop
             // below, so the hook remains valid after arrange has returned. The fake still writes
             // the whole file and then returns the cancellation error.
             c.during = [&stop](auto&&...) { stop.request_stop(); };
         },
         cancellationError()},
        {"bytes differ from the approved digest",
         [](FakeFileDownload& c, std::stop_source&) {
             c.replaced["qwen:0.6b"] = QByteArrayLiteral("GGUF tampered");
         },
         SageModelDownload::integrityError()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case keeps a scripted failure, replacement or hook from leaking into
        // the next one.
        FakeFileDownload fresh;
        fresh.served = client.served;
        std::stop_source stop;
        c.arrange(fresh, stop);
        // The old contents are made from the case name, so they differ between cases and a file
        // left by the previous case cannot satisfy the last check.
        const QByteArray old = builtAtRunTime(QString::fromLatin1(c.name)).toUtf8();
        writeFile(modelFile(SmartLocalModel::qwen06), old);

        const auto error = QwenModelDownload(fresh.function(), A())
                               .install(SmartLocalModel::qwen06, control, stop.get_token());

        // Stops the test here on success, because the lines below dereference the error.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->domain, c.expected.domain);
        EXPECT_EQ(error->code, c.expected.code);
        EXPECT_EQ(entriesBelow(downloads()), QStringList());
        EXPECT_EQ(readFile(modelFile(SmartLocalModel::qwen06)), old);
    }
}

TEST_F(OptionalModelInstallerTest, ModelInstallNeverWritesIntoTheBundleEvenWhenAFileLiesThere) {
    TemporaryBundle bundle;
    const QString bundled =
        bundle.root() + QStringLiteral("/Resources/Models/Qwen3-0.6B-GGUF/Qwen3-0.6B-Q8_0.gguf");
    // The bundled file starts with GGUF but is cut short. It must be neither repaired nor taken as
    // a reason to skip the install: the full model goes to application support.
    const QByteArray truncated = builtAtRunTime(QStringLiteral("GGUF truncated")).toUtf8();
    writeFile(bundled, truncated);

    EXPECT_EQ(qwen().install(SmartLocalModel::qwen06, control, {}), std::nullopt);

    EXPECT_EQ(readFile(bundled), truncated);
    EXPECT_EQ(readFile(modelFile(SmartLocalModel::qwen06)), fixture.contents.at("qwen:0.6b"));
}

TEST_F(OptionalModelInstallerTest, SageFilesArriveTogetherAndReplaceAnEarlierFolder) {
    installOldSageFolder();
    // A file that is not part of the SAGE set. It has to disappear, which shows that the folder is
    // replaced as a whole and that new files are not merged into the old one.
    writeFile(sageFolder() + QStringLiteral("/left-from-before.txt"), "x");
    std::vector<double> halfway;
    std::vector<QString> phases;
    client.during = [&](const std::string& asset, const std::string&,
                        const std::shared_ptr<HTTPDownloadControl>& c) {
        // Read before the update below, which passes a phase name itself. For the first file the
        // recorded phase must therefore be the installer's own.
        phases.push_back(c->phase());
        c->updateExternalProgress(0.5, QStringLiteral("Downloading"));
        // Half of file i gives (i + 0.5) / 4, so the first file reports 0.125 and the last 0.875.
        // These values are exact in binary, which lets the test compare doubles with plain
        // equality.
        halfway.push_back(c->fractionCompleted());
        // The earlier folder is still complete while the new files arrive.
        EXPECT_EQ(readFile(sageFolder() + QStringLiteral("/vocab.json")), QByteArray("old vocab.json"))
            << asset;
    };

    EXPECT_EQ(sage().install(control, {}), std::nullopt);

    QStringList expected;
    for (const std::string& name : SageModelDownload::files()) {
        expected.append(QString::fromStdString(name));
        EXPECT_EQ(readFile(sageFolder() + QLatin1Char('/') + QString::fromStdString(name)),
                  fixture.contents.at(SageModelDownload::assetIdentifier(name)));
    }
    // entriesBelow returns sorted names while files() has its own order, so the expected list is
    // sorted before the comparison.
    expected.sort();
    EXPECT_EQ(entriesBelow(sageFolder()), expected);
    EXPECT_EQ(entriesBelow(downloads()), QStringList());
    // One segment per file: the second file at half its transfer is (1 + 0.5) / 4.
    EXPECT_EQ(halfway, (std::vector<double>{0.125, 0.375, 0.625, 0.875}));
    EXPECT_EQ(phases, std::vector<QString>(4, QStringLiteral("Downloading")));
    EXPECT_EQ(control->phase(), QStringLiteral("Installing"));
    // All four went into one staging folder named SAGE-<UUID>.
    const auto requests = client.requests();
    ASSERT_EQ(requests.size(), 4u);
    const QString staging = QFileInfo(QString::fromStdString(requests[0].destination)).path();
    EXPECT_EQ(QFileInfo(staging).path(), downloads());
    // Cuts off the five characters of "SAGE-" and expects the rest of the folder name to be a UUID
    // and nothing more.
    EXPECT_TRUE(isUuidString(QFileInfo(staging).fileName().mid(5)));
    // A shared parent folder is what allows the four files to be put in place in one step.
    for (const auto& request : requests)
        EXPECT_EQ(QFileInfo(QString::fromStdString(request.destination)).path(), staging);
}

// Failing on the third file leaves two finished files and one unfinished or wrong one in staging.
// None of them may reach the installed folder, since a mix of old and new files would look
// complete.
TEST_F(OptionalModelInstallerTest, SageFailureOnTheThirdFileKeepsTheOldFolderAndRemovesStaging) {
    struct Case {
        const char* name;
        std::function<void(FakeFileDownload&, std::stop_source&)> arrange;
        long long code;
    };
    const std::string third = sageAsset(2);
    const Case cases[] = {
        {"transfer fails",
         [&](FakeFileDownload& c, std::stop_source&) { c.failures[third] = urlError(-1001); }, -1001},
        {"cancelled",
         [&](FakeFileDownload& c, std::stop_source& stop) {
             // The hook runs for every file, so it compares the identifier and lets the first two
             // transfers finish before it asks for the stop.
             c.during = [&stop, third](const std::string& asset, auto&&...) {
                 if (asset == third)
                     stop.request_stop();
             };
         },
         cancellationError().code},
        {"digest differs", [&](FakeFileDownload& c, std::stop_source&) { c.replaced[third] = "{}"; },
         CocoaErrorCode::fileReadCorruptFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a full old folder, whatever the case before it did.
        installOldSageFolder();
        const QStringList before = entriesBelow(sageFolder());
        FakeFileDownload fresh;
        fresh.served = client.served;
        std::stop_source stop;
        c.arrange(fresh, stop);

        const auto error = SageModelDownload(fresh.function(), A()).install(control, stop.get_token());

        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code, c.code);
        // Two successes and the failing third: the installer must stop there and not ask for the
        // fourth file.
        EXPECT_EQ(fresh.requests().size(), 3u);
        EXPECT_EQ(entriesBelow(sageFolder()), before);
        EXPECT_EQ(readFile(sageFolder() + QStringLiteral("/encoder_model_quantized.onnx")),
                  QByteArray("old encoder_model_quantized.onnx"));
        EXPECT_EQ(entriesBelow(downloads()), QStringList());
    }
}

TEST_F(OptionalModelInstallerTest, FailedMoveKeepsTheInstalledModel) {
    // A staging place on another file system cannot be renamed into place.
    QTemporaryDir elsewhere(QStringLiteral("/dev/shm/hlv-staging-XXXXXX"));
    ASSERT_TRUE(elsewhere.isValid());
    // The test depends on the two folders being on different devices. On one device the rename
    // would succeed and the EXDEV checks below would mean nothing.
    ASSERT_NE(QStorageInfo(elsewhere.path()).device(), QStorageInfo(A()).device());

    const QByteArray oldModel = builtAtRunTime(QStringLiteral("GGUF installed")).toUtf8();
    writeFile(modelFile(SmartLocalModel::qwen4), oldModel);
    const QString stagingFile = elsewhere.filePath(QStringLiteral("new.gguf"));
    writeFile(stagingFile, "GGUF new");
    // rename() cannot cross file systems and reports EXDEV. The error must come back to the caller
    // without a fallback that deletes or overwrites the installed file first.
    EXPECT_EQ(OptionalModelStaging::moveFileIntoPlace(stagingFile, modelFile(SmartLocalModel::qwen4)), EXDEV);
    EXPECT_EQ(readFile(modelFile(SmartLocalModel::qwen4)), oldModel);

    installOldSageFolder();
    const QStringList before = entriesBelow(sageFolder());
    const QString stagingFolder = elsewhere.filePath(QStringLiteral("SAGE-new"));
    writeFile(stagingFolder + QStringLiteral("/vocab.json"), "new");
    // A folder that already has files cannot simply be renamed over, so replacing it is the harder
    // case. After the failure the old folder must be back under its own name with the same
    // entries.
    EXPECT_EQ(OptionalModelStaging::moveFolderIntoPlace(stagingFolder, sageFolder(), A()), EXDEV);
    EXPECT_EQ(entriesBelow(sageFolder()), before);
    EXPECT_EQ(readFile(sageFolder() + QStringLiteral("/vocab.json")), QByteArray("old vocab.json"));
    // Nothing belonging to the failed replacement may be left in the downloads folder either.
    EXPECT_EQ(entriesBelow(downloads()), QStringList());
}

TEST_F(OptionalModelInstallerTest, FileDigestIsLowerCaseHexOfTheWholeFile) {
    // Larger than one read, so the chunks are joined.
    const QByteArray bytes = contentsFor(builtAtRunTime(QStringLiteral("digest")), 2'500'000);
    const QString path = A() + QStringLiteral("/file.bin");
    writeFile(path, bytes);
    // The result is a variant: the digest as text, or a DownloadError when the file cannot be
    // read. The expected digest is computed from the bytes in memory, independently of the file
    // reading.
    const auto digest = SageModelDownload::sha256(path);
    ASSERT_TRUE(std::holds_alternative<std::string>(digest));
    EXPECT_EQ(QString::fromStdString(std::get<std::string>(digest)), sha256Hex(bytes));
    // A missing file must give the system's error code, not the digest of empty input.
    const auto missing = SageModelDownload::sha256(A() + QStringLiteral("/missing"));
    ASSERT_TRUE(std::holds_alternative<DownloadError>(missing));
    EXPECT_EQ(std::get<DownloadError>(missing).code, ENOENT);
}

TEST_F(OptionalModelInstallerTest, LeftoversOfAnInterruptedRunAreRemovedAndNothingElse) {
    const QString uuid = makeUuidString();
    // One leftover of each accepted form: a Qwen file, a Gemma file with its UUID in lower case,
    // and a SAGE folder. Upper and lower case UUIDs must both be recognised.
    const QStringList leftovers{QStringLiteral("Qwen3-0.6B-GGUF-") + uuid + QStringLiteral(".gguf"),
                                QStringLiteral("Gemma-4-E2B-GGUF-") + makeUuidString().toLower() +
                                    QStringLiteral(".gguf"),
                                QStringLiteral("SAGE-") + makeUuidString()};
    // Near misses that must survive: an unrelated name, a known prefix without a UUID, a UUID
    // followed by an extra suffix, and an unknown prefix with a valid UUID. A looser match would
    // delete files that the installers did not make.
    const QStringList kept{QStringLiteral("notes.txt"), QStringLiteral("Qwen3-0.6B-GGUF-unfinished.gguf"),
                           QStringLiteral("SAGE-") + uuid + QStringLiteral(".bak"),
                           QStringLiteral("Other-") + uuid + QStringLiteral(".gguf")};
    writeFile(downloads() + QLatin1Char('/') + leftovers[0], "partial");
    writeFile(downloads() + QLatin1Char('/') + leftovers[1], "partial");
    // The SAGE leftover is a folder with a file in it, so the removal has to be recursive.
    writeFile(downloads() + QLatin1Char('/') + leftovers[2] + QStringLiteral("/vocab.json"), "{}");
    for (const QString& name : kept)
        writeFile(downloads() + QLatin1Char('/') + name, "mine");
    // An installed model lies outside the downloads folder and must not be touched by the
    // clean-up.
    writeFile(modelFile(SmartLocalModel::qwen06), "GGUF installed");

    OptionalModelStaging::removeLeftovers(A());

    QStringList expected = kept;
    expected.sort();
    EXPECT_EQ(entriesBelow(downloads()), expected);
    EXPECT_EQ(readFile(modelFile(SmartLocalModel::qwen06)), QByteArray("GGUF installed"));
}

} // namespace
