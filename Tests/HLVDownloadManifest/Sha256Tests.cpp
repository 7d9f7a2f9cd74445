/*
 * Checks the SHA-256 hasher against published digests, against itself in pieces, and on files
 * through a path or an open descriptor. File hashing gives a variant that holds either the hex
 * digest or an errno value. For file contents the expected digests come from a separate test
 * helper, so the hasher is not compared only with its own results.
 */
#include "HLVDownloadManifest/Sha256.h"

#include "TestSupport/Sha256Hex.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <variant>

namespace hlv {
namespace {

TEST(Sha256, KnownDigests) {
    struct Case {
        std::string input;
        const char* hex;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Sha256::of(c.input), c.hex);
}

TEST(Sha256, IncrementalEqualsWholeAndRestartsAfterFinish) {
    // Three whole pieces of 1 MiB and a last one of 17 bytes, which substr cuts short by itself.
    const std::string data(3 * 1048576 + 17, 'q');
    Sha256 hasher;
    for (std::size_t offset = 0; offset < data.size(); offset += 1048576)
        hasher.add(std::string_view(data).substr(offset, 1048576));
    EXPECT_EQ(hasher.finish(), Sha256::of(data));
    // finish() must have reset the state: leftovers of the long input would change the known
    // digest of "abc".
    hasher.add("abc");
    EXPECT_EQ(hasher.finish(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Files are hashed from their first byte whatever the descriptor's offset, in chunks, so a file
// of a few chunks plus a tail checks the chunk seams.
TEST(Sha256, FilesAreHashedWholeOrByPrefixAndFailuresGiveTheErrno) {
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("model.bin")).toStdString();
    std::string body(2 * Sha256::kFileChunkBytes + 4099, '\0');
    // The product alone repeats every 256 bytes; the slow second term shifts it, so that a chunk
    // read twice or out of order changes the digest.
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 131 + i / 4093);
    std::ofstream(path, std::ios::binary) << body;

    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ(Sha256::ofFile(path), (std::variant<std::string, int>(test::sha256Hex(body))));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Moves the offset off the start, so a hash that read from the current position would miss the
    // first 1000 bytes.
    ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
    EXPECT_EQ(Sha256::ofDescriptor(fd), (std::variant<std::string, int>(test::sha256Hex(body))));

    struct Row {
        const char* name;
        std::int64_t count;
        int error;
    };
    // A count of -1 reads to the end and 0 reads nothing. A count one byte past the end gives EIO
    // instead of the digest of a shorter file. The rows share one descriptor without rewinding, so
    // each must start from the first byte by itself.
    const Row rows[] = {
        {"nothing", 0, 0},
        {"one chunk and a bit", static_cast<std::int64_t>(Sha256::kFileChunkBytes) + 1, 0},
        {"to the end", -1, 0},
        {"all, counted", static_cast<std::int64_t>(body.size()), 0},
        {"longer than the file", static_cast<std::int64_t>(body.size()) + 1, EIO},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Sha256 hasher;
        ASSERT_EQ(hasher.addFile(fd, row.count), row.error);
        if (row.error == 0) {
            EXPECT_EQ(hasher.finish(), test::sha256Hex(row.count < 0 ? body : body.substr(0, row.count)));
        }
    }
    // Set before the call, so hashing has to notice the flag and give up with ECANCELED rather
    // than finish the file.
    std::atomic<bool> abandoned{true};
    Sha256 hasher;
    EXPECT_EQ(hasher.addFile(fd, -1, &abandoned), ECANCELED);
    ::close(fd);

    EXPECT_EQ(Sha256::ofFile(dir.filePath(QStringLiteral("missing")).toStdString()),
              (std::variant<std::string, int>(ENOENT)));
    // A bad descriptor comes back as the errno in the variant, like the missing file above, and
    // not as a digest of nothing.
    EXPECT_EQ(Sha256::ofDescriptor(-1), (std::variant<std::string, int>(EBADF)));
}

} // namespace
} // namespace hlv
