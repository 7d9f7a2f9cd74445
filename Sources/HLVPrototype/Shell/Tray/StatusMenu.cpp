/*
 * Puts an icon with a menu into the desktop's tray and keeps both in step with the dictation
 * state. Construction only stores its arguments; installIfNeeded builds the menu, then the item,
 * and replays the state and flags that arrived earlier. After that, updateDictationState changes
 * the icon, the tooltip and the first entry, while refreshStartEntries combines that state with
 * the update flag to decide what may be started. Entries call straight into the command target,
 * and symbols travel by name until a glyph or a small drawing turns them into an icon.
 */
#include "HLVPrototype/Shell/Tray/StatusMenu.h"

#include "HLVPrototype/Shell/Kit/IntelCommandTarget.h"
#include "HLVPrototype/Shell/Kit/SymbolImage.h"

#include <QAction>
#include <QCursor>
#include <QFont>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QPen>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <utility>

namespace hlv {

namespace {

// The menu's and the item's symbols that the settings window does not use.
constexpr std::pair<const char*, const char*> kMenuGlyphs[] = {
    {"record.circle", "\u25CE"}, {"record.circle.fill", "\u25C9"}, {"stop.circle.fill", "\u25A0"},
    {"gearshape", "\u2699"},     {"checklist", "\u2611"},          {"arrow.down.circle", "\u21E9"},
    {"doc.on.doc", "\u2750"},    {"checkmark.circle", "\u2713"},   {"power", "\u2297"},
};

// The table above wins over symbolGlyph when both know a name. The icon builders take an empty
// result to mean an unknown symbol.
QString glyphFor(const QString& symbol) {
    for (const auto& [name, glyph] : kMenuGlyphs)
        if (symbol == QLatin1String(name))
            return QString::fromUtf8(glyph);
    return symbolGlyph(symbol);
}

// Drawn in the theme's text colour, as a template image takes the colour of the bar it sits on.
QIcon glyphIcon(const QString& glyph, int pixelSize) {
    // A null icon leaves the entry with its text alone.
    if (glyph.isEmpty())
        return {};
    QPixmap pixmap(pixelSize, pixelSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont font;
    // Two pixels smaller than the pixmap, 14 in a 16 pixel icon, which leaves a little room around
    // the glyph.
    font.setPixelSize(pixelSize - 2);
    painter.setFont(font);
    // The colour is read while drawing, so an icon already made keeps its colour until it is drawn
    // again.
    painter.setPen(QGuiApplication::palette().color(QPalette::WindowText));
    painter.drawText(pixmap.rect(), Qt::AlignCenter, glyph);
    painter.end();
    return QIcon(pixmap);
}

// Shared by iconSymbol, which returns this name, and plateIcon, which compares against it to
// choose the drawing over a glyph.
constexpr const char* kClipboardSymbol = "doc.on.clipboard.fill";

// No font of a plain desktop has a clipboard: a square glyph read as a missing character, so
// the clipboard is drawn: a board with its clip and two lines of text.
void drawClipboard(QPainter& painter, qreal size) {
    // Every measure is a fraction of the size, so the drawing scales. At 22 pixels the stroke is
    // about 1.6 wide and the board runs from about 6.8 to 15.2 across.
    painter.setPen(QPen(Qt::white, size / 14, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(size * 0.31, size * 0.27, size * 0.38, size * 0.48), size / 16, size / 16);
    painter.setPen(Qt::NoPen);
    // The clip is filled and has no outline. It spans 0.20 to 0.33 of the height and so covers the
    // middle of the board's top edge at 0.27.
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(size * 0.39, size * 0.2, size * 0.22, size * 0.13), size / 30, size / 30);
    painter.setPen(QPen(Qt::white, size / 14, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(size * 0.4, size * 0.47), QPointF(size * 0.6, size * 0.47));
    painter.drawLine(QPointF(size * 0.4, size * 0.6), QPointF(size * 0.54, size * 0.6));
}

// The item sits on panels of any colour, so it brings its own: a white glyph on a plate of the
// app icon's blue with a white rim reads on dark and light panels alike.
QIcon plateIcon(const QString& symbol, int pixelSize) {
    const QString glyph = glyphFor(symbol);
    const bool clipboard = symbol == QLatin1String(kClipboardSymbol);
    // The clipboard needs no glyph, so an empty one counts as unknown only for the other symbols.
    if (glyph.isEmpty() && !clipboard)
        return {};
    QPixmap pixmap(pixelSize, pixelSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    constexpr qreal rim = 1.5;
    painter.setPen(QPen(Qt::white, rim));
    painter.setBrush(QColor(0x1d, 0x6f, 0xc4));
    // A pen is centred on the outline it draws, so the circle is inset by half the rim. At 22
    // pixels it runs from 0.75 to 21.25 and the stroke just reaches the pixmap's edges.
    painter.drawEllipse(QRectF(pixmap.rect()).adjusted(rim / 2, rim / 2, -rim / 2, -rim / 2));
    if (clipboard) {
        drawClipboard(painter, pixelSize);
        painter.end();
        return QIcon(pixmap);
    }
    QFont font;
    // Integer arithmetic: 22 * 2 / 3 gives 14. Dividing first would give a different size, 22 * (2
    // / 3) being 0.
    font.setPixelSize(pixelSize * 2 / 3);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, glyph);
    painter.end();
    return QIcon(pixmap);
}

// The pointers refer to string literals, so a returned copy stays valid. The title is decoded as
// UTF-8 because one of them holds an ellipsis.
struct FirstEntry {
    const char* title;
    const char* symbol;
    const char* description;
};

// The states under default, finished and failed ones included, offer a new dictation.
FirstEntry firstEntryFor(DictationState::Kind kind) {
    switch (kind) {
    case DictationState::Kind::listening:
    case DictationState::Kind::listeningBehind:
        return {"Stop and Transcribe", "stop.circle.fill", "Stop recording"};
    case DictationState::Kind::transcribing:
        return {"Transcribing\u2026", "ellipsis.circle", "Transcribing"};
    default:
        return {"Start Dictation", "record.circle", "Start recording"};
    }
}

} // namespace

// The command target is kept by reference and must outlive the menu's entries.
StatusMenu::StatusMenu(IntelCommandTarget& commands, QString displayName, QObject* parent)
    : QObject(parent), m_commands(commands), m_displayName(std::move(displayName)) {}

StatusMenu::~StatusMenu() {
    // The item refers to the menu, so it goes first.
    m_item.reset();
    m_menu.reset();
}

// The switch has no default, so a compiler that checks enumerations can point out a new kind. The
// return after it covers a value outside the listed ones.
QString StatusMenu::iconSymbol(DictationState::Kind kind) {
    switch (kind) {
    case DictationState::Kind::error:
    case DictationState::Kind::warning:
        return QStringLiteral("exclamationmark.triangle.fill");
    case DictationState::Kind::ready:
        return QStringLiteral("waveform");
    case DictationState::Kind::listening:
    case DictationState::Kind::listeningBehind:
        return QStringLiteral("record.circle.fill");
    case DictationState::Kind::transcribing:
        return QStringLiteral("ellipsis.circle");
    case DictationState::Kind::success:
    case DictationState::Kind::insertedAndClipboardRestored:
    case DictationState::Kind::insertedAndTranscriptKept:
        return QStringLiteral("checkmark.circle.fill");
    // The outlined check sets this result apart from the filled one of the group above.
    case DictationState::Kind::insertionSentClipboardChanged:
        return QStringLiteral("checkmark.circle");
    case DictationState::Kind::copied:
        return QString::fromLatin1(kClipboardSymbol);
    }
    return QStringLiteral("waveform");
}

QIcon StatusMenu::entryIcon(const QString& symbol) {
    return glyphIcon(glyphFor(symbol), entryIconPixelSize);
}

bool StatusMenu::installIfNeeded() {
    if (m_item)
        return false;
    auto item = std::make_unique<QSystemTrayIcon>();
    auto menu = std::make_unique<QMenu>();
    menu->setTitle(m_displayName);
    // addEntry works on m_menu, so the member is set before the first entry is added.
    m_menu = std::move(menu);

    m_dictationEntry = addEntry(QStringLiteral("Start Dictation"), "record.circle",
                                QStringLiteral("Start Dictation"), &IntelCommandTarget::toggleDictation);
    QAction* settings = addEntry(QStringLiteral("Settings\u2026"), "gearshape",
                                 QStringLiteral("Settings\u2026"), &IntelCommandTarget::openSettings);
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    m_setupEntry = addEntry(QStringLiteral("Setup and Permissions\u2026"), "checklist",
                            QStringLiteral("Setup and Permissions\u2026"), &IntelCommandTarget::openSetup);
    m_downloadEntry = addEntry(QStringLiteral("Download Required Speech Model\u2026"), "arrow.down.circle",
                               QStringLiteral("Download Required Speech Model\u2026"),
                               &IntelCommandTarget::downloadSpeechModel);
    m_copyEntry = addEntry(QStringLiteral("Copy Last Dictation"), "doc.on.doc",
                           QStringLiteral("Copy Last Dictation"), &IntelCommandTarget::copyLastTranscript);
    // Applies a value that may have been set before the entry existed.
    m_copyEntry->setEnabled(m_copyEnabled);
    m_menu->addSeparator();
    const QString quitTitle = QStringLiteral("Quit ") + m_displayName;
    QAction* quit = addEntry(quitTitle, "power", quitTitle, &IntelCommandTarget::quit);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(m_menu.get(), &QMenu::aboutToShow, this, &StatusMenu::menuAboutToShow);

    // setItemSymbol uses m_item without a check, so the item moves into its member first.
    m_item = std::move(item);
    setItemSymbol(QStringLiteral("waveform"));
    m_iconDescription = m_displayName;
    m_item->setToolTip(m_displayName);
    m_item->setContextMenu(m_menu.get());
    // A click on the item opens the menu, as a click on a menu-bar item does.
    connect(m_item.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Trigger is the plain click. A context click is left to the menu set with
                // setContextMenu.
                if (reason == QSystemTrayIcon::Trigger && m_menu)
                    m_menu->popup(QCursor::pos());
            });
    if (m_state) {
        // updateDictationState assigns its argument to m_state, so it gets a copy instead of a
        // reference into that same member.
        const DictationState latest = *m_state;
        updateDictationState(latest);
    }
    // Needed even when no state has come yet, because the update flag may already be set.
    refreshStartEntries();
    m_item->show();
    return true;
}

// The menu owns the action, and the kept entries are QPointers that turn null with it. The
// connection has this object as its context and ends with it.
QAction* StatusMenu::addEntry(const QString& title, const char* symbol, const QString& description,
                              void (IntelCommandTarget::*command)()) {
    QAction* entry = m_menu->addAction(title);
    setEntrySymbol(*entry, QString::fromLatin1(symbol), description);
    IntelCommandTarget* commands = &m_commands;
    connect(entry, &QAction::triggered, this, [commands, command] { (commands->*command)(); });
    return entry;
}

// An icon cannot be asked which symbol it shows, so the name and description are kept as
// properties on the action.
void StatusMenu::setEntrySymbol(QAction& entry, const QString& symbol, const QString& description) {
    entry.setIcon(entryIcon(symbol));
    entry.setProperty(symbolProperty, symbol);
    entry.setProperty(descriptionProperty, description);
}

QIcon StatusMenu::itemIcon(const QString& symbol) {
    return plateIcon(symbol, iconPixelSize);
}

void StatusMenu::setItemSymbol(const QString& symbol) {
    const QIcon icon = itemIcon(symbol);
    // An unknown symbol keeps the former icon and its name together, so m_iconSymbol still matches
    // what the tray shows.
    if (icon.isNull())
        return;
    m_iconSymbol = symbol;
    m_item->setIcon(icon);
}

void StatusMenu::menuAboutToShow() {
    // Calling an empty std::function would throw, so the hook is optional.
    if (onMenuWillOpen)
        onMenuWillOpen();
}

// The values are not stored, so a call has an effect only once the entry exists. One missing
// permission is enough to show it.
void StatusMenu::updatePermissionEntry(bool microphone, bool inputMonitoring, bool accessibility) {
    if (m_setupEntry)
        m_setupEntry->setVisible(!(microphone && inputMonitoring && accessibility));
}

void StatusMenu::updateDownloadEntry(bool modelReady, bool verifyingCore) {
    if (m_downloadEntry)
        m_downloadEntry->setVisible(!(modelReady || verifyingCore));
}

void StatusMenu::updateDictationState(const DictationState& state) {
    // Stored before the check for the item, so that installIfNeeded can replay the latest state.
    m_state = state;
    if (!m_item)
        return;
    m_iconDescription = m_displayName + QStringLiteral(" \u00B7 ") + state.title();
    // The pointer over the item shows it: the only place the panel shows a text.
    m_item->setToolTip(m_iconDescription);
    setItemSymbol(iconSymbol(state.kind()));
    if (!m_dictationEntry)
        return;
    const FirstEntry first = firstEntryFor(state.kind());
    m_dictationEntry->setText(QString::fromUtf8(first.title));
    setEntrySymbol(*m_dictationEntry, QString::fromLatin1(first.symbol),
                   QString::fromLatin1(first.description));
    // The new kind also decides whether the entry can be clicked, so this follows the change of
    // title.
    refreshStartEntries();
}

void StatusMenu::setUpdateInstalling(bool installing) {
    m_updateInstalling = installing;
    refreshStartEntries();
}

// With no state yet, the kind counts as ready. During an update a listening state keeps the first
// entry enabled for stopping, while ready disables it; transcribing disables it with or without an
// update.
void StatusMenu::refreshStartEntries() {
    const DictationState::Kind kind = m_state ? m_state->kind() : DictationState::Kind::ready;
    const bool stops =
        kind == DictationState::Kind::listening || kind == DictationState::Kind::listeningBehind;
    if (m_dictationEntry)
        m_dictationEntry->setEnabled(stops ||
                                     (kind != DictationState::Kind::transcribing && !m_updateInstalling));
    if (m_downloadEntry)
        m_downloadEntry->setEnabled(!m_updateInstalling);
}

void StatusMenu::setCopyLastTranscriptEnabled(bool enabled) {
    // Remembered even without an entry, for installIfNeeded to apply.
    m_copyEnabled = enabled;
    if (m_copyEntry)
        m_copyEntry->setEnabled(enabled);
}

} // namespace hlv
