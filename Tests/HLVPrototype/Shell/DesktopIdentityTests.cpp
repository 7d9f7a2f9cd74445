/*
 * Checks the argument vector that carries an instance name and the icon drawn for a bundle. The
 * first test runs a table of given and expected argument lists through argumentsWithInstanceName.
 * The second renders the built bundle's icon at four sizes and judges it by the share of opaque,
 * white and blue pixels, so small changes in the drawing pass while a blank one fails.
 */
#include "HLVPrototype/Shell/Kit/DesktopIdentity.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace hlv;

TEST(DesktopIdentity, TheInstanceNameGoesAheadOfTheUsersArgumentsUnlessTheyNameOne) {
    const struct {
        std::vector<std::string> given;
        std::vector<std::string> expected;
    } cases[] = {
        {{"HLVPrototype"}, {"HLVPrototype", "-name", "halvane"}},
        {{"HLVPrototype", "--hlv-release-launch-smoke"},
         {"HLVPrototype", "-name", "halvane", "--hlv-release-launch-smoke"}},
        {{"HLVPrototype", "-name", "mine"}, {"HLVPrototype", "-name", "mine"}},
        {{"HLVPrototype", "-display", ":3", "--name", "mine"},
         {"HLVPrototype", "-display", ":3", "--name", "mine"}},
        // The name given to something else is not the user's instance name.
        {{"HLVPrototype", "-namely"}, {"HLVPrototype", "-name", "halvane", "-namely"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> storage = c.given;
        // These pointers lead into the strings of storage, which must stay alive and unchanged
        // while argv is in use.
        std::vector<char*> argv;
        for (std::string& argument : storage)
            argv.push_back(argument.data());
        const std::vector<char*> result =
            DesktopIdentity::argumentsWithInstanceName(static_cast<int>(argv.size()), argv.data());
        ASSERT_FALSE(result.empty());
        EXPECT_EQ(result.back(), nullptr);
        // The closing null, which argv needs by convention, is left out because a std::string
        // cannot be built from a null pointer.
        const std::vector<std::string> got(result.begin(), result.end() - 1);
        EXPECT_EQ(got, c.expected) << c.given.size() << " arguments given";
    }
}

// The icon the windows carry is the bundle's drawing, and it draws: a blue plate with a white
// figure, not an empty or broken image.
TEST(DesktopIdentity, TheBundlesIconDrawsAtTheSizesAWindowManagerAsksFor) {
    const QIcon icon =
        DesktopIdentity::applicationIcon(Bundle(QStringLiteral(HLV_BINARY_DIR "/bundle/Halvane")));
    ASSERT_FALSE(icon.isNull());
    const QString folder = QStringLiteral(HLV_BINARY_DIR) + "/screenshots";
    QDir().mkpath(folder);
    for (const int size : {16, 32, 64, 128}) {
        SCOPED_TRACE(size);
        const QImage image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
        // The loops index by size, not by the image's own dimensions, so a mismatch has to stop
        // the test here.
        ASSERT_EQ(image.size(), QSize(size, size));
        int opaque = 0, white = 0, blue = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.alpha() < 200)
                    continue;
                ++opaque;
                white += c.red() > 230 && c.green() > 230 && c.blue() > 230 ? 1 : 0;
                blue += c.blue() > 150 && c.red() < 100 ? 1 : 0;
            }
        // At size 16 the area is 256, so the limits are more than 128 opaque, 8 white and 64 blue
        // pixels.
        const int area = size * size;
        EXPECT_GT(opaque, area / 2);
        EXPECT_GT(white, area / 30);
        EXPECT_GT(blue, area / 4);
        if (size == 128) {
            EXPECT_TRUE(image.save(folder + "/app-icon.png"));
        }
    }
}
