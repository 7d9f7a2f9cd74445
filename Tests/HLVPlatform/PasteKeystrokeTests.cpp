#include "HLVPlatform/Events/PasteKeystroke.h"

#include <gtest/gtest.h>

using namespace hlv;

TEST(PasteKeystroke, TerminalsByWindowClassGetCtrlShiftVEveryoneElseCtrlV) {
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
        // xterm has no key for the CLIPBOARD selection by default: Ctrl+V like any other window.
        {"XTerm", PasteKeystroke::controlV},
        {"Gnome-terminal-extra", PasteKeystroke::controlV}, // whole names only
        {"gedit", PasteKeystroke::controlV},
        {"", PasteKeystroke::controlV},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pasteKeystrokeForWindowClass(QString::fromLatin1(c.windowClass)), c.expected)
            << c.windowClass;
}
