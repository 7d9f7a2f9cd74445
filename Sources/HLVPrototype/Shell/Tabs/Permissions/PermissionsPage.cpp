/*
 * Lays out the Permissions tab and keeps its widgets in step with PermissionsTabModel. The
 * constructor builds each row once and stores the widgets that vary in m_rows; sync() then fills
 * them from the model, first at the end of construction and again on each changed signal. Clicks
 * go to the model, which passes them to the permission control; the page does not update itself on
 * a click but waits for that signal.
 */
#include "HLVPrototype/Shell/Tabs/Permissions/PermissionsPage.h"

#include "HLVPrototype/Shell/Kit/SettingsWidgets.h"
#include "HLVPrototype/Shell/Kit/SymbolImage.h"
#include "HLVPrototype/Shell/Tabs/Permissions/PermissionControl.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace hlv {

namespace sw = settings_widgets;

// The model is created in the initialiser list because buildRow() and the hint already read texts
// from it. It keeps a reference to the permissions, so they must outlive the page.
PermissionsPage::PermissionsPage(PermissionControl& permissions, const QString& displayName, QWidget* parent)
    : QWidget(parent), m_model(permissions, displayName) {
    setObjectName(QStringLiteral("permissionsSettings"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    column->addWidget(sw::title(QStringLiteral("Permissions"), this));
    auto* introduction = new QLabel(QString::fromUtf8(PermissionsTabModel::introduction), this);
    introduction->setObjectName(QStringLiteral("permissionsIntroduction"));
    introduction->setWordWrap(true);
    introduction->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(introduction);
    column->addWidget(buildRow(Permission::microphone, QStringLiteral("microphone")));
    column->addWidget(buildRow(Permission::keyboardShortcut, QStringLiteral("keyboardShortcut")));
    column->addWidget(buildRow(Permission::automaticPaste, QStringLiteral("automaticPaste")));
    // The text depends on the display name alone and is set once; sync() changes just its
    // visibility.
    m_hint = sw::symbolText(QStringLiteral("plus.app"), m_model.hint(), this);
    m_hint->setObjectName(QStringLiteral("permissionsHint"));
    m_hint->setFont(sw::scaled(m_hint->font(), 0.85));
    m_hint->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(m_hint);
    column->addStretch(1);

    auto* footer = new QHBoxLayout;
    auto* local = sw::symbolText(QStringLiteral("checkmark.shield.fill"),
                                 QString::fromUtf8(PermissionsTabModel::footer), this);
    local->setObjectName(QStringLiteral("permissionsFooter"));
    local->setWordWrap(false);
    sw::setTextColor(local, sw::green);
    footer->addWidget(local);
    footer->addStretch(1);
    auto* refresh = new QPushButton(QStringLiteral("Refresh"), this);
    refresh->setObjectName(QStringLiteral("permissionsRefresh"));
    connect(refresh, &QPushButton::clicked, this, [this] { m_model.refresh(); });
    footer->addWidget(refresh);
    column->addLayout(footer);

    // Connected and synced last: sync() uses m_rows and m_hint, which must be filled by then. The
    // first call is needed because the rows are built without status, symbol or button text.
    connect(&permissions, &PermissionControl::changed, this, [this] { sync(); });
    sync();
}

// The name goes into the card's object name, as in "permissionRow_microphone". The children have
// the same names in each row, such as "status" or "request", so a search for one has to start from
// its card.
QWidget* PermissionsPage::buildRow(Permission permission, const QString& name) {
    auto* frame = sw::card(QStringLiteral("permissionRow_") + name, 12, 28, this);
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(14);
    RowWidgets widgets;
    widgets.icon = new QLabel(frame);
    widgets.icon->setObjectName(QStringLiteral("icon"));
    widgets.icon->setFont(sw::scaled(widgets.icon->font(), 1.6));
    row->addWidget(widgets.icon);
    auto* text = new QVBoxLayout;
    text->setSpacing(3);
    auto* title = sw::headline(m_model.row(permission).title, frame);
    title->setObjectName(QStringLiteral("title"));
    widgets.status = sw::caption(QString(), frame);
    widgets.status->setObjectName(QStringLiteral("status"));
    text->addWidget(title);
    text->addWidget(widgets.status);
    // The stretch gives the texts the spare width and pushes the trailing widgets to the right
    // edge.
    row->addLayout(text, 1);
    widgets.allowed = new QLabel(QStringLiteral("Allowed"), frame);
    widgets.allowed->setObjectName(QStringLiteral("allowed"));
    widgets.allowed->setForegroundRole(QPalette::PlaceholderText);
    row->addWidget(widgets.allowed);
    widgets.request = new QPushButton(frame);
    widgets.request->setObjectName(QStringLiteral("request"));
    // The permission is captured by value, as the parameter is gone when the click comes. The
    // model checks the row again before it acts.
    connect(widgets.request, &QPushButton::clicked, this,
            [this, permission] { m_model.pressButton(permission); });
    row->addWidget(widgets.request);
    widgets.systemSettings = new QPushButton(QStringLiteral("Privacy Settings\u2026"), frame);
    widgets.systemSettings->setObjectName(QStringLiteral("systemSettings"));
    connect(widgets.systemSettings, &QPushButton::clicked, this,
            [this, permission] { m_model.openSystemSettings(permission); });
    row->addWidget(widgets.systemSettings);
    // A copy of plain pointers; the widgets belong to the frame, which the page owns.
    m_rows[permission] = widgets;
    return frame;
}

// Takes a fresh row for each permission and sets every varying property, so no trace of the former
// state remains. A granted permission gets a green symbol and the "Allowed" text with the request
// button hidden; a microphone in the notDetermined phase gets the button "Check Again" instead.
void PermissionsPage::sync() {
    for (auto& [permission, widgets] : m_rows) {
        const auto row = m_model.row(permission);
        widgets.icon->setText(symbolGlyph(row.symbol));
        sw::setTextColor(widgets.icon, row.granted ? sw::green : sw::secondaryColor());
        widgets.status->setText(row.status);
        using Trailing = PermissionsTabModel::Row::Trailing;
        // Both depend on the one trailing value, so the text and the button are not shown
        // together; with neither value both are hidden.
        widgets.allowed->setVisible(row.trailing == Trailing::allowedText);
        widgets.request->setVisible(row.trailing == Trailing::button);
        widgets.request->setText(row.buttonTitle);
        widgets.systemSettings->setVisible(row.showsSystemSettings);
    }
    m_hint->setVisible(m_model.showsHint());
}

} // namespace hlv
