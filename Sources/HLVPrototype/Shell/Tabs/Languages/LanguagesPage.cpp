/*
 * Builds the Languages tab once and from then on only brings its widgets in line with the
 * settings. What the user does goes to the tab's model, which passes it to the settings or the
 * view model; their change signals run sync(), which reads the state back into the widgets.
 * Pickers and mode pages are addressed by index, so their order must stay that of the enum cases.
 * The widgets have to be built before the first sync(), which uses them without null checks.
 */
#include "HLVPrototype/Shell/Tabs/Languages/LanguagesPage.h"

#include "HLVPrototype/Settings/SettingsRepository.h"
#include "HLVPrototype/Shell/Kit/SettingsWidgets.h"
#include "HLVPrototype/Shell/Kit/SymbolImage.h"
#include "HLVPrototype/Shell/Tabs/SettingsViewModel.h"

#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace hlv {

namespace sw = settings_widgets;

namespace {

// The mark of a cell: a check when its language is selected.
void showMark(QLabel* mark, const LanguagesTabModel::Cell& cell) {
    // Called for a new cell and for one already in the grid, so it sets both glyph and colour each
    // time instead of relying on what the label showed before.
    mark->setText(symbolGlyph(cell.symbol));
    sw::setTextColor(mark, cell.selected ? sw::green : sw::secondaryColor());
}

// One cell of the grid: the whole rectangle is the button.
QPushButton* makeCell(const LanguagesTabModel::Cell& cell) {
    auto* button = new QPushButton;
    button->setObjectName(QStringLiteral("languageCell.") + rawValue(cell.language));
    button->setAccessibleName(cell.title);
    // The button keeps no checked state of its own: the selection lives in the settings, and the
    // mark alone shows it.
    button->setCheckable(false);
    button->setFlat(true);
    // QPushButton works out its size hint from its own text and icon and has neither here, so the
    // labels in the inner layout would not count towards its height without this minimum.
    button->setMinimumHeight(34);
    // The fill is the palette's text colour at alpha 22 of 255, about 9 percent, which gives a
    // faint tint on light and dark backgrounds alike.
    const QColor fill = QApplication::palette().color(QPalette::WindowText);
    button->setStyleSheet(QStringLiteral("QPushButton { background: rgba(%1, %2, %3, 22); border: none; "
                                         "border-radius: 8px; text-align: left; }")
                              .arg(fill.red())
                              .arg(fill.green())
                              .arg(fill.blue()));
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(8, 8, 8, 8);
    auto* mark = makeSymbolLabel(cell.symbol, button->font().pointSizeF(), QColor(), button);
    showMark(mark, cell);
    // rebuildGrid() finds the label by this name to keep it in m_marks, so the two strings must
    // stay the same.
    mark->setObjectName(QStringLiteral("mark"));
    auto* name = new QLabel(cell.title, button);
    name->setTextFormat(Qt::PlainText);
    auto* code = sw::caption(cell.code, button);
    code->setWordWrap(false);
    // The labels lie on top of the button and would be the first target of the mouse; with this
    // attribute, presses and hovering go to the button beneath.
    for (QWidget* part :
         {static_cast<QWidget*>(mark), static_cast<QWidget*>(name), static_cast<QWidget*>(code)})
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(mark);
    row->addWidget(name);
    row->addStretch(1);
    row->addWidget(code);
    return button;
}

} // namespace

LanguagesPage::LanguagesPage(SettingsViewModel& view, QWidget* parent)
    : QWidget(parent), m_view(view), m_model(view) {
    setObjectName(QStringLiteral("languagesSettings"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(sw::title(QStringLiteral("Languages"), this));

    auto* form = new QFormLayout;
    m_modePicker = new QComboBox(this);
    m_modePicker->setObjectName(QStringLiteral("recognitionModePicker"));
    m_modePicker->setAccessibleName(QStringLiteral("Recognition mode"));
    // Items are added in the order of allCases(), so an item's index leads straight back to its
    // mode in the handler below.
    for (DictationLanguageMode mode : allCases<DictationLanguageMode>())
        m_modePicker->addItem(LanguagesTabModel::title(mode));
    // QComboBox::activated comes only from a choice by the user, not from setCurrentIndex(), so
    // sync() can move the picker without writing the setting again.
    connect(m_modePicker, &QComboBox::activated, this, [this](int index) {
        m_model.setMode(allCases<DictationLanguageMode>().at(static_cast<std::size_t>(index)));
    });
    form->addRow(QStringLiteral("Recognition mode"), m_modePicker);
    column->addLayout(form);

    m_modeParts = new QStackedWidget(this);
    m_modeParts->setObjectName(QStringLiteral("languageModeParts"));
    // In the order of the modes.
    auto* automatic =
        sw::emptyState(QStringLiteral("globe"), QString::fromUtf8(LanguagesTabModel::automaticTitle),
                       QString::fromUtf8(LanguagesTabModel::automaticDescription), m_modeParts);
    automatic->setObjectName(QStringLiteral("automaticLanguages"));
    m_modeParts->addWidget(automatic);
    m_modeParts->addWidget(buildSelected());
    m_modeParts->addWidget(buildSingle());
    column->addWidget(m_modeParts, 1);

    auto& settings = m_view.settings();
    // One redraw serves all four signals because sync() reads the whole state afresh. With the
    // page as context object, the connections end when it is destroyed.
    const auto redraw = [this] { sync(); };
    connect(&settings, &SettingsRepository::languageModeChanged, this, redraw);
    connect(&settings, &SettingsRepository::singleLanguageChanged, this, redraw);
    connect(&settings, &SettingsRepository::selectedLanguagesChanged, this, redraw);
    connect(&m_view, &SettingsViewModel::languageSearchChanged, this, redraw);
    sync();
}

// Needs m_modeParts to exist, as it is the parent of the box. The picker gets its items here, but
// its current language only from sync().
QWidget* LanguagesPage::buildSingle() {
    auto* box = new QWidget(m_modeParts);
    box->setObjectName(QStringLiteral("singleLanguage"));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* form = new QFormLayout;
    m_languagePicker = new QComboBox(box);
    m_languagePicker->setObjectName(QStringLiteral("singleLanguagePicker"));
    m_languagePicker->setAccessibleName(QStringLiteral("Language"));
    for (DictationLanguage language : allCases<DictationLanguage>())
        m_languagePicker->addItem(title(language));
    connect(m_languagePicker, &QComboBox::activated, this, [this](int index) {
        m_model.setSingleLanguage(allCases<DictationLanguage>().at(static_cast<std::size_t>(index)));
    });
    form->addRow(QStringLiteral("Language"), m_languagePicker);
    layout->addLayout(form);
    auto* note = sw::caption(QString::fromUtf8(LanguagesTabModel::singleLanguageNote), box);
    note->setObjectName(QStringLiteral("singleLanguageNote"));
    layout->addWidget(note);
    layout->addStretch(1);
    return box;
}

// Lays out the search field, the scrolling grid and the count line. The grid stays empty and the
// line blank until sync() fills them.
QWidget* LanguagesPage::buildSelected() {
    auto* box = new QWidget(m_modeParts);
    box->setObjectName(QStringLiteral("selectedLanguages"));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    m_search = new QLineEdit(box);
    m_search->setObjectName(QStringLiteral("languageSearch"));
    m_search->setPlaceholderText(QStringLiteral("Search languages"));
    m_search->setAccessibleName(QStringLiteral("Search languages"));
    // textEdited reports typing only, not setText() or clear(), so the text that sync() puts in
    // the field does not come back as a new search.
    connect(m_search, &QLineEdit::textEdited, this, [this](const QString& text) { m_model.setSearch(text); });
    // Escape in the field clears the search, and never goes on to close the window.
    auto* clearSearch =
        new QShortcut(QKeySequence(Qt::Key_Escape), m_search, nullptr, nullptr, Qt::WidgetShortcut);
    connect(clearSearch, &QShortcut::activated, this, [this] {
        // The shortcut stays enabled with an empty field, so the key is taken there too although
        // there is nothing to clear.
        if (m_search->text().isEmpty())
            return;
        // clear() does not emit textEdited, so the model has to be told of the empty search
        // separately.
        m_search->clear();
        m_model.setSearch(QString());
    });
    layout->addWidget(m_search);

    auto* scroll = new QScrollArea(box);
    scroll->setObjectName(QStringLiteral("languageGridScroll"));
    // The grid follows the width of the viewport, which is why no horizontal scroll bar is needed.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Kept visible even when a search leaves few cells, so the width left for the columns does not
    // jump as the list gets shorter.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The languages are the stops, not the list around them.
    scroll->setFocusPolicy(Qt::NoFocus);
    m_grid = new QWidget(scroll);
    m_grid->setObjectName(QStringLiteral("languageGrid"));
    m_gridLayout = new QGridLayout(m_grid);
    m_gridLayout->setContentsMargins(0, 0, 0, 0);
    m_gridLayout->setVerticalSpacing(8);
    // Equal stretch shares the spare width evenly between the two columns that rebuildGrid()
    // fills.
    m_gridLayout->setColumnStretch(0, 1);
    m_gridLayout->setColumnStretch(1, 1);
    m_gridLayout->setColumnMinimumWidth(0, 10);
    m_gridLayout->setColumnMinimumWidth(1, 10);
    // Rows keep their own height at the top of the area.
    m_gridLayout->setAlignment(Qt::AlignTop);
    scroll->setWidget(m_grid);
    layout->addWidget(scroll, 1);

    m_countLine = sw::caption(QString(), box);
    m_countLine->setObjectName(QStringLiteral("languageCountLine"));
    layout->addWidget(m_countLine);
    return box;
}

// Entry i of m_gridLanguages and of m_marks describes the same cell. The grid is rebuilt only when
// the visible languages or their order differ, as after a search.
void LanguagesPage::rebuildGrid() {
    const auto cells = m_model.cells();
    std::vector<DictationLanguage> languages;
    for (const auto& cell : cells)
        languages.push_back(cell.language);
    // A toggle changes only the marks: the cells stay, and with them the list's scroll position
    // and the focus on the cell just toggled.
    if (languages == m_gridLanguages) {
        // The lists just compared equal, so m_marks has one label for each cell, in the same
        // order.
        for (std::size_t i = 0; i < cells.size(); ++i)
            showMark(m_marks[i], cells[i]);
        return;
    }
    // From here the grid, m_gridLanguages and m_marks are replaced together; updating one alone
    // would make the quick path above write to the wrong label or to one that is gone.
    sw::clearLayout(m_gridLayout);
    m_gridLanguages = std::move(languages);
    m_marks.clear();
    int index = 0;
    for (const auto& cell : cells) {
        QPushButton* button = makeCell(cell);
        // Copied for the handler, because the cell belongs to a vector that ends with this call
        // while the button lives on.
        const DictationLanguage language = cell.language;
        connect(button, &QPushButton::clicked, this, [this, language] { m_model.toggle(language); });
        m_marks.push_back(button->findChild<QLabel*>(QStringLiteral("mark")));
        // Fills row by row, two cells to a row: index 5 goes to row 2, column 1.
        m_gridLayout->addWidget(button, index / 2, index % 2);
        ++index;
    }
}

void LanguagesPage::sync() {
    const SettingsRepository& settings = m_view.settings();
    const DictationLanguageMode mode = settings.languageMode();
    const auto& modes = allCases<DictationLanguageMode>();
    // A mode's position in allCases() serves as both the picker's index and the page's index, so a
    // new mode needs an item and a page at the same place.
    for (std::size_t i = 0; i < modes.size(); ++i)
        if (modes[i] == mode) {
            const QSignalBlocker blocker(m_modePicker);
            m_modePicker->setCurrentIndex(static_cast<int>(i));
            m_modeParts->setCurrentIndex(static_cast<int>(i));
        }
    const auto& languages = allCases<DictationLanguage>();
    for (std::size_t i = 0; i < languages.size(); ++i)
        if (languages[i] == settings.singleLanguage()) {
            const QSignalBlocker blocker(m_languagePicker);
            m_languagePicker->setCurrentIndex(static_cast<int>(i));
        }
    // The field is left alone when the texts agree, since setText() would move the cursor to the
    // end while the user types in the middle.
    if (m_search->text() != m_view.languageSearch())
        m_search->setText(m_view.languageSearch());
    rebuildGrid();
    m_countLine->setText(m_model.countLine());
}

} // namespace hlv
