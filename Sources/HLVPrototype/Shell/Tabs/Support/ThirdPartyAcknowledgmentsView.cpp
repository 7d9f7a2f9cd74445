/*
 * Builds a scrolling credits page in one pass, from a constructor that reads the notice entries
 * and the build identity out of a bundle. The entries are stored first, since both the count in
 * the header and the grid of cards are made from them. Each card is a button that carries its own
 * copy of an entry and hands it to showDetail on a click. showDetail lets one sheet be open at a
 * time, tracked by m_detail, and the sheet's finished signal clears that pointer for the next
 * click.
 */
#include "HLVPrototype/Shell/Tabs/Support/ThirdPartyAcknowledgmentsView.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPrototype/Shell/Kit/SymbolImage.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace hlv {

namespace {

// Writes a colour as a style sheet value. The alpha runs from 0 to 255, so 26 is about a tenth
// opaque; the colour's own alpha is not used.
QString rgba(const QColor& color, int alpha) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(alpha);
}

// The scale multiplies the size of the font the label starts with, so 0.85 turns a 10 point font
// into 8.5 points. Secondary text takes a palette role instead of a fixed colour and so follows
// the palette. Wrapping is on by default; callers that need a single line switch it off
// afterwards.
QLabel* text(const QString& content, QWidget* parent, double scale, bool bold, bool secondary) {
    auto* label = new QLabel(content, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setWeight(bold ? QFont::DemiBold : QFont::Normal);
    label->setFont(font);
    if (secondary)
        label->setForegroundRole(QPalette::PlaceholderText);
    label->setWordWrap(true);
    return label;
}

} // namespace

// Zero takes the plural form: "0 components".
QString ThirdPartyAcknowledgmentsView::countText(std::size_t count) {
    return count == 1 ? QStringLiteral("1 component") : QStringLiteral("%1 components").arg(count);
}

QString ThirdPartyAcknowledgmentsView::versionLine(const HLVBuildIdentity& identity) {
    return QStringLiteral("Version ") + identity.version + QStringLiteral(" (Build ") + identity.buildNumber +
           QStringLiteral(") \u00b7 ") + identity.editionName;
}

ThirdPartyAcknowledgmentsView::ThirdPartyAcknowledgmentsView(bool embedded, const Bundle& bundle,
                                                             bool includesDirectUpdater, QWidget* parent)
    : QWidget(parent), m_embedded(embedded), m_buildIdentity(bundle.infoDictionary()) {
    setObjectName(QStringLiteral("creditsView"));
    // Has to run before buildHeader and the grid loop, which read m_acknowledgments; filled later,
    // the badge would say "0 components" and the grid would stay empty.
    m_acknowledgments = ThirdPartyAcknowledgments::acknowledgments(
        ThirdPartyAcknowledgments::noticeText(bundle), includesDirectUpdater);
    if (!m_embedded)
        setMinimumSize(660, 520);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    // The content takes the viewport's width, which makes the wrapping labels break their lines.
    // With the horizontal bar off, nothing wider than the viewport could be scrolled to.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // No stop of its own, where the focus would not show: Tab goes on to the cards, and the page
    // follows them.
    scroll->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(scroll);
    // Made without a parent because setWidget on the next line gives the scroll area ownership of
    // it.
    auto* content = new QWidget;
    scroll->setWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(20);
    column->addWidget(buildHeader(content));
    column->addWidget(buildCard(content));

    auto* grid = new QWidget(content);
    grid->setObjectName(QStringLiteral("creditsGrid"));
    auto* cells = new QGridLayout(grid);
    cells->setContentsMargins(0, 0, 0, 0);
    cells->setHorizontalSpacing(12);
    cells->setVerticalSpacing(12);
    // Cells of at least 270 wide: two columns in the settings window.
    constexpr int columns = 2;
    // Fills the grid row by row: entry 3 lands in row 1, column 1 and entry 4 in row 2, column 0.
    // An odd count leaves the last cell free.
    for (std::size_t i = 0; i < m_acknowledgments.size(); ++i)
        cells->addWidget(acknowledgmentCard(m_acknowledgments[i], grid), static_cast<int>(i / columns),
                         static_cast<int>(i % columns));
    for (int c = 0; c < columns; ++c)
        cells->setColumnStretch(c, 1);
    column->addWidget(grid);

    auto* divider = new QFrame(content);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);
    auto* note = text(
        symbolGlyph(QStringLiteral("checkmark.seal")) +
            QStringLiteral("  The notices above come with the application and name each component's license. "
                           "The full license texts are on the pages they link to; the system libraries' "
                           "copies are installed with them under /usr/share/doc."),
        content, 0.85, false, true);
    note->setObjectName(QStringLiteral("creditsClosingNote"));
    column->addWidget(note);
    // Takes up spare height, so the blocks stay together at the top of a tall window.
    column->addStretch(1);
}

// Lays out tile, names and count badge in a row. The names get the stretch, which pushes the badge
// to the far edge.
QWidget* ThirdPartyAcknowledgmentsView::buildHeader(QWidget* parent) {
    auto* header = new QWidget(parent);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    auto* tile = makeSymbolLabel(QStringLiteral("heart.text.square.fill"), 22, Qt::white, header);
    tile->setFixedSize(58, 58);
    tile->setAlignment(Qt::AlignCenter);
    tile->setStyleSheet(
        QStringLiteral("background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 rgba(0, 122, "
                       "255, 224), stop:1 rgba(88, 86, 214, 199)); border-radius: 16px;"));
    row->addWidget(tile);
    auto* names = new QVBoxLayout;
    names->setSpacing(5);
    auto* title = text(QStringLiteral("Open Source & Credits"), header, 1.8, true, false);
    title->setObjectName(QStringLiteral("creditsTitle"));
    auto* subtitle =
        text(QStringLiteral("The local models and runtimes that make private dictation possible."), header,
             0.95, false, true);
    names->addWidget(title);
    names->addWidget(subtitle);
    row->addLayout(names, 1);
    auto* badge = text(countText(m_acknowledgments.size()), header, 0.85, true, true);
    badge->setObjectName(QStringLiteral("creditsCount"));
    // Keeps the count on one line when the title needs the width.
    badge->setWordWrap(false);
    badge->setStyleSheet(
        QStringLiteral("background: rgba(128, 128, 128, 50); border-radius: 10px; padding: 5px 10px;"));
    row->addWidget(badge);
    return header;
}

QWidget* ThirdPartyAcknowledgmentsView::buildCard(QWidget* parent) {
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("buildCard"));
    // The selector limits the background to the card itself; a bare declaration would pass down to
    // the child labels too. It must match the object name set above.
    card->setStyleSheet(
        QStringLiteral("#buildCard { background: rgba(128, 128, 128, 36); border-radius: 12px; }"));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);
    const QColor accent = palette().color(QPalette::Highlight);
    auto* symbol = makeSymbolLabel(QStringLiteral("info.circle.fill"), 14, accent, card);
    symbol->setFixedSize(36, 36);
    symbol->setAlignment(Qt::AlignCenter);
    symbol->setStyleSheet(QStringLiteral("background: %1; border-radius: 10px;").arg(rgba(accent, 26)));
    row->addWidget(symbol);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(3);
    auto* name = text(m_buildIdentity.displayName, card, 1.0, true, false);
    name->setObjectName(QStringLiteral("buildName"));
    auto* version = text(versionLine(m_buildIdentity), card, 0.85, false, true);
    version->setObjectName(QStringLiteral("buildVersion"));
    // Lets the version line be selected with the mouse and copied.
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lines->addWidget(name);
    lines->addWidget(version);
    row->addLayout(lines, 1);
    // Joins both lines into one name, so that assistive tools can announce the card as a whole.
    card->setAccessibleName(m_buildIdentity.displayName + QStringLiteral(", ") +
                            versionLine(m_buildIdentity));
    return card;
}

// Makes a button with no text of its own and lays labels over it, which is why the accessible name
// is set by hand.
QWidget* ThirdPartyAcknowledgmentsView::acknowledgmentCard(const ThirdPartyAcknowledgment& acknowledgment,
                                                           QWidget* parent) {
    auto* card = new QPushButton(parent);
    card->setObjectName(QStringLiteral("creditCard.") + acknowledgment.title);
    card->setAccessibleName(acknowledgment.title);
    card->setAccessibleDescription(QStringLiteral("Shows source and license details"));
    // A first floor only: the end of the method raises it once the labels exist. A row that asks
    // for 150 gives 150, one that asks for 100 stays at 122.
    card->setMinimumHeight(122);
    card->setMinimumWidth(270);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    // Return opens it as Space does; outside a dialog only such a button takes Return.
    card->setAutoDefault(true);
    const QColor accent = palette().color(QPalette::Highlight);
    // The style sheet draws the whole card, so it draws the focus ring too; the padding keeps the
    // content in place under the wider border.
    card->setStyleSheet(
        QStringLiteral("QPushButton { text-align: left; border: 1px solid rgba(128, 128, 128, 120); "
                       "border-radius: 14px; background: palette(base); padding: 1px; }"
                       "QPushButton:focus { border: 2px solid %1; padding: 0px; }")
            .arg(accent.name()));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(12);
    auto* symbol = makeSymbolLabel(acknowledgment.icon, 14, accent, card);
    symbol->setFixedSize(38, 38);
    symbol->setAlignment(Qt::AlignCenter);
    symbol->setStyleSheet(QStringLiteral("background: %1; border-radius: 10px;").arg(rgba(accent, 28)));
    row->addWidget(symbol, 0, Qt::AlignTop);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(7);
    auto* title = text(acknowledgment.title, card, 1.05, true, false);
    auto* summary = text(acknowledgment.summary, card, 0.85, false, true);
    auto* license = text(acknowledgment.license, card, 0.75, true, false);
    license->setWordWrap(false);
    QPalette accentText = license->palette();
    accentText.setColor(QPalette::WindowText, accent);
    license->setPalette(accentText);
    license->setStyleSheet(
        QStringLiteral("background: %1; border-radius: 8px; padding: 3px 8px;").arg(rgba(accent, 23)));
    lines->addWidget(title);
    lines->addWidget(summary);
    // The left alignment keeps the tinted background as wide as its text instead of filling the
    // column.
    lines->addWidget(license, 0, Qt::AlignLeft);
    // Holds the text at the top when a neighbour in the same grid row makes this card taller.
    lines->addStretch(1);
    row->addLayout(lines, 1);
    auto* chevron = text(symbolGlyph(QStringLiteral("chevron.right")), card, 1.0, true, true);
    row->addWidget(chevron, 0, Qt::AlignTop);
    // Mouse events pass through the labels to the button, so the whole surface is one click
    // target. This must follow the last label, since findChildren finds just those that already
    // exist.
    for (QLabel* part : card->findChildren<QLabel*>())
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The handler runs long after this call returns, so it captures a copy and not the caller's
    // reference.
    const ThirdPartyAcknowledgment entry = acknowledgment;
    connect(card, &QPushButton::clicked, this, [this, entry] { showDetail(entry); });
    // The labels decide the height: a long summary makes the card taller.
    card->setMinimumHeight(qMax(122, row->sizeHint().height()));
    return card;
}

// A request made while a sheet is open is dropped, not queued. Because m_detail is a QPointer, it
// also becomes null if the sheet is destroyed some other way.
void ThirdPartyAcknowledgmentsView::showDetail(const ThirdPartyAcknowledgment& acknowledgment) {
    if (m_detail)
        return;
    auto* sheet = new ThirdPartyAcknowledgmentDetailView(acknowledgment, this);
    sheet->setWindowModality(Qt::WindowModal);
    // Clearing m_detail here lets another card open at once, although the sheet itself is deleted
    // later. Deletion waits for the event loop because the sheet is still emitting this signal.
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        if (m_detail == sheet)
            m_detail = nullptr;
        sheet->deleteLater();
    });
    m_detail = sheet;
    // Unlike exec(), open() returns immediately, so the cleanup belongs in the finished handler.
    sheet->open();
}

} // namespace hlv
