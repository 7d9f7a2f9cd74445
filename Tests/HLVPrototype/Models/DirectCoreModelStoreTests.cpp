/*
 * Exercises a store that carries a bundle's model files over into a set folder named by a digest
 * of their list. The fixture writes a small bundle into a temporary folder and records the digests
 * of what it wrote; stores built from that list migrate below storeRoot(), and the tests check the
 * result code, the set folder and leftover .staging-* entries. Crashes and rival processes are
 * staged with fork, so the parent can examine what a child left on disk.
 */
#include "HLVPrototype/Models/DirectCoreModelStore.h"
#include "HLVPrototype/Models/Files/ModelFileVerifier.h"
#include "ModelTestFiles.h"

#include "HLVDownloadManifest/HLVDownloadManifest.h"
#include "HLVPlatform/Bundle/Bundle.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <functional>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <set>
#include <stop_token>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace hlv;
using namespace hlv::test;
using Result = DirectCoreModelStore::MigrationResult;

namespace {

struct FixtureFile {
    QString path;
    int size;
    bool sized; // whether the artifact carries its byte count
};

// Tests pick entries by index, so order and traits matter: [1] lies a folder deeper and has a byte
// count, while [2] has none and leaves the digest alone to judge it. SetUp keeps artifacts in the
// same order.
const FixtureFile kFiles[] = {
    {QStringLiteral("parakeet-tdt-0.6b-v3/config.json"), 40, true},
    {QStringLiteral("parakeet-tdt-0.6b-v3/nested/encoder-model.int8.onnx"), 300'000, true},
    {QStringLiteral("SAGE-95M-INT8/vocab.json"), 2'000, false},
};

// Doubles as the child's exit code, so values must fit in eight bits. noFilter also covers a
// failed fork and a child killed by a signal: nothing can be concluded then.
enum class CrashOutcome { diedBeforeRename = 70, ranToEnd = 71, noFilter = 72 };

// Runs `work` in a child process that dies just before its `n`-th rename of any kind, as a
// crash at that point would leave the disk. The renames before it run as usual.
CrashOutcome runCrashingBeforeRename(int n, const std::function<void()>& work) {
    const pid_t pid = ::fork();
    if (pid < 0)
        return CrashOutcome::noFilter;
    if (pid == 0) {
        // Every rename waits for a word from the thread below, which lets it through or ends
        // the process while the rename is held.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_rename
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rename, 3, 0),
#else
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 3, 0),
#endif
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        };
        // A BPF jump offset is the number of instructions to skip, so 3, 2 and 1 all land on the
        // last statement, which notifies; a call that matches nothing falls through to ALLOW.
        // Adding a test means recounting. Where __NR_rename is missing, renameat2 is tested twice
        // to keep the count.
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // The kernel lets an unprivileged process install a filter only after it has given up
        // gaining privileges, so this comes before the seccomp call.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            ::_exit(int(CrashOutcome::noFilter));
        // The filter binds this thread and those it starts later, so it has to be in place before
        // work() runs. Held renames are announced on the returned descriptor.
        const int listener = static_cast<int>(
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
        if (listener < 0)
            ::_exit(int(CrashOutcome::noFilter));
        // A second thread is needed because the one that calls rename sleeps in the kernel until
        // it is answered. It is detached: it loops until _exit ends the process.
        std::thread([listener, n] {
            for (int seen = 1;;) {
                // The kernel rejects a receive buffer that is not zeroed, hence a fresh one for
                // each round.
                seccomp_notif request{};
                if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
                    if (errno == EINTR)
                        continue;
                    ::_exit(int(CrashOutcome::noFilter));
                }
                // The held rename has not touched the disk: with n = 1 none takes effect, with n =
                // 3 the first two have. _exit ends the process without running destructors or exit
                // handlers, which might tidy up what a real crash would leave.
                if (seen++ == n)
                    ::_exit(int(CrashOutcome::diedBeforeRename));
                seccomp_notif_resp response{};
                response.id = request.id;
                // CONTINUE makes the kernel carry out the rename. Without it the caller would
                // receive the zeroed response as success, with nothing renamed.
                response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
                if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) != 0)
                    ::_exit(int(CrashOutcome::noFilter));
            }
        }).detach();
        // Once work() returns, the child must leave through _exit, or it would carry on with the
        // remaining tests beside its parent.
        work();
        ::_exit(int(CrashOutcome::ranToEnd));
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return CrashOutcome::noFilter;
    return CrashOutcome(WEXITSTATUS(status));
}

class DirectCoreModelStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        for (const auto& f : kFiles) {
            const QByteArray bytes = contentsFor(f.path, f.size);
            writeFile(bundleModels() + QLatin1Char('/') + f.path, bytes);
            artifacts.push_back(
                {f.path, sha256Hex(bytes), f.sized ? std::optional<std::int64_t>(f.size) : std::nullopt});
        }
    }
    QString bundleModels() const { return dir.path() + QStringLiteral("/bundle/Resources/Models"); }
    QString storeRoot() const { return dir.path() + QStringLiteral("/support/HLV/DirectCoreModels"); }
    // The test folders' file system may not clone: a copy stands in for the clone.
    DirectCoreModelStore store() const {
        return DirectCoreModelStore(bundleModels(), storeRoot(), artifacts,
                                    &ModelFileVerifier::cloneOrCopyFile);
    }
    QStringList stagingEntries() const {
        // The names begin with a dot, so without Hidden the list would be empty whatever the disk
        // holds. A store root that does not exist gives an empty list too.
        return QDir(storeRoot())
            .entryList({QStringLiteral(".staging-*")}, QDir::AllEntries | QDir::Hidden | QDir::System);
    }

    QTemporaryDir dir;
    std::vector<DirectCoreModelStore::Artifact> artifacts;
};

} // namespace

TEST(DirectCoreModelStorePaths, SafeRelativePathTable) {
    // Two dots are refused as a whole component but accepted inside a name, as in a..b/c. Empty
    // components are refused at the front, at the end and in between.
    const std::pair<const char*, bool> cases[] = {
        {"a/b.bin", true}, {"a", true},     {"a..b/c", true}, {"", false},      {"/a", false},
        {"a/", false},     {"a//b", false}, {"./a", false},   {"a/./b", false}, {"../a", false},
        {"a/../b", false}, {"a/..", false}, {".", false},     {"..", false},
    };
    for (const auto& [path, safe] : cases)
        EXPECT_EQ(DirectCoreModelStore::safeRelativePath(QString::fromUtf8(path)), safe) << path;
}

TEST(DirectCoreModelStorePaths, ModelSetIDIgnoresOrderAndHasItsForm) {
    std::vector<DirectCoreModelStore::Artifact> list;
    for (int i = 0; i < 5; ++i) {
        const QString path = QStringLiteral("folder-%1/file.bin").arg(4 - i);
        list.push_back({path, sha256Hex(path.toUtf8()), i});
    }
    const QString id = DirectCoreModelStore::modelSetID(list);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^direct-core-[0-9a-f]{16}$")).match(id).hasMatch())
        << id.toStdString();
    auto shuffled = list;
    std::reverse(shuffled.begin(), shuffled.end());
    std::rotate(shuffled.begin(), shuffled.begin() + 2, shuffled.end());
    EXPECT_EQ(DirectCoreModelStore::modelSetID(shuffled), id);
    // Sizes do not take part; a changed digest or path gives a new set.
    shuffled[0].byteCount = 999;
    EXPECT_EQ(DirectCoreModelStore::modelSetID(shuffled), id);
    shuffled[1].sha256 = sha256Hex(QByteArray("other"));
    EXPECT_NE(DirectCoreModelStore::modelSetID(shuffled), id);

    // The documented construction, computed here independently.
    std::vector<QString> lines;
    // Lines of path:digest are sorted, joined by newlines with none at the end and hashed; the
    // first 16 of 64 hex digits make the name. Changing any of this renames the set folder, so
    // sets already in place would no longer be found.
    for (const auto& a : list)
        lines.push_back(a.path + QLatin1Char(':') + a.sha256);
    std::sort(lines.begin(), lines.end());
    QStringList joined(lines.begin(), lines.end());
    EXPECT_EQ(id,
              QStringLiteral("direct-core-") + sha256Hex(joined.join(QLatin1Char('\n')).toUtf8()).left(16));
}

TEST_F(DirectCoreModelStoreTest, VerifyAcceptsExactCopiesOnly) {
    const auto s = store();
    EXPECT_TRUE(s.verify(bundleModels()));
    // An empty list is refused although no file contradicts it; otherwise any folder would pass as
    // a complete set.
    EXPECT_FALSE(DirectCoreModelStore(bundleModels(), storeRoot(), {}).verify(bundleModels()));
    EXPECT_FALSE(s.verify(dir.path() + QStringLiteral("/absent")));

    // One wrong byte, in a file with and in one without a byte count.
    for (const auto& f : {kFiles[1], kFiles[2]}) {
        const QString path = bundleModels() + QLatin1Char('/') + f.path;
        QByteArray bytes = readFile(path);
        // Flipping one bit at offset 150,000 of 300,000 in the first file keeps the size right, so
        // the digest has to catch it. The same XOR restores the byte, and the verify that passes
        // afterwards shows nothing else caused the refusal.
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 1);
        writeFile(path, bytes);
        EXPECT_FALSE(s.verify(bundleModels())) << f.path.toStdString();
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 1);
        writeFile(path, bytes);
        EXPECT_TRUE(s.verify(bundleModels()));
    }
}

TEST_F(DirectCoreModelStoreTest, WrongSizeFailsBeforeHashing) {
    // A 64 GiB sparse file would take minutes to hash: refusing it at once shows the size is
    // checked first.
    const QString path = bundleModels() + QLatin1Char('/') + kFiles[1].path;
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.resize(qint64(64) << 30));
    file.close();
    EXPECT_FALSE(store().verify(bundleModels()));
}

TEST_F(DirectCoreModelStoreTest, VerifyRefusesSymbolicLinksAndUnsafePaths) {
    const QString copy = dir.path() + QStringLiteral("/copy");
    const auto freshCopy = [&] {
        QDir(copy).removeRecursively();
        for (const auto& f : kFiles)
            writeFile(copy + QLatin1Char('/') + f.path, readFile(bundleModels() + QLatin1Char('/') + f.path));
    };
    freshCopy();
    ASSERT_TRUE(store().verify(copy));

    // A folder on the way that is a symbolic link to a correct folder.
    const QString nested = copy + QStringLiteral("/parakeet-tdt-0.6b-v3/nested");
    // The real folder stays inside the copy with its right contents, so a verifier that followed
    // the link would find matching digests.
    ASSERT_TRUE(QDir().rename(nested, copy + QStringLiteral("/real-nested")));
    ASSERT_TRUE(QFile::link(copy + QStringLiteral("/real-nested"), nested));
    EXPECT_FALSE(store().verify(copy));

    // A symbolic link in a file's place, pointing at a correct file.
    freshCopy();
    const QString config = copy + QLatin1Char('/') + kFiles[0].path;
    ASSERT_TRUE(QFile::rename(config, copy + QStringLiteral("/config-elsewhere")));
    ASSERT_TRUE(QFile::link(copy + QStringLiteral("/config-elsewhere"), config));
    EXPECT_FALSE(store().verify(copy));

    // The root itself a symbolic link.
    freshCopy();
    const QString linkedRoot = dir.path() + QStringLiteral("/linked-root");
    ASSERT_TRUE(QFile::link(copy, linkedRoot));
    EXPECT_FALSE(store().verify(linkedRoot));

    // A ".." path that would reach a correct file outside the root.
    freshCopy();
    auto escaping = artifacts;
    escaping[0].path = QStringLiteral("inner/../") + kFiles[0].path;
    // Without the folder inner, the system could not resolve inner/.. and the file would merely be
    // missing. With it the path leads to the right config.json, so the refusal has to come from
    // the path's form.
    QDir().mkpath(copy + QStringLiteral("/inner"));
    EXPECT_FALSE(DirectCoreModelStore(bundleModels(), storeRoot(), escaping).verify(copy));
}

TEST_F(DirectCoreModelStoreTest, MigrationCopiesVerifiesAndThenFindsTheSetInPlace) {
    const auto s = store();
    EXPECT_EQ(s.migrateUsingClone(), Result::migrated);
    EXPECT_TRUE(s.verify(s.setFolder()));
    EXPECT_EQ(s.setFolder(), storeRoot() + QLatin1Char('/') + DirectCoreModelStore::modelSetID(artifacts));
    EXPECT_TRUE(stagingEntries().isEmpty());
    // The lock file stays after the migration. Were it deleted, one process could lock the old
    // file and another a newly created one, both at once.
    EXPECT_TRUE(QFileInfo::exists(storeRoot() + QStringLiteral("/.migration.lock")));
    struct stat lockInfo {};
    ASSERT_EQ(
        ::stat(QFile::encodeName(storeRoot() + QStringLiteral("/.migration.lock")).constData(), &lockInfo),
        0);
    EXPECT_EQ(lockInfo.st_mode & 0777, 0600u);

    // Leftovers of an interrupted migration go; a link with the prefix and its target stay.
    QDir().mkpath(storeRoot() + QStringLiteral("/.staging-stale/sub"));
    writeFile(storeRoot() + QStringLiteral("/.staging-stale/sub/x"), "x");
    QDir().mkpath(dir.path() + QStringLiteral("/keep"));
    ASSERT_TRUE(
        QFile::link(dir.path() + QStringLiteral("/keep"), storeRoot() + QStringLiteral("/.staging-link")));
    // Stale staging folders are swept even when the set is already in place. The link must survive
    // because following it could delete files outside the store.
    EXPECT_EQ(s.migrateUsingClone(), Result::alreadyVerified);
    EXPECT_EQ(stagingEntries(), QStringList{QStringLiteral(".staging-link")});
    EXPECT_TRUE(QFileInfo(dir.path() + QStringLiteral("/keep")).isDir());
}

TEST_F(DirectCoreModelStoreTest, CorruptSetIsReplacedWhole) {
    const auto s = store();
    ASSERT_EQ(s.migrateUsingClone(), Result::migrated);
    const QString file = s.setFolder() + QLatin1Char('/') + kFiles[1].path;
    QByteArray bytes = readFile(file);
    bytes[7] = char(bytes[7] ^ 0x20);
    writeFile(file, bytes);
    // A file the list does not know would survive a repair done file by file, so its absence later
    // shows that the folder was replaced as a whole.
    writeFile(s.setFolder() + QStringLiteral("/stray.txt"), "left by someone");
    ASSERT_FALSE(s.verify(s.setFolder()));

    EXPECT_EQ(s.migrateUsingClone(), Result::migrated);
    EXPECT_TRUE(s.verify(s.setFolder()));
    EXPECT_FALSE(QFileInfo::exists(s.setFolder() + QStringLiteral("/stray.txt"))); // the old set is gone
    EXPECT_TRUE(stagingEntries().isEmpty());
    // The bundle's files are untouched.
    EXPECT_TRUE(s.verify(bundleModels()));
}

TEST_F(DirectCoreModelStoreTest, CrashWhileReplacingADamagedSetNeverLeavesTheStoreWithoutOne) {
    const auto s = store();
    const QString file = s.setFolder() + QLatin1Char('/') + kFiles[0].path;
    // With k renames in a migration, rounds 1 to k crash and round k + 1 runs to its end, so eight
    // rounds cover up to seven renames. A migration that needs more makes the test fail, and this
    // number has to grow.
    constexpr int kMostRenames = 8;
    for (int n = 1; n <= kMostRenames; ++n) {
        SCOPED_TRACE(n);
        QDir(storeRoot()).removeRecursively();
        ASSERT_EQ(s.migrateUsingClone(), Result::migrated);
        QByteArray bytes = readFile(file);
        bytes[0] = char(bytes[0] ^ 1);
        writeFile(file, bytes);
        ASSERT_FALSE(s.verify(s.setFolder()));

        // The child's migration result is dropped; its exit code tells whether the crash point was
        // reached. After a crash the next call must return migrated, not alreadyVerified, so the
        // set left in place has to be the damaged one still.
        const CrashOutcome outcome = runCrashingBeforeRename(n, [&] { s.migrateUsingClone(); });
        ASSERT_NE(outcome, CrashOutcome::noFilter) << "the crash could not be staged here";
        if (outcome == CrashOutcome::ranToEnd) {
            EXPECT_GT(n, 1) << "the set was replaced without any rename";
            EXPECT_TRUE(s.verify(s.setFolder()));
            EXPECT_TRUE(stagingEntries().isEmpty());
            return;
        }
        // The old set or the new one, never none.
        EXPECT_TRUE(QFileInfo(s.setFolder()).isDir()) << "no set after a crash before rename " << n;
        // The next start finishes the job.
        EXPECT_EQ(s.migrateUsingClone(), Result::migrated);
        EXPECT_TRUE(s.verify(s.setFolder()));
        EXPECT_TRUE(stagingEntries().isEmpty());
    }
    ADD_FAILURE() << "the migration never finished";
}

TEST_F(DirectCoreModelStoreTest, RefusedListsAndMissingFilesLeaveNothingBehind) {
    auto duplicate = artifacts;
    duplicate.push_back(artifacts[0]);
    auto unsafe = artifacts;
    unsafe[1].path = QStringLiteral("parakeet-tdt-0.6b-v3/../x");
    for (const auto& list : {duplicate, unsafe, std::vector<DirectCoreModelStore::Artifact>{}}) {
        EXPECT_EQ(DirectCoreModelStore(bundleModels(), storeRoot(), list, &ModelFileVerifier::cloneOrCopyFile)
                      .migrateUsingClone(),
                  Result::failed);
        // Not even the store root exists, so the list has to be checked before any folder or lock
        // file is made.
        EXPECT_FALSE(QFileInfo::exists(storeRoot()));
    }

    // The other two files are intact and may already be staged when the gap shows, so a failure
    // has to remove the staging folder as well.
    ASSERT_TRUE(QFile::remove(bundleModels() + QLatin1Char('/') + kFiles[2].path));
    EXPECT_EQ(store().migrateUsingClone(), Result::failed);
    EXPECT_TRUE(stagingEntries().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(store().setFolder()));

    // A bundle file that does not match its digest is never put in place.
    writeFile(bundleModels() + QLatin1Char('/') + kFiles[2].path, "not the vocabulary");
    // This artifact has no byte count, so the digest has to refuse the 18 bytes that replace
    // 2,000.
    EXPECT_EQ(store().migrateUsingClone(), Result::failed);
    EXPECT_TRUE(stagingEntries().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(store().setFolder()));
}

// Copying instead of cloning would take the models' size once more: where the file system
// cannot clone there is no migration, and the app goes on using the bundle's files.
TEST_F(DirectCoreModelStoreTest, WithoutCloningThereIsNoMigrationAndNothingIsCopied) {
    // Whether the test folders' own file system clones decides what the real clone gives.
    const QString probe = dir.path() + QStringLiteral("/probe");
    const bool fileSystemClones =
        ModelFileVerifier::cloneFile(bundleModels() + QLatin1Char('/') + kFiles[1].path, probe);
    EXPECT_EQ(QFileInfo::exists(probe), fileSystemClones);
    QFile::remove(probe);

    struct Case {
        const char* name;
        DirectCoreModelStore::CloneFile clone; // empty: the real clone
        Result expected;
    };
    const Case cases[] = {
        {"refused", [](const QString&, const QString&) { return false; }, Result::failed},
        {"real", {}, fileSystemClones ? Result::migrated : Result::failed},
    };
    for (const auto& c : cases) {
        QDir(storeRoot()).removeRecursively();
        const DirectCoreModelStore s(bundleModels(), storeRoot(), artifacts, c.clone);
        EXPECT_EQ(s.migrateUsingClone(), c.expected) << c.name;
        EXPECT_TRUE(stagingEntries().isEmpty()) << c.name;
        EXPECT_EQ(QFileInfo::exists(s.setFolder()), c.expected == Result::migrated) << c.name;
        if (c.expected == Result::failed) {
            // Not one model byte written anywhere below the store.
            qint64 written = 0;
            // Hidden is needed because the lock file and staging folders start with a dot. An
            // empty lock file adds nothing to the sum.
            QDirIterator it(storeRoot(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext())
                written += QFileInfo(it.next()).size();
            EXPECT_EQ(written, 0) << c.name;
        }
        EXPECT_TRUE(s.verify(bundleModels())) << c.name;
    }
}

// A migration asked to stop (the app quits) ends before its next file, leaving nothing behind.
TEST_F(DirectCoreModelStoreTest, StopEndsTheMigrationBeforeTheNextFile) {
    struct Case {
        int stopAtClone; // the clone during which the stop comes; 0: before the migration starts
        bool setInPlace;
        int clones;
    };
    // With three files in the bundle, {3, false, 3} stops during the last clone: everything has
    // been cloned, yet the set must not be put in place. {0, true, 0} returns failed beside a good
    // set, so failed does not imply that the set is missing.
    const Case cases[] = {{0, false, 0}, {1, false, 1}, {2, false, 2}, {3, false, 3}, {0, true, 0}};
    for (const auto& c : cases) {
        QDir(storeRoot()).removeRecursively();
        if (c.setInPlace) {
            ASSERT_EQ(store().migrateUsingClone(), Result::migrated);
        }
        std::stop_source stop;
        if (c.stopAtClone == 0)
            stop.request_stop();
        int clones = 0;
        const DirectCoreModelStore s(bundleModels(), storeRoot(), artifacts,
                                     [&](const QString& source, const QString& destination) {
                                         // The clone during which the stop arrives still finishes,
                                         // hence the count equals stopAtClone. The count is 1 at
                                         // the first comparison, so a stopAtClone of 0 matches no
                                         // clone.
                                         if (++clones == c.stopAtClone)
                                             stop.request_stop();
                                         return ModelFileVerifier::cloneOrCopyFile(source, destination);
                                     });
        EXPECT_EQ(s.migrateUsingClone(stop.get_token()), Result::failed) << c.stopAtClone;
        EXPECT_EQ(clones, c.clones) << c.stopAtClone;
        EXPECT_TRUE(stagingEntries().isEmpty()) << c.stopAtClone;
        // A set already in place stays; none is put in place.
        EXPECT_EQ(QFileInfo::exists(s.setFolder()), c.setInPlace) << c.stopAtClone;
    }
}

TEST_F(DirectCoreModelStoreTest, TwoProcessesMigrateOneAfterTheOther) {
    // Big enough that two unserialised copies would overlap.
    artifacts[1] = {kFiles[1].path, QString(), 24 << 20};
    // 24 << 20 is 25,165,824 bytes. Size and digest in the list must both follow the new contents
    // before store() is called, or the bundle's file would fail verification.
    const QByteArray big = contentsFor(kFiles[1].path, 24 << 20);
    writeFile(bundleModels() + QLatin1Char('/') + kFiles[1].path, big);
    artifacts[1].sha256 = sha256Hex(big);
    const auto s = store();
    QDir().mkpath(storeRoot());

    // Hold the lock while both start, so they contend for it.
    const QByteArray lockPath = QFile::encodeName(storeRoot() + QStringLiteral("/.migration.lock"));
    const int held = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    // A flock belongs to the open file, which the children inherit through fork. The explicit
    // unlock is therefore needed: closing the parent's descriptor alone would leave the lock held
    // through their copies.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            ::_exit(static_cast<int>(s.migrateUsingClone()));
        children.push_back(pid);
    }
    ::flock(held, LOCK_UN);
    ::close(held);

    // Which child gets the lock first is open, so the results are compared without order: one does
    // the work, the other finds it done.
    std::multiset<int> results;
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        results.insert(WEXITSTATUS(status));
    }
    EXPECT_EQ(results, (std::multiset<int>{int(Result::alreadyVerified), int(Result::migrated)}));
    EXPECT_TRUE(s.verify(s.setFolder()));
    EXPECT_TRUE(stagingEntries().isEmpty());
}

TEST(DirectCoreModelStoreProduction, OnlyTheCompleteEditionDistributedDirectly) {
    TemporaryHome home;
    TemporaryBundle bundle;
    struct Case {
        const char* edition;
        const char* channel; // nullptr: key absent
        bool store;
    };
    const Case cases[] = {
        {"complete", "developer-id", true},     {"complete", "app-store", false},
        {"complete", nullptr, false},           {"lite", "developer-id", false},
        {"development", "developer-id", false},
    };
    for (const auto& c : cases) {
        QVariantMap info = TemporaryBundle::defaultInfo();
        info[QStringLiteral("HLVEdition")] = QString::fromLatin1(c.edition);
        // Removed first, so that nullptr tests an absent key whatever defaultInfo() contains.
        info.remove(QStringLiteral("HLVDistributionChannel"));
        if (c.channel)
            info[QStringLiteral("HLVDistributionChannel")] = QString::fromLatin1(c.channel);
        bundle.writeInfo(info);
        const auto store = DirectCoreModelStore::production(Bundle::main(), home.root());
        EXPECT_EQ(store.has_value(), c.store) << c.edition << " " << (c.channel ? c.channel : "none");
        if (store) {
            EXPECT_EQ(store->storeRoot(), home.root() + QStringLiteral("/HLV/DirectCoreModels"));
            EXPECT_EQ(store->bundleModels(), Bundle::main().modelsPath());
            EXPECT_EQ(store->artifacts().size(), HLVDownloadManifest::parakeet().size() + 6);
        }
    }
}
