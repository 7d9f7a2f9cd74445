/*
 * Checks which folders the program picks for data, configuration, runtime files and the
 * per-display instance lock, and when it refuses one. The inputs are process-wide environment
 * variables and folders on disk, so the tests set up a temporary home or temporary roots first and
 * then compare the returned path or the empty optional. Private folders are also examined with
 * lstat for mode and owner. Instance folders are derived from the display name, so the naming rule
 * decides which launches share one.
 */
#include "HLVPlatform/Paths/XdgPaths.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace hlv;

TEST(XdgPaths, FollowEnvironmentAndIgnoreRelativeValues) {
    test::TemporaryHome home;
    EXPECT_EQ(XdgPaths::applicationSupport(), home.root() + QStringLiteral("/data"));
    EXPECT_EQ(XdgPaths::configHome(), home.root() + QStringLiteral("/config"));
    // XDG_DATA_HOME must hold an absolute path to count. A relative value is treated as unset and
    // gives the default below the home folder, not a path relative to the working directory.
    qputenv("XDG_DATA_HOME", "relative/path");
    EXPECT_EQ(XdgPaths::applicationSupport(), QDir::homePath() + QStringLiteral("/.local/share"));
}

TEST(XdgPaths, PrivateRuntimeDirectoryIs0700AndRefusesASymlink) {
    test::TemporaryHome home;
    const auto dir = XdgPaths::privateRuntimeDirectory();
    ASSERT_TRUE(dir.has_value());
    struct stat st {};
    // lstat describes the entry itself and not the target of a link. The mask 07777 also covers
    // the setuid, setgid and sticky bits, so exactly 0700 is required.
    ASSERT_EQ(::lstat(QFile::encodeName(*dir).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The folder must go first, because QFile::link fails while the name is taken. The link then
    // leads to a real directory, so a check that followed it could accept it.
    QDir(*dir).removeRecursively();
    ASSERT_TRUE(QFile::link(home.root(), *dir));
    EXPECT_FALSE(XdgPaths::privateRuntimeDirectory().has_value());
}

// The screen number is dropped, so ":0" and ":0.0" share a folder, and a "unix" host counts as
// local. A slash becomes an underscore to keep the name a single path component.
TEST(XdgPaths, DisplayFolderNameIsOneForEachDisplay) {
    struct Case {
        const char* display;
        const char* folder;
    };
    for (const Case& c : std::vector<Case>{
             {":0", "display-:0"},
             {":0.0", "display-:0"},
             {"unix:0.1", "display-:0"},
             {":12", "display-:12"},
             {"remote.example:10.0", "display-remote.example:10"},
             {"a/../b:1", "display-a_.._b:1"},
             {"", "display-none"},
         }) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(XdgPaths::displayFolderName(QString::fromLatin1(c.display)), QString::fromLatin1(c.folder));
    }
}

// The lock of the running instance must be found by a launch from su or another shell, which may
// have no XDG_RUNTIME_DIR, another one, or another TMPDIR.
TEST(XdgPaths, InstanceDirectoryIsTheSameWhateverTheEnvironmentSays) {
    test::TemporaryHome home;
    const auto first = XdgPaths::instanceDirectory(QStringLiteral(":73"));
    ASSERT_TRUE(first.has_value());
    qunsetenv("XDG_RUNTIME_DIR");
    // qgetenv returns an empty array for an unset variable, so an empty saved value is put back by
    // unsetting TMPDIR.
    const QByteArray savedTemp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(home.root()));
    const auto second = XdgPaths::instanceDirectory(QStringLiteral(":73.0"));
    if (savedTemp.isEmpty())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", savedTemp);
    EXPECT_EQ(second, first);
    EXPECT_FALSE(first->startsWith(home.root()));
    EXPECT_NE(XdgPaths::instanceDirectory(QStringLiteral(":74")), first);
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(*first).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // These folders lie outside the temporary home, as checked above, so they have to be removed
    // by hand.
    QDir(*first).removeRecursively();
    QDir(*XdgPaths::instanceDirectory(QStringLiteral(":74"))).removeRecursively();
}

TEST(XdgPaths, InstanceDirectoryUsesTheUsersRuntimeFolderOnlyWhenItIsTheirsAlone) {
    QTemporaryDir roots;
    const QString runUser = roots.filePath(QStringLiteral("run-user"));
    const QString temporary = roots.filePath(QStringLiteral("tmp"));
    ASSERT_TRUE(QDir().mkpath(temporary));
    const QString uid = QString::number(::geteuid());
    const QString runtime = runUser + QLatin1Char('/') + uid;
    // The temporary root is shared between users, so the uid is part of the name there. For uid
    // 1000 this gives tmp/halvane-1000/display-:3, against run-user/1000/halvane/display-:3.
    const QString fallback = temporary + QStringLiteral("/halvane-") + uid + QStringLiteral("/display-:3");

    // None made by the system: the folder in the temporary root.
    EXPECT_EQ(XdgPaths::instanceDirectory(QStringLiteral(":3"), runUser, temporary), fallback);

    ASSERT_TRUE(QDir().mkpath(runtime));
    const QByteArray runtimeName = QFile::encodeName(runtime);
    // The mode mkpath gives depends on the umask, so it is set explicitly.
    ASSERT_EQ(::chmod(runtimeName.constData(), 0700), 0);
    EXPECT_EQ(XdgPaths::instanceDirectory(QStringLiteral(":3"), runUser, temporary),
              runtime + QStringLiteral("/halvane/display-:3"));

    // Others may write there: never trusted.
    ASSERT_EQ(::chmod(runtimeName.constData(), 0777), 0);
    EXPECT_EQ(XdgPaths::instanceDirectory(QStringLiteral(":3"), runUser, temporary), fallback);
    ASSERT_EQ(::chmod(runtimeName.constData(), 0700), 0);

    // Another user's folder (only root can make one here).
    if (::geteuid() == 0) {
        // The mode is 0700 again at this point, which leaves the owner as the only reason to fall
        // back.
        ASSERT_EQ(::chown(runtimeName.constData(), 65534, 65534), 0);
        EXPECT_EQ(XdgPaths::instanceDirectory(QStringLiteral(":3"), runUser, temporary), fallback);
        ASSERT_EQ(::chown(runtimeName.constData(), 0, 0), 0);
    }

    // A link planted in the shared temporary root: refused, not followed.
    QDir(temporary + QStringLiteral("/halvane-") + uid).removeRecursively();
    ASSERT_TRUE(QFile::link(roots.filePath(QStringLiteral("elsewhere")),
                            temporary + QStringLiteral("/halvane-") + uid));
    QDir().mkpath(roots.filePath(QStringLiteral("elsewhere")));
    // Opening the runtime folder to others forces the choice to the temporary root. Otherwise the
    // runtime folder would be used and the link never met.
    ASSERT_EQ(::chmod(runtimeName.constData(), 0777), 0);
    EXPECT_FALSE(XdgPaths::instanceDirectory(QStringLiteral(":3"), runUser, temporary).has_value());
}
