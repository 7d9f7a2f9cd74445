/*
 * Lays out the welcome window at fixed coordinates and passes the user's choices on. Buttons post
 * commands to the `IntelCommandTarget`, apart from the one that closes the window. What the window
 * shows about permissions and the speech model comes back through the `apply` methods, which
 * overwrite texts and visibility from a given state. The constructor creates the widgets in their
 * starting state, so those methods can run at any time after it.
 */
#include "HLVPrototype/Shell/Windows/SetupWindow.h"

#include "HLVPrototype/Shell/Kit/SettingsWidgets.h"
#include "HLVPrototype/Shell/Kit/WheelGuard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace hlv {

namespace {
const QColor systemOrange(230, 126, 0);
const QColor systemGreen(36, 138, 61);
// One pixel under the layout's 15: the desktop's fonts run wider, and at 15 the third line
// of the introduction no longer fits its 52-pixel frame.
constexpr int introPixelSize = 14;
// These details are the texts a row starts with, and `applyButton` returns to them when a state
// brings none of its own.
constexpr const char* keyboardDetail = "Required for the selected shortcut outside the app.";
constexpr const char* microphoneDetail = "Off between dictations; opens only when you start recording.";
constexpr const char* pasteDetail = "Allows Ctrl+V without reading content from other apps.";
// Contains a character outside ASCII, so it has to be read with `fromUtf8`.
constexpr const char* downloadTitle = "Download Required Model · 469 MB";

// Changes the colour in a copy of the widget's palette, leaving its other colours as they are.
void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

// The window's own text colour at 60 percent opacity, so it suits light and dark themes alike.
QColor secondaryColour(const QWidget* widget) {
    QColor colour = widget->palette().color(QPalette::WindowText);
    colour.setAlphaF(0.6f);
    return colour;
}
} // namespace

// Coordinates in this file count up from the bottom edge, while Qt counts down from the top.
// `frame(36, 84, 230, 34)` has its lower edge 84 pixels above the bottom, so its top lies at the
// content height minus 118.
QRect SetupWindow::frame(int x, int y, int width, int height) {
    return {x, contentSize.height() - y - height, width, height};
}

// `commands` is kept as a reference and must outlive the window. `runningFromDiskImage` decides
// whether the install warning and its button are created at all; `trayAvailable` affects the
// wording of the introduction.
SetupWindow::SetupWindow(const QString& displayName, bool runningFromDiskImage, IntelCommandTarget& commands,
                         bool trayAvailable)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint),
      m_commands(commands) {
    setObjectName(QStringLiteral("setupWindow"));
    WheelGuard::guard(this);
    // On a short screen the content scrolls: Tab scrolls it to each button.
    settings_widgets::keepFocusInView(this);
    setWindowTitle(QStringLiteral("Welcome to ") + displayName);
    // Closing hides the window without deleting it, so it can be shown again.
    setAttribute(Qt::WA_DeleteOnClose, false);
    // The layout is fixed; on a screen too short for it, the window shrinks and its content scrolls.
    setFixedSize(contentSize);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("setupScrollArea"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    m_content = new QWidget;
    m_content->setObjectName(QStringLiteral("setupContent"));
    // The widgets inside are placed by hand, with no layout to report a size. Without this minimum
    // the scroll area would shrink the content to the viewport and cut it off instead of
    // scrolling.
    m_content->setMinimumHeight(contentSize.height());
    scroll->setWidget(m_content);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(scroll);

    // Created with an empty frame, like the introduction below, since the position of both depends
    // on the install warning.
    m_nameLabel = addLabel("setupNameLabel", displayName, QRect(), 28, true, false);
    // Without a tray there is no menu in the panel; the settings window is the way in.
    auto* intro = addLabel("setupIntroLabel",
                           displayName + QStringLiteral(" is running locally on this computer. ") +
                               (trayAvailable ? QStringLiteral("Use its menu in the panel or open Settings")
                                              : QStringLiteral("Open Settings")) +
                               QStringLiteral(" to configure languages, permissions, speech models and your "
                                              "shortcut."),
                           QRect(), introPixelSize, false, true);
    setTextColour(intro, secondaryColour(this));
    m_introLabel = intro;
    // Needs both heading labels, so it cannot run earlier.
    placeHeading(runningFromDiskImage);

    if (runningFromDiskImage) {
        m_installWarning = addLabel("setupDiskImageWarningLabel",
                                    QStringLiteral("Install on this computer before granting permissions"),
                                    frame(36, 494, 390, 22), 13, true, false);
        setTextColour(m_installWarning, systemOrange);
        m_showInFilesButton = addCommandButton("setupShowInFilesButton", QStringLiteral("Show in Files"),
                                               frame(432, 489, 122, 30), IntelCommand::revealApplication);
    }

    addLabel("setupMicrophoneTitleLabel", QStringLiteral("Microphone"), frame(36, 456, 390, 20), 13, true,
             false);
    m_microphoneDetail = addLabel("setupMicrophoneDetailLabel", QString::fromUtf8(microphoneDetail),
                                  frame(36, 434, 390, 20), 11, false, true);
    setTextColour(m_microphoneDetail, secondaryColour(this));
    // Not made with `addCommandButton`, which fixes the command for good: this button's command
    // can change, so the click reads `m_microphoneCommand` at that moment.
    m_microphoneButton =
        addButton("setupMicrophoneButton", QStringLiteral("Continue"), frame(448, 442, 106, 30));
    connect(m_microphoneButton, &QPushButton::clicked, this,
            [this] { m_commands.post(m_microphoneCommand); });

    addLabel("setupKeyboardShortcutTitleLabel", QStringLiteral("Keyboard shortcut"), frame(36, 398, 390, 20),
             13, true, false);
    m_inputMonitoringDetail = addLabel("setupKeyboardShortcutDetailLabel", QString::fromUtf8(keyboardDetail),
                                       frame(36, 376, 390, 20), 11, false, true);
    setTextColour(m_inputMonitoringDetail, secondaryColour(this));
    m_inputMonitoringButton =
        addCommandButton("setupInputMonitoringButton", QStringLiteral("Allow"), frame(448, 384, 106, 30),
                         IntelCommand::requestInputMonitoring);

    addLabel("setupAutomaticPasteTitleLabel", QStringLiteral("Automatic paste"), frame(36, 340, 390, 20), 13,
             true, false);
    m_automaticPasteDetail = addLabel("setupAutomaticPasteDetailLabel", QString::fromUtf8(pasteDetail),
                                      frame(36, 318, 390, 20), 11, false, true);
    setTextColour(m_automaticPasteDetail, secondaryColour(this));
    m_automaticPasteButton = addCommandButton("setupAutomaticPasteButton", QStringLiteral("Allow"),
                                              frame(448, 326, 106, 30), IntelCommand::requestAutomaticPaste);

    auto* privacy = addLabel("setupPrivacySummaryLabel",
                             QStringLiteral("✓  Mic off between dictations  ·  Local inference"),
                             frame(36, 282, 518, 24), 13, false, false);
    QFont medium = privacy->font();
    medium.setWeight(QFont::Medium);
    privacy->setFont(medium);
    setTextColour(privacy, systemGreen);

    // Wraps down to the download row: a failed download's whole reason stays readable.
    m_modelLabel = addLabel("setupModelLabel", QString::fromUtf8(SetupWindowState::modelRequiredText),
                            frame(36, 178, 518, 96), 13, true, true);
    setTextColour(m_modelLabel, systemOrange);

    m_downloadButton = addCommandButton("setupDownloadButton", QString::fromUtf8(downloadTitle),
                                        frame(36, 137, 240, 34), IntelCommand::downloadSpeechModel);

    m_progress = new QProgressBar(m_content);
    m_progress->setObjectName(QStringLiteral("setupDownloadProgress"));
    // A thin bar by design, under the height of the style's.
    m_progress->setMaximumHeight(16);
    // Lies inside the download button's frame: the button covers 137 to 171 from the bottom, the
    // bar 144 to 160. They take turns in one place, and the button has the first turn.
    m_progress->setGeometry(frame(36, 144, 240, 16));
    m_progress->setRange(0, SetupWindowState::progressMaximum);
    m_progress->setTextVisible(false);
    m_progress->hide();

    m_progressLabel =
        addLabel("setupDownloadProgressLabel", QString(), frame(286, 139, 54, 22), 13, false, false);
    m_progressLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_progressLabel->hide();

    m_stopButton = addCommandButton("setupStopButton", QStringLiteral("Stop"), frame(350, 137, 82, 34),
                                    IntelCommand::cancelSpeechModelDownload);
    m_stopButton->hide();

    m_openSettingsButton = addCommandButton(
        "setupOpenSettingsButton", QStringLiteral("Open ") + displayName + QStringLiteral(" Settings…"),
        frame(36, 84, 230, 34), IntelCommand::openSettings);
    m_openSettingsButton->setDefault(true);
    // The settings button looks like the default only while Enter would press it.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        // A focus that goes to another window, or nowhere, leaves the default look as it was.
        if (!now || now->window() != this)
            return;
        // Another push button with the focus takes the default look away; a focused widget of any
        // other kind gives it back.
        auto* button = qobject_cast<QPushButton*>(now);
        m_openSettingsButton->setDefault(!button || button == m_openSettingsButton);
    });
    auto* background = addButton("setupContinueInBackgroundButton", QStringLiteral("Continue in Background"),
                                 frame(284, 84, 190, 34));
    // Goes through `closeEvent`, so `onClosed` runs just as for the title bar's close button.
    connect(background, &QPushButton::clicked, this, &QWidget::close);
}

// The label belongs to `m_content`, which must exist first. Wrapped text starts at the top of its
// frame and fills it downwards, while a single line is centred in its height.
QLabel* SetupWindow::addLabel(const char* objectName, const QString& text, QRect frame, int pixelSize,
                              bool bold, bool wraps) {
    auto* label = new QLabel(text, m_content);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setGeometry(frame);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    label->setFont(font);
    label->setWordWrap(wraps);
    label->setAlignment(Qt::AlignLeft | (wraps ? Qt::AlignTop : Qt::AlignVCenter));
    return label;
}

QPushButton* SetupWindow::addButton(const char* objectName, const QString& text, QRect frame) {
    auto* button = new QPushButton(text, m_content);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setGeometry(frame);
    return button;
}

// The command is copied into the click handler and stays the same for the life of the button.
QPushButton* SetupWindow::addCommandButton(const char* objectName, const QString& text, QRect frame,
                                           IntelCommand command) {
    auto* button = addButton(objectName, text, frame);
    connect(button, &QPushButton::clicked, this, [this, command] { m_commands.post(command); });
    return button;
}

// An empty detail in the state means the usual one, so an earlier special message does not linger.
void SetupWindow::applyButton(QPushButton* button, QLabel* detail, const QString& usualDetail,
                              const PermissionButtonState& state) {
    if (!button)
        return;
    button->setText(state.title);
    button->setEnabled(state.enabled);
    button->setHidden(state.hidden);
    if (detail)
        detail->setText(state.detail.isEmpty() ? usualDetail : state.detail);
}

// Without a disk image neither widget was created, so both are tested. The heading then stays in
// its lower position whatever `hidden` says.
void SetupWindow::setInstallWarningHidden(bool hidden) {
    if (m_installWarning)
        m_installWarning->setHidden(hidden);
    if (m_showInFilesButton)
        m_showInFilesButton->setHidden(hidden);
    placeHeading(m_installWarning && !hidden);
}

void SetupWindow::placeHeading(bool warningShown) {
    // The installer warning gets a band of its own: the heading moves up into the top margin.
    const int lift = warningShown ? 16 : 0;
    m_nameLabel->setGeometry(frame(36, 574 + lift, 518, 38));
    m_introLabel->setGeometry(frame(36, 514 + lift, 518, 52));
}

void SetupWindow::applyPermissionButtons(const PermissionButtonState& microphone,
                                         const PermissionButtonState& inputMonitoring,
                                         const PermissionButtonState& automaticPaste) {
    applyButton(m_microphoneButton, m_microphoneDetail, QString::fromUtf8(microphoneDetail), microphone);
    // A state without a command keeps the previous one, so the button goes on posting what it last
    // stood for.
    if (microphone.command)
        m_microphoneCommand = *microphone.command;
    applyButton(m_inputMonitoringButton, m_inputMonitoringDetail, QString::fromUtf8(keyboardDetail),
                inputMonitoring);
    applyButton(m_automaticPasteButton, m_automaticPasteDetail, QString::fromUtf8(pasteDetail),
                automaticPaste);
}

// Writes texts, colour and progress first and switches visibility last, so a widget that appears
// already shows the new state.
void SetupWindow::applyModelSection(const ModelSectionState& state) {
    m_modelLabel->setText(state.labelText);
    setTextColour(m_modelLabel, state.labelSaysReady ? systemGreen : systemOrange);
    m_downloadButton->setText(state.downloadTitle.isEmpty() ? QString::fromUtf8(downloadTitle)
                                                            : state.downloadTitle);
    // QProgressBar ignores a value outside its range, which the constructor set to run from 0 to
    // `progressMaximum`.
    m_progress->setValue(state.progressValue);
    m_progressLabel->setText(state.percentText);
    // The download and its "Stop" share one place: the focus passes from one to the other, as on
    // the settings pages, rather than on down the window.
    settings_widgets::showOnly({{m_stopButton, !state.stopHidden},
                                {m_progress, !state.progressHidden},
                                {m_progressLabel, !state.progressHidden},
                                {m_downloadButton, !state.downloadHidden}});
}

// The base class decides first, and `onClosed` runs if the close was accepted and a callback is
// set. Hiding the window by other means does not come through here.
void SetupWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted() && onClosed)
        onClosed();
}

// The window opens with the focus on its default button, as a dialog does.
void SetupWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A window remembers its last focused child, so showing it again leaves the focus where the
    // user had it.
    if (!focusWidget())
        m_openSettingsButton->setFocus();
}

// Return and Enter press the focused button (Space already does), and the settings button, the
// window's default, when no other button has the focus.
void SetupWindow::keyPressEvent(QKeyEvent* event) {
    // Outside a QDialog, Qt does not pass Enter to the default button, so the window does it here.
    // The Enter key of the numeric keypad carries the keypad modifier, which is masked out.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        auto* focused = qobject_cast<QAbstractButton*>(focusWidget());
        // A focused button that is hidden or disabled cannot be pressed, and the settings button
        // is clicked in its place.
        const bool pressable = focused && focused->isVisible() && focused->isEnabled();
        (pressable ? focused : m_openSettingsButton.data())->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace hlv
