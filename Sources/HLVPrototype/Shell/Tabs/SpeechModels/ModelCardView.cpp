/*
 * Builds the widgets of a model card once and then fills them from a ModelCard each time apply is
 * called. The constructor stacks the header, the labelled rows and the action buttons, with most
 * texts still empty. The click handlers look up their action in m_card at the moment of the click,
 * so storing a new card redirects the buttons without connecting them again. What is shown,
 * coloured or enabled is decided by ModelCard::look and only copied here.
 */
#include "HLVPrototype/Shell/Tabs/SpeechModels/ModelCardView.h"

#include "HLVPrototype/Shell/Kit/SettingsWidgets.h"
#include "HLVPrototype/Shell/Kit/SymbolImage.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace hlv {

namespace sw = settings_widgets;

namespace {

QColor color(ModelCard::Tint tint) {
    switch (tint) {
    case ModelCard::Tint::green:
        return sw::green;
    case ModelCard::Tint::orange:
        return sw::orange;
    // The secondary tint leaves the switch and shares the return below, which also gives the
    // function a result for a value outside the enum.
    case ModelCard::Tint::secondary:
        break;
    }
    return sw::secondaryColor();
}

void run(const ModelCard::Action& action) {
    // Calling an empty std::function throws, and actions can be empty: some are optional, and
    // before the first apply none is set.
    if (action)
        action();
}

// A small indeterminate or determinate bar beside its label.
QProgressBar* smallBar(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setTextVisible(false);
    bar->setMaximumSize(90, 8);
    return bar;
}

} // namespace

ModelCardView::ModelCardView(const QString& objectName, QWidget* parent) : QFrame(parent) {
    setObjectName(objectName);
    const QColor fill = palette().color(QPalette::WindowText);
    // The object name serves as the style's id selector, which limits the fill and the rounded
    // corners to this frame and leaves its child widgets alone. Alpha 26 of 255 makes the text
    // colour about a tenth opaque.
    setStyleSheet(QStringLiteral("#%1 { background: rgba(%2, %3, %4, 26); border-radius: 12px; }")
                      .arg(objectName)
                      .arg(fill.red())
                      .arg(fill.green())
                      .arg(fill.blue()));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);
    column->addLayout(buildHeader());
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);
    column->addLayout(buildRows());
    column->addLayout(buildActions());
}

// The layout is returned without a parent and is owned only once the constructor adds it to the
// column; the widgets belong to the view from the start.
QLayout* ModelCardView::buildHeader() {
    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    m_badge = new QToolButton(this);
    m_badge->setObjectName(QStringLiteral("badge"));
    m_badge->setAutoRaise(true);
    m_badge->setStyleSheet(QStringLiteral("QToolButton { border: none; }"));
    m_badge->setFont(sw::scaled(m_badge->font(), 2.0));
    // The badge and the "Select" button run the same action; apply enables the badge only when a
    // selection is offered.
    connect(m_badge, &QToolButton::clicked, this, [this] { run(m_card.select); });
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    m_title = sw::headline(QString(), this);
    m_title->setObjectName(QStringLiteral("title"));
    m_status = sw::caption(QString(), this);
    m_status->setObjectName(QStringLiteral("status"));
    names->addWidget(m_title);
    names->addWidget(m_status);
    m_state = new QLabel(this);
    m_state->setObjectName(QStringLiteral("state"));
    header->addWidget(m_badge);
    // The names take all the spare width, which pushes the state label to the right edge.
    header->addLayout(names, 1);
    header->addWidget(m_state);
    return header;
}

QLayout* ModelCardView::buildRows() {
    auto* rows = new QGridLayout;
    rows->setColumnStretch(1, 1);
    rows->setVerticalSpacing(4);
    // One pair of labels for each of the six rows that ModelCard::look lists, in the same order. A
    // row added there needs a higher count here, and the fixed index and back() below depend on
    // the order.
    for (int i = 0; i < 6; ++i) {
        auto* label = new QLabel(this);
        label->setForegroundRole(QPalette::PlaceholderText);
        auto* value = new QLabel(this);
        value->setObjectName(QStringLiteral("row%1").arg(i));
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // Values such as a path are shown literally, even if they contain characters that look
        // like markup.
        value->setTextFormat(Qt::PlainText);
        rows->addWidget(label, i, 0, Qt::AlignTop);
        rows->addWidget(value, i, 1);
        m_rows.emplace_back(label, value);
    }
    // The processing time can run longer than the column.
    m_rows[3].second->setWordWrap(true);
    // The location: up to two lines, selectable.
    QLabel* location = m_rows.back().second;
    location->setWordWrap(true);
    location->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Twice the line spacing, so 34 pixels for a spacing of 17; a longer path is cut off after its
    // second line.
    location->setMaximumHeight(location->fontMetrics().lineSpacing() * 2);
    // Aligned to the top instead of the centre, so the first line sits beside its label and a cut
    // falls at the end.
    location->setAlignment(Qt::AlignRight | Qt::AlignTop);
    return rows;
}

// Left to right: refresh, what is under way (verifying or downloading), then the buttons.
QLayout* ModelCardView::buildActions() {
    auto* actions = new QHBoxLayout;
    auto* refresh = new QPushButton(QStringLiteral("Refresh"), this);
    refresh->setObjectName(QStringLiteral("refresh"));
    connect(refresh, &QPushButton::clicked, this, [this] { run(m_card.refresh); });
    actions->addWidget(refresh);
    // The verifying and progress groups are both built now and take their place in the row; apply
    // chooses which one is visible.
    actions->addWidget(buildVerifying());
    actions->addWidget(buildProgress());

    m_download = new QPushButton(this);
    m_download->setObjectName(QStringLiteral("download"));
    // Return presses it while it has the focus; only then does it look like the default button,
    // so the page never shows more than one.
    m_download->setAutoDefault(true);
    connect(m_download, &QPushButton::clicked, this, [this] { run(m_card.download); });
    actions->addWidget(m_download);

    m_select = new QPushButton(QStringLiteral("Select"), this);
    m_select->setObjectName(QStringLiteral("select"));
    connect(m_select, &QPushButton::clicked, this, [this] { run(m_card.select); });
    actions->addWidget(m_select);

    m_choose = new QPushButton(this);
    m_choose->setObjectName(QStringLiteral("choose"));
    connect(m_choose, &QPushButton::clicked, this, [this] { run(m_card.choose); });
    actions->addWidget(m_choose);

    m_reveal = new QPushButton(QStringLiteral("Show in Files"), this);
    m_reveal->setObjectName(QStringLiteral("reveal"));
    connect(m_reveal, &QPushButton::clicked, this, [this] { run(m_card.reveal); });
    actions->addWidget(m_reveal);
    // The stretch takes the spare width at the end, keeping the buttons together on the left.
    actions->addStretch(1);
    return actions;
}

QWidget* ModelCardView::buildVerifying() {
    m_verifying = new QWidget(this);
    m_verifying->setObjectName(QStringLiteral("verifying"));
    auto* verifyingRow = new QHBoxLayout(m_verifying);
    verifyingRow->setContentsMargins(0, 0, 0, 0);
    auto* spinner = smallBar(m_verifying);
    // An empty range of 0 to 0 is how Qt asks for a busy bar without a value.
    spinner->setRange(0, 0);
    verifyingRow->addWidget(spinner);
    verifyingRow->addWidget(sw::caption(QString::fromUtf8(ModelCard::verifyingLabel), m_verifying));
    return m_verifying;
}

QWidget* ModelCardView::buildProgress() {
    m_progress = new QWidget(this);
    m_progress->setObjectName(QStringLiteral("progress"));
    auto* progressRow = new QHBoxLayout(m_progress);
    progressRow->setContentsMargins(0, 0, 0, 0);
    m_progressBar = smallBar(m_progress);
    // Steps of a tenth of a percent; apply scales the fraction to match, so 0.25 becomes 250.
    m_progressBar->setRange(0, 1000);
    m_progressLabel = sw::caption(QString(), m_progress);
    m_progressLabel->setObjectName(QStringLiteral("progressLabel"));
    m_progressLabel->setWordWrap(false);
    // Being a child of the progress group, the button disappears with it; within a visible group
    // it has its own switch, because cancelling is optional.
    m_stop = new QPushButton(QStringLiteral("Stop"), m_progress);
    m_stop->setObjectName(QStringLiteral("stop"));
    m_stop->setStyleSheet(QStringLiteral("color: rgb(255, 59, 48);"));
    connect(m_stop, &QPushButton::clicked, this, [this] { run(m_card.cancelDownload); });
    progressRow->addWidget(m_progressBar);
    progressRow->addWidget(m_progressLabel);
    progressRow->addWidget(m_stop);
    return m_progress;
}

void ModelCardView::apply(const ModelCard& card, bool downloadService) {
    // The whole card is kept, not just its texts, because the click handlers take their actions
    // from this copy.
    m_card = card;
    const ModelCard::Look look = card.look(downloadService);
    const QColor tint = color(look.tint);
    m_badge->setText(symbolGlyph(look.symbol));
    QPalette badgePalette = m_badge->palette();
    // The image keeps the state's colour also when it is not a button.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        badgePalette.setColor(group, QPalette::ButtonText, tint);
    m_badge->setPalette(badgePalette);
    // A disabled badge cannot be clicked, so it is a plain image unless the model can be selected.
    m_badge->setEnabled(look.badgeIsButton);
    m_badge->setToolTip(look.badgeIsButton ? QString::fromUtf8(ModelCard::selectTooltip) : QString());
    m_title->setText(card.title);
    m_status->setText(card.status);
    m_state->setText(look.stateLabel);
    sw::setTextColor(m_state, tint);
    // Bounded by both lists, so a differing number of rows never reads past the end of either.
    for (std::size_t i = 0; i < m_rows.size() && i < look.rows.size(); ++i) {
        m_rows[i].first->setText(look.rows[i].first);
        m_rows[i].second->setText(look.rows[i].second);
    }
    // Visibility is set for all five on every call, so nothing stays behind from the previous
    // state, such as a progress bar after its download has ended.
    sw::showOnly({{m_verifying, look.slot == ModelCard::Slot::verifying},
                  {m_progress, look.slot == ModelCard::Slot::progress},
                  {m_stop, look.showsStop},
                  {m_download, look.slot == ModelCard::Slot::download},
                  {m_select, look.showsSelect}});
    // The look has already clamped the value to 0 to 1, so the result stays within the bar's
    // range.
    m_progressBar->setValue(static_cast<int>(look.progressValue * 1000));
    m_progressLabel->setText(look.progressLabel);
    m_download->setText(card.downloadTitle);
    m_choose->setText(card.chooseTitle);
    // These two buttons stay in place and are only greyed out: choosing while models are being
    // verified, revealing until the model is ready.
    m_choose->setEnabled(look.chooseEnabled);
    m_reveal->setEnabled(look.revealEnabled);
}

} // namespace hlv
