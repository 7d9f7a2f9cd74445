#pragma once

#include "LayoutWalk.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

namespace hlv::test {

// Saves the widget at twice its size as build/screenshots/<name>.png, and fails the test for
// every text that does not fit and every widget squeezed below its least size in that state.
inline void saveTabPicture(QWidget& widget, const QString& name) {
    const QString folder = QStringLiteral(HLV_BINARY_DIR) + "/screenshots";
    ASSERT_TRUE(QDir().mkpath(folder));
    // The layout work posted so far runs before this, so the picture shows it done.
    bool laidOut = false;
    QMetaObject::invokeMethod(
        &widget, [&laidOut] { laidOut = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(pumpUntil([&] { return laidOut; }));
    QImage image(widget.size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.fill(widget.palette().color(QPalette::Window));
    {
        QPainter painter(&image);
        painter.scale(2, 2);
        widget.render(&painter);
    }
    EXPECT_TRUE(image.save(folder + "/" + name + ".png")) << name.toStdString();
    const QStringList faults = layoutFaults(widget);
    EXPECT_TRUE(faults.isEmpty()) << "In the screenshot " << name.toStdString() << ":\n"
                                  << faults.join(QLatin1Char('\n')).toStdString();
}

} // namespace hlv::test
