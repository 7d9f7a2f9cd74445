#include "HLVPrototype/Shell/Tabs/History/HistoryPage.h"

#include "HLVPrototype/Settings/HistoryRepository.h"
#include "HLVPrototype/Settings/SettingsRepository.h"
#include "HLVPrototype/Shell/Kit/SettingsTitles.h"
#include "HLVPrototype/Shell/Kit/SettingsWidgets.h"
#include "HLVPrototype/Shell/Tabs/SettingsViewModel.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace hlv {

namespace sw = settings_widgets;

namespace {
constexpr int kStandardPadding = 16;
constexpr int kPickerWidth = 220;
constexpr const char* kRowPrefix = "historyRow.";

// A saved dictation in the list. It takes the focus, shows it, and answers the keys of its menu:
// Ctrl+C, Delete, and the Menu key, which opens the menu a right click opens.
class HistoryRow : public QWidget {
public:
    using QWidget::QWidget;

    // The entry's text, whose selection leaves with the row's focus: only the row that has the
    // focus shows a selected part, the part its Copy takes.
    QLabel* text = nullptr;

protected:
    void focusOutEvent(QFocusEvent* event) override {
        QWidget::focusOutEvent(event);
        // Its own menu or another window leaves the part selected for when the focus comes back.
        if (text && event->reason() != Qt::PopupFocusReason && event->reason() != Qt::ActiveWindowFocusReason)
            text->setSelection(0, 0);
    }

    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() != Qt::Key_Menu || (event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
            QWidget::keyPressEvent(event);
            return;
        }
        // WORKAROUND: only some platforms turn the Menu key into a context menu event themselves;
        // where one does, it reaches the open menu, which drops it.
        const QPoint at(kStandardPadding, height() / 2);
        QContextMenuEvent menu(QContextMenuEvent::Keyboard, at, mapToGlobal(at), event->modifiers());
        QApplication::sendEvent(this, &menu);
    }

    void paintEvent(QPaintEvent* event) override {
        QWidget::paintEvent(event);
        if (!hasFocus())
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = palette().color(QPalette::Highlight);
        fill.setAlpha(26);
        painter.setBrush(fill);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        painter.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 6, 6);
    }
};

} // namespace

HistoryPage::HistoryPage(SettingsViewModel& view, Pasteboard& pasteboard, QWidget* parent)
    : QWidget(parent), m_view(view), m_model(view, pasteboard) {
    setObjectName(QStringLiteral("historySettings"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(kStandardPadding, kStandardPadding, kStandardPadding, kStandardPadding);
    headerRow->setSpacing(12);
    headerRow->addWidget(sw::headline(QStringLiteral("Auto-delete history"), header));
    headerRow->addStretch(1);
    m_retentionPicker = new QComboBox(header);
    m_retentionPicker->setObjectName(QStringLiteral("historyRetentionPicker"));
    m_retentionPicker->setAccessibleName(QStringLiteral("Auto-delete history"));
    m_retentionPicker->setFixedWidth(kPickerWidth);
    for (HistoryRetention retention : allCases<HistoryRetention>())
        m_retentionPicker->addItem(title(retention));
    connect(m_retentionPicker, &QComboBox::activated, this, [this](int index) {
        m_view.settings().setHistoryRetention(
            allCases<HistoryRetention>().at(static_cast<std::size_t>(index)));
    });
    headerRow->addWidget(m_retentionPicker);
    column->addWidget(header);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    auto* warningBox = new QWidget(this);
    auto* warningLayout = new QVBoxLayout(warningBox);
    warningLayout->setContentsMargins(kStandardPadding, kStandardPadding, kStandardPadding, 0);
    m_warning = sw::storageWarning(warningBox);
    warningLayout->addWidget(m_warning);
    column->addWidget(warningBox);

    m_content = new QStackedWidget(this);
    auto* empty =
        sw::emptyState(QStringLiteral("clock"), m_model.emptyTitle(), m_model.emptyDescription(), m_content);
    empty->setObjectName(QStringLiteral("historyEmptyState"));
    m_content->addWidget(empty);

    auto* filled = new QWidget(m_content);
    filled->setObjectName(QStringLiteral("historyList"));
    auto* filledLayout = new QVBoxLayout(filled);
    filledLayout->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(filled);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The rows are the stops, not the list around them.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_list = new QWidget(m_scroll);
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setSpacing(0);
    m_scroll->setWidget(m_list);
    filledLayout->addWidget(m_scroll, 1);
    auto* footer = new QWidget(filled);
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(kStandardPadding, 8, kStandardPadding, kStandardPadding);
    footerRow->addStretch(1);
    m_deleteAll = new QPushButton(QStringLiteral("Delete All"), footer);
    m_deleteAll->setObjectName(QStringLiteral("historyDeleteAll"));
    m_deleteAll->setStyleSheet(QStringLiteral("color: rgb(255, 59, 48);"));
    connect(m_deleteAll, &QPushButton::clicked, this, [this] { m_model.deleteAll(); });
    footerRow->addWidget(m_deleteAll);
    filledLayout->addWidget(footer);
    m_content->addWidget(filled);
    column->addWidget(m_content, 1);

    const auto redraw = [this] { sync(); };
    connect(&m_view.history(), &HistoryRepository::entriesChanged, this, redraw);
    connect(&m_view.history(), &HistoryRepository::storageStatusChanged, this, redraw);
    connect(&m_view.settings(), &SettingsRepository::historyRetentionChanged, this, redraw);
    connect(&m_view.settings(), &SettingsRepository::historyEnabledChanged, this, redraw);
    sync();
}

QWidget* HistoryPage::makeRow(const HistoryTabModel::Row& row) {
    auto* box = new HistoryRow(m_list);
    box->setObjectName(QLatin1String(kRowPrefix) + row.id);
    box->setFocusPolicy(Qt::StrongFocus);
    box->setAccessibleName(row.text);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(kStandardPadding, 8, kStandardPadding, 8);
    layout->setSpacing(3);

    auto* text = new QLabel(row.text, box);
    box->text = text;
    text->setObjectName(QStringLiteral("historyText"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A press on the text still selects part of it, but the focus, and with it the entry's keys,
    // goes to the row: the label would take a click's focus for itself otherwise.
    text->setFocusPolicy(Qt::NoFocus);
    // The row's own menu, not the label's.
    text->setContextMenuPolicy(Qt::NoContextMenu);
    text->setMaximumHeight(text->fontMetrics().lineSpacing() * rowTextLines);
    // A longer text is cut after those lines; the whole of it shows under the pointer.
    text->setToolTip(row.text);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(text);
    if (row.showsUnrecognized) {
        auto* unrecognized = sw::symbolText(QStringLiteral("exclamationmark.triangle"),
                                            QString::fromUtf8(HistoryTabModel::unrecognizedLabel), box);
        unrecognized->setObjectName(QStringLiteral("historyUnrecognized"));
        unrecognized->setFont(sw::scaled(unrecognized->font(), 0.85));
        unrecognized->setForegroundRole(QPalette::PlaceholderText);
        layout->addWidget(unrecognized);
    }
    auto* date = sw::caption(row.date, box);
    date->setObjectName(QStringLiteral("historyDate"));
    layout->addWidget(date);

    box->setContextMenuPolicy(Qt::ActionsContextMenu);
    const QString id = row.id;
    auto* copy = new QAction(QStringLiteral("Copy"), box);
    copy->setObjectName(QStringLiteral("historyCopy"));
    copy->setShortcut(QKeySequence::Copy);
    copy->setShortcutContext(Qt::WidgetShortcut);
    // A part of the text the user selected is what they mean to copy; otherwise the whole entry.
    connect(copy, &QAction::triggered, this, [this, id, text] {
        m_model.copy(id, text->selectedText().replace(QChar::ParagraphSeparator, u'\n'));
    });
    auto* separator = new QAction(box);
    separator->setSeparator(true);
    auto* remove = new QAction(QStringLiteral("Delete"), box);
    remove->setObjectName(QStringLiteral("historyDelete"));
    remove->setShortcut(QKeySequence::Delete);
    remove->setShortcutContext(Qt::WidgetShortcut);
    connect(remove, &QAction::triggered, this, [this, id] { m_model.deleteEntry(id); });
    box->addActions({copy, separator, remove});
    return box;
}

void HistoryPage::sync() {
    // A row with the focus keeps it across the rebuild; when its entry is gone, the row that took
    // its place gets it, else the one before. When the list empties under the focus (a row or
    // "Delete All"), the picker above it takes the focus.
    QString focusedID;
    int focusedIndex = -1;
    QWidget* focus = QApplication::focusWidget();
    const bool focusInList = focus && m_content->widget(1)->isAncestorOf(focus);
    if (focus && focus->parentWidget() == m_list &&
        focus->objectName().startsWith(QLatin1String(kRowPrefix))) {
        focusedID = focus->objectName().mid(static_cast<int>(qstrlen(kRowPrefix)));
        for (std::size_t i = 0; i < m_shownIDs.size(); ++i)
            if (m_shownIDs[i] == focusedID)
                focusedIndex = static_cast<int>(i);
    }

    const auto& retentions = allCases<HistoryRetention>();
    for (std::size_t i = 0; i < retentions.size(); ++i)
        if (retentions[i] == m_view.settings().historyRetention()) {
            const QSignalBlocker blocker(m_retentionPicker);
            m_retentionPicker->setCurrentIndex(static_cast<int>(i));
        }
    sw::showStorageStatus(m_warning, m_view.history().storageStatus());
    m_warning->parentWidget()->setVisible(m_view.history().storageStatus() != SecureStorageStatus::available);
    m_content->setCurrentIndex(m_model.showsEmptyState() ? 0 : 1);
    m_content->findChild<QLabel*>(QStringLiteral("emptyStateTitle"))->setText(m_model.emptyTitle());
    m_content->findChild<QLabel*>(QStringLiteral("emptyStateDescription"))
        ->setText(m_model.emptyDescription());

    sw::clearLayout(m_listLayout);
    m_shownIDs.clear();
    std::vector<QWidget*> rowWidgets;
    bool first = true;
    for (const auto& row : m_model.rows()) {
        if (!first) {
            auto* line = new QFrame(m_list);
            line->setFrameShape(QFrame::HLine);
            line->setFrameShadow(QFrame::Sunken);
            m_listLayout->addWidget(line);
        }
        first = false;
        rowWidgets.push_back(makeRow(row));
        m_listLayout->addWidget(rowWidgets.back());
        m_shownIDs.push_back(row.id);
    }
    m_listLayout->addStretch(1);
    // Tab goes from the picker through the rows, in the order they show, to "Delete All".
    QWidget* previous = m_retentionPicker;
    for (QWidget* row : rowWidgets) {
        QWidget::setTabOrder(previous, row);
        previous = row;
    }
    QWidget::setTabOrder(previous, m_deleteAll);
    if (focusInList && rowWidgets.empty()) {
        // Not a choice of the user's: the wheel over the picker leaves the retention alone.
        m_retentionPicker->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (focusedIndex < 0 || rowWidgets.empty())
        return;
    QWidget* next = rowWidgets[std::min(static_cast<std::size_t>(focusedIndex), rowWidgets.size() - 1)];
    for (std::size_t i = 0; i < m_shownIDs.size(); ++i)
        if (m_shownIDs[i] == focusedID)
            next = rowWidgets[i];
    next->setFocus(Qt::OtherFocusReason);
    m_list->layout()->activate();
    m_scroll->ensureWidgetVisible(next);
}

} // namespace hlv
