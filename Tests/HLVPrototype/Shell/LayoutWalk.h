#pragma once

#include <QAbstractButton>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextDocument>
#include <QToolButton>
#include <QWidget>

#include <algorithm>

namespace hlv::test {

// Where a widget sits, by object names (or class names where there is none), from the root.
inline QString widgetPath(const QWidget* widget, const QWidget* root) {
    QStringList parts;
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        parts.prepend(w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                                : w->objectName());
        if (w == root)
            break;
    }
    return parts.join(QLatin1Char('/'));
}

// The width the text takes on one line in the label's font.
inline int naturalTextWidth(const QLabel& label) {
    const QString text = label.text();
    const bool rich = label.textFormat() == Qt::RichText ||
                      (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
    if (rich || label.textFormat() == Qt::MarkdownText) {
        QTextDocument document;
        document.setDefaultFont(label.font());
        document.setDocumentMargin(0);
        if (label.textFormat() == Qt::MarkdownText)
            document.setMarkdown(text);
        else
            document.setHtml(text);
        return static_cast<int>(document.idealWidth());
    }
    const QFontMetrics metrics(label.font());
    int widest = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    return widest;
}

// The least size the widget's layout may give it, as the layouts reckon it.
inline QSize leastSize(const QWidget& widget) {
    const QSizePolicy policy = widget.sizePolicy();
    const QSize hint = widget.sizeHint();
    const QSize minimumHint = widget.minimumSizeHint();
    QSize least(0, 0);
    if (policy.horizontalPolicy() != QSizePolicy::Ignored)
        least.setWidth((policy.horizontalPolicy() & QSizePolicy::ShrinkFlag)
                           ? minimumHint.width()
                           : std::max(hint.width(), minimumHint.width()));
    if (policy.verticalPolicy() != QSizePolicy::Ignored)
        least.setHeight((policy.verticalPolicy() & QSizePolicy::ShrinkFlag)
                            ? minimumHint.height()
                            : std::max(hint.height(), minimumHint.height()));
    least = least.boundedTo(widget.maximumSize());
    if (widget.minimumWidth() > 0)
        least.setWidth(widget.minimumWidth());
    if (widget.minimumHeight() > 0)
        least.setHeight(widget.minimumHeight());
    return least.expandedTo(QSize(0, 0));
}

// Every fault of fit under `root` as it is laid out now, one line each: a label whose text is
// wider than the label on one line, or a wrapping label shorter than its text, where the whole
// text is not its tooltip; a button narrower than its text, and any widget smaller than the least
// size its layout may give it. Only widgets that would be on screen with the root are walked.
inline QStringList layoutFaults(const QWidget& root) {
    QStringList faults;
    QList<const QWidget*> widgets{&root};
    for (const QWidget* child : root.findChildren<const QWidget*>())
        if (child->isVisibleTo(&root))
            widgets << child;
    const auto describe = [&root](const QWidget* w) {
        return QStringLiteral("%1 (%2)").arg(widgetPath(w, &root),
                                             QString::fromLatin1(w->metaObject()->className()));
    };
    const auto size = [](QSize s) { return QStringLiteral("%1×%2").arg(s.width()).arg(s.height()); };
    for (const QWidget* w : widgets) {
        if (w != &root && !w->isWindow()) {
            const QSize least = leastSize(*w);
            // A pixel short is rounding among a grid's rows, not a squeeze.
            if (w->width() + 1 < least.width() || w->height() + 1 < least.height())
                faults << QStringLiteral("%1 is %2, smaller than its least size %3")
                              .arg(describe(w), size(w->size()), size(least));
        }
        if (const auto* label = qobject_cast<const QLabel*>(w); label && !label->text().isEmpty()) {
            const int available =
                label->contentsRect().width() - 2 * label->margin() - std::max(0, label->indent());
            const int needed = naturalTextWidth(*label);
            if (!label->wordWrap() && needed > available + 1 && label->toolTip() != label->text())
                faults << QStringLiteral(
                              "%1 text «%2» needs %3 px on one line, has %4 px (no wrap, no tooltip)")
                              .arg(describe(w), label->text())
                              .arg(needed)
                              .arg(available);
            if (label->wordWrap() && label->hasHeightForWidth()) {
                const int tall = label->heightForWidth(label->width());
                if (label->height() + 1 < tall && label->toolTip() != label->text())
                    faults << QStringLiteral("%1 text «%2» needs %3 px of height at %4 px wide, has %5 px")
                                  .arg(describe(w), label->text())
                                  .arg(tall)
                                  .arg(label->width())
                                  .arg(label->height());
            }
        }
        if (const auto* button = qobject_cast<const QPushButton*>(w); button && !button->text().isEmpty()) {
            QString text = button->text();
            text.remove(QLatin1Char('&'));
            const int margin = button->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
            int needed = QFontMetrics(button->font()).horizontalAdvance(text) + margin;
            if (!button->icon().isNull())
                needed += button->iconSize().width() + 4;
            if (needed > button->width() && button->toolTip() != button->text())
                faults << QStringLiteral("%1 text «%2» needs %3 px, has %4 px")
                              .arg(describe(w), button->text())
                              .arg(needed)
                              .arg(button->width());
        }
    }
    return faults;
}

} // namespace hlv::test
