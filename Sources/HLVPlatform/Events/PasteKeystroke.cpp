#include "HLVPlatform/Events/PasteKeystroke.h"

#include <algorithm>
#include <iterator>

namespace hlv {

namespace {

// Terminal emulators that paste the CLIPBOARD selection on Ctrl+Shift+V out of the box, by the
// class of their windows. Not here: xterm and rxvt, which bind no key to the CLIPBOARD selection
// by default (their Shift+Insert pastes PRIMARY), so no keystroke of ours would paste there.
constexpr const char* terminalWindowClasses[] = {
    "Alacritty",  "Gnome-terminal", "Guake",         "kitty",
    "konsole",    "Lxterminal",     "Mate-terminal", "org.wezfurlong.wezterm",
    "qterminal",  "Sakura",         "st-256color",   "terminology",
    "Terminator", "Tilda",          "Tilix",         "Xfce4-terminal",
};

} // namespace

PasteKeystroke pasteKeystrokeForWindowClass(const QString& windowClass) {
    const bool terminal = std::any_of(
        std::begin(terminalWindowClasses), std::end(terminalWindowClasses),
        [&](const char* name) { return windowClass.compare(QLatin1String(name), Qt::CaseInsensitive) == 0; });
    return terminal ? PasteKeystroke::controlShiftV : PasteKeystroke::controlV;
}

} // namespace hlv
