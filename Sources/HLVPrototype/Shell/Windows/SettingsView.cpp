/*
 * Builds the content of the settings window and keeps it in step with the settings model, which
 * holds the selected tab and the flags for the two dialogs. The constructor builds the tab strip
 * and the pages up front, in the order of `allCases<SettingsTab>()`, so one index names a tab, its
 * button and its page. Clicks, arrow keys and shortcuts write the new tab to the model; its change
 * signal then updates strip and stack in `showSelectedTab`. The dialogs work the same way: a flag
 * in the model opens or closes them, and their `finished` signal reports back to the model.
 */
#include "HLVPrototype/Shell/Windows/SettingsView.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Keyboard/KeyboardEvent.h"
#include "HLVPrototype/Shell/Kit/SettingsWidgets.h"
#include "HLVPrototype/Shell/Kit/SymbolImage.h"
#include "HLVPrototype/Shell/Kit/WheelGuard.h"
#include "HLVPrototype/Shell/Tabs/General/GeneralSettingsModel.h"
#include "HLVPrototype/Shell/Tabs/General/GeneralSettingsPage.h"
#include "HLVPrototype/Shell/Tabs/General/ShortcutRecorderView.h"
#include "HLVPrototype/Shell/Tabs/History/HistoryPage.h"
#include "HLVPrototype/Shell/Tabs/Languages/LanguagesPage.h"
#include "HLVPrototype/Shell/Tabs/Permissions/PermissionsPage.h"
#include "HLVPrototype/Shell/Tabs/SettingsViewModel.h"
#include "HLVPrototype/Shell/Tabs/SpeechModels/SpeechModelsPage.h"
#include "HLVPrototype/Shell/Tabs/Support/SupportView.h"
#include "HLVPrototype/Shell/Tabs/Support/ThirdPartyAcknowledgmentsView.h"
#include "HLVPrototype/Shell/Tabs/Vocabulary/VocabularyPage.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace hlv {

namespace {

// The size the view opens at and the least it shrinks to; it grows with its window.
constexpr QSize kWindowSize(720, 480);
// Wide enough for the alert's title in the title bar.
constexpr int kAlertMinimumWidth = 420;

// Takes ownership of `content` through `setWidget` and returns an area without a parent, which the
// page stack adopts later. The content is stretched to the width of the viewport; with the
// horizontal bar off, a page whose minimum width is larger would be cut at the edge.
QScrollArea* scrolling(QWidget* content) {
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // No stop of its own, where the focus would not show: Tab goes on to its controls, and the
    // page follows them.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidget(content);
    return scroll;
}

// The container each tab's content sits in.
QWidget* wrap(SettingsTab tab, QWidget* content) {
    struct Stack {
        Qt::Alignment alignment;
        int spacing;
        int padding;
    };
    // Each tab needs a case below that either returns early or fills this in, because the layout
    // code after the switch reads it without a test.
    std::optional<Stack> stack;
    switch (tab) {
    case SettingsTab::general:
    case SettingsTab::speechModels:
        // These two pages get no box around them, so any margin inside the scroll area is up to
        // the page itself.
        return scrolling(content);
    case SettingsTab::languages:
        stack = Stack{Qt::AlignLeft, 12, 24};
        break;
    case SettingsTab::vocabulary:
        stack = Stack{Qt::AlignLeft, 10, 24};
        break;
    case SettingsTab::history:
        stack = Stack{Qt::AlignHCenter, 0, 0};
        break;
    case SettingsTab::permissions:
        stack = Stack{Qt::AlignLeft, 18, 24};
        break;
    case SettingsTab::support:
    case SettingsTab::credits:
        stack = Stack{Qt::Alignment(), 0, 0};
        break;
    }
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setSpacing(stack->spacing);
    // The same padding goes on all four sides: the Vocabulary page sits 24 pixels in from every
    // edge, the History page reaches right to them.
    layout->setContentsMargins(stack->padding, stack->padding, stack->padding, stack->padding);
    layout->addWidget(content);
    return box;
}

} // namespace

// Registers factories rather than pages: they run when the view's constructor builds its tabs.
// Both arguments are captured by reference, so they must still be alive then. An entry already
// present for either tab is replaced.
void SettingsView::Parts::addSupportAndCredits(SupportPurchaseManager& purchases, const Bundle& bundle) {
    pages[SettingsTab::support] = [&purchases, &bundle] {
        return new SupportView(purchases, HLVBuildIdentity(bundle.infoDictionary()).displayName);
    };
    // The update engine, and libsodium with it, is linked into every build of the app; a build
    // without updates only leaves it unconfigured.
    pages[SettingsTab::credits] = [&bundle] { return new ThirdPartyAcknowledgmentsView(true, bundle, true); };
}

// The initializers run in the order the members are declared, and two things rest on it: the
// general model needs `*m_model` to exist, and `parts.edition` is read before `parts` is moved
// away.
SettingsView::SettingsView(std::unique_ptr<SettingsViewModel> model, Parts parts, QWidget* parent)
    : QWidget(parent), m_model(std::move(model)),
      m_generalModel(std::make_unique<GeneralSettingsModel>(*m_model, parts.edition)),
      m_parts(std::move(parts)) {
    setObjectName(QStringLiteral("settingsView"));
    // Before any page is built, so every control of every page, now or later, is covered.
    WheelGuard::guard(this);
    settings_widgets::keepFocusInView(this);
    setMinimumSize(kWindowSize);
    resize(kWindowSize);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildHeader());
    auto* divider = new QFrame(this);
    divider->setObjectName(QStringLiteral("settingsHeaderDivider"));
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    m_pages = new QStackedWidget(this);
    m_pages->setObjectName(QStringLiteral("settingsPages"));
    // This loop and the one in `buildHeader` walk the same list in the same order. That is what
    // lets a button's id double as a page index; skipping a tab in one of them would shift all the
    // later ones.
    for (SettingsTab tab : allCases<SettingsTab>()) {
        // The page comes back without a parent, `wrap` puts it into its container, and `addWidget`
        // hands that container to the stack, which owns it from then on.
        QWidget* page = wrap(tab, buildPage(tab));
        page->setObjectName(QStringLiteral("settingsPage.") + rawValue(tab));
        m_pages->addWidget(page);
    }
    // The stretch gives the pages all the height that the header and the divider leave over.
    column->addWidget(m_pages, 1);

    // Window-wide keys: no control of a page claims them, so they switch tabs from any of them.
    const struct {
        QKeySequence keys;
        int step;
    } tabKeys[] = {
        {QKeySequence(Qt::CTRL | Qt::Key_Tab), 1},
        {QKeySequence(Qt::CTRL | Qt::Key_PageDown), 1},
        // A keyboard on X11 sends Shift+Tab as Backtab: the press matches Ctrl+Backtab and
        // Ctrl+Shift+Tab, never Ctrl+Shift+Backtab. One press activates one of them.
        {QKeySequence(Qt::CTRL | Qt::Key_Backtab), -1},
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab), -1},
        {QKeySequence(Qt::CTRL | Qt::Key_PageUp), -1},
    };
    for (const auto& k : tabKeys) {
        auto* shortcut = new QShortcut(k.keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        // The step is copied into the lambda, since the table of keys is gone once the constructor
        // returns.
        const auto select = [this, step = k.step] { selectTabBy(step); };
        connect(shortcut, &QShortcut::activated, this, select);
        // When two enabled shortcuts match the same press, Qt emits this signal instead of
        // `activated`. The two Backtab entries can collide in that way; as both carry -1, it does
        // not matter which of them answers.
        connect(shortcut, &QShortcut::activatedAmbiguously, this, select);
    }

    // Whatever changed the tab, strip and stack follow from here, so code that switches tabs
    // writes to the model and leaves the widgets alone.
    connect(m_model.get(), &SettingsViewModel::selectedTabChanged, this, [this] { showSelectedTab(); });
    connect(m_model.get(), &SettingsViewModel::showingShortcutRecorderChanged, this,
            &SettingsView::presentRecorder);
    connect(m_model.get(), &SettingsViewModel::showingSmartLocalConfirmationChanged, this,
            &SettingsView::presentConfirmation);
    // With a plain QCoreApplication the cast gives null and no activation is tracked.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                m_model->applicationDidBecomeActive();
        });
    // The signal reports changes, not the state at the start, so the first tab is applied by hand.
    // Buttons and pages must both exist by now.
    showSelectedTab();
}

// Child widgets are deleted by the QWidget destructor, after the members of this class are gone.
// The two dialogs are therefore deleted here, while the models still exist; for one that is not
// open this deletes a null pointer, which does nothing.
SettingsView::~SettingsView() {
    // The sheet and the alert go first: they call into the models.
    delete m_recorder.data();
    delete m_confirmation.data();
    // When the base destructor hides the widget, `hideEvent` no longer dispatches to this class,
    // so the model is told here.
    m_model->setShown(false);
}

// Builds the strip and fills `m_tabButtons`, with the colours read from the palette once, at this
// point. Which button is checked and which can take the focus is left to `showSelectedTab`.
QWidget* SettingsView::buildHeader() {
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("settingsHeader"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(18, 8, 18, 8);
    row->setSpacing(4);
    m_tabButtons = new QButtonGroup(this);
    m_tabButtons->setExclusive(true);
    const QColor accent = palette().color(QPalette::Highlight);
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    // The focus ring must not move the caption: without it a button has 4 pixels of padding, with
    // it 2 pixels of border and 2 of padding, again 4. The checked background is the accent colour
    // at an alpha of 26 out of 255, about a tenth.
    const QString style =
        QStringLiteral("QToolButton { border: none; border-radius: 8px; color: %1; padding: 4px; }"
                       "QToolButton:checked { color: %2; background: rgba(%3, %4, %5, 26); }"
                       "QToolButton[hlvFocused=\"true\"] { border: 2px solid %2; padding: 2px; }")
            .arg(secondary.name(), accent.name())
            .arg(accent.red())
            .arg(accent.green())
            .arg(accent.blue());
    // Ids are given explicitly from 0 up, as the group would otherwise hand out negative ones that
    // fit no page index.
    int index = 0;
    for (SettingsTab tab : allCases<SettingsTab>()) {
        auto* button = new QToolButton(header);
        button->setObjectName(QStringLiteral("settingsTab.") + rawValue(tab));
        button->setText(title(tab));
        button->setAccessibleName(title(tab));
        button->setIcon(symbolIcon(systemImage(tab), 24, secondary, accent));
        button->setIconSize(QSize(22, 22));
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setCheckable(true);
        button->setAutoRaise(true);
        button->setMinimumHeight(48);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        button->setStyleSheet(style);
        QFont caption = button->font();
        // Scaled from the button's own font, so it follows the desktop's text size: 10 points
        // become 8.5.
        caption.setPointSizeF(caption.pointSizeF() * 0.85);
        button->setFont(caption);
        // Sends the button's focus and key events through `eventFilter` first, which draws the
        // ring and handles the arrow keys.
        button->installEventFilter(this);
        m_tabButtons->addButton(button, index++);
        row->addWidget(button, 1);
    }
    // `idClicked` comes from clicks and not from `setChecked`, so the update in `showSelectedTab`
    // does not loop back into this handler.
    connect(m_tabButtons, &QButtonGroup::idClicked, this, [this](int id) {
        // With the focus on the strip, the clicked tab takes it, as on a tab bar; else the focus
        // stays in the page, which hands it on to the new one.
        auto* focus = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
        // The focus was looked up before this call, because switching hides the old page and can
        // move the focus with it.
        m_model->setSelectedTab(allCases<SettingsTab>().at(static_cast<std::size_t>(id)));
        // A click does not focus a tab by itself, as the strip's buttons accept the focus from Tab
        // at most.
        if (focus && focus->group() == m_tabButtons)
            m_tabButtons->button(id)->setFocus(Qt::MouseFocusReason);
    });
    return header;
}

// Runs once per tab, from the constructor, and returns a widget without a parent. Built-in pages
// are tried before `m_parts.pages`: an entry there for General, Languages or Vocabulary is not
// used, while one for History counts when there is no pasteboard. With neither, the tab shows its
// title as a placeholder.
QWidget* SettingsView::buildPage(SettingsTab tab) {
    if (tab == SettingsTab::general) {
        // Kept as well as returned, because `generalPage()` dereferences this pointer.
        m_generalPage = new GeneralSettingsPage(*m_model, *m_generalModel, m_parts.makeUpdateSection);
        return m_generalPage;
    }
    if (tab == SettingsTab::languages)
        return new LanguagesPage(*m_model);
    if (tab == SettingsTab::vocabulary)
        return new VocabularyPage(m_model->settings());
    if (tab == SettingsTab::history && m_parts.pasteboard)
        return new HistoryPage(*m_model, *m_parts.pasteboard);
    if (tab == SettingsTab::speechModels && m_parts.revealer)
        return new SpeechModelsPage(*m_model, *m_parts.revealer, m_parts.infoDictionary);
    if (tab == SettingsTab::permissions && m_parts.permissions)
        return new PermissionsPage(*m_parts.permissions, HLVAppIdentity::displayName());
    // Tests the function too, since calling an empty `std::function` throws.
    if (const auto found = m_parts.pages.find(tab); found != m_parts.pages.end() && found->second)
        return found->second();
    auto* placeholder = new QLabel(title(tab));
    placeholder->setObjectName(QStringLiteral("placeholder.") + rawValue(tab));
    placeholder->setAlignment(Qt::AlignCenter);
    placeholder->setForegroundRole(QPalette::PlaceholderText);
    return placeholder;
}

// Copies the model's selected tab into the widgets. It visits every button, not just the selected
// one, because the tab that was selected before has to give up its place in the focus chain.
void SettingsView::showSelectedTab() {
    const auto& tabs = allCases<SettingsTab>();
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        QAbstractButton* button = m_tabButtons->button(static_cast<int>(i));
        const bool selected = tabs[i] == m_model->selectedTab();
        // The strip is one stop of the focus chain, as a tab bar is: its selected tab.
        button->setFocusPolicy(selected ? Qt::TabFocus : Qt::NoFocus);
        if (!selected)
            continue;
        // The group is exclusive, so checking this button unchecks the previous one.
        button->setChecked(true);
        m_pages->setCurrentIndex(static_cast<int>(i));
    }
}

void SettingsView::selectTabBy(int step) {
    const auto& tabs = allCases<SettingsTab>();
    const int count = static_cast<int>(tabs.size());
    // The remainder keeps the sign in C++, hence the second step: with eight tabs, going back from
    // 0 gives (-1 + 8) % 8 = 7, and going on from 7 gives 8 % 8 = 0.
    const int index = ((m_pages->currentIndex() + step) % count + count) % count;
    m_model->setSelectedTab(tabs.at(static_cast<std::size_t>(index)));
    // Comes after the change of tab, since it looks for its target in the page the stack shows.
    focusShownPage();
}

// `index` must be in range, as `at` throws otherwise; `eventFilter` checks it before calling.
// Moving the focus sends FocusOut and FocusIn through that filter, which carries the ring from the
// old tab to the new one.
void SettingsView::selectTabFromStrip(int index) {
    const auto& tabs = allCases<SettingsTab>();
    m_model->setSelectedTab(tabs.at(static_cast<std::size_t>(index)));
    m_tabButtons->button(index)->setFocus(Qt::TabFocusReason);
}

void SettingsView::focusShownPage() {
    QWidget* target = settings_widgets::firstControlIn(m_pages->currentWidget());
    if (!target)
        target = m_tabButtons->button(m_pages->currentIndex());
    // A key moved the focus, so it draws its ring as after Tab, also when hiding the last page
    // had already put it there; yet not a focus the user chose for a control: the wheel keeps
    // scrolling the page over it.
    window()->setAttribute(Qt::WA_KeyboardFocusChange);
    target->setFocus(Qt::OtherFocusReason);
    // Setting the focus on a widget that already has it does nothing, so the repaint that brings
    // out the ring is requested separately.
    target->update();
}

// Returning false lets the button handle the event as usual; returning true ends it here, which
// happens for Left, Right, Home and End without modifiers.
bool SettingsView::eventFilter(QObject* watched, QEvent* event) {
    auto* tabButton = qobject_cast<QAbstractButton*>(watched);
    if (!tabButton || tabButton->group() != m_tabButtons)
        return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
        // The ring the style sheet draws around the tab that has the focus.
        tabButton->setProperty("hlvFocused", event->type() == QEvent::FocusIn);
        // A changed property does not make Qt evaluate the style sheet's selectors again; removing
        // and reapplying the style does.
        tabButton->style()->unpolish(tabButton);
        tabButton->style()->polish(tabButton);
        tabButton->update();
        return false;
    }
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto* key = static_cast<const QKeyEvent*>(event);
    // The keypad bit is masked out so that arrows on the numeric keypad work too. Combinations
    // with Ctrl, Shift or Alt pass through.
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    const int last = static_cast<int>(allCases<SettingsTab>().size()) - 1;
    const int current = m_pages->currentIndex();
    const bool leftToRight = layoutDirection() == Qt::LeftToRight;
    int index = current;
    switch (key->key()) {
    case Qt::Key_Left:
        // In a right-to-left layout the strip is mirrored, so Left from tab 2 goes to tab 3, which
        // stands to its left.
        index = leftToRight ? current - 1 : current + 1;
        break;
    case Qt::Key_Right:
        index = leftToRight ? current + 1 : current - 1;
        break;
    case Qt::Key_Home:
        index = 0;
        break;
    case Qt::Key_End:
        index = last;
        break;
    default:
        return false;
    }
    // The ends stop the arrows, as on a tab bar.
    if (index >= 0 && index <= last && index != current)
        selectTabFromStrip(index);
    // Also consumed when the tab stays the same; otherwise the button's own arrow handling in an
    // exclusive group would move the focus.
    return true;
}

void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_model->setShown(true);
}

// `reject` runs the `finished` handlers at once, so the model has its answers from both dialogs
// before it hears that the view is hidden.
void SettingsView::hideEvent(QHideEvent* event) {
    // The sheet and the alert do not outlive the window on screen.
    if (m_recorder)
        m_recorder->reject();
    if (m_confirmation)
        m_confirmation->reject();
    m_model->setShown(false);
    QWidget::hideEvent(event);
}

// Follows the model's flag in both directions. Closing the sheet by hand clears the flag, which
// calls this again with false; `m_recorder` is null by then, so the sheet is not rejected twice.
void SettingsView::presentRecorder(bool showing) {
    if (!showing) {
        if (m_recorder && m_recorder->isVisible())
            m_recorder->reject();
        return;
    }
    // One sheet at a time: a second request while one is open is ignored.
    if (m_recorder)
        return;
    auto monitor = m_parts.makeKeyMonitor ? m_parts.makeKeyMonitor() : nullptr;
    auto* recorder = new ShortcutRecorderView(
        std::move(monitor), HLVDistributionChannel::direct,
        [this](const ShortcutConfiguration& shortcut) { m_model->saveRecordedShortcut(shortcut); }, this);
    recorder->setWindowModality(Qt::WindowModal);
    connect(recorder, &QDialog::finished, this, [this, recorder] {
        // A closed sheet is gone; the next presentation builds a new one.
        if (m_recorder == recorder)
            m_recorder = nullptr;
        // This runs inside a signal of the recorder itself, so it is deleted later, from the event
        // loop, and not in the middle of its own call.
        recorder->deleteLater();
        m_model->setShowingShortcutRecorder(false);
    });
    m_recorder = recorder;
    // Returns at once; the outcome arrives through the callback and `finished`.
    recorder->open();
}

// Shows one of three alerts, chosen by what the model offers: enabling, opening the speech models,
// or just an OK. As with the recorder, a request is ignored while an alert is open.
void SettingsView::presentConfirmation(bool showing) {
    if (!showing) {
        if (m_confirmation && m_confirmation->isVisible())
            m_confirmation->reject();
        return;
    }
    if (m_confirmation)
        return;
    const auto content = m_model->smartLocalConfirmation();
    auto* alert = new QMessageBox(this);
    alert->setObjectName(QStringLiteral("smartLocalConfirmation"));
    alert->setWindowModality(Qt::WindowModal);
    // A question only where there is one to answer.
    alert->setIcon(content.offersEnable ? QMessageBox::Question : QMessageBox::Information);
    alert->setWindowTitle(content.title);
    alert->setText(content.title);
    alert->setInformativeText(content.message);
    // The box sizes itself to its wrapped text, narrower than its own title in the title bar.
    if (auto* grid = qobject_cast<QGridLayout*>(alert->layout()))
        grid->addItem(new QSpacerItem(kAlertMinimumWidth, 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                      grid->rowCount(), 0, 1, grid->columnCount());
    // Stay null in the variants without that button, which is why the handler below tests them
    // before comparing.
    QAbstractButton* enable = nullptr;
    QAbstractButton* openModels = nullptr;
    if (content.offersEnable) {
        enable = alert->addButton(QStringLiteral("Enable"), QMessageBox::AcceptRole);
        enable->setObjectName(QStringLiteral("confirmationEnable"));
        auto* cancel = alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        cancel->setObjectName(QStringLiteral("confirmationCancel"));
        alert->setEscapeButton(cancel);
    } else if (content.offersSpeechModels) {
        // Needs at least one entry in `buttons` whenever `offersSpeechModels` is set.
        openModels = alert->addButton(content.buttons.front(), QMessageBox::AcceptRole);
        openModels->setObjectName(QStringLiteral("confirmationOpenSpeechModels"));
        auto* cancel = alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        cancel->setObjectName(QStringLiteral("confirmationCancel"));
        alert->setEscapeButton(cancel);
        alert->setDefaultButton(qobject_cast<QPushButton*>(openModels));
    } else {
        auto* ok = alert->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
        ok->setObjectName(QStringLiteral("confirmationOK"));
        alert->setEscapeButton(ok);
    }
    connect(alert, &QMessageBox::finished, this, [this, alert, enable, openModels] {
        // Escape, Cancel and a `reject` from code all leave this false, so closing the window
        // counts as declining.
        const bool enabled = enable && alert->clickedButton() == enable;
        const bool toModels = openModels && alert->clickedButton() == openModels;
        // Cleared before the model is called, so that a new confirmation requested during that
        // call is not turned away as a second one.
        if (m_confirmation == alert)
            m_confirmation = nullptr;
        alert->deleteLater();
        // When the model withdrew the question itself, its flag is already false and no answer is
        // owed.
        if (!m_model->showingSmartLocalConfirmation())
            return;
        if (toModels)
            m_model->openSpeechModelsFromConfirmation();
        else
            m_model->answerSmartLocalConfirmation(enabled);
    });
    m_confirmation = alert;
    alert->open();
}

} // namespace hlv
