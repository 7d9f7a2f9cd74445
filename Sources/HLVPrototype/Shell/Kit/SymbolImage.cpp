/*
 * Turns symbol names into text glyphs and shows them as labels or two-state icons. Both builders
 * look the name up through symbolGlyph and then colour the result, the label through its palette
 * and the icon by painting. A name missing from the table raises no error: the label stays blank
 * and the icon fully transparent.
 */
#include "HLVPrototype/Shell/Kit/SymbolImage.h"

#include <QFont>
#include <QLabel>
#include <QPainter>
#include <QPixmap>

#include <utility>

namespace hlv {

namespace {

// Several names share a glyph: heart, heart.fill and heart.circle.fill all give U+2665, so they
// look alike on screen. The literals must compile to UTF-8, because symbolGlyph decodes them with
// fromUtf8.
constexpr std::pair<const char*, const char*> kGlyphs[] = {
    {"gear", "\u2699"},
    {"globe", "\u2295"},
    {"waveform.badge.magnifyingglass", "\u223F"},
    {"text.book.closed", "\u25A4"},
    {"clock", "\u25F7"},
    {"hand.raised", "\u261D"},
    {"heart", "\u2665"},
    {"heart.text.square", "\u2766"},
    {"keyboard", "\u2328"},
    {"checkmark.circle.fill", "\u2714"},
    {"circle", "\u25CB"},
    {"checkmark", "\u2713"},
    {"chevron.down", "\u25BE"},
    {"sparkles", "\u2726"},
    {"exclamationmark.triangle.fill", "\u26A0"},
    {"externaldrive.badge.timemachine", "\u27F3"},
    {"heart.fill", "\u2665"},
    {"heart.circle.fill", "\u2665"},
    {"checkmark.seal.fill", "\u2714"},
    {"ellipsis.circle", "\u22EF"},
    {"info.circle", "\u2139"},
    {"xmark", "\u2715"},
    {"lock.shield", "\u25C9"},
    {"arrow.right", "\u2192"},
    {"arrow.up.right.square", "\u2197"},
    {"heart.text.square.fill", "\u2766"},
    {"info.circle.fill", "\u2139"},
    {"chevron.right", "\u203A"},
    {"checkmark.seal", "\u2714"},
    {"waveform", "\u223F"},
    {"text.bubble", "\u275D"},
    {"terminal", "\u25B8"},
    {"cpu", "\u25A6"},
    {"text.badge.checkmark", "\u2713"},
    {"shippingbox", "\u25A3"},
    {"arrow.triangle.2.circlepath", "\u27F2"},
    {"cube", "\u25C8"},
    {"exclamationmark.triangle", "\u26A0"},
    {"externaldrive.badge.exclamationmark", "\u26A0"},
    {"arrow.down.circle", "\u2B07"},
    {"lightbulb.fill", "\u2600"},
    {"arrow.triangle.branch", "\u21C4"},
    {"plus.app", "\u229E"},
    {"checkmark.shield.fill", "\u2714"},
};

QPixmap drawGlyph(const QString& glyph, int pixelSize, const QColor& color) {
    QPixmap pixmap(pixelSize, pixelSize);
    // A new pixmap holds undefined pixels, so without this fill garbage could show around the
    // glyph.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont font;
    font.setPixelSize(pixelSize);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, glyph);
    return pixmap;
}

} // namespace

QString symbolGlyph(const QString& symbol) {
    for (const auto& [name, glyph] : kGlyphs)
        if (symbol == QLatin1String(name))
            return QString::fromUtf8(glyph);
    return {};
}

// With a null parent the caller owns the label; otherwise the parent deletes it.
QLabel* makeSymbolLabel(const QString& symbol, double pointSize, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(symbolGlyph(symbol), parent);
    QFont font = label->font();
    font.setPointSizeF(pointSize);
    label->setFont(font);
    QPalette palette = label->palette();
    // QLabel draws its text in the WindowText role; set without a colour group, it applies to
    // active, inactive and disabled alike.
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

QIcon symbolIcon(const QString& symbol, int pixelSize, const QColor& off, const QColor& on) {
    const QString glyph = symbolGlyph(symbol);
    QIcon icon;
    // Only Normal-mode pixmaps are supplied; QIcon derives the disabled look from them.
    icon.addPixmap(drawGlyph(glyph, pixelSize, off), QIcon::Normal, QIcon::Off);
    icon.addPixmap(drawGlyph(glyph, pixelSize, on), QIcon::Normal, QIcon::On);
    return icon;
}

} // namespace hlv
