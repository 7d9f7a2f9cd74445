#include "HLVPrototype/HLVPrototypeApp.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Defaults/JsonFileUserDefaults.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Paths/XdgPaths.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "HLVPrototype/Settings/HLVAppIdentity.h"

#include <QCoreApplication>
#include <QTimer>

namespace hlv {

namespace {
constexpr auto kReleaseLaunchSmoke = "--hlv-release-launch-smoke";
}

HLVPrototypeApp::HLVPrototypeApp(const QStringList& arguments, QObject* parent)
    : QObject(parent), m_arguments(arguments), m_scheduler(std::make_unique<QtScheduler>()) {
    const QString bundleID = Bundle::main()
                                 .string(QStringLiteral("CFBundleIdentifier"))
                                 .value_or(QStringLiteral("app.halvane.mac"));
    m_defaults = std::make_unique<JsonFileUserDefaults>(XdgPaths::userDefaultsFile(bundleID));
}

HLVPrototypeApp::~HLVPrototypeApp() = default;

int HLVPrototypeApp::launch() {
    Log::info("app", QStringLiteral("event=launch name=%1 edition=%2")
                         .arg(HLVAppIdentity::displayName(), rawValue(currentDistributionEdition())));
    if (m_arguments.contains(QLatin1String(kReleaseLaunchSmoke))) {
        // Only proves the app can start: quit as soon as the event loop runs.
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    }
    return -1;
}

} // namespace hlv
