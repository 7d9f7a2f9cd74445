/*
 * Checks that update archives are unpacked with fixed permissions, and that one which is damaged,
 * too large or could write outside its folder is refused with the right reason. Good archives are
 * packed by the tar command, hostile ones are written entry by entry, and broken ones are made by
 * altering the bytes of a good one; each is then extracted into a fresh folder. The last test
 * covers the list of files that a bundle's marker holds.
 */
#include "HLVInstall/BundleLayout.h"
#include "HLVDirectUpdater/UpdateArchive.h"
#include "UpdateArchiveFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace hlv {
namespace {

using Failure = UpdateArchive::Failure;

// The mode is set by chmod after writing because the process's umask would trim the mode given at
// creation. A failed ASSERT leaves only this helper, not the calling test.
void writeFile(const QString& path, const QByteArray& contents, mode_t mode) {
    ASSERT_TRUE(test::writeTreeFile(path, contents));
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// Uses lstat so that a symbolic link would show as a link and not as what it points to. The result
// holds the type bits as well as the permissions, and 0 means that the path cannot be read.
mode_t modeOf(const QString& path) {
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return 0;
    return status.st_mode;
}

// The marker text keeps a file that is absent apart from one that is empty.
QByteArray contentsOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Sixteen times 1 MiB is only 16 MiB, so the floor of 64 MiB applies, far more than these archives
// need.
const UpdateArchive::Limits roomy = UpdateArchive::limitsFor(1 << 20);

TEST(UpdateArchive, ExtractsWhatTarPackedWithTheModesOfItsFiles) {
    for (const QString& compression : {QStringLiteral("--zstd"), QStringLiteral("--xz")}) {
        SCOPED_TRACE(compression.toStdString());
        QTemporaryDir dir;
        const QString release = dir.filePath(QStringLiteral("release"));
        writeFile(release + QStringLiteral("/Info.json"), "{}", 0644);
        writeFile(release + QStringLiteral("/bin/HLVPrototype"), "#!/bin/sh\n", 0755);
        writeFile(release + QStringLiteral("/bin/owner-only"), "x", 0700);
        writeFile(release + QStringLiteral("/bin/setuid"), "s", 04755);
        writeFile(release + QStringLiteral("/Resources/notes.txt"), "build 200", 0600);
        // An empty folder reaches the target only through its own entry in the archive, as no file
        // inside would cause it to be made.
        QDir().mkpath(release + QStringLiteral("/Resources/Models/empty"));
        const QString archive = dir.filePath(QStringLiteral("Halvane-200.tar"));
        ASSERT_EQ(test::packWithTar(release, archive, compression), QString());

        const QString target = dir.filePath(QStringLiteral("staged"));
        QDir().mkdir(target);
        const QString workingFolder = QDir::currentPath();
        std::vector<std::pair<qint64, qint64>> progress;
        const auto error = UpdateArchive::extract(
            archive, target, roomy, [&](qint64 read, qint64 total) { progress.emplace_back(read, total); });
        ASSERT_FALSE(error) << error->detail.toStdString();
        EXPECT_EQ(QDir::currentPath(), workingFolder) << "the process keeps its working folder";

        EXPECT_EQ(contentsOf(target + QStringLiteral("/bin/HLVPrototype")), "#!/bin/sh\n");
        EXPECT_EQ(contentsOf(target + QStringLiteral("/Resources/notes.txt")), "build 200");
        // The modes come down to two for files. One packed as executable becomes 0755, so 0700 is
        // widened and 04755 loses its setuid bit; the others become 0644, so 0600 is widened too.
        // Folders are 0755.
        const std::pair<const char*, mode_t> modes[] = {
            {"/bin/HLVPrototype", S_IFREG | 0755},
            {"/bin/owner-only", S_IFREG | 0755},
            {"/bin/setuid", S_IFREG | 0755},
            {"/Resources/notes.txt", S_IFREG | 0644},
            {"/Info.json", S_IFREG | 0644},
            {"/bin", S_IFDIR | 0755},
            {"/Resources/Models/empty", S_IFDIR | 0755},
        };
        for (const auto& [path, mode] : modes)
            EXPECT_EQ(modeOf(target + QString::fromLatin1(path)), mode) << path;

        ASSERT_FALSE(progress.empty());
        const qint64 size = QFileInfo(archive).size();
        // Progress is measured in bytes of the archive file, not of the extracted contents, so it
        // ends exactly at the archive's size.
        EXPECT_EQ(progress.back(), std::make_pair(size, size));
        for (std::size_t i = 1; i < progress.size(); ++i)
            EXPECT_LE(progress[i - 1].first, progress[i].first);
    }
}

TEST(UpdateArchive, RefusesWhatCouldLeaveTheFolderOrIsNotAFileOrFolder) {
    QTemporaryDir dir;
    // The escaping entries all aim at this one path. The targets are folders directly inside dir,
    // so from t0 both "../escape" and "a/../../escape" lead to dir/escape, and so does
    // "link/escape" once link points to "..".
    const std::string outside = QDir(dir.path()).filePath(QStringLiteral("escape")).toStdString();
    using test::TarEntry;
    const TarEntry file{"ok.txt", AE_IFREG, 0644, "fine"};
    // One archive and the failure it must give; the limits and the format matter only to the rows
    // that set them.
    struct Case {
        const char* name;
        std::vector<TarEntry> entries;
        Failure failure;
        UpdateArchive::Limits limits = roomy;
        bool zip = false;
    };
    // The two limits are total bytes and entries, and each row breaks just one. "fine" and 100
    // more bytes make 104, one over 103, with two entries where ten are allowed; three entries
    // break a limit of 2 while their 4 bytes stay far below 1000. In "twice", "./ok.txt" names the
    // same file as "ok.txt" and must not replace it.
    const std::vector<Case> cases = {
        {"parent", {file, {"../escape", AE_IFREG, 0644, "x"}}, Failure::unsafeEntry},
        {"inner parent",
         {{"a/", AE_IFDIR, 0755}, {"a/../../escape", AE_IFREG, 0644, "x"}},
         Failure::unsafeEntry},
        {"absolute", {{outside, AE_IFREG, 0644, "x"}}, Failure::unsafeEntry},
        {"symlink", {{"link", AE_IFLNK, 0777, "", ".."}}, Failure::unsafeEntry},
        {"through a symlink",
         {{"link", AE_IFLNK, 0777, "", ".."}, {"link/escape", AE_IFREG, 0644, "x"}},
         Failure::unsafeEntry},
        {"hard link", {file, {"hard", AE_IFREG, 0644, "", "", "ok.txt"}}, Failure::unsafeEntry},
        {"fifo", {{"pipe", AE_IFIFO, 0644}}, Failure::unsafeEntry},
        {"device", {{"null", AE_IFCHR, 0666}}, Failure::unsafeEntry},
        {"twice", {file, {"./ok.txt", AE_IFREG, 0644, "changed"}}, Failure::unsafeEntry},
        {"more bytes than allowed",
         {file, {"big", AE_IFREG, 0644, std::string(100, 'b')}},
         Failure::tooLarge,
         {103, 10}},
        {"more entries than allowed",
         {file, {"a", AE_IFREG}, {"b", AE_IFREG}},
         Failure::tooManyEntries,
         {1000, 2}},
        {"a zip file", {file}, Failure::broken, roomy, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString archive = dir.filePath(QStringLiteral("a%1").arg(n));
        // The number goes up only here, so an archive and its target share it and no case sees the
        // folder of another.
        const QString target = dir.filePath(QStringLiteral("t%1").arg(n++));
        QDir().mkdir(target);
        ASSERT_TRUE(test::writeArchive(archive, c.entries, c.zip));
        const auto error = UpdateArchive::extract(archive, target, c.limits);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->failure, c.failure) << error->detail.toStdString();
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(outside)));
        EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral("/link"))) << "no link is ever made";
        EXPECT_NE(contentsOf(target + QStringLiteral("/ok.txt")), "changed");
        // Holds also where a good entry comes before the bad one: ok.txt precedes "../escape" and
        // still must not be there afterwards.
        EXPECT_EQ(QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList())
            << "a refused archive creates nothing";
    }
}

TEST(UpdateArchive, NamesABrokenArchiveAsBroken) {
    QTemporaryDir dir;
    const QString release = dir.filePath(QStringLiteral("release"));
    // Varied bytes keep the archive large, where zeros would shrink to almost nothing, and the
    // formula gives the same ones on every run. The product reaches 262,143 * 7919 =
    // 2,075,910,417, which still fits a 32-bit int; an array of about 272,000 bytes would overflow
    // it.
    QByteArray noise(256 * 1024, '\0');
    for (int i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 7919) ^ (i >> 5));
    writeFile(release + QStringLiteral("/bin/HLVPrototype"), noise, 0755);
    const QString whole = dir.filePath(QStringLiteral("whole.tar"));
    ASSERT_EQ(test::packWithTar(release, whole), QString());
    const QByteArray bytes = contentsOf(whole);

    const std::pair<const char*, QByteArray> cases[] = {
        {"cut short", bytes.left(bytes.size() / 2)},
        {"not an archive", QByteArray("HLVUPD1\n") + noise.left(4096)},
        {"a changed byte in the middle",
         [&] {
             // Writing to the copy detaches it, so the whole archive in bytes stays as it was.
             // Flipping one bit with XOR makes sure that the byte really differs.
             QByteArray changed = bytes;
             changed[changed.size() / 2] = char(changed[changed.size() / 2] ^ 0x40);
             return changed;
         }()},
    };
    int n = 0;
    for (const auto& [name, contents] : cases) {
        SCOPED_TRACE(name);
        const QString archive = dir.filePath(QStringLiteral("b%1").arg(n));
        const QString target = dir.filePath(QStringLiteral("s%1").arg(n++));
        QDir().mkdir(target);
        writeFile(archive, contents, 0644);
        const auto error = UpdateArchive::extract(archive, target, roomy);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->failure, Failure::broken) << error->detail.toStdString();
    }
}

TEST(UpdateArchive, AllowsSixteenTimesTheArchiveAndNeverLessThanSixtyFourMebibytes) {
    EXPECT_EQ(UpdateArchive::limitsFor(0).totalBytes, qint64(64) << 20);
    EXPECT_EQ(UpdateArchive::limitsFor(qint64(1) << 30).totalBytes, qint64(16) << 30);
    // Sixteen times the largest qint64 does not fit a qint64, so the limit has to be capped; a
    // wrapped negative one would fail here.
    EXPECT_GT(UpdateArchive::limitsFor(std::numeric_limits<qint64>::max()).totalBytes, 0) << "no overflow";
}

// The text is a header line with the version and then one path a line, where a trailing slash
// marks a folder. Order and slashes are kept as written.
TEST(BundleLayout, AMarkerListsPlainRelativePathsOrIsNoList) {
    const auto list =
        bundle_layout::parseFileList("halvane-bundle-files 1\nInfo.json\nbin/\nbin/HLVPrototype\n");
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (bundle_layout::FileList{"Info.json", "bin/", "bin/HLVPrototype"}));
    // Each text breaks one rule: no text, a header without its newline, another version, an
    // absolute path, a ".." part, an empty part, the name .halvane-bundle, and a last line without
    // its newline, as a list cut short would have. One bad line voids the whole list.
    for (const char* text : {"", "halvane-bundle-files 1", "halvane-bundle-files 2\nInfo.json\n",
                             "halvane-bundle-files 1\n/etc/passwd\n", "halvane-bundle-files 1\nbin/../x\n",
                             "halvane-bundle-files 1\nbin//x\n", "halvane-bundle-files 1\n.halvane-bundle\n",
                             "halvane-bundle-files 1\nInfo.json"})
        EXPECT_FALSE(bundle_layout::parseFileList(text)) << text;
}

} // namespace
} // namespace hlv
