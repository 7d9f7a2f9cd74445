#include "HLVPlatform/Events/PasteKeystroke.h"

#include <algorithm>
#include <iterator>

namespace hlv {

namespace {

struct WindowClassKeystroke {
    const char* windowClass;
    PasteKeystroke keystroke;
};

// Windows that do not paste on Ctrl+V, by the class of their windows, with the keystroke that
// pastes there out of the box. Sending Ctrl+V to one of them would type a control character
// into the program in it or run a command.
constexpr WindowClassKeystroke windowClassKeystrokes[] = {
    // Terminal emulators that paste the clipboard on Ctrl+Shift+V. GTK 4 and libadwaita
    // terminals name their windows by their application id.
    {"Alacritty", PasteKeystroke::controlShiftV},
    {"app.devsuite.Ptyxis", PasteKeystroke::controlShiftV}, // Ptyxis before it joined GNOME
    {"com.raggesilver.BlackBox", PasteKeystroke::controlShiftV},
    {"com.system76.CosmicTerm", PasteKeystroke::controlShiftV},
    {"cool-retro-term", PasteKeystroke::controlShiftV},
    {"deepin-terminal", PasteKeystroke::controlShiftV},
    {"Gnome-terminal", PasteKeystroke::controlShiftV},
    {"Guake", PasteKeystroke::controlShiftV},
    {"kgx", PasteKeystroke::controlShiftV}, // GNOME Console by its program's name
    {"kitty", PasteKeystroke::controlShiftV},
    {"konsole", PasteKeystroke::controlShiftV},
    {"Lxterminal", PasteKeystroke::controlShiftV},
    {"Mate-terminal", PasteKeystroke::controlShiftV},
    {"org.gnome.Console", PasteKeystroke::controlShiftV},
    {"org.gnome.Ptyxis", PasteKeystroke::controlShiftV},
    {"org.wezfurlong.wezterm", PasteKeystroke::controlShiftV},
    {"qterminal", PasteKeystroke::controlShiftV},
    {"Sakura", PasteKeystroke::controlShiftV},
    {"st-256color", PasteKeystroke::controlShiftV},
    {"terminology", PasteKeystroke::controlShiftV},
    {"Terminator", PasteKeystroke::controlShiftV},
    {"Tilda", PasteKeystroke::controlShiftV},
    {"Tilix", PasteKeystroke::controlShiftV},
    {"Xfce4-terminal", PasteKeystroke::controlShiftV},
    // xterm (also rxvt's class) and rxvt-unicode paste PRIMARY on Shift+Insert and bind no key
    // to the clipboard; in Emacs Ctrl+V scrolls and Shift+Insert yanks; gvim inserts the next
    // key literally on Ctrl+V.
    {"XTerm", PasteKeystroke::shiftInsert},
    {"UXTerm", PasteKeystroke::shiftInsert},
    {"URxvt", PasteKeystroke::shiftInsert},
    {"Rxvt", PasteKeystroke::shiftInsert},
    {"Emacs", PasteKeystroke::shiftInsert},
    {"Gvim", PasteKeystroke::shiftInsert},
};

} // namespace

PasteKeystroke pasteKeystrokeForWindowClass(const QString& windowClass) {
    const auto found = std::find_if(std::begin(windowClassKeystrokes), std::end(windowClassKeystrokes),
                                    [&](const WindowClassKeystroke& entry) {
                                        return windowClass.compare(QLatin1String(entry.windowClass),
                                                                   Qt::CaseInsensitive) == 0;
                                    });
    return found == std::end(windowClassKeystrokes) ? PasteKeystroke::controlV : found->keystroke;
}

PasteKeystroke pasteKeystrokeFor(const RunningApplication& application) {
    return pasteKeystrokeForWindowClass(application.focusedWindowClass.isEmpty()
                                            ? application.bundleIdentifier
                                            : application.focusedWindowClass);
}

QString pasteKeystrokeName(PasteKeystroke keystroke) {
    switch (keystroke) {
    case PasteKeystroke::controlV:
        break;
    case PasteKeystroke::controlShiftV:
        return QStringLiteral("Ctrl+Shift+V");
    case PasteKeystroke::shiftInsert:
        return QStringLiteral("Shift+Insert");
    }
    return QStringLiteral("Ctrl+V");
}

QString pasteKeystrokeName(std::optional<PasteKeystroke> keystroke) {
    return keystroke ? pasteKeystrokeName(*keystroke) : QStringLiteral("that window\u2019s own paste key");
}

} // namespace hlv
