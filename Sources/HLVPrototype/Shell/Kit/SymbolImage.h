#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

class QLabel;
class QWidget;

namespace hlv {

// The symbols the settings window names, drawn from glyphs of the system font so that they look
// the same on every desktop theme.
QString symbolGlyph(const QString& symbol);
// A label showing the symbol at `pointSize` in `color`.
QLabel* makeSymbolLabel(const QString& symbol, double pointSize, const QColor& color, QWidget* parent);
// An icon of the symbol: `off` when not checked, `on` when checked.
QIcon symbolIcon(const QString& symbol, int pixelSize, const QColor& off, const QColor& on);

} // namespace hlv
