/*
 * Shows the updater's state as a small form and passes the user's clicks on to the presentation.
 * Four of the presentation's signals lead to refresh(), which reads the state again and decides
 * what is shown and enabled. The notices about the last install and about a refused install come
 * from the owner through setters. The refusal label's text doubles as a condition: while it is not
 * empty, the install button stays hidden.
 */
#include "HLVPrototype/Shell/Tabs/General/UpdateSettingsSection.h"

#include "HLVUpdatePolicy/UpdatePresentation.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace hlv {

namespace {

// Makes a wrapping label at 85 % of the normal font size, so 10 points become 8.5. `secondary`
// gives it the muted placeholder colour used for the explanatory notes.
QLabel* caption(const QString& text, bool secondary, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    if (secondary)
        label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

} // namespace

QString UpdateSettingsSection::installedVersion(const QVariantMap& bundleInfo) {
    const QVariant version = bundleInfo.value(QStringLiteral("CFBundleShortVersionString"));
    // The type is checked rather than converted, because toString() would also accept a number. A
    // missing key gives an invalid variant and so the dash as well, while an empty string is
    // returned as it is.
    if (version.typeId() != QMetaType::QString)
        return QStringLiteral("—");
    return version.toString();
}

UpdateSettingsSection::UpdateSettingsSection(UpdatePresentation& model, QString installedVersion,
                                             std::function<QVariantMap()> bundleInfo, QWidget* parent)
    : QWidget(parent), m_model(model), m_bundleInfo(std::move(bundleInfo)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Everything sits in this inner widget, so refresh() can hide the contents on an unsupported
    // build without changing the visibility of the section itself, which belongs to whoever placed
    // it.
    m_content = new QWidget(this);
    outer->addWidget(m_content);

    auto* layout = new QVBoxLayout(m_content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    auto* title = new QLabel(tr("Updates"), m_content);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    title->setObjectName(QStringLiteral("title"));
    layout->addWidget(title);

    auto* version = new QLabel(tr("Installed version: ") + installedVersion, m_content);
    version->setObjectName(QStringLiteral("installedVersion"));
    layout->addWidget(version);

    m_automaticChecks = new QCheckBox(tr("Automatically check for updates"), m_content);
    m_automaticChecks->setObjectName(QStringLiteral("automaticChecks"));
    layout->addWidget(m_automaticChecks);
    connect(m_automaticChecks, &QCheckBox::toggled, this, [this](bool on) {
        // Writes only a real change; a value the presentation already holds is not sent to it
        // again.
        if (on != m_model.automaticChecksEnabled())
            m_model.setAutomaticChecksEnabled(on);
        refresh(); // shows the stored value even when the switch was refused
    });

    auto* privacy =
        caption(tr("Off by default. When enabled, checks at most once a day. Checking contacts our update "
                   "hosting; your recordings and dictated text are never sent. Downloads and installation "
                   "require your approval."),
                true, m_content);
    privacy->setObjectName(QStringLiteral("privacyNote"));
    layout->addWidget(privacy);

    m_compactNote =
        caption(tr("Compatible updates reuse verified models already on your computer, helping routine app "
                   "updates stay small. When required, Halvane uses a complete signed update package "
                   "instead."),
                true, m_content);
    m_compactNote->setObjectName(QStringLiteral("compactNote"));
    layout->addWidget(m_compactNote);

    // All three buttons are created once and stay in the layout; refresh() hides or disables them
    // as the state changes.
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    m_check = new QPushButton(tr("Check for Updates…"), m_content);
    m_check->setObjectName(QStringLiteral("checkForUpdates"));
    m_install = new QPushButton(tr("Download and Install…"), m_content);
    m_install->setObjectName(QStringLiteral("downloadAndInstall"));
    m_cancel = new QPushButton(tr("Cancel"), m_content);
    m_cancel->setObjectName(QStringLiteral("cancelUpdate"));
    buttons->addWidget(m_check);
    buttons->addWidget(m_install);
    buttons->addWidget(m_cancel);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    // The actions return at once; the section follows the presentation while they run.
    connect(m_check, &QPushButton::clicked, this, [this] { (void)m_model.manualCheck(); });
    connect(m_install, &QPushButton::clicked, this, [this] { (void)m_model.installAvailable(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { m_model.cancel(); });

    m_message = caption(QString(), false, m_content);
    m_message->setObjectName(QStringLiteral("statusMessage"));
    layout->addWidget(m_message);

    // Starts hidden and is changed only by setInstallNotice(); refresh() leaves it alone, so the
    // notice survives status changes.
    m_lastInstallFailure = caption(QString(), false, m_content);
    m_lastInstallFailure->setObjectName(QStringLiteral("lastInstallFailure"));
    m_lastInstallFailure->setVisible(false);
    layout->addWidget(m_lastInstallFailure);
    m_refusal = caption(QString(), false, m_content);
    m_refusal->setObjectName(QStringLiteral("installRefusal"));
    m_refusal->setVisible(false);
    layout->addWidget(m_refusal);

    // `this` as the receiver ends these connections when the section is destroyed. The
    // presentation is held by reference and must outlive the section.
    connect(&m_model, &UpdatePresentation::automaticChecksEnabledChanged, this,
            &UpdateSettingsSection::refresh);
    connect(&m_model, &UpdatePresentation::isCheckingChanged, this, &UpdateSettingsSection::refresh);
    connect(&m_model, &UpdatePresentation::statusChanged, this, &UpdateSettingsSection::refresh);
    connect(&m_model, &UpdatePresentation::canCancelChanged, this, &UpdateSettingsSection::refresh);
    // Has to come last: refresh() uses the widgets made above, including the text of m_refusal.
    refresh();
}

void UpdateSettingsSection::setLastInstallFailure(const QString& reason, bool previousVersionInUse) {
    // An empty reason clears the notice; otherwise the sentence would show with a gap where the
    // reason belongs. With "disk full" and true it reads "The last update was not installed: disk
    // full. The previous version is still in use."
    if (reason.isEmpty())
        return setInstallNotice(QString());
    setInstallNotice(
        previousVersionInUse
            ? tr("The last update was not installed: %1. The previous version is still in use.").arg(reason)
            : tr("The last update was not installed: %1. The version that install put in place is in use.")
                  .arg(reason));
}

// Failures and other notices share one label, so the latest call replaces the earlier text. An
// empty text hides the label and leaves no gap in the layout.
void UpdateSettingsSection::setInstallNotice(const QString& text) {
    m_lastInstallFailure->setText(text);
    m_lastInstallFailure->setAccessibleName(text);
    m_lastInstallFailure->setVisible(!text.isEmpty());
}

void UpdateSettingsSection::refresh() {
    const bool supported = m_model.isSupported();
    m_content->setVisible(supported);
    // The controls below keep their old values while hidden; the next refresh on a supported build
    // brings them up to date.
    if (!supported)
        return;
    {
        // Without the blocker, a changed check mark would emit toggled, whose handler calls
        // refresh() again from inside this one. The braces end the block at once, so later clicks
        // are heard.
        const QSignalBlocker blocker(m_automaticChecks);
        m_automaticChecks->setChecked(m_model.automaticChecksEnabled());
    }
    // An empty function gives an invalid variant, which hides the note just as a missing key does.
    // The comparison is exact, so "Complete" would not show it.
    const QVariant edition = m_bundleInfo ? m_bundleInfo().value(QStringLiteral("HLVEdition")) : QVariant();
    m_compactNote->setVisible(edition.typeId() == QMetaType::QString &&
                              edition.toString() == QStringLiteral("complete"));
    // Waits for the whole update cycle and not only for the check, so no new check can be started
    // from here during an update.
    m_check->setEnabled(!m_model.isChecking() && !m_model.updateCycleActive());
    // Visibility and enabling follow different conditions: if an update is available while a check
    // runs, the button is shown but greyed out. A refusal hides it whatever the status.
    m_install->setVisible(m_model.status().kind() == UpdatePresentation::Status::Kind::available &&
                          m_refusal->text().isEmpty());
    m_install->setEnabled(!m_model.isChecking());
    m_cancel->setVisible(m_model.canCancel());
    const QString message = m_model.statusMessage();
    m_message->setText(message);
    m_message->setAccessibleName(message);
}

void UpdateSettingsSection::setInstallRefusal(const QString& reason) {
    m_refusal->setText(reason);
    m_refusal->setAccessibleName(reason);
    m_refusal->setVisible(!reason.isEmpty());
    // Needed because the install button depends on the text just set. An empty reason lifts the
    // refusal, and the button returns if an update is available.
    refresh();
}

} // namespace hlv
