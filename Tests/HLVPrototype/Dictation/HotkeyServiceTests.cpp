/*
 * Runs the hotkey service against fakes for its three collaborators: a session-wide key tap, a
 * monitor for the application's own windows, and the masking of a lone held modifier. Tests push
 * events into either source and compare the log of callbacks, while a virtual scheduler supplies
 * the time for debounce, double taps and retries. Shortcut and access changes arrive as
 * notifications that the service handles on a later scheduler turn, so a test has to run the
 * scheduler before it looks at the effect. The rest covers how the tap is created, retried,
 * enabled and removed.
 */
#include "HLVPrototype/Dictation/Hotkey/HotkeyService.h"

#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPrototype/Core/SettingValueTypes.h"
#include "TestSupport/TestHelpers.h"

#include <QGuiApplication>
#include <QWindow>

#include <gtest/gtest.h>

#include <vector>

using namespace hlv;
namespace M = ModifierFlags;

namespace {

// A session tap that records what the service asks of it; tests deliver events through it.
class FakeKeyEventTap final : public KeyEventTap {
public:
    bool access = true;
    int failuresLeft = 0; // create() fails this many times
    int createCalls = 0;
    int enableCalls = 0;
    int removeCalls = 0;
    Handler handler;

    bool hasListenAccess() override { return access; }
    bool create(Handler h) override {
        // Counted before the outcome is known, so createCalls includes failed attempts.
        ++createCalls;
        if (failuresLeft > 0) {
            --failuresLeft;
            return false;
        }
        handler = std::move(h);
        return true;
    }
    // The stored handler doubles as the sign that the tap exists: a successful create() sets it
    // and remove() clears it.
    bool exists() const override { return static_cast<bool>(handler); }
    void enable() override { ++enableCalls; }
    // Lets a test observe removal while the service is being destroyed, when the counters of this
    // fake can no longer be read afterwards.
    std::function<void()> onRemove;
    void remove() override {
        ++removeCalls;
        handler = nullptr;
        if (onRemove)
            onRemove();
    }
    void deliver(const KeyboardEvent& event) {
        // Calling an empty std::function would throw. The assertion returns from this helper only,
        // so the test itself carries on after the failure.
        ASSERT_TRUE(handler);
        handler(event);
    }
};

class FakeLocalKeyMonitor final : public LocalKeyMonitor {
public:
    Handler handler;
    int removeCalls = 0;
    void install(Handler h) override { handler = std::move(h); }
    std::function<void()> onRemove;
    void remove() override {
        ++removeCalls;
        handler = nullptr;
        if (onRemove)
            onRemove();
    }
    // Whether the application's window would not get the event.
    bool deliver(const KeyboardEvent& event) { return handler ? handler(event) : false; }
};

// Records each time the service asks for the held modifier to be masked.
class FakeLoneModifierMask final : public LoneModifierMask {
public:
    // Lets a test write the mask into the same log as the callbacks and so check their order.
    std::function<void()> onMask;
    int masks = 0;
    void maskHeldModifier() override {
        ++masks;
        if (onMask)
            onMask();
    }
};

// Without a time the event carries no timestamp, and timing then rests on the scheduler's clock.
// Give the same time to two deliveries to present them as one key event seen twice.
KeyboardEvent keyDown(std::uint16_t code, std::uint64_t flags,
                      std::optional<std::uint32_t> time = std::nullopt) {
    return {KeyboardEvent::keyDown, flags, code, false, time};
}
KeyboardEvent keyUp(std::uint16_t code, std::uint64_t flags,
                    std::optional<std::uint32_t> time = std::nullopt) {
    return {KeyboardEvent::keyUp, flags, code, false, time};
}
KeyboardEvent flagsChanged(std::uint16_t code, std::uint64_t flags,
                           std::optional<std::uint32_t> time = std::nullopt) {
    return {KeyboardEvent::flagsChanged, flags, code, false, time};
}

// Owns the service and what it depends on. The three fakes belong to the service, so the raw
// pointers to them dangle once service is reset. The scheduler and the notification center are
// declared before the service because members are destroyed in reverse order, and it must go
// first.
struct Harness {
    VirtualScheduler scheduler;
    NotificationCenter center;
    FakeKeyEventTap* tap = nullptr;
    FakeLocalKeyMonitor* monitor = nullptr;
    FakeLoneModifierMask* mask = nullptr;
    std::unique_ptr<HotkeyService> service;
    ShortcutConfiguration shortcut = ShortcutConfiguration::commandShiftD();
    std::vector<std::string> calls;

    explicit Harness(bool access = true, int failures = 0) {
        auto t = std::make_unique<FakeKeyEventTap>();
        t->access = access;
        t->failuresLeft = failures;
        // The pointer has to be taken before the unique_ptr is moved into the service.
        tap = t.get();
        auto m = std::make_unique<FakeLocalKeyMonitor>();
        monitor = m.get();
        auto lone = std::make_unique<FakeLoneModifierMask>();
        mask = lone.get();
        service =
            std::make_unique<HotkeyService>(std::move(t), std::move(m), scheduler, center, std::move(lone));
        service->onPress = [this] { calls.push_back("press"); };
        service->onRelease = [this] { calls.push_back("release"); };
        service->onToggle = [this] { calls.push_back("toggle"); };
    }
    void start() {
        // The provider reads the field at each call, so a test can change the shortcut after
        // start() without starting again.
        service->start([this] { return shortcut; });
    }
    // The new value must be in place before the post, and runDue() is needed because the service
    // reacts on a later turn.
    void changeShortcut(ShortcutConfiguration value) {
        shortcut = std::move(value);
        center.post(QString::fromLatin1(hlvShortcutDidChange));
        scheduler.runDue();
    }
};

const std::uint64_t cs = M::command | M::shift;

} // namespace

TEST(HotkeyService, TapEventsFireCallbacksAndAreNeverSwallowed) {
    Harness h;
    h.start();
    ASSERT_TRUE(h.tap->exists());
    h.tap->deliver(keyDown(2, cs));
    // The modifiers are already up when the key is released; the release must still end the press.
    h.tap->deliver(keyUp(2, 0));
    EXPECT_EQ(h.calls, (std::vector<std::string>{"press", "release"}));
}

// Every key the desktop sees is activity, shortcut or not, before the press it may begin; a key
// that both sources see counts once.
TEST(HotkeyService, EveryKeyIsReportedAsActivityBeforeItsTransition) {
    Harness h;
    h.shortcut = ShortcutConfiguration::capsLockKey();
    h.service->onKeyActivity = [&h] { h.calls.push_back("activity"); };
    h.start();
    h.tap->deliver(keyDown(2, 0));
    h.tap->deliver(keyUp(2, 0));
    h.tap->deliver(flagsChanged(57, M::capsLock, 1000));
    // The same event time as the tap's delivery marks this as the same key press, so it adds
    // neither an activity nor a second toggle.
    EXPECT_FALSE(h.monitor->deliver(flagsChanged(57, M::capsLock, 1000)));
    EXPECT_EQ(h.calls, (std::vector<std::string>{"activity", "activity", "activity", "toggle"}));
}

// Alt pressed alone with an Alt shortcut set is masked at once, before anything else the press
// sets off; every other press, and Alt with any other shortcut, is left as it is.
TEST(HotkeyService, APressOfAltAloneIsMaskedOnlyForTheAltShortcuts) {
    using Kind = ShortcutConfiguration::Kind;
    const std::uint64_t alt = M::option;
    // Each row lists the events and the full expected log. Codes 58 and 61 both act as the Alt
    // key. In "keys with Alt" the flag is set but no Alt press event came, so there is a press
    // without a mask. In the double tap row both presses are masked, since the first one cannot
    // know whether a second will follow.
    const struct {
        const char* name;
        ShortcutConfiguration shortcut;
        std::vector<KeyboardEvent> events;
        std::vector<std::string> expected;
    } cases[] = {
        {"Alt held",
         configuration(ShortcutChoice::optionKey),
         {flagsChanged(58, alt), flagsChanged(58, 0), flagsChanged(61, alt), flagsChanged(61, 0)},
         {"mask", "press", "release", "mask", "press", "release"}},
        {"Double tap Alt",
         configuration(ShortcutChoice::doubleTapOption),
         {flagsChanged(58, alt), flagsChanged(58, 0), flagsChanged(61, alt), flagsChanged(61, 0)},
         {"mask", "mask", "toggle"}},
        // Alt with another modifier down is no lone Alt to any window.
        {"Alt held, after Ctrl",
         configuration(ShortcutChoice::optionKey),
         {flagsChanged(59, M::control), flagsChanged(58, M::control | alt)},
         {"press"}},
        {"Alt held, keys with Alt",
         configuration(ShortcutChoice::optionKey),
         {keyDown(0, alt), keyUp(0, alt), flagsChanged(63, alt | M::function)},
         {"press"}},
        {"Right Ctrl held",
         ShortcutConfiguration::fnHeld(),
         {flagsChanged(58, alt), flagsChanged(58, 0)},
         {}},
        {"Alt+Space",
         configuration(ShortcutChoice::optionSpace),
         {flagsChanged(58, alt), keyDown(49, alt)},
         {"press"}},
        {"Ctrl and Alt held",
         {Kind::modifiersOnly, 58, M::control | alt, QStringLiteral("Option")},
         {flagsChanged(58, alt), flagsChanged(59, M::control | alt)},
         {"press"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.shortcut = c.shortcut;
        // Logging the mask next to the callbacks proves that it comes before the press it belongs
        // to.
        h.mask->onMask = [&h] { h.calls.push_back("mask"); };
        h.start();
        for (const KeyboardEvent& event : c.events)
            h.tap->deliver(event);
        EXPECT_EQ(h.calls, c.expected);
    }
}

// The app's own windows have no menu bar, and their key monitor would take the extra key for the
// user's: nothing is struck while one of them has the focus.
TEST(HotkeyService, NoMaskWhileTheAppsOwnWindowHasTheFocus) {
    Harness h;
    h.shortcut = configuration(ShortcutChoice::doubleTapOption);
    h.start();
    QWindow window;
    window.show();
    window.requestActivate();
    // Focus comes from the real window system and takes time. Without it the checks below would
    // say nothing, so the test stops here if the window does not get it.
    ASSERT_TRUE(test::pumpUntil([&] { return QGuiApplication::focusWindow() == &window; }, 5000));
    EXPECT_FALSE(h.monitor->deliver(flagsChanged(58, M::option)));
    EXPECT_FALSE(h.monitor->deliver(flagsChanged(58, 0)));
    EXPECT_EQ(h.mask->masks, 0);
    window.close();
    ASSERT_TRUE(test::pumpUntil([] { return QGuiApplication::focusWindow() == nullptr; }, 5000));
    // The same press through the tap is masked once the focus is gone, which shows that the zero
    // above came from the focus and not from the setup.
    h.tap->deliver(flagsChanged(58, M::option));
    EXPECT_EQ(h.mask->masks, 1);
}

TEST(HotkeyService, LocalMonitorSwallowsOnlyEventsThatCauseATransition) {
    Harness h(/*access=*/false);
    h.start();
    EXPECT_FALSE(h.tap->exists());
    // Shift is missing, so the shortcut does not match and the event is left to the window.
    EXPECT_FALSE(h.monitor->deliver(keyDown(2, M::command)));
    EXPECT_TRUE(h.monitor->deliver(keyDown(2, cs)));
    EXPECT_FALSE(h.monitor->deliver(keyDown(2, cs))); // held: no transition
    EXPECT_TRUE(h.monitor->deliver(keyUp(2, cs)));
    // The press has already ended, so a second key-up causes no transition.
    EXPECT_FALSE(h.monitor->deliver(keyUp(2, cs)));
    EXPECT_EQ(h.calls, (std::vector<std::string>{"press", "release"}));
}

TEST(HotkeyService, TransitionWithoutCallbackStillSwallows) {
    Harness h(false);
    // Swallowing depends on the transition itself, not on whether anyone listens for it.
    h.service->onPress = nullptr;
    h.start();
    EXPECT_TRUE(h.monitor->deliver(keyDown(2, cs)));
    EXPECT_TRUE(h.calls.empty());
}

TEST(HotkeyService, WithoutStartNothingIsHandled) {
    Harness h;
    // The handlers are installed by start(); before that the fake monitor has none and reports the
    // event as not taken.
    EXPECT_FALSE(h.monitor->deliver(keyDown(2, cs)));
    EXPECT_FALSE(h.tap->exists());
}

TEST(HotkeyService, TheProviderIsAskedAtEveryEvent) {
    Harness h(false);
    h.start();
    // No notification is posted here: the next event alone must pick up the new shortcut.
    h.shortcut = ShortcutConfiguration::fnHeld();
    EXPECT_TRUE(h.monitor->deliver(flagsChanged(63, M::function)));
    EXPECT_TRUE(h.monitor->deliver(flagsChanged(63, 0)));
    EXPECT_EQ(h.calls, (std::vector<std::string>{"press", "release"}));
}

TEST(HotkeyService, OneKeySeenByBothSourcesCountsOnce) {
    Harness h;
    h.shortcut = ShortcutConfiguration::capsLockKey();
    h.start();
    // Caps Lock press: the tap and the local monitor each see it, in either order, and
    // the second sight may come after a stall longer than the debounce.
    h.tap->deliver(flagsChanged(57, M::capsLock, 1000));
    // The stall of 0.3 s is longer than the debounce, so only the matching event time can reveal
    // the second delivery as a duplicate.
    h.scheduler.advance(seconds(0.3));
    EXPECT_FALSE(h.monitor->deliver(flagsChanged(57, M::capsLock, 1000)));
    h.scheduler.advance(seconds(0.5));
    // This time the monitor sees the event first, so it causes the transition and swallows it; the
    // tap's later copy must then do nothing.
    EXPECT_TRUE(h.monitor->deliver(flagsChanged(57, 0, 1800)));
    h.scheduler.advance(seconds(0.3));
    h.tap->deliver(flagsChanged(57, 0, 1800));
    EXPECT_EQ(h.calls, (std::vector<std::string>{"toggle", "toggle"}));
}

TEST(HotkeyService, CapsLockDebounceRunsOnTheSchedulersClock) {
    Harness h;
    h.shortcut = ShortcutConfiguration::capsLockKey();
    h.start();
    h.tap->deliver(flagsChanged(57, M::capsLock));
    h.scheduler.advance(seconds(0.1));
    // Only 0.1 s after the accepted event, so it is ignored. It must not restart the interval
    // either, or the next event, 0.02 s later, would be rejected too.
    h.tap->deliver(flagsChanged(57, 0));
    EXPECT_EQ(h.calls.size(), 1u);
    h.scheduler.advance(seconds(0.02)); // 0.12 s after the accepted event
    h.tap->deliver(flagsChanged(57, M::capsLock));
    EXPECT_EQ(h.calls.size(), 2u);
}

TEST(HotkeyService, DoubleTapTimingInVirtualTime) {
    // The gap lies between the two releases. For 0.45 the first comes at 0.05 s, the second press
    // at 0.40 s and its release at 0.50 s, which still toggles; for 0.46 the last release falls at
    // 0.51 s and is too late.
    for (const auto& [gap, toggles] : std::vector<std::pair<double, std::size_t>>{{0.45, 1}, {0.46, 0}}) {
        Harness h;
        h.shortcut = ShortcutConfiguration::optionDoubleTap();
        h.start();
        h.tap->deliver(flagsChanged(58, M::option));
        h.scheduler.advance(seconds(0.05));
        h.tap->deliver(flagsChanged(58, 0));
        h.scheduler.advance(seconds(gap - 0.1));
        h.tap->deliver(flagsChanged(61, M::option));
        h.scheduler.advance(seconds(0.1));
        h.tap->deliver(flagsChanged(61, 0));
        EXPECT_EQ(h.calls.size(), toggles) << gap;
    }
}

TEST(HotkeyService, ShortcutChangeResetsStateAndDisabledRemovesTheTap) {
    Harness h;
    h.start();
    h.tap->deliver(keyDown(2, cs));
    EXPECT_TRUE(h.service->stateMachine().isPressed);
    h.changeShortcut(ShortcutConfiguration::noShortcut());
    // The reset clears the pressed state without reporting a release, as the final log with its
    // single press confirms.
    EXPECT_FALSE(h.service->stateMachine().isPressed);
    EXPECT_FALSE(h.tap->exists());
    EXPECT_EQ(h.tap->removeCalls, 1);
    EXPECT_FALSE(h.monitor->deliver(keyUp(2, 0)));

    h.changeShortcut(ShortcutConfiguration::commandShiftD());
    EXPECT_TRUE(h.tap->exists());
    // The tap was removed, so enabling a shortcut again has to create it a second time.
    EXPECT_EQ(h.tap->createCalls, 2);
    // The key held across the change is not released by it.
    h.tap->deliver(keyUp(2, 0));
    EXPECT_EQ(h.calls, (std::vector<std::string>{"press"}));
}

TEST(HotkeyService, ObserversRunOnALaterTurnAndStopWithTheService) {
    Harness h;
    h.start();
    h.shortcut = ShortcutConfiguration::noShortcut();
    h.center.post(QString::fromLatin1(hlvShortcutDidChange));
    EXPECT_TRUE(h.tap->exists()); // scheduled, not yet run
    h.scheduler.runDue();
    EXPECT_FALSE(h.tap->exists());

    h.center.post(QString::fromLatin1(hlvShortcutDidChange));
    // The post above has left work waiting in the scheduler, so that work outlives the service and
    // must notice that it is gone.
    h.service.reset();
    h.scheduler.runDue(); // must not touch the destroyed service
}

TEST(HotkeyService, NoListenAccessMeansNoTapAndNoRetryUntilGranted) {
    Harness h(false);
    h.start();
    EXPECT_EQ(h.tap->createCalls, 0);
    // Missing access is not treated as a failed attempt: create() is not even called and no retry
    // starts, so 30 s of virtual time change nothing.
    EXPECT_FALSE(h.service->isRetryingTap());
    h.scheduler.advance(seconds(30));
    EXPECT_EQ(h.tap->createCalls, 0);

    h.tap->access = true;
    // Granting access has no effect by itself; this notification is what makes the service look
    // again.
    h.center.post(QString::fromLatin1(hlvInputMonitoringDidChange));
    h.scheduler.runDue();
    EXPECT_TRUE(h.tap->exists());
    h.tap->deliver(keyDown(2, cs));
    EXPECT_EQ(h.calls, (std::vector<std::string>{"press"}));
}

TEST(HotkeyService, ActivationInstallsTheTapOrEnablesTheExistingOne) {
    Harness h(false);
    h.start();
    h.tap->access = true;
    h.service->applicationDidBecomeActive();
    EXPECT_FALSE(h.tap->exists());
    h.scheduler.runDue();
    EXPECT_TRUE(h.tap->exists());
    // A baseline is taken because setting up the tap may already have enabled it; the check is
    // about the one extra call.
    const int enables = h.tap->enableCalls;
    h.service->applicationDidBecomeActive();
    h.scheduler.runDue();
    EXPECT_EQ(h.tap->createCalls, 1);
    EXPECT_EQ(h.tap->enableCalls, enables + 1);
}

TEST(HotkeyService, FailedTapIsRetriedEveryHalfSecondTwentyTimes) {
    struct Case {
        int failures;
        int expectedCreates; // after everything settled
        bool exists;
        int millisecondsToSuccess;
    };
    using std::chrono::milliseconds;
    // The limit is one attempt at start plus 20 retries, so 21 calls. With 20 failures the last
    // retry succeeds at 20 × 500 = 10000 ms; with 100 failures the service gives up without a tap.
    for (const Case c : {Case{1, 2, true, 500}, Case{5, 6, true, 2500}, Case{20, 21, true, 10000},
                         Case{100, 21, false, 0}}) {
        Harness h(true, c.failures);
        h.start();
        EXPECT_EQ(h.tap->createCalls, 1);
        EXPECT_TRUE(h.service->isRetryingTap());
        h.scheduler.advance(milliseconds(499));
        EXPECT_EQ(h.tap->createCalls, 1) << c.failures;
        if (c.exists) {
            // 499 ms have already passed, so this stops 1 ms before the successful retry: for 2500
            // it advances 2000 to reach 2499. The next millisecond must bring the tap.
            h.scheduler.advance(milliseconds(c.millisecondsToSuccess - 500));
            EXPECT_FALSE(h.tap->exists()) << c.failures;
            h.scheduler.advance(milliseconds(1));
            EXPECT_TRUE(h.tap->exists()) << c.failures;
        }
        // A further minute shows that no attempts follow a success or the last allowed retry.
        h.scheduler.advance(seconds(60));
        EXPECT_EQ(h.tap->createCalls, c.expectedCreates) << c.failures;
        EXPECT_EQ(h.tap->exists(), c.exists) << c.failures;
        EXPECT_FALSE(h.service->isRetryingTap()) << c.failures;
    }
}

TEST(HotkeyService, AnotherTriggerDuringRetryStartsNoSecondRetryOrTap) {
    // The three failures are used up by start(), the activation and the notification, so the retry
    // already running succeeds at 0.5 s with the fourth call.
    Harness h(true, 3);
    h.start();
    h.service->applicationDidBecomeActive();
    h.center.post(QString::fromLatin1(hlvInputMonitoringDidChange));
    h.scheduler.runDue(); // both make an attempt of their own, then leave the running retry alone
    EXPECT_EQ(h.tap->createCalls, 3);
    h.scheduler.advance(seconds(0.5));
    EXPECT_TRUE(h.tap->exists());
    h.scheduler.advance(seconds(20));
    EXPECT_EQ(h.tap->createCalls, 4);
}

TEST(HotkeyService, ReconfigurationCancelsTheRetry) {
    Harness h(true, 100);
    h.start();
    h.scheduler.advance(seconds(1.0)); // two retries made
    // One call at start and one each at 0.5 s and 1.0 s. The count must stay at 3 after the
    // shortcut is switched off.
    EXPECT_EQ(h.tap->createCalls, 3);
    h.changeShortcut(ShortcutConfiguration::noShortcut());
    EXPECT_FALSE(h.service->isRetryingTap());
    h.scheduler.advance(seconds(20));
    EXPECT_EQ(h.tap->createCalls, 3);
}

TEST(HotkeyService, TeardownRemovesMonitorObserversAndTap) {
    Harness h;
    h.start();
    // The results go into locals because the fakes are destroyed together with the service.
    bool tapRemoved = false, monitorRemoved = false;
    h.tap->onRemove = [&] { tapRemoved = true; };
    h.monitor->onRemove = [&] { monitorRemoved = true; };
    h.service.reset();
    EXPECT_TRUE(tapRemoved);
    EXPECT_TRUE(monitorRemoved);
    // Nothing observes any more, nothing is scheduled.
    h.center.post(QString::fromLatin1(hlvShortcutDidChange));
    h.center.post(QString::fromLatin1(hlvInputMonitoringDidChange));
    // Posting to a remaining observer would have queued work, so an empty queue shows that both
    // observers are gone.
    EXPECT_EQ(h.scheduler.pendingCount(), 0u);
}
