#include "HLVPlatform/Keyboard/QtLocalKeyMonitor.h"
#include "HLVPrototype/Shell/Tabs/General/ShortcutRecorderView.h"
#include "TestSupport/TestHelpers.h"

#include <QWindow>

#include <gtest/gtest.h>

// After gtest: Xlib defines None, which gtest uses as a name.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "XTestKeyboard.h"

#include <vector>

using namespace hlv;
using hlv::test::XTestKeyboard;

namespace {

constexpr int waitMs = 10000;

struct ActiveRecorder {
    std::vector<ShortcutConfiguration> saved;
    ShortcutRecorderView recorder{std::make_unique<QtLocalKeyMonitor>(), HLVDistributionChannel::direct,
                                  [this](const ShortcutConfiguration& c) { saved.push_back(c); }};
    bool ok = false;

    ActiveRecorder() {
        recorder.show();
        recorder.activateWindow();
        ok = test::pumpUntil([&] { return recorder.windowHandle() && recorder.windowHandle()->isActive(); },
                             waitMs);
    }
};

} // namespace

// The recorder on the X server: the keys' codes, labels and modifier bits come from real events.
TEST(ShortcutRecorderOnX11, RecordsAKeyWithAModifierPressedThreeTimes) {
    XTestKeyboard keyboard;
    ASSERT_TRUE(keyboard.ok());
    ActiveRecorder rig;
    ASSERT_TRUE(rig.ok);
    keyboard.press(XK_Control_L);
    for (int i = 0; i < 3; ++i) {
        // Qt takes a press queued right behind a release of the same key at the same server
        // time for auto-repeat; a person's taps are never that close, so each tap waits until
        // the last one was seen.
        ASSERT_TRUE(test::pumpUntil([&] { return rig.recorder.model().confirmations() == i; }, waitMs));
        keyboard.tap(XK_k);
    }
    keyboard.release(XK_Control_L);
    ASSERT_TRUE(test::pumpUntil([&] { return !rig.saved.empty(); }, waitMs));
    EXPECT_EQ(rig.saved.front(),
              (ShortcutConfiguration{ShortcutConfiguration::Kind::key, 40, KeyModifier::control, "K"}));
    EXPECT_FALSE(rig.recorder.isVisible());
}

TEST(ShortcutRecorderOnX11, RecordsAModifierChordThatBeginsWithCommand) {
    XTestKeyboard keyboard;
    ASSERT_TRUE(keyboard.ok());
    ActiveRecorder rig;
    ASSERT_TRUE(rig.ok);
    for (int i = 0; i < 3; ++i) {
        keyboard.press(XK_Super_L);
        keyboard.press(XK_Shift_L);
        keyboard.release(XK_Shift_L);
        keyboard.release(XK_Super_L);
    }
    ASSERT_TRUE(test::pumpUntil([&] { return !rig.saved.empty(); }, waitMs));
    EXPECT_EQ(rig.saved.front(), (ShortcutConfiguration{ShortcutConfiguration::Kind::modifiersOnly, 56,
                                                        KeyModifier::command | KeyModifier::shift, ""}));
}
