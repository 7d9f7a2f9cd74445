/*
 * Checks how the class of a window decides the keystroke that pastes into it, and which clipboard
 * selection that keystroke reads. A class is looked up as a whole name regardless of letter case,
 * with Ctrl+V for names that are not known. For an application, the class of the focused inner
 * window is preferred over that of the top-level window, which counts when no inner class is
 * given.
 */
#include "HLVPlatform/Events/PasteKeystroke.h"

#include <gtest/gtest.h>

using namespace hlv;

// The table pairs near misses with real names: "Gnome-terminal" gives Ctrl+Shift+V, while
// "Gnome-terminal-extra" falls back to Ctrl+V. An empty class takes the same fallback.
TEST(PasteKeystroke, EachWindowClassGetsTheKeystrokeThatPastesThereEveryoneElseCtrlV) {
    const struct {
        const char* windowClass;
        PasteKeystroke expected;
    } cases[] = {
        {"Gnome-terminal", PasteKeystroke::controlShiftV},
        {"gnome-terminal", PasteKeystroke::controlShiftV}, // the case of the letters does not matter
        {"konsole", PasteKeystroke::controlShiftV},
        {"Xfce4-terminal", PasteKeystroke::controlShiftV},
        {"kitty", PasteKeystroke::controlShiftV},
        {"st-256color", PasteKeystroke::controlShiftV},
        // The default terminals of current desktops, by the class their windows carry.
        {"org.gnome.Console", PasteKeystroke::controlShiftV},
        {"Org.gnome.Console", PasteKeystroke::controlShiftV}, // a class with its first letter raised
        {"kgx", PasteKeystroke::controlShiftV},
        {"org.gnome.Ptyxis", PasteKeystroke::controlShiftV},
        {"app.devsuite.Ptyxis", PasteKeystroke::controlShiftV},
        {"Mate-terminal", PasteKeystroke::controlShiftV},
        {"Lxterminal", PasteKeystroke::controlShiftV},
        {"qterminal", PasteKeystroke::controlShiftV},
        {"Terminator", PasteKeystroke::controlShiftV},
        {"Tilix", PasteKeystroke::controlShiftV},
        {"Alacritty", PasteKeystroke::controlShiftV},
        {"org.wezfurlong.wezterm", PasteKeystroke::controlShiftV},
        {"deepin-terminal", PasteKeystroke::controlShiftV},
        {"terminology", PasteKeystroke::controlShiftV},
        {"Sakura", PasteKeystroke::controlShiftV},
        {"Guake", PasteKeystroke::controlShiftV},
        {"Tilda", PasteKeystroke::controlShiftV},
        {"cool-retro-term", PasteKeystroke::controlShiftV},
        {"com.raggesilver.BlackBox", PasteKeystroke::controlShiftV},
        {"com.system76.CosmicTerm", PasteKeystroke::controlShiftV},
        {"org.gnome.Console.Devel", PasteKeystroke::controlV}, // whole names only
        // No key for the clipboard, or Ctrl+V is a command: Shift+Insert, which pastes PRIMARY.
        {"XTerm", PasteKeystroke::shiftInsert},
        {"UXTerm", PasteKeystroke::shiftInsert},
        {"URxvt", PasteKeystroke::shiftInsert},
        {"emacs", PasteKeystroke::shiftInsert},
        {"Gvim", PasteKeystroke::shiftInsert},
        {"Gnome-terminal-extra", PasteKeystroke::controlV}, // whole names only
        {"gedit", PasteKeystroke::controlV},
        {"", PasteKeystroke::controlV},
    };
    for (const auto& c : cases) {
        const PasteKeystroke keystroke = pasteKeystrokeForWindowClass(QString::fromLatin1(c.windowClass));
        EXPECT_EQ(keystroke, c.expected) << c.windowClass;
        // The selection follows from the keystroke: only Shift+Insert reads PRIMARY. The text has
        // to be placed in the selection the key will read, or the window pastes something else.
        EXPECT_EQ(pastesPrimarySelection(keystroke), c.expected == PasteKeystroke::shiftInsert)
            << c.windowClass;
    }
}

// Inside an embedder (tabbed) the key goes to the embedded window that holds the focus.
TEST(PasteKeystroke, TheFocusedWindowInsideAnEmbedderChoosesTheKeystroke) {
    // With "tabbed" outside and "XTerm" focused the answer is Shift+Insert, although "tabbed" by
    // itself is not a terminal. With an empty focused class, the top-level "XTerm" decides.
    const struct {
        const char* topLevel;
        const char* focused;
        PasteKeystroke expected;
    } cases[] = {
        {"tabbed", "XTerm", PasteKeystroke::shiftInsert},
        {"tabbed", "st-256color", PasteKeystroke::controlShiftV},
        {"tabbed", "Surf", PasteKeystroke::controlV},
        {"XTerm", "", PasteKeystroke::shiftInsert}, // the focus is the window's own
    };
    for (const auto& c : cases) {
        // Filled by position: the second value is the top-level class and the fourth the focused
        // one. Both are strings, so exchanging them would still compile and quietly test the
        // reverse.
        const RunningApplication application{1, QString::fromLatin1(c.topLevel), 2,
                                             QString::fromLatin1(c.focused)};
        EXPECT_EQ(pasteKeystrokeFor(application), c.expected) << c.topLevel << " holding " << c.focused;
    }
}

// The exact spelling is fixed here, so changing a name means changing this test as well.
TEST(PasteKeystroke, NamesAsTheUserPressesThem) {
    EXPECT_EQ(pasteKeystrokeName(PasteKeystroke::controlV), "Ctrl+V");
    EXPECT_EQ(pasteKeystrokeName(PasteKeystroke::controlShiftV), "Ctrl+Shift+V");
    EXPECT_EQ(pasteKeystrokeName(PasteKeystroke::shiftInsert), "Shift+Insert");
}
