/*
 * Builds the labels, cards and placeholder boxes that settings pages are made of, and manages
 * which parts show and where the keyboard focus goes. The label builders share one font helper
 * that scales from the label's current font, so sizes follow the application's. Focus handling
 * rests on the widgets' focus chain: showOnly() moves the focus before it hides anything, and
 * keepFocusInView() reacts to focus changes by scrolling.
 */
#include "HLVPrototype/Shell/Kit/SettingsWidgets.h"

#include "HLVPrototype/Shell/Kit/SymbolImage.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPalette>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace hlv::settings_widgets {

// The font is a copy, so the caller's stays as it was; a 10 point font with factor 1.6 gives 16.
// Weight is set outright, so leaving out `bold` clears an existing bold.
QFont scaled(QFont font, double factor, bool bold) {
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setBold(bold);
    return font;
}

QLabel* title(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(scaled(label->font(), 1.6, true));
    return label;
}

QLabel* headline(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(scaled(label->font(), 1.0, true));
    return label;
}

QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setFont(scaled(label->font(), 0.85));
    label->setForegroundRole(QPalette::PlaceholderText);
    // Plain text keeps characters such as < from being read as markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* symbolText(const QString& symbol, const QString& text, QWidget* parent) {
    auto* label = new QLabel(symbolGlyph(symbol) + QStringLiteral("  ") + text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QLabel* storageWarning(QWidget* parent) {
    auto* label = symbolText(QStringLiteral("exclamationmark.triangle.fill"),
                             QString::fromUtf8(storageWarningText), parent);
    label->setObjectName(QStringLiteral("storageWarning"));
    label->setFont(scaled(label->font(), 0.85));
    setTextColor(label, orange);
    return label;
}

void showStorageStatus(QLabel* warning, SecureStorageStatus status) {
    // Any status but available shows the label. Waiting for the unlock gets the shield and the
    // wait text, the rest the triangle and the warning; the orange colour stays for both.
    warning->setVisible(status != SecureStorageStatus::available);
    const bool waiting = status == SecureStorageStatus::waitingForUnlock;
    warning->setText(symbolGlyph(waiting ? QStringLiteral("lock.shield")
                                         : QStringLiteral("exclamationmark.triangle.fill")) +
                     QStringLiteral("  ") + QString::fromUtf8(waiting ? unlockWaitText : storageWarningText));
}

QWidget* emptyState(const QString& symbol, const QString& titleText, const QString& description,
                    QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setSpacing(6);
    // Equal stretches above and below keep the three labels together in the vertical middle.
    layout->addStretch(1);
    auto* image = makeSymbolLabel(symbol, box->font().pointSizeF() * 3, secondaryColor(), box);
    image->setAlignment(Qt::AlignCenter);
    auto* heading = new QLabel(titleText, box);
    heading->setObjectName(QStringLiteral("emptyStateTitle"));
    heading->setAlignment(Qt::AlignCenter);
    heading->setFont(scaled(heading->font(), 1.3, true));
    auto* text = caption(description, box);
    text->setObjectName(QStringLiteral("emptyStateDescription"));
    text->setAlignment(Qt::AlignCenter);
    layout->addWidget(image);
    layout->addWidget(heading);
    layout->addWidget(text);
    layout->addStretch(1);
    return box;
}

QFrame* card(const QString& objectName, int radius, int alpha, QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(objectName);
    const QColor fill = QApplication::palette().color(QPalette::WindowText);
    // The selector names this one object, so child widgets do not take on the fill. The colour is
    // the palette's text colour at the time of the call, thinned by alpha.
    frame->setStyleSheet(QStringLiteral("#%1 { background: rgba(%2, %3, %4, %5); border-radius: %6px; }")
                             .arg(objectName)
                             .arg(fill.red())
                             .arg(fill.green())
                             .arg(fill.blue())
                             .arg(alpha)
                             .arg(radius));
    return frame;
}

QWidget* leading(QWidget* control) {
    // The box has no parent until the caller places it; adding the control to its layout makes the
    // box the control's parent.
    auto* box = new QWidget;
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(control);
    layout->addStretch(1);
    return box;
}

void clearLayout(QLayout* layout) {
    // Taking item 0 shifts the rest down, so the loop ends when the layout is empty.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        // Deleting the layout item leaves its widget alive; that one waits for deleteLater().
        delete item;
    }
}

namespace {

bool takesTab(const QWidget* w) {
    // isVisible() is also false when an ancestor is hidden, so controls on a page not shown do not
    // count.
    return (w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled();
}

} // namespace

QWidget* firstControlIn(QWidget* area) {
    // The focus chain is a ring through the whole window, so the walk skips widgets outside the
    // area and stops on coming back to it. The area itself is not a candidate.
    for (QWidget* w = area->nextInFocusChain(); w && w != area; w = w->nextInFocusChain())
        if (area->isAncestorOf(w) && takesTab(w))
            return w;
    return nullptr;
}

void showOnly(std::initializer_list<std::pair<QWidget*, bool>> parts) {
    // Showing comes first because takesTab() rejects invisible widgets, and the new focus holder
    // is looked for among these parts.
    for (const auto& [part, shown] : parts)
        if (shown)
            part->setVisible(true);
    QWidget* focus = QApplication::focusWidget();
    // True for a part about to hide and for anything inside it.
    const auto hiding = [&parts](const QWidget* w) {
        for (const auto& [part, shown] : parts)
            if (!shown && (part == w || part->isAncestorOf(w)))
                return true;
        return false;
    };
    if (focus && hiding(focus)) {
        QWidget* heir = nullptr;
        // Parts are tried in the order given: the part itself if it takes Tab, else the first
        // control inside it. Once one is found, later parts are passed over.
        for (const auto& [part, shown] : parts)
            if (shown && !heir)
                heir = takesTab(part) ? part : firstControlIn(part);
        // Runs only if no shown part offered a control. It walks backwards round the ring, leaving
        // out other windows and whatever is about to hide.
        for (QWidget* w = focus->previousInFocusChain(); !heir && w && w != focus;
             w = w->previousInFocusChain())
            if (w->window() == focus->window() && !hiding(w) && takesTab(w))
                heir = w;
        if (heir)
            heir->setFocus(Qt::OtherFocusReason);
    }
    // Hiding comes last, when the focus has already moved to the heir, if there is one.
    for (const auto& [part, shown] : parts)
        if (!shown)
            part->setVisible(false);
}

void keepFocusInView(QWidget* root) {
    // With `root` as the context object, the connection ends when root is destroyed.
    QObject::connect(qApp, &QApplication::focusChanged, root, [root](QWidget*, QWidget* now) {
        if (!now || !root->isAncestorOf(now) || QGuiApplication::mouseButtons() != Qt::NoButton)
            return;
        // Once the layout work pending now is done: a page just switched to is placed only then.
        QTimer::singleShot(0, now, [now] {
            // The focus may have moved on before the timer fired, and then scrolling here would
            // show the wrong control.
            if (!now->hasFocus())
                return;
            // The innermost area first; each outer one then shows what the inner one scrolled to.
            for (QWidget* w = now->parentWidget(); w; w = w->parentWidget())
                if (auto* area = qobject_cast<QScrollArea*>(w);
                    area && area->widget() && area->widget()->isAncestorOf(now))
                    area->ensureWidgetVisible(now);
        });
    });
}

// Sets the colour both in the palette and as a style rule; orange becomes "color: #ff9500;". The
// rule replaces any style sheet the label had.
void setTextColor(QLabel* label, const QColor& color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    // Inside a parent with a style sheet only a rule of its own colours the label.
    label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
}

// Reads the palette on each call, so a later call follows a theme change.
QColor secondaryColor() {
    return QApplication::palette().color(QPalette::PlaceholderText);
}

} // namespace hlv::settings_widgets
