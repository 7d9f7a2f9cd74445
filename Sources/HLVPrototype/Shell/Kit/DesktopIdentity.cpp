#include "HLVPrototype/Shell/Kit/DesktopIdentity.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPrototype/Core/HLVAppIdentity.h"

#include <QFileInfo>
#include <QGuiApplication>

#include <cstring>

namespace hlv {

std::vector<char*> DesktopIdentity::argumentsWithInstanceName(int argc, char** argv) {
    static char nameOption[] = "-name";
    static char instanceName[] = "halvane";
    std::vector<char*> arguments(argv, argv + argc);
    bool named = false;
    for (int i = 1; i < argc; ++i)
        named = named || std::strcmp(argv[i], "-name") == 0 || std::strcmp(argv[i], "--name") == 0;
    if (!named)
        arguments.insert(arguments.begin() + (argc > 0 ? 1 : 0), {nameOption, instanceName});
    arguments.push_back(nullptr);
    return arguments;
}

void DesktopIdentity::apply(const Bundle& bundle) {
    const QString name = HLVAppIdentity::displayName(bundle.infoDictionary());
    // Qt's X11 back-end takes the windows' class from the application name (the desktop entry's
    // StartupWMClass), and titles a window that has none with it. No display name is set: Qt would
    // add it after every title, and the titles name the app where they should already.
    QCoreApplication::setApplicationName(name);
    QGuiApplication::setDesktopFileName(QLatin1String(desktopEntryName));
    QGuiApplication::setWindowIcon(applicationIcon(bundle));
}

QIcon DesktopIdentity::applicationIcon(const Bundle& bundle) {
    const QString path = bundle.resourcePath(QStringLiteral("Icons/") + QLatin1String(desktopEntryName) +
                                             QStringLiteral(".svg"));
    if (QFileInfo(path).isFile()) {
        const QIcon icon(path);
        if (!icon.isNull())
            return icon;
    }
    return QIcon::fromTheme(QLatin1String(desktopEntryName));
}

} // namespace hlv
