#include "HLVPlatform/Paths/XdgPaths.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace hlv;

TEST(XdgPaths, FollowEnvironmentAndIgnoreRelativeValues) {
    test::TemporaryHome home;
    EXPECT_EQ(XdgPaths::applicationSupport(), home.root() + QStringLiteral("/data"));
    EXPECT_EQ(XdgPaths::configHome(), home.root() + QStringLiteral("/config"));
    qputenv("XDG_DATA_HOME", "relative/path");
    EXPECT_EQ(XdgPaths::applicationSupport(), QDir::homePath() + QStringLiteral("/.local/share"));
}

TEST(XdgPaths, PrivateRuntimeDirectoryIs0700AndRefusesASymlink) {
    test::TemporaryHome home;
    const auto dir = XdgPaths::privateRuntimeDirectory();
    ASSERT_TRUE(dir.has_value());
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(*dir).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    QDir(*dir).removeRecursively();
    ASSERT_TRUE(QFile::link(home.root(), *dir));
    EXPECT_FALSE(XdgPaths::privateRuntimeDirectory().has_value());
}
