/*
 * Shows the tip screen and keeps it in step with the purchase manager, which owns the products,
 * the message and the purchase in progress. The constructor builds every widget once, connects the
 * manager's change signal to sync() and draws the first state; products are requested only when
 * the view is shown. Buttons and menu items pass their tier to the manager and leave the widgets
 * alone. What the user then sees comes from sync(), which derives visibility, prices and enabled
 * states from the manager alone.
 */
#include "HLVPrototype/Shell/Tabs/Support/SupportView.h"

#include "HLVPrototype/Shell/Kit/SymbolImage.h"
#include "HLVPrototype/Shell/Services/SupportPurchaseManager.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace hlv {

namespace {

const QColor kPink(255, 45, 85);
const QColor kGreen(52, 199, 89);
// The tiers are split between the row of buttons and the "More Amounts" menu, and the array order
// is the order on screen. A tier listed in neither array has no control; one listed in both would
// get two.
const SupportTipTier kButtonTiers[] = {SupportTipTier::five, SupportTipTier::ten, SupportTipTier::twentyFive};
const SupportTipTier kMenuTiers[] = {SupportTipTier::fifty, SupportTipTier::oneHundred,
                                     SupportTipTier::twoHundredFifty};

// Makes a muted, word-wrapped label. The scale multiplies the point size, so 10 pt at 0.85 gives
// 8.5 pt; the base font must be sized in points, since Qt reports -1 for one sized in pixels.
QLabel* wrapping(const QString& text, QWidget* parent, double scale = 1.0) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    label->setFont(font);
    return label;
}

QLabel* symbolAndText(const QString& symbol, const QString& text, const QColor& color, double scale,
                      bool bold, QWidget* parent) {
    auto* label = new QLabel(symbolGlyph(symbol) + QStringLiteral("  ") + text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setBold(bold);
    label->setFont(font);
    // An invalid QColor means no colour of its own: the label then keeps following the palette it
    // inherits.
    if (color.isValid()) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, color);
        label->setPalette(palette);
    }
    label->setWordWrap(true);
    return label;
}

} // namespace

// The manager is held by reference and must outlive the view. The widgets are added to the column
// in reading order, and sync() runs last because it uses the pointers that the build methods
// store.
SupportView::SupportView(SupportPurchaseManager& purchases, const QString& displayName, QWidget* parent)
    : QWidget(parent), m_purchases(purchases) {
    setObjectName(QStringLiteral("supportView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    // Lets the content follow the width of the viewport, so the wrapped texts break into more
    // lines in a narrow window. Otherwise the content would keep its own size.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // No stop of its own, where the focus would not show: Tab goes on to the tips.
    scroll->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(scroll);
    // Created without a parent because setWidget() hands it to the scroll area, which then owns it
    // and deletes it.
    auto* content = new QWidget;
    scroll->setWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(18);

    // Top to bottom: what tips are, that they are optional, the amounts, the outcome of the last
    // load or purchase, and where payments go.
    column->addWidget(buildHeading(content));
    column->addWidget(buildOptionalNote(displayName, content));
    column->addWidget(buildLoadingRow(content));
    column->addWidget(buildOffer(content));
    column->addWidget(buildBanner(content));
    m_retry = new QPushButton(QStringLiteral("Try Again"), content);
    m_retry->setObjectName(QStringLiteral("tryAgainButton"));
    connect(m_retry, &QPushButton::clicked, this, [this] { m_purchases.tryAgain(); });
    column->addWidget(m_retry, 0, Qt::AlignLeft);
    addFooter(content, column);
    column->addStretch(1);

    // Connected before the first sync(), so no change can slip in between the two. The view draws
    // whatever the manager knows already, which may be nothing yet.
    connect(&m_purchases, &SupportPurchaseManager::changed, this, &SupportView::sync);
    sync();
}

QWidget* SupportView::buildHeading(QWidget* content) {
    auto* heading = new QWidget(content);
    auto* headingLayout = new QVBoxLayout(heading);
    headingLayout->setContentsMargins(0, 0, 0, 0);
    headingLayout->setSpacing(6);
    auto* title = symbolAndText(QStringLiteral("heart.fill"), QStringLiteral("Support Halvane"), kPink, 1.4,
                                true, heading);
    title->setObjectName(QStringLiteral("supportTitle"));
    auto* intro =
        wrapping(QStringLiteral("If private, local dictation is useful to you, an optional tip helps fund "
                                "continued development and testing."),
                 heading);
    intro->setObjectName(QStringLiteral("supportIntro"));
    headingLayout->addWidget(title);
    headingLayout->addWidget(intro);
    return heading;
}

QWidget* SupportView::buildOptionalNote(const QString& displayName, QWidget* content) {
    auto* note = new QFrame(content);
    note->setObjectName(QStringLiteral("optionalTipNote"));
    // The selector names the object, so the tinted background and the rounded corners stay on this
    // frame and do not reach the labels inside.
    note->setStyleSheet(
        QStringLiteral("#optionalTipNote { background: rgba(52, 199, 89, 20); border-radius: 12px; }"));
    auto* noteLayout = new QVBoxLayout(note);
    noteLayout->setContentsMargins(14, 14, 14, 14);
    noteLayout->setSpacing(7);
    auto* noteTitle = symbolAndText(QStringLiteral("checkmark.seal.fill"),
                                    QStringLiteral("Entirely optional"), kGreen, 1.1, true, note);
    noteTitle->setObjectName(QStringLiteral("optionalTipTitle"));
    auto* noteText = wrapping(QStringLiteral("Tips do not unlock features. ") + displayName +
                                  QStringLiteral(" remains fully functional whether or not you contribute."),
                              note, 0.95);
    noteText->setObjectName(QStringLiteral("optionalTipText"));
    noteLayout->addWidget(noteTitle);
    noteLayout->addWidget(noteText);
    return note;
}

QWidget* SupportView::buildLoadingRow(QWidget* content) {
    m_loadingRow = new QWidget(content);
    m_loadingRow->setObjectName(QStringLiteral("loadingRow"));
    m_loadingRow->setMinimumHeight(90);
    auto* loadingLayout = new QHBoxLayout(m_loadingRow);
    loadingLayout->setSpacing(10);
    auto* spinner = new QProgressBar(m_loadingRow);
    // An empty range makes the bar a busy indicator, as the loading state carries no fraction.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setMaximumWidth(60);
    auto* loadingText = wrapping(QStringLiteral("Loading tip options\u2026"), m_loadingRow);
    // Undoes the wrapping that wrapping() turns on: between two stretches the text should stay on
    // one line beside the spinner.
    loadingText->setWordWrap(false);
    loadingLayout->addStretch(1);
    loadingLayout->addWidget(spinner);
    loadingLayout->addWidget(loadingText);
    loadingLayout->addStretch(1);
    return m_loadingRow;
}

// Builds the controls without prices, because the products may not be known yet; sync() fills in
// the texts and decides what is enabled. The maps filled here are the ones it walks, so a control
// left out of them would never be updated.
QWidget* SupportView::buildOffer(QWidget* content) {
    m_offer = new QWidget(content);
    m_offer->setObjectName(QStringLiteral("tipOffer"));
    auto* offerLayout = new QVBoxLayout(m_offer);
    offerLayout->setContentsMargins(0, 0, 0, 0);
    offerLayout->setSpacing(18);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    for (SupportTipTier tier : kButtonTiers) {
        m_tipButtons[tier] = makeTipButton(tier, m_offer);
        // Equal stretch factors share the row's width evenly, whatever the length of each price.
        buttons->addWidget(m_tipButtons[tier].button, 1);
    }
    offerLayout->addLayout(buttons);
    m_moreAmounts = new QToolButton(m_offer);
    m_moreAmounts->setObjectName(QStringLiteral("moreAmounts"));
    m_moreAmounts->setText(symbolGlyph(QStringLiteral("ellipsis.circle")) + QStringLiteral(" More Amounts"));
    // A click opens the menu at once. The tool button has no action of its own, so disabling it is
    // enough to keep the menu from being opened.
    m_moreAmounts->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(m_moreAmounts);
    menu->setObjectName(QStringLiteral("moreAmountsMenu"));
    for (SupportTipTier tier : kMenuTiers) {
        QAction* item = menu->addAction(QString());
        item->setObjectName(QStringLiteral("tipItem.%1").arg(rawValue(tier)));
        // The tier is captured by value because the loop variable is gone by the time the item is
        // chosen.
        connect(item, &QAction::triggered, this, [this, tier] { m_purchases.purchase(tier); });
        m_menuItems[tier] = item;
    }
    m_moreAmounts->setMenu(menu);
    offerLayout->addWidget(m_moreAmounts, 0, Qt::AlignLeft);
    return m_offer;
}

// Builds a hidden-or-shown strip for the manager's message. The text, symbol and colour are set in
// sync(), as they differ from one message to the next.
QWidget* SupportView::buildBanner(QWidget* content) {
    m_banner = new QFrame(content);
    m_banner->setObjectName(QStringLiteral("messageBanner"));
    m_banner->setStyleSheet(
        QStringLiteral("#messageBanner { background: rgba(128, 128, 128, 40); border-radius: 10px; }"));
    auto* bannerLayout = new QHBoxLayout(m_banner);
    bannerLayout->setContentsMargins(12, 12, 12, 12);
    bannerLayout->setSpacing(10);
    m_bannerSymbol = new QLabel(m_banner);
    m_bannerSymbol->setObjectName(QStringLiteral("messageSymbol"));
    m_bannerText = new QLabel(m_banner);
    m_bannerText->setObjectName(QStringLiteral("messageText"));
    m_bannerText->setWordWrap(true);
    auto* dismiss = new QPushButton(symbolGlyph(QStringLiteral("xmark")), m_banner);
    dismiss->setObjectName(QStringLiteral("dismissMessage"));
    dismiss->setAccessibleName(QStringLiteral("Dismiss"));
    dismiss->setFlat(true);
    // Clears the message in the manager instead of hiding the banner here. Hiding it locally would
    // leave the message set, and the next sync() would bring the banner back.
    connect(dismiss, &QPushButton::clicked, this, [this] { m_purchases.setMessage(std::nullopt); });
    bannerLayout->addWidget(m_bannerSymbol, 0, Qt::AlignTop);
    bannerLayout->addWidget(m_bannerText, 1, Qt::AlignTop);
    bannerLayout->addWidget(dismiss, 0, Qt::AlignTop);
    return m_banner;
}

void SupportView::addFooter(QWidget* content, QVBoxLayout* column) {
    auto* divider = new QFrame(content);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);
    auto* footer =
        wrapping(symbolGlyph(QStringLiteral("lock.shield")) +
                     QStringLiteral("  Payments are processed by the store. Halvane has no payment "
                                    "server and does not receive your dictated audio or text through "
                                    "this screen."),
                 content, 0.85);
    footer->setObjectName(QStringLiteral("paymentFooter"));
    column->addWidget(footer);
}

// Stacks a symbol, a spinner, a price and a caption inside a push button. The symbol and the
// spinner take turns: sync() shows the spinner only on the tier being bought. The struct returned
// holds plain pointers; the widgets belong to the button, and the button to the parent.
SupportView::TipButton SupportView::makeTipButton(SupportTipTier tier, QWidget* parent) {
    TipButton tip;
    tip.button = new QPushButton(parent);
    tip.button->setObjectName(QStringLiteral("tipButton.%1").arg(rawValue(tier)));
    tip.button->setMinimumHeight(82);
    auto* layout = new QVBoxLayout(tip.button);
    layout->setSpacing(6);
    tip.symbol = makeSymbolLabel(QStringLiteral("heart"), font().pointSizeF() * 1.4, kPink, tip.button);
    tip.spinner = new QProgressBar(tip.button);
    tip.spinner->setRange(0, 0);
    tip.spinner->setTextVisible(false);
    tip.spinner->setMaximumSize(40, 8);
    tip.price = new QLabel(tip.button);
    QFont bold = tip.price->font();
    bold.setBold(true);
    tip.price->setFont(bold);
    auto* caption = wrapping(QStringLiteral("Tip"), tip.button, 0.85);
    for (QWidget* part : std::initializer_list<QWidget*>{tip.symbol, tip.spinner, tip.price, caption}) {
        // Mouse events pass through the parts to the button beneath, so pressing or hovering over
        // the price or the symbol acts on the button just as its bare area does.
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
        layout->addWidget(part, 0, Qt::AlignHCenter);
    }
    connect(tip.button, &QPushButton::clicked, this, [this, tier] { m_purchases.purchase(tier); });
    return tip;
}

// Loading waits until the view is first shown, so building it asks for no products. A show event
// can come many times, for instance after switching tabs, so this request is repeated; tryAgain()
// is the separate path for the retry button.
void SupportView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_purchases.loadProducts(false);
}

// Derives the whole screen from the manager's state and can run after any change. With no
// products, a running load shows the loading row in place of the offer, while a finished one shows
// the offer disabled together with "Try Again". Once products exist, a further load leaves the
// offer in view.
void SupportView::sync() {
    const auto& products = m_purchases.productsByTier();
    const bool purchasing = m_purchases.purchasingTier().has_value();
    const bool loadingFirst = m_purchases.isLoading() && products.empty();
    m_loadingRow->setVisible(loadingFirst);
    m_offer->setVisible(!loadingFirst);
    for (auto& [tier, tip] : m_tipButtons) {
        // Compares an optional with a tier: when it is empty it equals none of them, so no button
        // shows its spinner.
        const bool buying = m_purchases.purchasingTier() == tier;
        tip.symbol->setVisible(!buying);
        tip.spinner->setVisible(buying);
        tip.price->setText(m_purchases.displayPrice(tier));
        // The button has no text of its own, only child labels, so assistive tools need the name
        // spelled out. It is set again here because the price can change.
        tip.button->setAccessibleName(QStringLiteral("Tip ") + m_purchases.displayPrice(tier));
        // A purchase of any tier disables all the tip buttons, which keeps a second one from being
        // started here. A tier whose product did not load stays disabled even when the others
        // work.
        tip.button->setEnabled(!purchasing && products.contains(tier));
    }
    for (auto& [tier, item] : m_menuItems) {
        item->setText(QStringLiteral("Tip ") + m_purchases.displayPrice(tier));
        // Looks only at the product; a purchase in progress is dealt with below, by disabling the
        // button that opens the menu.
        item->setEnabled(products.contains(tier));
    }
    m_moreAmounts->setEnabled(!purchasing && !products.empty());

    const auto& message = m_purchases.message();
    m_banner->setVisible(message.has_value());
    if (message) {
        // Thanks are told from other messages by how the text begins, and the match is
        // case-sensitive. A new opening for the manager's thank-you text must be matched here, or
        // it gets the plain information symbol and the muted colour.
        const bool thanks = message->startsWith(QStringLiteral("Thank you"));
        m_bannerSymbol->setText(
            symbolGlyph(thanks ? QStringLiteral("heart.circle.fill") : QStringLiteral("info.circle")));
        QPalette palette = m_bannerSymbol->palette();
        // Only WindowText is overwritten, so PlaceholderText still holds the muted colour on the
        // next pass. That is what lets a plain message after a thank-you lose the pink again.
        palette.setColor(QPalette::WindowText, thanks ? kPink : palette.color(QPalette::PlaceholderText));
        m_bannerSymbol->setPalette(palette);
        m_bannerText->setText(*message);
    }
    // Needs loading to be over, whereas the loading row needs it to be running, so the two are
    // never shown together. One loaded product is enough to hide the button.
    m_retry->setVisible(!m_purchases.isLoading() && products.empty());
}

} // namespace hlv
