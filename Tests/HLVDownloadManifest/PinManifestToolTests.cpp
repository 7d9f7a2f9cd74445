/*
 * Runs the pinning script with Python against a loopback server that plays the model hub, then
 * inspects the data file the script leaves behind. The fixture serves files under commit paths and
 * scripts which branch resolves to which commit. run() writes the in-memory data to disk, starts
 * the script and keeps its error text, so a test changes data or the script first and compares the
 * file afterwards. Successful runs must pin everything, and failed ones must leave the file as it
 * was.
 */
#include "LoopbackHttpServer.h"
#include "ManifestFixtures.h"

#include "HLVDownloadManifest/ManifestData.h"
#include "TestSupport/Sha256Hex.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hlv {
namespace {

using nlohmann::json;

using test::sha256Hex;

// Forty lower-case hex digits, the form that counts as a commit.
const std::string kSpeechCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kOptionalCommit = "fedcba9876543210fedcba9876543210fedcba98";

class PinManifestToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.isRunning());
        // Covers a nested path, a body of 300,000 bytes and an empty file, whose size of 0 still
        // has to be recorded as a size.
        files = {{"config.json", R"({"features_size": 128})"},
                 {"vocab.txt", "<unk> 0\n<blk> 1\n"},
                 {"weights/model.onnx", std::string(300'000, 'w')},
                 {"empty.bin", ""}};
        for (const auto& [path, contents] : files)
            server.putFile("acct/speech/resolve/" + kSpeechCommit + "/" + path, contents);
        server.putFile("other/opt/resolve/" + kOptionalCommit + "/model.gguf", "gguf!");
        // other/opt has only v2, while the data below asks for its main. Runs therefore need
        // --revision other/opt=v2 to succeed, as run() passes by default.
        server.setScript(
            {{"revisions",
              {{"acct/speech", {{"main", kSpeechCommit}}}, {"other/opt", {{"v2", kOptionalCommit}}}}}});
        // Starts wholly unpinned: both repositories are at a branch and no file has a size or
        // digest.
        data =
            json{{"repositories", {{"acct/speech", "main"}, {"other/opt", "main"}}},
                 {"speechModel",
                  {{"repository", "acct/speech"},
                   {"files", json::array({{{"path", "config.json"}},
                                          {{"path", "vocab.txt"}},
                                          {{"path", "weights/model.onnx"}},
                                          {{"path", "empty.bin"}}})}}},
                 {"optional",
                  json::array(
                      {{{"identifier", "opt:model"}, {"repository", "other/opt"}, {"path", "model.gguf"}}})}};
    }

    std::string dataPath() const { return dir.filePath(QStringLiteral("downloads.json")).toStdString(); }

    // The QFile closes when it goes out of scope, so the text is on disk before run() starts the
    // script.
    void writeData() {
        QFile file(QString::fromStdString(dataPath()));
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(QByteArray::fromStdString(data.dump(2)));
    }

    // Rewrites the data file from data on each call, which undoes what an earlier run pinned. A
    // test that wants to go on from a pinned file must load it into data first.
    int run(const QStringList& extra = {QStringLiteral("--revision"), QStringLiteral("other/opt=v2")}) {
        writeData();
        QProcess process;
        process.start(QStringLiteral("/usr/bin/python3"),
                      QStringList{QStringLiteral(HLV_PIN_MANIFEST_TOOL), QStringLiteral("--data"),
                                  QString::fromStdString(dataPath()), QStringLiteral("--base-address"),
                                  QString::fromStdString(server.baseAddress())} +
                          extra);
        process.waitForFinished(60'000);
        errors = process.readAllStandardError().toStdString();
        return process.exitCode();
    }

    test::LoopbackHttpServer server;
    QTemporaryDir dir;
    std::map<std::string, std::string> files;
    json data;
    std::string errors;
};

TEST_F(PinManifestToolTest, ResolvesBranchesAndRecordsSizesAndDigests) {
    ASSERT_EQ(run(), 0) << errors;
    const auto pinned = test::loadManifestData(dataPath());
    EXPECT_TRUE(pinned.unpinnedEntries().empty());
    EXPECT_EQ(pinned.revisions.at("acct/speech"), kSpeechCommit);
    // Comes from the --revision override: v2 resolves to this commit, and the branch named in the
    // data is replaced.
    EXPECT_EQ(pinned.revisions.at("other/opt"), kOptionalCommit);
    ASSERT_EQ(pinned.speechFiles.size(), 4u);
    for (const auto& record : pinned.speechFiles) {
        SCOPED_TRACE(record.path);
        EXPECT_EQ(record.size, static_cast<std::int64_t>(files.at(record.path).size()));
        EXPECT_EQ(record.sha256, sha256Hex(files.at(record.path)));
    }
    EXPECT_EQ(pinned.optionalFiles.at(0).size, 5);
    EXPECT_EQ(pinned.optionalFiles.at(0).sha256, sha256Hex("gguf!"));
    // The files were fetched at the resolved commits.
    for (const auto& request : server.requests()) {
        // The server also logs the requests that look up revisions; only file downloads have to
        // carry a commit.
        if (request.path.find("/resolve/") != std::string::npos) {
            EXPECT_TRUE(request.path.find(kSpeechCommit) != std::string::npos ||
                        request.path.find(kOptionalCommit) != std::string::npos)
                << request.path;
        }
    }
    // A second run over the pinned file changes nothing.
    const auto first = test::readTextFile(dataPath());
    // Without this, run() would write the unpinned data back. The empty argument list also drops
    // the override, which other/opt no longer needs once it is at a commit.
    data = json::parse(first);
    ASSERT_EQ(run({}), 0) << errors;
    EXPECT_EQ(json::parse(test::readTextFile(dataPath())), json::parse(first));
}

TEST_F(PinManifestToolTest, RefusesAFileWhoseSizeDiffersFromThePinnedSize) {
    // Entry 1 is vocab.txt, which is served with 16 bytes.
    data["speechModel"]["files"][1]["size"] = 99;
    ASSERT_NE(run(), 0);
    EXPECT_NE(errors.find("vocab.txt"), std::string::npos) << errors;
    EXPECT_NE(errors.find("99 bytes are pinned"), std::string::npos) << errors;
    // data still holds what run() wrote before starting the script, so equality means that the
    // script wrote nothing.
    EXPECT_EQ(json::parse(test::readTextFile(dataPath())), data) << "the data file must stay as it was";
}

TEST_F(PinManifestToolTest, RefusesAChangedFileAtTheSamePinnedCommit) {
    // With the repository already at a commit, a digest that differs from the served bytes cannot
    // be put down to a branch that moved on, so the script must refuse rather than record a new
    // one.
    data["repositories"]["acct/speech"] = kSpeechCommit;
    data["speechModel"]["files"][0]["sha256"] = std::string(64, 'a');
    ASSERT_NE(run(), 0);
    EXPECT_NE(errors.find("config.json changed"), std::string::npos) << errors;
    EXPECT_EQ(json::parse(test::readTextFile(dataPath())), data);
}

TEST_F(PinManifestToolTest, FailsWithoutWritingWhenAFileOrRevisionCannotBeHad) {
    struct Row {
        const char* name;
        json script;
        QStringList args;
        const char* mentions;
    };
    const json revisions = {{"acct/speech", {{"main", kSpeechCommit}}},
                            {"other/opt", {{"v2", kOptionalCommit}}}};
    // In the first row v3 is not a revision the server knows. The second resolves both
    // repositories and fails on one file, after the first file could be fetched. The third
    // resolves main to text that is not a commit. The last names a repository that the data does
    // not contain.
    const Row rows[] = {
        {"missing file",
         {{"revisions", revisions}},
         {QStringLiteral("--revision"), QStringLiteral("other/opt=v3")},
         "other/opt"},
        {"server error",
         {{"revisions", revisions},
          {"routes",
           {{"/acct/speech/resolve/" + kSpeechCommit + "/vocab.txt", {{"default", {{"status", 500}}}}}}}},
         {QStringLiteral("--revision"), QStringLiteral("other/opt=v2")},
         "answered 500"},
        {"revision not a commit",
         {{"revisions", {{"acct/speech", {{"main", "not-a-commit"}}}}}},
         {},
         "did not resolve"},
        {"unknown repository",
         {{"revisions", revisions}},
         {QStringLiteral("--revision"), QStringLiteral("x/y=main")},
         "unknown repository"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Replaces the whole script, so no route or revision of the previous row remains.
        server.setScript(row.script);
        EXPECT_NE(run(row.args), 0);
        EXPECT_NE(errors.find(row.mentions), std::string::npos) << errors;
        EXPECT_EQ(json::parse(test::readTextFile(dataPath())), data);
    }
}

// A loopback port nothing listens on: connecting is refused at once.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the kernel for a free one, and getsockname reads back which it chose.
    // The socket is closed without ever listening.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST_F(PinManifestToolTest, WhenNeededPinsOnlyWhatIsUnpinnedAndGoesOnWithoutTheHub) {
    const QStringList whenNeeded{QStringLiteral("--when-needed"), QStringLiteral("--revision"),
                                 QStringLiteral("other/opt=v2")};
    // No hub: one line, status 0, the data as it was.
    const QString unreachable = QStringLiteral("http://127.0.0.1:%1/").arg(closedPort());
    // run() already passes the server's address; the later --base-address has to win for the hub
    // to be out of reach.
    ASSERT_EQ(run(whenNeeded + QStringList{QStringLiteral("--base-address"), unreachable}), 0) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_NE(errors.find("cannot be reached"), std::string::npos) << errors;
    EXPECT_EQ(json::parse(test::readTextFile(dataPath())), data);

    // A hub that answers: everything is pinned.
    ASSERT_EQ(run(whenNeeded), 0) << errors;
    const auto pinned = test::readTextFile(dataPath());
    EXPECT_TRUE(test::loadManifestData(dataPath()).unpinnedEntries().empty());

    // Pinned already: nothing is fetched again.
    data = json::parse(pinned);
    // Counts every request the server has logged, so even a revision lookup in the next run would
    // show.
    const auto before = server.requests().size();
    ASSERT_EQ(run({QStringLiteral("--when-needed")}), 0) << errors;
    EXPECT_EQ(server.requests().size(), before);
    // Compares the text and not the parsed JSON: the file must be byte for byte what writeData()
    // wrote.
    EXPECT_EQ(test::readTextFile(dataPath()), data.dump(2));
}

} // namespace
} // namespace hlv
