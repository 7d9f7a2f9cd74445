/*
 * Sends keys through the X server and checks both what the key sources and HotkeyService report
 * and what the focused window still receives. ServiceRig wires a service to a stalling tap and a
 * stalling monitor that share one VirtualScheduler with it, and records its callbacks as strings.
 * Two clocks are in play: keys travel in real time, so the tests wait for them with pumpUntil,
 * while the service's timing follows the scheduler, which the tests and the stalling wrappers
 * advance. The window that is to hold the focus is created before any key is sent. A later key, or
 * the window's own record, marks when earlier keys have come through.
 */
#include "HLVPlatform/Keyboard/QtLocalKeyMonitor.h"
#include "HLVPlatform/Keyboard/XInput2KeyEventTap.h"
#include "HLVPlatform/Notifications/NotificationCenter.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPrototype/Dictation/Hotkey/HotkeyService.h"
#include "TestSupport/TestHelpers.h"

#include <QKeyEvent>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

// After gtest: Xlib defines None, which gtest uses as a name.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "ForeignWindow.h"
#include "XTestKeyboard.h"

#include <vector>

using namespace hlv;
using hlv::test::ForeignWindow;
using hlv::test::XTestKeyboard;
namespace K = KeyModifier;

namespace {

// Real milliseconds, for things that must happen. The shorter quietMs is for things that must not,
// where a passing run spends the whole wait.
constexpr int waitMs = 10000;
// Long enough for a key event that should not come to have arrived if it did.
constexpr int quietMs = 1000;

// Our own window, for the application-local monitor.
class RecordingWidget : public QWidget {
public:
    std::vector<std::pair<bool, int>> keys; // press?, Qt key
protected:
    void keyPressEvent(QKeyEvent* e) override { keys.emplace_back(true, e->key()); }
    void keyReleaseEvent(QKeyEvent* e) override { keys.emplace_back(false, e->key()); }
};

// Lets virtual time pass before every event a source hands on, as a busy main thread would.
class StallingTap final : public KeyEventTap {
public:
    StallingTap(VirtualScheduler& scheduler, Duration stall)
        : m_tap(std::make_shared<OwnPostedKeyEvents>(), QByteArray()), m_scheduler(scheduler),
          m_stall(stall) {}
    bool hasListenAccess() override { return m_tap.hasListenAccess(); }
    // The lambda keeps its own copy of the handler but points back to this object, so the wrapper
    // must stay at one address while the tap can still deliver.
    bool create(Handler handler) override {
        return m_tap.create([this, handler](const KeyboardEvent& e) {
            // The clock moves before the handler runs, and the event is passed on unchanged. The
            // service therefore handles a key later than it happened, while the event still
            // carries its original serverTime.
            m_scheduler.advance(m_stall);
            handler(e);
        });
    }
    bool exists() const override { return m_tap.exists(); }
    void enable() override { m_tap.enable(); }
    void remove() override { m_tap.remove(); }

private:
    XInput2KeyEventTap m_tap;
    VirtualScheduler& m_scheduler;
    Duration m_stall;
};

// The same delay for the application-local source. A key seen by both sources moves the shared
// clock twice: with a stall of 0.3 s, by 0.6 s in all.
class StallingMonitor final : public LocalKeyMonitor {
public:
    StallingMonitor(VirtualScheduler& scheduler, Duration stall) : m_scheduler(scheduler), m_stall(stall) {}
    void install(Handler handler) override {
        m_monitor.install([this, handler](const KeyboardEvent& e) {
            m_scheduler.advance(m_stall);
            // This handler has a result, unlike the tap's. It must go back to the monitor, or the
            // service's decision to swallow a key would be lost.
            return handler(e);
        });
    }
    void remove() override { m_monitor.remove(); }

private:
    QtLocalKeyMonitor m_monitor;
    VirtualScheduler& m_scheduler;
    Duration m_stall;
};

struct ServiceRig {
    // Declared before the service so that it is destroyed after it: the tap and monitor the
    // service owns hold references to this scheduler.
    VirtualScheduler scheduler;
    NotificationCenter center;
    std::unique_ptr<HotkeyService> service;
    ShortcutConfiguration shortcut;
    std::vector<std::string> calls;

    explicit ServiceRig(ShortcutConfiguration value, Duration stall = Duration::zero())
        : shortcut(std::move(value)) {
        service = std::make_unique<HotkeyService>(std::make_unique<StallingTap>(scheduler, stall),
                                                  std::make_unique<StallingMonitor>(scheduler, stall),
                                                  scheduler, center);
        service->onPress = [this] { calls.push_back("press"); };
        service->onRelease = [this] { calls.push_back("release"); };
        service->onToggle = [this] { calls.push_back("toggle"); };
        // Started last, once the callbacks are in place. The service gets a function that reads
        // the rig's shortcut, not a fixed value.
        service->start([this] { return shortcut; });
    }
};

TEST(XInput2KeyEventTap, SeesEveryKeyOfAnotherClientsWindowWithoutTakingIt) {
    XTestKeyboard keyboard;
    ASSERT_TRUE(keyboard.ok());
    ForeignWindow window;

    XInput2KeyEventTap tap(std::make_shared<OwnPostedKeyEvents>(), QByteArray());
    ASSERT_TRUE(tap.hasListenAccess());
    std::vector<KeyboardEvent> events;
    ASSERT_TRUE(tap.create([&](const KeyboardEvent& e) { events.push_back(e); }));
    ASSERT_TRUE(tap.exists());

    keyboard.press(XK_Super_L);
    keyboard.press(XK_Shift_L);
    keyboard.tap(XK_d);
    keyboard.release(XK_Shift_L);
    keyboard.release(XK_Super_L);
    keyboard.press(XK_Alt_L);
    keyboard.release(XK_Alt_L);
    keyboard.press(XK_Control_R);
    keyboard.release(XK_Control_R);
    // Five keys, each pressed and released, make ten events.
    ASSERT_TRUE(test::pumpUntil([&] { return events.size() >= 10; }, waitMs)) << events.size();

    std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint16_t>> seen;
    for (const auto& e : events) {
        seen.emplace_back(e.type, e.modifierFlags, e.keyCode);
        EXPECT_TRUE(e.serverTime.has_value());
        EXPECT_FALSE(e.isAutoRepeat);
    }
    // Modifiers report flagsChanged for press and release alike, with the flags as they stand
    // after the change. So {F, command, 56} is Shift going up while Super is still held, and {F,
    // 0, 55} is Super going up last. Super maps to command, Alt to option and right Control to
    // function.
    const auto F = KeyboardEvent::flagsChanged;
    const std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint16_t>> expected{
        {F, K::command, 55},
        {F, K::command | K::shift, 56},
        {KeyboardEvent::keyDown, K::command | K::shift, 2},
        {KeyboardEvent::keyUp, K::command | K::shift, 2},
        {F, K::command, 56},
        {F, 0, 55},
        {F, K::option, 58},
        {F, 0, 58},
        {F, K::function, 63},
        {F, 0, 63},
    };
    EXPECT_EQ(seen, expected);

    // The focused window got all twenty presses and releases, in order.
    const std::vector<ForeignWindow::Key> keys = window.drain();
    // X keycodes depend on the server's keymap, so they are looked up from the keysyms.
    const unsigned super = keyboard.keycode(XK_Super_L), shift = keyboard.keycode(XK_Shift_L),
                   d = keyboard.keycode(XK_d), alt = keyboard.keycode(XK_Alt_L),
                   rctl = keyboard.keycode(XK_Control_R);
    const std::vector<ForeignWindow::Key> expectedKeys{
        {true, super},  {true, shift}, {true, d},    {false, d},   {false, shift},
        {false, super}, {true, alt},   {false, alt}, {true, rctl}, {false, rctl}};
    EXPECT_EQ(keys, expectedKeys);

    tap.remove();
    EXPECT_FALSE(tap.exists());
    keyboard.tap(XK_a);
    // drain() returns everything since the window was made: the ten earlier entries plus the press
    // and release of A. Waiting for them first proves the key was really sent before the tap's
    // silence is checked.
    ASSERT_TRUE(test::pumpUntil([&] { return window.drain().size() == 12; }, waitMs));
    EXPECT_FALSE(test::pumpUntil([&] { return events.size() > 10; }, quietMs));
    EXPECT_EQ(events.size(), 10u);
}

TEST(HotkeyServiceOnX11, FiresForTheShortcutWhileTheFocusedWindowGetsEveryKey) {
    XTestKeyboard keyboard;
    ForeignWindow window;
    ServiceRig rig(ShortcutConfiguration::commandShiftD());

    keyboard.press(XK_Super_L);
    keyboard.press(XK_Shift_L);
    keyboard.press(XK_d);
    ASSERT_TRUE(test::pumpUntil([&] { return rig.calls.size() == 1; }, waitMs));
    EXPECT_EQ(rig.calls, (std::vector<std::string>{"press"}));
    keyboard.release(XK_Super_L); // released before the key: still a release
    keyboard.release(XK_Shift_L);
    keyboard.release(XK_d);
    ASSERT_TRUE(test::pumpUntil([&] { return rig.calls.size() == 2; }, waitMs));
    EXPECT_EQ(rig.calls, (std::vector<std::string>{"press", "release"}));
    // A plain D is not the shortcut.
    keyboard.tap(XK_d);
    // Six transitions from the shortcut and two from the plain D.
    ASSERT_TRUE(test::pumpUntil([&] { return window.drain().size() == 8; }, waitMs));
    EXPECT_EQ(rig.calls.size(), 2u);
}

TEST(HotkeyServiceOnX11, DoubleTapOfOptionAcrossBothAltKeys) {
    XTestKeyboard keyboard;
    ForeignWindow window;
    ServiceRig rig(ShortcutConfiguration::optionDoubleTap());
    keyboard.tap(XK_Alt_L);
    keyboard.tap(XK_Alt_R);
    // One tap on each side makes a pair, so left and right Alt count as the same modifier.
    ASSERT_TRUE(test::pumpUntil([&] { return rig.calls.size() == 1; }, waitMs));
    // A third tap starts a new pair, whose second tap comes too late.
    keyboard.tap(XK_Alt_L);
    ASSERT_TRUE(test::pumpUntil([&] { return window.drain().size() == 6; }, waitMs));
    // This rig has no stall, so this is the only step in the test that moves the virtual clock. It
    // separates the third tap from the fourth without a real wait.
    rig.scheduler.advance(seconds(0.5));
    keyboard.tap(XK_Alt_L);
    ASSERT_TRUE(test::pumpUntil([&] { return window.drain().size() == 8; }, waitMs));
    EXPECT_EQ(rig.calls, (std::vector<std::string>{"toggle"}));
}

// A constructor cannot use ASSERT_TRUE, so the outcome of the wait is left in ok, which a test
// must check before it sends keys.
class ActiveRecordingWidget {
public:
    ActiveRecordingWidget() {
        widget.setFocusPolicy(Qt::StrongFocus);
        widget.resize(200, 100);
        widget.show();
        widget.activateWindow();
        // windowHandle() is null until the native window exists, hence the check before
        // isActive().
        ok = test::pumpUntil([&] { return widget.windowHandle() && widget.windowHandle()->isActive(); },
                             waitMs);
        widget.setFocus();
    }
    // Searches the whole record, so it tells whether a transition arrived, not when or how often.
    bool saw(bool press, int key) const {
        return std::find(widget.keys.begin(), widget.keys.end(), std::make_pair(press, key)) !=
               widget.keys.end();
    }
    RecordingWidget widget;
    bool ok = false;
};

// A session tap that is never allowed: the application-local monitor serves alone.
class NoAccessTap final : public KeyEventTap {
public:
    bool hasListenAccess() override { return false; }
    bool create(Handler) override { return false; }
    bool exists() const override { return false; }
    void enable() override {}
    void remove() override {}
};

} // namespace

TEST(HotkeyServiceOnX11, OwnWindowKeySeenByBothSourcesTogglesOnce) {
    XTestKeyboard keyboard;
    ActiveRecordingWidget own;
    ASSERT_TRUE(own.ok);
    // Each sight comes well after the debounce, so only recognising the second sight as the
    // same key keeps it from toggling again.
    ServiceRig rig(ShortcutConfiguration::capsLockKey(), seconds(0.3));
    keyboard.tap(XK_Caps_Lock);
    // A follows Caps Lock as a marker: once the widget has its release, the local monitor has
    // already handled the lock key.
    keyboard.tap(XK_a);
    ASSERT_TRUE(test::pumpUntil([&] { return own.saw(false, Qt::Key_A); }, waitMs));
    // The tap's sight of the last key may still be on its way.
    EXPECT_FALSE(test::pumpUntil([&] { return rig.calls.size() > 1; }, quietMs));
    EXPECT_EQ(rig.calls, (std::vector<std::string>{"toggle"}));
    EXPECT_TRUE(own.saw(true, Qt::Key_A));

    // Switch the lock back off for the tests after us.
    keyboard.tap(XK_Caps_Lock);
    // A second, genuine tap must toggle again, which shows that matching the two sights of one key
    // does not suppress the next press.
    ASSERT_TRUE(test::pumpUntil([&] { return rig.calls.size() == 2; }, waitMs));
}

TEST(HotkeyServiceOnX11, LocalMonitorSwallowsOnlyTheShortcutsTransitions) {
    XTestKeyboard keyboard;
    ActiveRecordingWidget own;
    ASSERT_TRUE(own.ok);
    VirtualScheduler scheduler;
    NotificationCenter center;
    HotkeyService service(std::make_unique<NoAccessTap>(), std::make_unique<QtLocalKeyMonitor>(), scheduler,
                          center);
    std::vector<std::string> calls;
    service.onPress = [&] { calls.push_back("press"); };
    service.onRelease = [&] { calls.push_back("release"); };
    service.start([] { return ShortcutConfiguration::commandShiftD(); });

    keyboard.press(XK_Super_L);
    keyboard.press(XK_Shift_L);
    keyboard.tap(XK_d);
    keyboard.release(XK_Shift_L);
    keyboard.release(XK_Super_L);
    keyboard.tap(XK_a);
    // Keys reach the widget in order, so after A's release a missing D was swallowed and is not
    // merely late.
    ASSERT_TRUE(test::pumpUntil([&] { return own.saw(false, Qt::Key_A); }, waitMs));
    EXPECT_EQ(calls, (std::vector<std::string>{"press", "release"}));
    EXPECT_FALSE(own.saw(true, Qt::Key_D));
    // The release is withheld along with the press, so the widget never gets half of a key.
    EXPECT_FALSE(own.saw(false, Qt::Key_D));
    // Shift is part of the shortcut but still reaches the widget; only the D transitions are held
    // back.
    EXPECT_TRUE(own.saw(true, Qt::Key_Shift));
    EXPECT_TRUE(own.saw(false, Qt::Key_Shift));
    EXPECT_TRUE(own.saw(true, Qt::Key_A));
}
