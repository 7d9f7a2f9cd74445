/*
 * Builds a settings view on fakes and in-memory services, so tests can drive the real pages and
 * then compare what was stored. A test fills the inherited settings and history, calls window() to
 * have the host present the view, and reaches the pages through the view pointer. Snapshots from
 * stored() taken before and after an action show whether it changed anything.
 */
#pragma once

#include "FakeTipStore.h"
#include "HLVPlatform/Keyboard/QtLocalKeyMonitor.h"
#include "HLVPlatform/Pasteboard/InMemoryPasteboard.h"
#include "HLVPrototype/Shell/Services/PermissionService.h"
#include "HLVPrototype/Shell/Services/SupportPurchaseManager.h"
#include "HLVPrototype/Shell/Tabs/Permissions/PermissionControl.h"
#include "HLVPrototype/Shell/Windows/SettingsView.h"
#include "HLVPrototype/Shell/Windows/SettingsWindowHost.h"
#include "SettingsRig.h"
#include "ShellFakes.h"
#include "TestSupport/TestHelpers.h"

#include <QVariantMap>

namespace hlv::test {

// The settings window as the app builds it, every tab with its real page, in the host's window.
struct WindowRig : SettingsRig {
    TemporaryBundle bundle;
    InMemoryPasteboard pasteboard;
    PermissionServiceFakes permissionFakes;
    PermissionService permissionService{permissionFakes.collaborators()};
    ServicePermissionControl permissionControl{permissionService};
    RecordingFileRevealer revealer;
    FakeTipStore store;
    SupportPurchaseManager purchases{store, QStringLiteral("app.halvane"), scheduler};
    SettingsView* view = nullptr;
    // Declared last so that it is destroyed first: the view it hosts holds plain pointers to the
    // pasteboard, permission control and revealer above.
    SettingsWindowHost host{[this]() -> std::unique_ptr<QWidget> {
        SettingsView::Parts parts;
        parts.edition = DistributionEdition::complete;
        parts.makeKeyMonitor = [] { return std::make_unique<QtLocalKeyMonitor>(); };
        parts.pasteboard = &pasteboard;
        parts.permissions = &permissionControl;
        parts.revealer = &revealer;
        parts.infoDictionary = [] { return QVariantMap(); };
        parts.addSupportAndCredits(purchases, Bundle::main());
        auto made = std::make_unique<SettingsView>(makeViewModel(), std::move(parts));
        // The host takes ownership on return, so this pointer only observes; it stays null until
        // the factory has run.
        view = made.get();
        return made;
    }};

    QWidget& window() {
        if (!host.hostedSettingsWindow())
            host.presentSettings();
        return *host.hostedSettingsWindow();
    }
    // Everything a change on the page could have stored.
    QVariantMap stored() const {
        QVariantMap values;
        for (const QString& key : defaults.keys())
            values.insert(key, defaults.object(key));
        // Only the count is kept: deleting one of two entries turns 2 into 1.
        values.insert(QStringLiteral("history entries"), static_cast<int>(history.entries().size()));
        return values;
    }
};

} // namespace hlv::test
