#pragma once

#include "TestSupport/ThisTestAgain.h"

#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QScreen>
#include <QSize>
#include <QString>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

namespace hlv::test {

// The screen size a child run of a test was started with, empty in a test's own run.
inline constexpr const char* kScreenSizeVariable = "HLV_TEST_SCREEN_SIZE";

inline QString screenSizeText(QSize size) {
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

// Whether the calling test goes on here, on a primary screen of `size`. The offscreen platform
// takes its screen size when it starts, so the test is run again for each size in a child process
// of this executable whose screen has that size, and the child's result counts for this test:
// in the test's own run this starts the child and returns false; in the child it returns true for
// the child's size only.
inline bool onScreenOfSize(QSize size) {
    const QString asked = qEnvironmentVariable(kScreenSizeVariable);
    if (!asked.isEmpty()) {
        if (asked != screenSizeText(size))
            return false;
        QScreen* screen = QGuiApplication::primaryScreen();
        EXPECT_TRUE(screen && screen->geometry().size() == size)
            << "the screen did not take the size asked for";
        return screen && screen->geometry().size() == size;
    }
    if (QGuiApplication::platformName() != QStringLiteral("offscreen")) {
        ADD_FAILURE() << "a screen size can be given only to the offscreen platform";
        return false;
    }
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("screen.json"));
    QFile file(config);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral(R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": %1, "height": %2,
                                  "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1.0}]})")
                   .arg(size.width())
                   .arg(size.height())
                   .toUtf8());
    file.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + config);
    environment.insert(QString::fromLatin1(kScreenSizeVariable), screenSizeText(size));
    QProcess child;
    startThisTestAgain(child, environment);
    const bool finished = child.waitForFinished(180000);
    if (!finished)
        child.kill();
    const QByteArray output = child.readAll();
    EXPECT_TRUE(finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0)
        << "on a " << screenSizeText(size).toStdString() << " screen:\n"
        << output.toStdString();
    // A filter that matched nothing would pass without running the test.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    return false;
}

// Whether the whole frame of the top-level `window` lies in the usable area of its screen.
inline bool insideScreen(const QWidget& window) {
    QScreen* screen = window.screen();
    return screen && screen->availableGeometry().contains(window.frameGeometry());
}

} // namespace hlv::test
