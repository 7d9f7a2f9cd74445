/*
 * Builds the rows and notes of a two-column settings grid, with titles in column 0 and controls in
 * column 1.
 */
#include "HLVPrototype/Shell/Kit/SettingsRow.h"

#include <QGridLayout>
#include <QLabel>

namespace hlv {

QLabel* settingsRow(QGridLayout* grid, int row, const QString& title, QWidget* content) {
    auto* label = new QLabel(title);
    label->setFixedWidth(settingsRowTitleWidth);
    label->setAlignment(Qt::AlignRight | Qt::AlignTop);
    label->setWordWrap(true);
    grid->addWidget(label, row, 0, Qt::AlignTop);
    grid->addWidget(content, row, 1);
    // Line the title up with the first text line of a control that is taller than a label.
    const int offset = qMax(0, (content->sizeHint().height() - label->sizeHint().height()) / 2);
    // The offset applies only to controls under two label heights. With a label 17 high, a control
    // of 27 pushes the title down by 5, while one of 60 leaves it at the top.
    if (content->sizeHint().height() < 2 * label->sizeHint().height())
        label->setContentsMargins(0, offset, 0, 0);
    return label;
}

void settingsWideRow(QGridLayout* grid, int row, QWidget* content) {
    grid->addWidget(content, row, 0, 1, 2);
}

QLabel* settingsNote(const QString& text, QWidget* parent) {
    auto* note = new QLabel(text, parent);
    note->setWordWrap(true);
    QFont font = note->font();
    // Relative to the label's own font, so 10 points become 8.5.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    note->setFont(font);
    note->setForegroundRole(QPalette::PlaceholderText);
    return note;
}

} // namespace hlv
