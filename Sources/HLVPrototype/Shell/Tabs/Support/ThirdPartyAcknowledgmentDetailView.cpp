/*
 * Builds a fixed-size dialog for one credits entry: a header, a scrolling body and a footer, all
 * created in the constructor from the stored entry. The body asks
 * ThirdPartyAcknowledgments::detailBlocks to split the detail text and turns each block into a
 * row. Block text is first rewritten so that Qt's Markdown renderer sees only inline mark-up, then
 * handed to a label. The footer gets a button only when the entry has a usable address; if opening
 * it fails, the button's handler rewrites the footer label.
 */
#include "HLVPrototype/Shell/Tabs/Support/ThirdPartyAcknowledgmentDetailView.h"

#include "HLVPrototype/Shell/Kit/SymbolImage.h"

#include "HLVPlatform/Text/RegularExpression.h"

#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace hlv {

namespace {

// Counted in UTF-16 units without the colon: 42 still passes as a label, 43 makes labeledText
// treat the whole text as a sentence.
constexpr int kLongestLabel = 42;

// Every ASCII punctuation character escaped: the text shows literally.
QString escapedMarkdown(const QString& text) {
    QString out;
    for (QChar c : text) {
        // Unicode sorts ASCII punctuation into two groups: characters such as * _ # are
        // punctuation, while + < = > ` | ~ $ ^ are symbols. Both tests are needed; "C++" becomes
        // "C\+\+" only through the second one.
        if (c.unicode() < 128 && c.isPunct())
            out += QLatin1Char('\\');
        else if (c.unicode() < 128 && c.isSymbol())
            out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

QLabel* markdownLabel(const QString& markdown, QWidget* parent) {
    auto* label = new QLabel(parent);
    // The format has to be set explicitly, because automatic detection in QLabel does not
    // recognise Markdown.
    label->setTextFormat(Qt::MarkdownText);
    label->setText(markdown);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // QLabel opens links inside the text by itself, so they do not go through openLink.
    label->setOpenExternalLinks(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.05);
    label->setFont(font);
    return label;
}

QLabel* accentLabel(const QString& text, QWidget* parent, double scale, bool bold) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setBold(bold);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::Highlight));
    label->setPalette(palette);
    return label;
}

QFrame* horizontalDivider(QWidget* parent) {
    auto* divider = new QFrame(parent);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    return divider;
}

} // namespace

// Looks for a numbered-list marker first, then for the other block markers, and inserts at most
// one backslash. "# Title" becomes "\# Title" and "- x" becomes "\- x", while "#tag" and "**Bold**
// text" stay as they are, because a heading or bullet marker needs a blank or the end of the text
// after it.
QString ThirdPartyAcknowledgmentDetailView::inlineMarkdown(const QString& text) {
    // Block syntax at the start of the text stays literal: headings, quotations, list items and
    // thematic breaks get their marker escaped; inline mark-up is left alone.
    // Blanks are ASCII ones (tab, line feed, vertical tab, form feed, return, space), digits 0-9.
    static const RegularExpression marker(QStringLiteral(
        R"(^[ \t\n\x0B\f\r]*(?:#{1,6}(?=[ \t\n\x0B\f\r]|\z)|>|[*+\-](?=[ \t\n\x0B\f\r]|\z)|([*_\-])(?:[ \t\n\x0B\f\r]*\1){2,}[ \t\n\x0B\f\r]*\z))"));
    // One to nine digits count as a list number only if "." or ")" and then a blank or the end
    // follow. "3.0" is therefore left alone, and so is a ten-digit number.
    static const RegularExpression ordered(
        QStringLiteral(R"(^[ \t\n\x0B\f\r]*[0-9]{1,9}(?=[.)](?:[ \t\n\x0B\f\r]|\z)))"));
    QString out = text;
    if (const auto match = ordered.firstMatch(out)) {
        // The lookahead is not part of the match, so the end lies between the digits and the
        // delimiter: "1. Foo" becomes "1\. Foo". A backslash before the digit would be displayed,
        // since Markdown escapes only punctuation.
        out.insert(match->end, QLatin1Char('\\'));
    } else if (marker.containsMatch(out)) {
        qsizetype first = 0;
        // The pattern has already shown that only blanks precede the marker, so this loop stops on
        // the marker and cannot run off the end.
        while (first < out.size() && out[first].isSpace())
            ++first;
        out.insert(first, QLatin1Char('\\'));
    }
    return out;
}

// Splits at the first colon only: "License: MIT" becomes "**License**: MIT", and later colons stay
// in the value.
QString ThirdPartyAcknowledgmentDetailView::labeledText(const QString& text) {
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return inlineMarkdown(text);
    const QString label = text.left(colon);
    // Rejects a colon that belongs to a web address: in "See https:" the part before the colon is
    // short enough but contains "http", so the text is kept whole.
    if (label.size() > kLongestLabel || label.contains(QLatin1String("http")))
        return inlineMarkdown(text);
    QString value = text.mid(colon + 1);
    // Blanks around the value are dropped because the result supplies its own single space after
    // the colon.
    while (!value.isEmpty() && (value.front() == u' ' || value.front() == u'\t'))
        value.remove(0, 1);
    while (!value.isEmpty() && (value.back() == u' ' || value.back() == u'\t'))
        value.chop(1);
    // The label is escaped in full, so mark-up characters in it cannot end the bold run early; the
    // value keeps its inline mark-up.
    return QStringLiteral("**") + escapedMarkdown(label) + QStringLiteral("**: ") + inlineMarkdown(value);
}

// The entry is moved into the member before the build methods run, and they read it from there,
// not from the parameter.
ThirdPartyAcknowledgmentDetailView::ThirdPartyAcknowledgmentDetailView(
    ThirdPartyAcknowledgment acknowledgment, QWidget* parent)
    : QDialog(parent), m_acknowledgment(std::move(acknowledgment)) {
    setObjectName(QStringLiteral("acknowledgmentDetail"));
    setWindowTitle(m_acknowledgment.title);
    setFixedSize(640, 520);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildHeader());
    column->addWidget(horizontalDivider(this));
    // The stretch gives the body all the height the other parts leave, so long text scrolls while
    // header and footer stay in view.
    column->addWidget(buildBody(), 1);
    column->addWidget(horizontalDivider(this));
    column->addWidget(buildFooter());
}

QWidget* ThirdPartyAcknowledgmentDetailView::buildHeader() {
    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(20, 20, 20, 20);
    headerRow->setSpacing(13);
    auto* tile = makeSymbolLabel(m_acknowledgment.icon, 18, palette().color(QPalette::Highlight), header);
    tile->setFixedSize(46, 46);
    tile->setAlignment(Qt::AlignCenter);
    // The tile's background is the highlight colour at alpha 28 of 255, about 11 percent, so the
    // icon in the full colour stands out on it.
    tile->setStyleSheet(QStringLiteral("background: rgba(%1, %2, %3, 28); border-radius: 12px;")
                            .arg(palette().color(QPalette::Highlight).red())
                            .arg(palette().color(QPalette::Highlight).green())
                            .arg(palette().color(QPalette::Highlight).blue()));
    headerRow->addWidget(tile);
    auto* names = new QVBoxLayout;
    names->setSpacing(4);
    auto* title = new QLabel(m_acknowledgment.title, header);
    title->setObjectName(QStringLiteral("detailTitle"));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.5);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    auto* license = accentLabel(m_acknowledgment.license, header, 0.85, true);
    license->setObjectName(QStringLiteral("detailLicense"));
    names->addWidget(title);
    names->addWidget(license);
    headerRow->addLayout(names, 1);
    auto* done = new QPushButton(QStringLiteral("Done"), header);
    done->setObjectName(QStringLiteral("detailDone"));
    // Makes Enter close the dialog through this button.
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    headerRow->addWidget(done);
    return header;
}

QWidget* ThirdPartyAcknowledgmentDetailView::buildBody() {
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("detailBody"));
    // Lets the body follow the width of the viewport, which the word-wrapped labels need in order
    // to reflow.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Created without a parent; setWidget below hands ownership to the scroll area.
    auto* body = new QWidget;
    auto* blocks = new QVBoxLayout(body);
    blocks->setContentsMargins(24, 24, 24, 24);
    blocks->setSpacing(14);
    int index = 0;
    for (const auto& block : ThirdPartyAcknowledgments::detailBlocks(m_acknowledgment.detailMarkdown))
        blocks->addWidget(buildBlock(block, index++, body));
    // Takes up spare height, so a short text stays at the top instead of its rows being spread
    // out.
    blocks->addStretch(1);
    scroll->setWidget(body);
    return scroll;
}

QWidget* ThirdPartyAcknowledgmentDetailView::buildBlock(const ThirdPartyNoticeBlock& block, int index,
                                                        QWidget* body) {
    auto* row = new QWidget(body);
    // Bullets and paragraphs share one numbering from 0, in text order.
    row->setObjectName(QStringLiteral("detailBlock%1").arg(index));
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, block.kind == ThirdPartyNoticeBlock::Kind::paragraph ? 3 : 0, 0,
                                  block.kind == ThirdPartyNoticeBlock::Kind::paragraph ? 3 : 0);
    // Only bullets go through labeledText. A paragraph such as "Note: text" gets no bold label.
    if (block.kind == ThirdPartyNoticeBlock::Kind::bullet) {
        rowLayout->setSpacing(10);
        auto* dot = accentLabel(QStringLiteral("\u25CF"), row, 0.6, false);
        // Keeps the dot beside the first line when the text wraps.
        rowLayout->addWidget(dot, 0, Qt::AlignTop);
        auto* text = markdownLabel(labeledText(block.text), row);
        text->setObjectName(QStringLiteral("bulletText"));
        rowLayout->addWidget(text, 1);
    } else {
        rowLayout->setSpacing(11);
        auto* bar = new QFrame(row);
        bar->setFixedWidth(3);
        const QColor accent = palette().color(QPalette::Highlight);
        bar->setStyleSheet(QStringLiteral("background: rgba(%1, %2, %3, 115); border-radius: 2px;")
                               .arg(accent.red())
                               .arg(accent.green())
                               .arg(accent.blue()));
        rowLayout->addWidget(bar);
        auto* text = markdownLabel(inlineMarkdown(block.text), row);
        text->setObjectName(QStringLiteral("paragraphText"));
        rowLayout->addWidget(text, 1);
    }
    return row;
}

QWidget* ThirdPartyAcknowledgmentDetailView::buildFooter() {
    auto* footer = new QWidget(this);
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(16, 16, 16, 16);
    auto* footerText = new QVBoxLayout;
    footerText->setSpacing(3);
    // The footer promises a page only where there is a link to one; without one it promises no
    // licence text either: the notice says where the terms are published.
    const bool linked = m_acknowledgment.licenseURL.isValid() && !m_acknowledgment.licenseURL.isEmpty();
    auto* official = new QLabel(
        linked ? QStringLiteral("Official license text") : QStringLiteral("License notice"), footer);
    official->setObjectName(QStringLiteral("licenseFooterTitle"));
    QFont officialFont = official->font();
    officialFont.setPointSizeF(officialFont.pointSizeF() * 0.85);
    officialFont.setWeight(QFont::DemiBold);
    official->setFont(officialFont);
    auto* opens =
        new QLabel(linked ? QStringLiteral("Opens the license publisher's official page in your browser.")
                          : QStringLiteral("No license text is included for this component; the notice "
                                           "above says where its terms are published."),
                   footer);
    opens->setObjectName(QStringLiteral("licenseFooterDetail"));
    // Kept for the link button's handler, which replaces this text when the page cannot be opened.
    m_footerDetail = opens;
    opens->setWordWrap(true);
    QFont opensFont = opens->font();
    opensFont.setPointSizeF(opensFont.pointSizeF() * 0.8);
    opens->setFont(opensFont);
    opens->setForegroundRole(QPalette::PlaceholderText);
    footerText->addWidget(official);
    footerText->addWidget(opens);
    footerRow->addLayout(footerText, 1);
    if (linked) {
        auto* link = new QPushButton(QStringLiteral("Read Official License Online ") +
                                         symbolGlyph(QStringLiteral("arrow.up.right.square")),
                                     footer);
        link->setObjectName(QStringLiteral("licenseLink"));
        link->setFlat(true);
        // Push buttons in a dialog are auto-default, so with focus this one would take Enter over
        // from Done.
        link->setAutoDefault(false);
        // openLink is read at the time of the click, so it may be set after construction. Passing
        // this as context ends the connection with the dialog, which also keeps the captured
        // pointer valid.
        connect(link, &QPushButton::clicked, this, [this] {
            const QUrl& url = m_acknowledgment.licenseURL;
            if (openLink ? openLink(url) : QDesktopServices::openUrl(url))
                return;
            // Nothing opened it: the address stays here to be copied.
            m_footerDetail->setText(QStringLiteral("No browser could open the page. Its address: ") +
                                    url.toString());
            // Set only now, because the label starts out as plain text that cannot be selected.
            m_footerDetail->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        });
        footerRow->addWidget(link);
    }
    return footer;
}

} // namespace hlv
