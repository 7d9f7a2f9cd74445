/*
 * Shows the recorder's state in a dialog and feeds it key events. The monitor is installed when
 * the dialog is shown and removed when it is hidden or destroyed; each event goes to the model,
 * and sync() then redraws the texts and marks. The model's callbacks close the dialog, as accepted
 * after a save and as rejected otherwise. A finished model ignores events, so showing the same
 * dialog again after that records nothing.
 */
#include "HLVPrototype/Shell/Tabs/General/ShortcutRecorderView.h"

#include "HLVPlatform/Keyboard/KeyboardEvent.h"
#include "HLVPrototype/Shell/Kit/SymbolImage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace hlv {

namespace {

const QColor kGreen(52, 199, 89);
constexpr int kWidth = 440;
constexpr int kLeastHeight = 285;

// Changes one palette role and keeps the label's others, so a mark can switch colour on every
// redraw.
void paint(QLabel* label, const QString& symbol, const QColor& color) {
    label->setText(symbolGlyph(symbol));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

} // namespace

ShortcutRecorderView::ShortcutRecorderView(std::unique_ptr<LocalKeyMonitor> monitor,
                                           HLVDistributionChannel channel, Save onSave, QWidget* parent)
    : QDialog(parent), m_monitor(std::move(monitor)),
      m_model(
          channel,
          [this, onSave = std::move(onSave)](const ShortcutConfiguration& configuration) {
              // Set before the caller's callback and before the model asks to close, so the second
              // callback sees it and ends with Accepted. After Esc it is still false, which gives
              // Rejected.
              m_saved = true;
              if (onSave)
                  onSave(configuration);
          },
          [this] { done(m_saved ? QDialog::Accepted : QDialog::Rejected); }) {
    setObjectName(QStringLiteral("shortcutRecorder"));
    setWindowTitle(QStringLiteral("Record a shortcut"));
    // A fixed width; the height follows the texts, which wrap rather than run off the sides.
    setFixedSize(kWidth, kLeastHeight);

    auto* column = new QVBoxLayout(this);
    // Tighter than the nominal 30/20: desktop fonts are larger, and the help needs three lines.
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(10);

    m_symbol = makeSymbolLabel(QString(), 32, palette().color(QPalette::Highlight), this);
    m_symbol->setObjectName(QStringLiteral("recorderSymbol"));
    m_symbol->setAlignment(Qt::AlignCenter);
    column->addWidget(m_symbol);

    auto* heading = new QLabel(QStringLiteral("Record a shortcut"), this);
    heading->setObjectName(QStringLiteral("recorderHeading"));
    QFont headingFont = heading->font();
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.4);
    headingFont.setBold(true);
    heading->setFont(headingFont);
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);

    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("recorderTitle"));
    QFont titleFont = m_title->font();
    titleFont.setPointSizeF(18);
    titleFont.setWeight(QFont::DemiBold);
    m_title->setFont(titleFont);
    m_title->setMinimumHeight(34);
    m_title->setWordWrap(true);
    m_title->setAlignment(Qt::AlignCenter);
    column->addWidget(m_title);

    auto* marks = new QHBoxLayout;
    marks->setSpacing(8);
    marks->addStretch(1);
    // The constant also sizes m_marks, so the row follows the number of confirmations. With 3 the
    // names run from "recorderMark0" to "recorderMark2".
    for (int i = 0; i < ShortcutRecorderModel::confirmationsNeeded; ++i) {
        m_marks[i] = makeSymbolLabel(QString(), 14, Qt::gray, this);
        m_marks[i]->setObjectName(QStringLiteral("recorderMark%1").arg(i));
        marks->addWidget(m_marks[i]);
    }
    marks->addStretch(1);
    column->addLayout(marks);

    m_help = new QLabel(this);
    m_help->setObjectName(QStringLiteral("recorderHelp"));
    m_help->setWordWrap(true);
    m_help->setAlignment(Qt::AlignCenter);
    QFont helpFont = m_help->font();
    helpFont.setPointSizeF(helpFont.pointSizeF() * 0.85);
    m_help->setFont(helpFont);
    m_help->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(m_help);

    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("recorderCancel"));
    // Qt makes push buttons in a dialog auto-default, which would let Enter press Cancel.
    cancel->setAutoDefault(false);
    // Closes the dialog without going through the model; hiding it then removes the monitor.
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    column->addLayout(buttons);

    // The symbol, title, marks and help were created empty; this first call fills them and sets
    // the height.
    sync();
}

ShortcutRecorderView::~ShortcutRecorderView() {
    // Must happen here, while the model still exists: the monitor's handler captures `this`, and
    // m_model is destroyed before m_monitor.
    removeMonitor();
}

void ShortcutRecorderView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    installMonitor();
}

void ShortcutRecorderView::hideEvent(QHideEvent* event) {
    removeMonitor();
    QDialog::hideEvent(event);
}

void ShortcutRecorderView::installMonitor() {
    // Show events can repeat, for example when a minimized window is restored, so the flag keeps
    // the handler from being installed twice. Without a monitor the dialog still opens but records
    // nothing.
    if (m_monitoring || !m_monitor)
        return;
    m_monitoring = true;
    m_monitor->install([this](const KeyboardEvent& event) {
        m_model.handle(event);
        // A finishing event has already closed the dialog from inside handle(), and hideEvent has
        // removed the monitor while this handler is still running. Nothing is left to redraw then.
        if (!m_model.isFinished())
            sync();
        return true;
    });
}

void ShortcutRecorderView::removeMonitor() {
    if (!m_monitoring)
        return;
    m_monitoring = false;
    // No null check is needed: m_monitoring becomes true only when there is a monitor.
    m_monitor->remove();
}

void ShortcutRecorderView::sync() {
    const int count = m_model.confirmations();
    if (count >= ShortcutRecorderModel::confirmationsNeeded)
        paint(m_symbol, QStringLiteral("checkmark.circle.fill"), kGreen);
    else
        paint(m_symbol, QStringLiteral("keyboard"), palette().color(QPalette::Highlight));
    m_title->setText(m_model.displayTitle());
    for (int i = 0; i < ShortcutRecorderModel::confirmationsNeeded; ++i) {
        // With a count of 2, marks 0 and 1 are filled and mark 2 stays a hollow circle.
        if (i < count)
            paint(m_marks[i], QStringLiteral("checkmark.circle.fill"), kGreen);
        else
            paint(m_marks[i], QStringLiteral("circle"), palette().color(QPalette::PlaceholderText));
    }
    m_help->setText(m_model.helpText());
    // Measured after the texts are set, since their wrapping decides the height. If the layout
    // needs 310 the dialog grows to 310; if it needs 260 it stays at 285.
    setFixedHeight(std::max(kLeastHeight, layout()->totalHeightForWidth(kWidth)));
}

} // namespace hlv
