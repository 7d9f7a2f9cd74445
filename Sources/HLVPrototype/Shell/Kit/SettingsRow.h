#pragma once

#include <QString>

class QGridLayout;
class QLabel;
class QWidget;

namespace hlv {

// Width of the title column of settings rows.
inline constexpr int settingsRowTitleWidth = 155;

// One titled row of a settings grid: the title in a fixed 155-pixel column, aligned trailing and
// wrapping inside it; the content in the second column, as wide as the grid allows, aligned
// leading. Returns the title label.
QLabel* settingsRow(QGridLayout* grid, int row, const QString& title, QWidget* content);
// A row spanning both columns.
void settingsWideRow(QGridLayout* grid, int row, QWidget* content);
// A caption-sized note in the secondary colour that wraps.
QLabel* settingsNote(const QString& text, QWidget* parent);

} // namespace hlv
