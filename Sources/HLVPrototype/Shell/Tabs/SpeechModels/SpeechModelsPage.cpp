/*
 * Builds the settings column for the speech and correction models once, then keeps its texts,
 * colours, visibility and card order in step with the tab model. Data flows one way: a change
 * signal runs sync(), which asks the tab model for plain values and writes them into widgets saved
 * by the build methods. Clicks go the other way, through the tab model to the managers, and show
 * on the page when a change is announced. The build methods must therefore have run before the
 * first sync(), which uses their pointers unchecked.
 */
#include "HLVPrototype/Shell/Tabs/SpeechModels/SpeechModelsPage.h"

#include "HLVPrototype/Settings/SettingsRepository.h"
#include "HLVPrototype/Shell/Kit/SettingsWidgets.h"
#include "HLVPrototype/Shell/Kit/SymbolImage.h"
#include "HLVPrototype/Shell/Services/SmartModelInventory.h"
#include "HLVPrototype/Shell/Services/SpeechModelControl.h"
#include "HLVPrototype/Shell/Tabs/SettingsViewModel.h"
#include "HLVPrototype/Shell/Tabs/SpeechModels/ModelCardView.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace hlv {

namespace sw = settings_widgets;

// The view and the revealer are held by reference, here or in the tab model, so both must outlive
// the page. The column is filled from top to bottom, so the order of the addWidget() calls is the
// order on screen.
SpeechModelsPage::SpeechModelsPage(SettingsViewModel& view, FileRevealer& revealer,
                                   std::function<QVariantMap()> infoDictionary, QWidget* parent)
    : QWidget(parent), m_view(view), m_model(view, revealer, std::move(infoDictionary)) {
    setObjectName(QStringLiteral("speechModelsSettings"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    column->addWidget(sw::title(QStringLiteral("Speech Models"), this));
    auto* subtitle = new QLabel(QString::fromUtf8(SpeechModelsTabModel::subtitle), this);
    subtitle->setForegroundRole(QPalette::PlaceholderText);
    subtitle->setWordWrap(true);
    column->addWidget(subtitle);
    column->addWidget(buildRecommendation());
    column->addWidget(buildRouting());
    column->addWidget(buildSage());
    m_parakeet = new ModelCardView(QStringLiteral("parakeetCard"), this);
    column->addWidget(m_parakeet);
    auto* note = sw::caption(QString::fromUtf8(SpeechModelsTabModel::importNote), this);
    note->setObjectName(QStringLiteral("importNote"));
    note->setContentsMargins(4, 0, 4, 0);
    column->addWidget(note);
    // The Smart Local cards get a layout of their own, holding nothing else, so that a card's
    // index in it equals its rank. The reordering in sync() relies on that.
    m_smartCards = new QVBoxLayout;
    m_smartCards->setSpacing(16);
    // Makes a view for each enum case up front, installed or not, so that the lookup with at() in
    // sync() finds one. The order here is provisional: the first sync() sorts the cards.
    for (SmartLocalModel model : allCases<SmartLocalModel>()) {
        auto* card = new ModelCardView(QStringLiteral("smartCard_") + rawValue(model), this);
        m_smartCardViews[model] = card;
        m_smartCards->addWidget(card);
    }
    column->addLayout(m_smartCards);
    column->addStretch(1);

    // One full redraw serves all the signals below, so none has to know which widgets its change
    // touches. Passing this as the context object ends the connections when the page is destroyed.
    const auto redraw = [this] { sync(); };
    auto& settings = m_view.settings();
    connect(&settings, &SettingsRepository::smartRefinementRoutingChanged, this, redraw);
    connect(&settings, &SettingsRepository::smartLocalModelChanged, this, redraw);
    connect(&settings, &SettingsRepository::smartFormattingChanged, this, redraw);
    connect(&settings, &SettingsRepository::languageModeChanged, this, redraw);
    connect(&settings, &SettingsRepository::singleLanguageChanged, this, redraw);
    connect(&settings, &SettingsRepository::selectedLanguagesChanged, this, redraw);
    connect(&m_view.models(), &SpeechModelControl::changed, this, redraw);
    connect(&m_view.smartModels(), &SmartModelInventory::changed, this, redraw);
    connect(&m_view, &SettingsViewModel::modelStatusRefreshChanged, this, redraw);
    // The labels above were created empty, so this first pass gives them their text; it has to
    // come after the last widget is built.
    sync();
}

QWidget* SpeechModelsPage::buildRecommendation() {
    auto* box = new QFrame(this);
    box->setObjectName(QStringLiteral("recommendationBox"));
    // The selector names the object, so the background and the rounded corners apply to this box
    // and do not spread to the labels inside it.
    box->setStyleSheet(
        QStringLiteral("#recommendationBox { background: rgba(0, 122, 255, 20); border-radius: 10px; }"));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(5);
    m_recommendationTitle = sw::headline(QString(), box);
    m_recommendationTitle->setObjectName(QStringLiteral("recommendationTitle"));
    m_recommendationTitle->setWordWrap(true);
    m_recommendationText = sw::caption(QString(), box);
    m_recommendationText->setObjectName(QStringLiteral("recommendationExplanation"));
    layout->addWidget(m_recommendationTitle);
    layout->addWidget(m_recommendationText);
    return box;
}

QWidget* SpeechModelsPage::buildRouting() {
    m_routing = sw::card(QStringLiteral("routingCard"), 10, 22, this);
    auto* layout = new QVBoxLayout(m_routing);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(7);
    auto* heading = sw::symbolText(QStringLiteral("arrow.triangle.branch"),
                                   QStringLiteral("Automatic correction routing"), m_routing);
    heading->setFont(sw::scaled(heading->font(), 1.0, true));
    layout->addWidget(heading);
    // Three rows are made because routingRows() returns three: Russian, English and Mixed. A
    // fourth entry there would need a fourth row here, since sync() stops at the shorter of the
    // two lists.
    for (int i = 0; i < 3; ++i) {
        auto* row = new QHBoxLayout;
        auto* language = new QLabel(m_routing);
        language->setObjectName(QStringLiteral("routingLanguage%1").arg(i));
        language->setFixedWidth(58);
        language->setForegroundRole(QPalette::PlaceholderText);
        auto* arrow = sw::caption(symbolGlyph(QStringLiteral("arrow.right")), m_routing);
        arrow->setWordWrap(false);
        auto* destination = new QLabel(m_routing);
        destination->setObjectName(QStringLiteral("routingDestination%1").arg(i));
        QFont medium = destination->font();
        medium.setWeight(QFont::Medium);
        destination->setFont(medium);
        auto* detail = sw::caption(QString(), m_routing);
        detail->setObjectName(QStringLiteral("routingDetail%1").arg(i));
        detail->setWordWrap(false);
        row->addWidget(language);
        row->addWidget(arrow);
        row->addWidget(destination);
        // The stretch takes up the spare width, which keeps the destination beside its arrow and
        // pushes the detail to the right edge.
        row->addStretch(1);
        row->addWidget(detail);
        layout->addLayout(row);
        // The tuple order is language, destination, detail; sync() unpacks it by position, so a
        // swap here would put the texts in the wrong labels without a compile error.
        m_routingRows.emplace_back(language, destination, detail);
    }
    return m_routing;
}

// Lays out the header and status, then stacks three alternatives in one place: the verifying row,
// the progress row and the download button. They are all built here, and sync() picks which one is
// visible from the card's slot.
QWidget* SpeechModelsPage::buildSage() {
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("sageCard"));
    card->setStyleSheet(QStringLiteral("#sageCard { border: 1px solid palette(mid); border-radius: 10px; }"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(8);
    auto* header = new QHBoxLayout;
    m_sageSymbol = new QLabel(card);
    m_sageSymbol->setObjectName(QStringLiteral("sageSymbol"));
    m_sageSymbol->setFont(sw::scaled(m_sageSymbol->font(), 2.0));
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    names->addWidget(sw::headline(QString::fromUtf8(SpeechModelsTabModel::sageTitle), card));
    names->addWidget(sw::caption(QString::fromUtf8(SpeechModelsTabModel::sageSubtitle), card));
    m_sageState = new QLabel(card);
    m_sageState->setObjectName(QStringLiteral("sageState"));
    header->addWidget(m_sageSymbol);
    header->addLayout(names, 1);
    header->addWidget(m_sageState);
    layout->addLayout(header);
    m_sageStatus = sw::caption(QString(), card);
    m_sageStatus->setObjectName(QStringLiteral("sageStatus"));
    layout->addWidget(m_sageStatus);

    m_sageVerifying = new QWidget(card);
    m_sageVerifying->setObjectName(QStringLiteral("sageVerifying"));
    auto* verifying = new QHBoxLayout(m_sageVerifying);
    verifying->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar(m_sageVerifying);
    // Equal minimum and maximum turn a QProgressBar into a busy indicator, as verification reports
    // no fraction here.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setMaximumSize(90, 8);
    verifying->addWidget(spinner);
    verifying->addWidget(sw::caption(QString::fromUtf8(ModelCard::verifyingLabel), m_sageVerifying));
    verifying->addStretch(1);
    layout->addWidget(m_sageVerifying);

    m_sageProgress = new QWidget(card);
    m_sageProgress->setObjectName(QStringLiteral("sageProgress"));
    auto* progress = new QHBoxLayout(m_sageProgress);
    progress->setContentsMargins(0, 0, 0, 0);
    m_sageBar = new QProgressBar(m_sageProgress);
    // The bar counts in thousandths because QProgressBar takes whole numbers; sync() multiplies
    // the fraction by 1000 to match. Change one and the other must follow.
    m_sageBar->setRange(0, 1000);
    m_sageBar->setTextVisible(false);
    m_sageBar->setMaximumSize(120, 8);
    m_sageProgressLabel = sw::caption(QString(), m_sageProgress);
    m_sageProgressLabel->setObjectName(QStringLiteral("sageProgressLabel"));
    m_sageProgressLabel->setWordWrap(false);
    auto* stop = new QPushButton(QStringLiteral("Stop"), m_sageProgress);
    stop->setObjectName(QStringLiteral("sageStop"));
    stop->setStyleSheet(QStringLiteral("color: rgb(255, 59, 48);"));
    // The click changes no widget itself. The row goes away when a later redraw finds that the
    // download is no longer running.
    connect(stop, &QPushButton::clicked, this, [this] { m_model.cancelSageDownload(); });
    progress->addWidget(m_sageBar);
    progress->addWidget(m_sageProgressLabel);
    progress->addWidget(stop);
    progress->addStretch(1);
    layout->addWidget(m_sageProgress);

    m_sageDownload = new QPushButton(QString::fromUtf8(SpeechModelsTabModel::sageDownloadTitle), card);
    m_sageDownload->setObjectName(QStringLiteral("sageDownload"));
    // As the cards' download buttons: the default look only with the focus.
    m_sageDownload->setAutoDefault(true);
    connect(m_sageDownload, &QPushButton::clicked, this, [this] { m_model.downloadSage(); });
    // The button needs a wrapper of its own because sync() shows and hides its parent widget.
    // Added straight to this layout, its parent would be the card, and hiding the button would
    // hide the whole SAGE card.
    layout->addWidget(sw::leading(m_sageDownload));
    layout->addWidget(sw::caption(QString::fromUtf8(SpeechModelsTabModel::sageNote), card));
    return card;
}

// Rewrites the whole page from the current state and keeps nothing between calls, so it may run
// any number of times and after any change. No widget is created or destroyed here, which leaves
// the pointers held elsewhere in the page valid.
void SpeechModelsPage::sync() {
    const auto recommendation = m_model.recommendation();
    m_recommendationTitle->setText(symbolGlyph(QStringLiteral("lightbulb.fill")) + QStringLiteral("  ") +
                                   recommendation.title);
    m_recommendationText->setText(recommendation.explanation);

    m_routing->setVisible(m_model.showsRoutingCard());
    const auto rows = m_model.routingRows();
    // Bounded by both lists, so a differing count can't read past either end. The texts are
    // written even while the card is hidden, and so are current when it appears.
    for (std::size_t i = 0; i < rows.size() && i < m_routingRows.size(); ++i) {
        auto [language, destination, detail] = m_routingRows[i];
        language->setText(rows[i].language);
        destination->setText(rows[i].destination);
        detail->setText(rows[i].detail);
    }

    const auto sage = m_model.sageCard();
    m_sageSymbol->setText(symbolGlyph(sage.symbol));
    sw::setTextColor(m_sageSymbol, sage.ready ? sw::green : sw::blue);
    m_sageState->setText(sage.stateLabel);
    sw::setTextColor(m_sageState, sage.ready ? sw::green : sw::secondaryColor());
    m_sageStatus->setText(sage.status);
    // The slot has one value at a time, so at most one of these conditions holds. With Slot::none,
    // which sageCard() leaves in place once SAGE is ready, none does. The download entry names the
    // wrapper rather than the button, so no empty strip is left behind.
    sw::showOnly({{m_sageVerifying, sage.slot == ModelCard::Slot::verifying},
                  {m_sageProgress, sage.slot == ModelCard::Slot::progress},
                  {m_sageDownload->parentWidget(), sage.slot == ModelCard::Slot::download}});
    // sageCard() has already clamped the fraction to 0 to 1, so the product stays within the bar's
    // range. The cast drops the rest: 0.4567 gives 456.
    m_sageBar->setValue(static_cast<int>(sage.progressValue * 1000));
    m_sageProgressLabel->setText(sage.progressLabel);

    // Asked once per redraw so that the speech model's card and the Smart Local cards agree within
    // a pass. The SAGE card takes no part: its download is offered regardless.
    const bool service = m_model.downloadServiceAvailable();
    m_parakeet->apply(m_model.parakeetCard(), service);
    const auto order = m_model.orderedSmartModels();
    // Sorts the layout in place. After step i, positions 0 to i hold the first i + 1 models, and
    // later steps only pull cards up from behind them. With A B C D on screen and C A B D wanted,
    // step 0 moves C from index 2 to 0, and the other steps find their cards already in place.
    for (std::size_t i = 0; i < order.size(); ++i) {
        // at() throws for a model without a view, so orderedSmartModels() must stay within the
        // cases the constructor walked.
        ModelCardView* card = m_smartCardViews.at(order[i]);
        card->apply(m_model.smartModelCard(order[i]), service);
        // Cards already in place are left alone, which spares the layout needless work on the many
        // redraws that change no order.
        if (m_smartCards->indexOf(card) != static_cast<int>(i)) {
            // Removing a widget from a layout neither deletes nor hides it. The page stays its
            // parent, so the same view can be put back at the new index.
            m_smartCards->removeWidget(card);
            m_smartCards->insertWidget(static_cast<int>(i), card);
        }
    }
}

} // namespace hlv

namespace hlv {

// Reads the layout rather than the tab model, so the answer is the order really on screen after
// the last sync(). Items that hold no widget, such as spacers, are skipped.
QStringList SpeechModelsPage::smartCardOrder() const {
    QStringList names;
    for (int i = 0; i < m_smartCards->count(); ++i)
        if (QWidget* card = m_smartCards->itemAt(i)->widget())
            names << card->objectName();
    return names;
}

} // namespace hlv
