#pragma once

#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPrototype/Models/Downloads/ModelDownloadPriorityCoordinator.h"
#include "HLVUpdatePolicy/UpdateAdmissionGate.h"

namespace hlv::test {

// What a model manager shares with the rest of the app: settings, notifications (counting the
// inventory changes it posts), virtual time, the download priority and the update gate.
struct ModelManagerSurroundings {
    InMemoryUserDefaults defaults;
    NotificationCenter center;
    int inventoryChanges = 0;
    ObserverToken observation = center.addObserver(QStringLiteral("HLV.ModelInventoryDidChange"),
                                                   [this](const Notification&) { ++inventoryChanges; });
    VirtualScheduler scheduler;
    ModelDownloadPriorityCoordinator priority;
    UpdateAdmissionGate gate;
};

} // namespace hlv::test
