#pragma once

#include <QIcon>

#include <vector>

namespace hlv {

class Bundle;

// The names and the icon by which the desktop knows the app's windows: the X11 class (instance
// "halvane", class the display name), the desktop entry and its icon, the title an untitled alert
// shows. Titles stay as the windows set them. The desktop entry that `cmake --install` writes names the same.
struct DesktopIdentity {
    // The desktop entry's file name, the icon's theme name and the windows' instance name.
    static constexpr const char* desktopEntryName = "halvane";

    // The arguments for the Qt application object: argv with "-name halvane" after the program,
    // which Qt's X11 back-end takes as the windows' instance name and removes, unless the user
    // gave a name. The strings are argv's or static; the list ends with a null pointer.
    static std::vector<char*> argumentsWithInstanceName(int argc, char** argv);
    // Once, right after the application object exists and before any window.
    static void apply(const Bundle& bundle);
    // The bundle's icon; the icon theme's when the bundle has none.
    static QIcon applicationIcon(const Bundle& bundle);
};

} // namespace hlv
