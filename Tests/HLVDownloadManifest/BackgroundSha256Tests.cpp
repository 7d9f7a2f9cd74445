#include "HLVDownloadManifest/BackgroundSha256.h"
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

using test::sha256Hex;

std::string pattern(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed) * 7 + i / 4093) & 0xff);
    return bytes;
}

TEST(BackgroundSha256Test, DigestOfKeptBytesAndFedChunksMatchesTheWholeStream) {
    struct Row {
        const char* name;
        std::size_t kept; // bytes already in the file, hashed first
        std::size_t fed;  // bytes fed afterwards, in chunks of `chunk`
        std::size_t chunk;
    };
    const Row rows[] = {
        {"empty", 0, 0, 1},
        {"fed only, odd chunks", 0, 3'000'001, 65'537},
        {"kept only, more than one read", 2'500'000, 0, 1},
        {"kept then fed", 1'048'577, 700'000, 16'384},
        {"more than the queue holds", 0, BackgroundSha256::kMaximumQueuedBytes + 5'000'000, 4u << 20},
    };
    QTemporaryDir dir;
    BackgroundSha256 hasher; // reused: finish() starts it afresh
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string whole = pattern(row.kept + row.fed, static_cast<int>(row.kept % 251));
        const std::string path = dir.filePath(QStringLiteral("kept")).toStdString();
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            << whole.substr(0, row.kept) << "trailing junk";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (row.kept > 0)
            hasher.feedFile(fd, static_cast<std::int64_t>(row.kept));
        ::close(fd); // the hasher holds its own descriptor
        for (std::size_t at = row.kept; at < whole.size(); at += row.chunk)
            hasher.feed(whole.data() + at, std::min(row.chunk, whole.size() - at));
        EXPECT_EQ(hasher.finish(), (std::variant<std::string, int>(sha256Hex(whole))));
    }
}

TEST(BackgroundSha256Test, ResetStartsTheStreamOverAndAShortFileIsAnError) {
    BackgroundSha256 hasher;
    const std::string body = pattern(100'000, 3);
    hasher.feed(body.data(), 50'000);
    hasher.reset(); // the server sent the body again from its first byte
    hasher.feed(body.data(), body.size());
    EXPECT_EQ(hasher.finish(), (std::variant<std::string, int>(sha256Hex(body))));

    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("short")).toStdString();
    std::ofstream(path) << "abc";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    hasher.feedFile(fd, 10);
    ::close(fd);
    hasher.feed("defghij", 7);
    EXPECT_TRUE(std::holds_alternative<int>(hasher.finish()));
    // The next stream is unaffected.
    hasher.feed(body.data(), body.size());
    EXPECT_EQ(hasher.finish(), (std::variant<std::string, int>(sha256Hex(body))));
}

// Bytes this process has read so far (page cache and holes included).
long long bytesReadByThisProcess() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

// A transfer that ends while its kept file (gigabytes) is still being hashed: the hashing stops
// instead of reading the file to its end, and nothing waits for it.
TEST(BackgroundSha256Test, AbandonedHasherStopsReadingTheKeptFileAndNoLongerWaits) {
    constexpr std::int64_t kKept = 16'000'000'000; // tens of seconds of hashing
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("kept")).toStdString();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kKept), 0); // sparse: nothing is written
    const long long readBefore = bytesReadByThisProcess();
    ASSERT_GE(readBefore, 0);
    {
        BackgroundSha256 hasher;
        hasher.feedFile(fd, kKept);
        hasher.abandon();
        // More than the queue holds, fed while the file would still be hashing: no wait.
        const std::string body = pattern(BackgroundSha256::kMaximumQueuedBytes + (8u << 20), 5);
        hasher.feed(body.data(), body.size());
        EXPECT_EQ(hasher.finish(), (std::variant<std::string, int>(ECANCELED)));
        hasher.feed(body.data(), 1000);
        EXPECT_EQ(hasher.finish(), (std::variant<std::string, int>(ECANCELED)));
    }
    ::close(fd);
    EXPECT_LT(bytesReadByThisProcess() - readBefore, kKept / 4);

    // Going away abandons too.
    const int again = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(again, 0);
    const long long readThen = bytesReadByThisProcess();
    {
        BackgroundSha256 hasher;
        hasher.feedFile(again, kKept);
    }
    ::close(again);
    EXPECT_LT(bytesReadByThisProcess() - readThen, kKept / 4);
}

} // namespace
} // namespace hlv
