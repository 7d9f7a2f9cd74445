/*
 * Builds the General tab once, in its constructor, and afterwards keeps the widgets in step with
 * the stored settings through a single function, sync(). Control runs in a loop: a click or menu
 * choice calls a setter on the settings or an action on the model, a change signal comes back from
 * the settings, the history or the speech model control, and sync() redraws from what they now
 * report. The page holds widget pointers and no copy of a setting, so a widget that disagrees with
 * the settings is corrected at the next sync(). The build functions must all have run before the
 * first sync(), because it uses the pointers they fill in. Signals are blocked while sync() sets
 * check boxes and pickers, so a redraw is not mistaken for a user's change.
 */
#include "HLVPrototype/Shell/Tabs/General/GeneralSettingsPage.h"

#include "HLVPrototype/Settings/HistoryRepository.h"
#include "HLVPrototype/Settings/SettingsRepository.h"
#include "HLVPrototype/Shell/Kit/SettingsRow.h"
#include "HLVPrototype/Shell/Kit/SettingsTitles.h"
#include "HLVPrototype/Shell/Kit/SettingsWidgets.h"
#include "HLVPrototype/Shell/Kit/SymbolImage.h"
#include "HLVPrototype/Shell/Services/SpeechModelControl.h"
#include "HLVPrototype/Shell/Tabs/General/GeneralSettingsModel.h"
#include "HLVPrototype/Shell/Tabs/SettingsViewModel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace hlv {

using settings_widgets::leading;

namespace {

// Colours the banner's symbol and title. The banner's style sheet writes the same 255, 149, 0 as
// text for its fill, so a new shade has to be changed in both places.
const QColor kOrange(255, 149, 0);

// A picker offering the cases of E with their titles; item data is the case's position.
template <class E> QComboBox* makePicker(const char* objectName, QWidget* parent) {
    // Items are added in the order of allCases<E>(), so an item's index in the picker equals the
    // position of its case. selectIn() and caseAt() depend on this: sorting the items or inserting
    // an extra one would make them pick the wrong case.
    auto* picker = new QComboBox(parent);
    picker->setObjectName(QLatin1String(objectName));
    for (E value : allCases<E>())
        picker->addItem(title(value));
    // Lets the picker's width follow its items instead of staying at the width computed when it
    // was first shown.
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    return picker;
}

// The inverse of caseAt(): searches the cases for the value and selects the index where it stands,
// so the third case selects index 2. A value that is not among the cases leaves the current
// selection as it was.
template <class E> void selectIn(QComboBox* picker, E value) {
    const auto& cases = allCases<E>();
    for (std::size_t i = 0; i < cases.size(); ++i)
        if (cases[i] == value) {
            // Keeps currentIndexChanged from being sent for a selection that comes from the
            // settings. The blocker lasts until the end of this block, after the index is set.
            const QSignalBlocker blocker(picker);
            picker->setCurrentIndex(static_cast<int>(i));
        }
}

// Expects an index that belongs to an item, which is what QComboBox::activated delivers. The -1 of
// an empty selection must not come here, since the cast turns it into the largest size_t, far past
// the last case.
template <class E> E caseAt(int index) {
    return allCases<E>().at(static_cast<std::size_t>(index));
}

// Shows a stored value without sending toggled. The page's handlers listen to clicked, which
// setChecked() does not send in any case, so a redraw cannot write a setting back.
void setChecked(QCheckBox* box, bool checked) {
    const QSignalBlocker blocker(box);
    box->setChecked(checked);
}

QFont scaled(QFont font, double factor, bool bold = false) {
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setBold(bold);
    return font;
}

} // namespace

// A full-width row has a null title, hence the checks. The method can be const because it changes
// the widgets pointed to, not the Row itself.
void GeneralSettingsPage::Row::setVisible(bool visible) const {
    if (title)
        title->setVisible(visible);
    if (content)
        content->setVisible(visible);
}

// Builds the sections from top to bottom, then connects the change signals, then draws once.
// updateSection is called during construction and not kept; an empty function selects the built-in
// notice instead.
GeneralSettingsPage::GeneralSettingsPage(SettingsViewModel& view, GeneralSettingsModel& model,
                                         const std::function<QWidget*()>& updateSection, QWidget* parent)
    : QWidget(parent), m_view(view), m_model(model) {
    setObjectName(QStringLiteral("generalSettings"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The speech model banner and the settings file notice share this box, and adding them to its
    // layout makes it their parent. sync() reaches it through m_banner->parentWidget() and hides
    // it when neither is shown; otherwise its 24 pixel top margin would remain as a gap.
    auto* bannerBox = new QWidget(this);
    auto* bannerLayout = new QVBoxLayout(bannerBox);
    bannerLayout->setContentsMargins(24, 24, 24, 0);
    bannerLayout->addWidget(buildBanner());
    bannerLayout->addWidget(buildSettingsFileNotice());
    column->addWidget(bannerBox);

    auto* gridBox = new QWidget(this);
    auto* grid = new QGridLayout(gridBox);
    grid->setContentsMargins(24, 24, 24, 24);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(10);
    // Spare width goes to column 1, so widening the page does not stretch column 0.
    grid->setColumnStretch(1, 1);
    buildGrid(grid);
    column->addWidget(gridBox);

    auto* dividerBox = new QWidget(this);
    auto* dividerLayout = new QHBoxLayout(dividerBox);
    dividerLayout->setContentsMargins(24, 0, 24, 0);
    auto* divider = new QFrame(dividerBox);
    divider->setObjectName(QStringLiteral("updateDivider"));
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    dividerLayout->addWidget(divider);
    column->addWidget(dividerBox);

    column->addWidget(buildUpdateSection(updateSection));
    // Takes up leftover height below the last section, which keeps the sections together at the
    // top of a tall window.
    column->addStretch(1);

    auto& settings = m_view.settings();
    // One handler serves the whole list below, since sync() redraws everything whichever value
    // changed. A setting newly shown on the page needs its own connect here, or the page stays
    // stale until some other signal arrives. Passing this as the context ends the connections when
    // the page is destroyed.
    const auto redraw = [this] { sync(); };
    connect(&settings, &SettingsRepository::shortcutChanged, this, redraw);
    connect(&settings, &SettingsRepository::languageModeChanged, this, redraw);
    connect(&settings, &SettingsRepository::singleLanguageChanged, this, redraw);
    connect(&settings, &SettingsRepository::selectedLanguagesChanged, this, redraw);
    connect(&settings, &SettingsRepository::overlayPositionChanged, this, redraw);
    connect(&settings, &SettingsRepository::playFeedbackSoundChanged, this, redraw);
    connect(&settings, &SettingsRepository::restorePreviousClipboardChanged, this, redraw);
    connect(&settings, &SettingsRepository::processWhileRecordingChanged, this, redraw);
    connect(&settings, &SettingsRepository::insertWhileRecordingChanged, this, redraw);
    connect(&settings, &SettingsRepository::smartFormattingChanged, this, redraw);
    connect(&settings, &SettingsRepository::removeFillerWordsChanged, this, redraw);
    connect(&settings, &SettingsRepository::smartRefinementRoutingChanged, this, redraw);
    connect(&settings, &SettingsRepository::smartLocalModelChanged, this, redraw);
    connect(&settings, &SettingsRepository::modelMigrationNoticeChanged, this, redraw);
    connect(&settings, &SettingsRepository::settingsFileNoticeChanged, this, redraw);
    connect(&settings, &SettingsRepository::historyEnabledChanged, this, redraw);
    connect(&settings, &SettingsRepository::historyRetentionChanged, this, redraw);
    // These three sources are not settings, yet they drive parts of the page: the erase note, the
    // storage warning and the speech model banner.
    connect(&m_view.history(), &HistoryRepository::eraseIncompleteChanged, this, redraw);
    connect(&m_view.history(), &HistoryRepository::storageStatusChanged, this, redraw);
    connect(&m_view.models(), &SpeechModelControl::changed, this, redraw);
    // Must stay last. Until this first pass several labels are empty, the shortcut menu has no
    // entries, and notes that may not apply have not been hidden.
    sync();
}

// Builds the notice empty; sync() supplies its text and decides whether it shows. The button only
// tells the settings that the notice is dismissed, and the widget goes once settingsFileNotice()
// has no value at a redraw.
QWidget* GeneralSettingsPage::buildSettingsFileNotice() {
    m_settingsFileNotice = new QWidget(this);
    m_settingsFileNotice->setObjectName(QStringLiteral("settingsFileNotice"));
    auto* layout = new QVBoxLayout(m_settingsFileNotice);
    layout->setContentsMargins(0, 12, 0, 0);
    m_settingsFileNoticeText = settings_widgets::symbolText(QStringLiteral("exclamationmark.triangle.fill"),
                                                            QString(), m_settingsFileNotice);
    m_settingsFileNoticeText->setObjectName(QStringLiteral("settingsFileNoticeText"));
    // The text arrives at run time. Without this, QLabel would guess the format and could render a
    // message containing tags as rich text instead of showing its characters as they are.
    m_settingsFileNoticeText->setTextFormat(Qt::PlainText);
    settings_widgets::setTextColor(m_settingsFileNoticeText, settings_widgets::orange);
    auto* gotIt = new QPushButton(QStringLiteral("Got it"), m_settingsFileNotice);
    gotIt->setObjectName(QStringLiteral("settingsFileNoticeGotIt"));
    connect(gotIt, &QPushButton::clicked, this, [this] { m_view.settings().dismissSettingsFileNotice(); });
    layout->addWidget(m_settingsFileNoticeText);
    layout->addWidget(leading(gotIt));
    return m_settingsFileNotice;
}

// Creates the parts for all three endings side by side: a spinner, a download block and a download
// button. sync() then shows the one that matches Banner::ending, so a change of state needs no
// rebuilding.
QWidget* GeneralSettingsPage::buildBanner() {
    m_banner = new QFrame(this);
    m_banner->setObjectName(QStringLiteral("speechModelBanner"));
    // The selector names this one object, so the tint and rounded corners are not inherited by the
    // labels and buttons inside. The object name set above must match it. An alpha of 26 out of
    // 255 is about 10 percent.
    m_banner->setStyleSheet(
        QStringLiteral("#speechModelBanner { background: rgba(255, 149, 0, 26); border-radius: 10px; }"));
    auto* layout = new QVBoxLayout(m_banner);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);

    auto* heading = new QHBoxLayout;
    heading->setSpacing(6);
    m_bannerSymbol = makeSymbolLabel(QString(), font().pointSizeF() * 1.1, kOrange, m_banner);
    m_bannerSymbol->setObjectName(QStringLiteral("bannerSymbol"));
    m_bannerTitle = new QLabel(m_banner);
    m_bannerTitle->setObjectName(QStringLiteral("bannerTitle"));
    m_bannerTitle->setFont(scaled(font(), 1.1, true));
    QPalette orange = m_bannerTitle->palette();
    orange.setColor(QPalette::WindowText, kOrange);
    m_bannerTitle->setPalette(orange);
    heading->addWidget(m_bannerSymbol);
    heading->addWidget(m_bannerTitle, 1);
    layout->addLayout(heading);

    m_bannerText = new QLabel(m_banner);
    m_bannerText->setObjectName(QStringLiteral("bannerText"));
    m_bannerText->setWordWrap(true);
    layout->addWidget(m_bannerText);

    m_bannerSpinner = new QProgressBar(m_banner);
    m_bannerSpinner->setObjectName(QStringLiteral("bannerSpinner"));
    // An equal minimum and maximum of 0 puts QProgressBar into its busy state, which shows
    // activity without a value.
    m_bannerSpinner->setRange(0, 0);
    m_bannerSpinner->setTextVisible(false);
    m_bannerSpinner->setMaximumSize(120, 8);
    layout->addWidget(m_bannerSpinner);

    // Groups the label, the bar and the stop button in one widget, so sync() can show or hide them
    // with a single call.
    m_bannerDownload = new QWidget(m_banner);
    auto* download = new QVBoxLayout(m_bannerDownload);
    download->setContentsMargins(0, 0, 0, 0);
    m_bannerProgress = new QProgressBar(m_bannerDownload);
    m_bannerProgress->setObjectName(QStringLiteral("bannerProgress"));
    // A thousand steps let the bar move in tenths of a percent; sync() scales the 0 to 1 fraction
    // to this range.
    m_bannerProgress->setRange(0, 1000);
    m_bannerProgress->setTextVisible(false);
    m_bannerProgressLabel = new QLabel(m_bannerDownload);
    m_bannerProgressLabel->setObjectName(QStringLiteral("bannerProgressLabel"));
    m_bannerProgressLabel->setWordWrap(true);
    auto* stop = new QPushButton(QStringLiteral("Stop Download"), m_bannerDownload);
    stop->setObjectName(QStringLiteral("stopDownloadButton"));
    connect(stop, &QPushButton::clicked, this, [this] { m_model.stopDownload(); });
    download->addWidget(m_bannerProgressLabel);
    download->addWidget(m_bannerProgress);
    download->addWidget(leading(stop));
    layout->addWidget(m_bannerDownload);

    // This title stays until sync() meets a banner with a non-empty downloadTitle, which then
    // replaces it.
    m_downloadButton = new QPushButton(QStringLiteral("Download Parakeet \u00b7 469 MB"), m_banner);
    m_downloadButton->setObjectName(QStringLiteral("downloadModelButton"));
    m_downloadButton->setDefault(true);
    connect(m_downloadButton, &QPushButton::clicked, this, [this] { m_model.downloadModel(); });
    // The wrapper from leading() matters beyond alignment: sync() hides the button through its
    // parentWidget(). Added to the layout directly, the button would have the banner as its
    // parent, and hiding that would take the whole banner away.
    layout->addWidget(leading(m_downloadButton));
    return m_banner;
}

// Stacks a check box and, when help is given, a note below it in one full-width row. The switch is
// returned unconnected and unset: the caller attaches the click handler, and sync() fills in the
// state.
QCheckBox* GeneralSettingsPage::addSwitch(QGridLayout* grid, int row, const char* objectName,
                                          const QString& text, const char* help, QWidget** container) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* toggle = new QCheckBox(text, box);
    toggle->setObjectName(QLatin1String(objectName));
    layout->addWidget(toggle);
    // A null help gives a bare switch. Otherwise the note is named after the switch, so
    // "restoreClipboardSwitch" gets "restoreClipboardSwitchHelp". The text is decoded as UTF-8
    // because some help strings contain characters outside ASCII, such as a long dash.
    if (help) {
        auto* note = settingsNote(QString::fromUtf8(help), box);
        note->setObjectName(QLatin1String(objectName) + QStringLiteral("Help"));
        layout->addWidget(note);
    }
    settingsWideRow(grid, row, box);
    // Hands out the box holding both switch and note, for a caller that has to enable or disable
    // them together.
    if (container)
        *container = box;
    return toggle;
}

// The order of the calls is the order of the rows on screen. Several widgets are created here
// without a parent; they get one when placed in the grid, whose layout already belongs to a
// widget.
void GeneralSettingsPage::buildGrid(QGridLayout* grid) {
    int row = 0;
    m_edition = new QLabel;
    m_edition->setObjectName(QStringLiteral("editionValue"));
    settingsRow(grid, row++, QStringLiteral("Edition"), m_edition);
    // Row by row, top to bottom: each step appends its rows and moves `row` past them.
    addShortcutRow(grid, row);
    m_languages = new QLabel;
    m_languages->setObjectName(QStringLiteral("languagesValue"));
    m_languages->setWordWrap(true);
    settingsRow(grid, row++, QStringLiteral("Languages"), m_languages);
    addRecordingRows(grid, row);
    addRefinementRows(grid, row);
    addSmartLocalModelRows(grid, row);
    addHistoryRows(grid, row);
    addProviderRows(grid, row);
}

// Leaves the menu, the button title and the help text empty, because all three depend on the
// current shortcut. sync() sets the two texts and refills the menu through rebuildShortcutMenu().
void GeneralSettingsPage::addShortcutRow(QGridLayout* grid, int& row) {
    auto* shortcutBox = new QWidget;
    auto* shortcutLayout = new QVBoxLayout(shortcutBox);
    shortcutLayout->setContentsMargins(0, 0, 0, 0);
    shortcutLayout->setSpacing(4);
    m_shortcutButton = new QToolButton(shortcutBox);
    m_shortcutButton->setObjectName(QStringLiteral("shortcutMenuButton"));
    // A press opens the menu at once, so the button needs no click handler of its own.
    m_shortcutButton->setPopupMode(QToolButton::InstantPopup);
    m_shortcutButton->setFont(scaled(font(), 1.0, true));
    // The title carries its own chevron.
    m_shortcutButton->setStyleSheet(
        QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
    m_shortcutMenu = new QMenu(m_shortcutButton);
    m_shortcutMenu->setObjectName(QStringLiteral("shortcutMenu"));
    m_shortcutButton->setMenu(m_shortcutMenu);
    m_shortcutHelp = settingsNote(QString(), shortcutBox);
    m_shortcutHelp->setObjectName(QStringLiteral("shortcutHelp"));
    shortcutLayout->addWidget(leading(m_shortcutButton));
    shortcutLayout->addWidget(m_shortcutHelp);
    settingsRow(grid, row++, QStringLiteral("Dictation shortcut"), shortcutBox);
}

// These controls write straight to the settings, with no rule of the model in between. The picker
// listens to activated, which is sent for a user's choice and not for setCurrentIndex(). It is
// also sent when the same item is chosen again, so the setter can receive an unchanged value.
void GeneralSettingsPage::addRecordingRows(QGridLayout* grid, int& row) {
    m_overlayPicker = makePicker<OverlayPosition>("overlayPositionPicker", this);
    connect(m_overlayPicker, &QComboBox::activated, this,
            [this](int index) { m_view.settings().setOverlayPosition(caseAt<OverlayPosition>(index)); });
    settingsRow(grid, row++, QStringLiteral("Recording indicator"), leading(m_overlayPicker));

    m_feedbackSwitch = addSwitch(grid, row++, "playFeedbackSwitch",
                                 QStringLiteral("Play start/stop feedback"), nullptr, nullptr);
    connect(m_feedbackSwitch, &QCheckBox::clicked, this,
            [this](bool on) { m_view.settings().setPlayFeedbackSound(on); });
    m_restoreClipboardSwitch = addSwitch(grid, row++, "restoreClipboardSwitch",
                                         QStringLiteral("Restore previous clipboard after automatic paste"),
                                         GeneralSettingsModel::restoreClipboardHelp, nullptr);
    connect(m_restoreClipboardSwitch, &QCheckBox::clicked, this,
            [this](bool on) { m_view.settings().setRestorePreviousClipboard(on); });
    m_processSwitch = addSwitch(grid, row++, "processWhileRecordingSwitch",
                                QStringLiteral("Process long dictations while recording"),
                                GeneralSettingsModel::processWhileRecordingHelp, nullptr);
    connect(m_processSwitch, &QCheckBox::clicked, this,
            [this](bool on) { m_view.settings().setProcessWhileRecording(on); });
    // The only switch that asks for its container: sync() enables or disables the whole row, help
    // note included, by the model's rule.
    m_insertSwitch =
        addSwitch(grid, row++, "insertWhileRecordingSwitch", QStringLiteral("Insert text while recording"),
                  GeneralSettingsModel::insertWhileRecordingHelp, &m_insertRow);
    m_insertRow->setObjectName(QStringLiteral("insertWhileRecordingRow"));
    connect(m_insertSwitch, &QCheckBox::clicked, this,
            [this](bool on) { m_view.settings().setInsertWhileRecording(on); });
}

void GeneralSettingsPage::addRefinementRows(QGridLayout* grid, int& row) {
    m_smartLocalSwitch =
        addSwitch(grid, row++, "smartLocalSwitch",
                  QStringLiteral("Smart Local punctuation and capitalization"), nullptr, nullptr);
    // The box has already flipped when this runs. If smartFormatting() is still false after a
    // click to turn it on, no setting has changed and no signal would correct the box, so the
    // explicit sync() sets it back to off.
    connect(m_smartLocalSwitch, &QCheckBox::clicked, this, [this](bool on) {
        m_model.setSmartLocalSwitch(on);
        // Turning it on only asks; the switch shows the setting, not the click.
        sync();
    });
    m_fillerSwitch = addSwitch(grid, row++, "removeFillerWordsSwitch", QStringLiteral("Remove filler words"),
                               nullptr, nullptr);
    connect(m_fillerSwitch, &QCheckBox::clicked, this,
            [this](bool on) { m_view.settings().setRemoveFillerWords(on); });
    auto* fillerNote = settingsNote(QString::fromUtf8(GeneralSettingsModel::fillerNote), nullptr);
    fillerNote->setObjectName(QStringLiteral("fillerNote"));
    settingsWideRow(grid, row++, fillerNote);
    // A null title marks a note that spans the grid. Keeping it as a Row lets sync() hide it like
    // a titled row.
    m_fillerNote = Row{nullptr, fillerNote};

    m_routingPicker = makePicker<SmartRefinementRoutingMode>("routingPicker", this);
    connect(m_routingPicker, &QComboBox::activated, this, [this](int index) {
        m_view.settings().setSmartRefinementRouting(caseAt<SmartRefinementRoutingMode>(index));
    });
    settingsRow(grid, row++, QStringLiteral("Correction routing"), leading(m_routingPicker));
    auto* routingNote = settingsNote(QString(), nullptr);
    routingNote->setObjectName(QStringLiteral("routingNote"));
    settingsWideRow(grid, row++, routingNote);
    // sync() casts this row's content to QLabel to set its text, so the content must remain the
    // label itself and not a box around it.
    m_routingNote = Row{nullptr, routingNote};
}

// Adds the model picker, two notes that come and go, and the recommendation box. The box itself
// stays visible; sync() rewrites its texts and hides just the button when there is nothing to
// offer.
void GeneralSettingsPage::addSmartLocalModelRows(QGridLayout* grid, int& row) {
    m_modelPicker = makePicker<SmartLocalModel>("smartLocalModelPicker", this);
    connect(m_modelPicker, &QComboBox::activated, this,
            [this](int index) { m_view.settings().setSmartLocalModel(caseAt<SmartLocalModel>(index)); });
    settingsRow(grid, row++, QStringLiteral("Smart Local model"), leading(m_modelPicker));

    // Text and button share one widget, which becomes the row's content, so the button disappears
    // together with the notice.
    auto* notice = new QWidget;
    notice->setObjectName(QStringLiteral("migrationNotice"));
    auto* noticeLayout = new QVBoxLayout(notice);
    noticeLayout->setContentsMargins(0, 0, 0, 0);
    m_migrationText = settingsNote(QString(), notice);
    m_migrationText->setObjectName(QStringLiteral("migrationNoticeText"));
    // Draws the notice in the window's ordinary text colour.
    m_migrationText->setForegroundRole(QPalette::WindowText);
    auto* gotIt = new QPushButton(QStringLiteral("Got it"), notice);
    gotIt->setObjectName(QStringLiteral("migrationNoticeGotIt"));
    connect(gotIt, &QPushButton::clicked, this, [this] { m_model.acknowledgeMigrationNotice(); });
    noticeLayout->addWidget(m_migrationText);
    noticeLayout->addWidget(leading(gotIt));
    settingsWideRow(grid, row++, notice);
    m_migrationNotice = Row{nullptr, notice};

    auto* gemmaNote = settingsNote(QString::fromUtf8(GeneralSettingsModel::gemmaNote), nullptr);
    gemmaNote->setObjectName(QStringLiteral("gemmaNote"));
    settingsWideRow(grid, row++, gemmaNote);
    m_gemmaNote = Row{nullptr, gemmaNote};

    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("recommendationBox"));
    box->setStyleSheet(
        QStringLiteral("#recommendationBox { background: rgba(0, 122, 255, 20); border-radius: 9px; }"));
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(10, 10, 10, 10);
    boxLayout->setSpacing(4);
    m_recommendationTitle = new QLabel(box);
    m_recommendationTitle->setObjectName(QStringLiteral("recommendationTitle"));
    m_recommendationTitle->setFont(scaled(font(), 0.95, true));
    m_recommendationTitle->setWordWrap(true);
    m_recommendationDetail = settingsNote(QString(), box);
    m_recommendationDetail->setObjectName(QStringLiteral("recommendationDetail"));
    m_useRecommendation = new QPushButton(QStringLiteral("Use recommendation"), box);
    m_useRecommendation->setObjectName(QStringLiteral("useRecommendationButton"));
    m_useRecommendation->setFont(scaled(font(), 0.85));
    connect(m_useRecommendation, &QPushButton::clicked, this, [this] { m_model.useRecommendation(); });
    boxLayout->addWidget(m_recommendationTitle);
    boxLayout->addWidget(m_recommendationDetail);
    // As with the download button, the wrapper is what sync() hides. Without it the parent would
    // be the recommendation box, and its title and detail would vanish too.
    boxLayout->addWidget(leading(m_useRecommendation));
    settingsWideRow(grid, row++, box);
}

void GeneralSettingsPage::addHistoryRows(QGridLayout* grid, int& row) {
    m_historySwitch =
        addSwitch(grid, row++, "historySwitch", QStringLiteral("Save local text history"), nullptr, nullptr);
    // Goes through the model rather than directly to the settings, because switching history off
    // also has to erase what is stored.
    connect(m_historySwitch, &QCheckBox::clicked, this, [this](bool on) { m_model.setHistorySwitch(on); });
    auto* eraseNote = settingsNote(QString(), nullptr);
    eraseNote->setObjectName(QStringLiteral("historyEraseNote"));
    settingsWideRow(grid, row++, eraseNote);
    // The content has to stay a plain label here as well, since sync() casts it to QLabel.
    m_historyEraseNote = Row{nullptr, eraseNote};
    m_historyStorageWarning = settings_widgets::storageWarning(nullptr);
    m_historyStorageWarning->setObjectName(QStringLiteral("historyStorageWarning"));
    settingsWideRow(grid, row++, m_historyStorageWarning);
    m_retentionPicker = makePicker<HistoryRetention>("historyRetentionPicker", this);
    // The visible title is a separate label in the grid, so the picker needs its own name for
    // screen readers.
    m_retentionPicker->setAccessibleName(QStringLiteral("Auto-delete history"));
    connect(m_retentionPicker, &QComboBox::activated, this,
            [this](int index) { m_view.settings().setHistoryRetention(caseAt<HistoryRetention>(index)); });
    auto* retention = leading(m_retentionPicker);
    // Keeps the title label next to the content, unlike the note rows, so that hiding the picker
    // does not leave "Auto-delete history" standing alone.
    m_retentionRow =
        Row{settingsRow(grid, row++, QStringLiteral("Auto-delete history"), retention), retention};
}

// Both values are fixed texts, so the labels are not kept in fields and sync() does not touch
// them.
void GeneralSettingsPage::addProviderRows(QGridLayout* grid, int& row) {
    auto* asr = new QLabel(QStringLiteral("Parakeet TDT 0.6B v3 \u00b7 Local"));
    asr->setObjectName(QStringLiteral("asrProviderValue"));
    settingsRow(grid, row++, QStringLiteral("ASR provider"), asr);
    auto* privacy = new QLabel(QStringLiteral("Memory-only audio \u00b7 Offline inference"));
    privacy->setObjectName(QStringLiteral("privacyValue"));
    settingsRow(grid, row++, QStringLiteral("Privacy"), privacy);
}

// Wraps the widget from the caller's function when there is one, and otherwise builds a heading
// with the notice that updates are unavailable. Both boxes use the same 24 pixel margins.
QWidget* GeneralSettingsPage::buildUpdateSection(const std::function<QWidget*()>& updateSection) {
    if (updateSection) {
        auto* box = new QWidget(this);
        auto* layout = new QVBoxLayout(box);
        layout->setContentsMargins(24, 24, 24, 24);
        QWidget* section = updateSection();
        // The function must return a widget, since the result is used without a null check. From
        // here on the box owns it and deletes it along with itself.
        section->setParent(box);
        layout->addWidget(section);
        return box;
    }
    auto* box = new QWidget(this);
    box->setObjectName(QStringLiteral("updateSection"));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(8);
    auto* heading = new QLabel(QStringLiteral("Updates"), box);
    heading->setObjectName(QStringLiteral("updatesHeading"));
    heading->setFont(scaled(font(), 1.1, true));
    auto* notice = settingsNote(QString::fromUtf8(GeneralSettingsModel::updatesUnavailable), box);
    notice->setObjectName(QStringLiteral("updatesUnavailableNotice"));
    layout->addWidget(heading);
    layout->addWidget(notice);
    return box;
}

// Runs on each sync(). clear() deletes the actions the menu owns, so no pointer to an action may
// be kept between redraws; the fresh ones take their titles and check marks from the model.
void GeneralSettingsPage::rebuildShortcutMenu() {
    m_shortcutMenu->clear();
    for (const auto& item : m_model.shortcutMenu()) {
        if (item.divider) {
            m_shortcutMenu->addSeparator();
            continue;
        }
        QAction* action = m_shortcutMenu->addAction(item.title);
        if (item.choice) {
            // Copied because item refers into a list that ends with the loop, while the handler
            // runs later, when the user picks the entry.
            const ShortcutChoice choice = *item.choice;
            action->setObjectName(QStringLiteral("shortcutChoice.") + rawValue(choice));
            action->setCheckable(true);
            action->setChecked(item.checked);
            connect(action, &QAction::triggered, this, [this, choice] { m_model.chooseShortcut(choice); });
        } else {
            // An entry without a choice that is not a divider is "Custom…". It has no preset to
            // store, so its handler opens the recorder, yet it can carry the check mark like the
            // presets.
            action->setObjectName(QStringLiteral("shortcutCustom"));
            action->setCheckable(true);
            action->setChecked(item.checked);
            connect(action, &QAction::triggered, this, [this] { m_model.chooseCustomShortcut(); });
        }
    }
}

// Copies the current state into the widgets and writes nothing back, so it can run at any time and
// repeatedly once the page is built. Rules for visibility come from the model; plain values come
// from the settings.
void GeneralSettingsPage::sync() {
    const auto& settings = m_view.settings();

    const auto banner = m_model.banner();
    m_banner->setVisible(banner.has_value());
    // The shared box must stay visible if either notice is present, because hiding a parent hides
    // its children. With no banner but a settings file notice, the banner is hidden and the box
    // remains.
    m_banner->parentWidget()->setVisible(banner.has_value() || settings.settingsFileNotice().has_value());
    // Without a banner its widgets keep their old contents, which cannot be seen while the frame
    // is hidden.
    if (banner) {
        m_bannerSymbol->setText(symbolGlyph(banner->symbol));
        m_bannerTitle->setText(banner->title);
        m_bannerText->setText(banner->text);
        using Ending = GeneralSettingsModel::Banner::Ending;
        m_bannerSpinner->setVisible(banner->ending == Ending::spinner);
        m_bannerDownload->setVisible(banner->ending == Ending::progress);
        m_downloadButton->parentWidget()->setVisible(banner->ending == Ending::downloadButton);
        // An empty title means the banner does not supply one, so the button keeps the text it
        // has.
        if (!banner->downloadTitle.isEmpty())
            m_downloadButton->setText(banner->downloadTitle);
        // The fraction is limited to 0 to 1 before scaling, and the cast drops the remainder:
        // 0.4567 becomes 456, and 1.2 becomes 1000.
        m_bannerProgress->setValue(static_cast<int>(qBound(0.0, banner->progress, 1.0) * 1000));
        m_bannerProgressLabel->setText(banner->progressLabel);
    }

    m_edition->setText(m_model.editionText());
    m_shortcutButton->setText(m_model.shortcutDisplayTitle() + QStringLiteral("  ") +
                              symbolGlyph(QStringLiteral("chevron.down")));
    rebuildShortcutMenu();
    m_shortcutHelp->setText(m_model.shortcutHelpText());
    m_languages->setText(m_model.languageSummary());
    selectIn(m_overlayPicker, settings.overlayPosition());

    setChecked(m_feedbackSwitch, settings.playFeedbackSound());
    setChecked(m_restoreClipboardSwitch, settings.restorePreviousClipboard());
    setChecked(m_processSwitch, settings.processWhileRecording());
    setChecked(m_insertSwitch, settings.insertWhileRecording());
    // Disabling the row leaves the check mark alone, so the stored choice stays visible while it
    // cannot be changed.
    m_insertRow->setEnabled(m_model.insertWhileRecordingEnabled());

    setChecked(m_smartLocalSwitch, settings.smartFormatting());
    setChecked(m_fillerSwitch, settings.removeFillerWords());
    m_fillerNote.setVisible(m_model.showsFillerNote());
    selectIn(m_routingPicker, settings.smartRefinementRouting());
    const auto routingNote = m_model.routingNote();
    m_routingNote.setVisible(routingNote.has_value());
    // The cast is unchecked and relies on addRefinementRows() having stored a label. With no note
    // the text is cleared as well as hidden.
    static_cast<QLabel*>(m_routingNote.content)->setText(routingNote.value_or(QString()));
    selectIn(m_modelPicker, settings.smartLocalModel());
    const std::optional<QString>& fileNotice = settings.settingsFileNotice();
    m_settingsFileNotice->setVisible(fileNotice.has_value());
    // setText() replaces the whole label, symbol included, so the symbol has to be put in front
    // again at each redraw.
    m_settingsFileNoticeText->setText(symbolGlyph(QStringLiteral("exclamationmark.triangle.fill")) +
                                      QStringLiteral("  ") + fileNotice.value_or(QString()));
    const auto notice = m_model.migrationNotice();
    m_migrationNotice.setVisible(notice.has_value());
    m_migrationText->setText(notice.value_or(QString()));
    m_gemmaNote.setVisible(m_model.showsGemmaNote());
    const auto recommendation = m_model.recommendation();
    m_recommendationTitle->setText(symbolGlyph(QStringLiteral("sparkles")) + QStringLiteral(" ") +
                                   recommendation.title);
    m_recommendationDetail->setText(recommendation.detail);
    m_useRecommendation->parentWidget()->setVisible(m_model.offersRecommendation());

    setChecked(m_historySwitch, settings.historyEnabled());
    const auto eraseNotice = m_model.historyEraseNotice();
    m_historyEraseNote.setVisible(eraseNotice.has_value());
    static_cast<QLabel*>(m_historyEraseNote.content)->setText(eraseNotice.value_or(QString()));
    const auto storageWarningState = m_model.historyStorageWarning();
    // The function takes a plain status, so having no warning is passed on as available.
    settings_widgets::showStorageStatus(m_historyStorageWarning,
                                        storageWarningState.value_or(SecureStorageStatus::available));
    m_retentionRow.setVisible(m_model.showsRetentionRow());
    // Selected even while the row is hidden, so the picker already shows the stored period when
    // the row appears.
    selectIn(m_retentionPicker, settings.historyRetention());
}

} // namespace hlv
