// The Alt shortcuts on a real X server: the window the user types in never sees Alt pressed and
// released alone, which toolkits take for "give the keyboard to the menu bar".
#include "HLVPlatform/Events/X11LoneModifierMask.h"
#include "HLVPlatform/Events/X11PasteEventPoster.h"
#include "HLVPlatform/Keyboard/QtLocalKeyMonitor.h"
#include "HLVPlatform/Keyboard/XInput2KeyEventTap.h"
#include "HLVPlatform/Pasteboard/X11Pasteboard.h"
#include "HLVPlatform/Scheduling/QtScheduler.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPlatform/Workspace/X11Workspace.h"
#include "HLVPlatform/X11/X11Connection.h"
#include "HLVPrototype/Core/SettingValueTypes.h"
#include "HLVPrototype/Dictation/Hotkey/HotkeyService.h"
#include "HLVPrototype/Dictation/Insertion/TextInsertionService.h"
#include "TestSupport/TestHelpers.h"

#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

// After gtest: Xlib defines None, which gtest uses as a name.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "ForeignWindow.h"
#include "WindowProperties.h"
#include "XTestKeyboard.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace hlv;
using hlv::test::ForeignWindow;
using hlv::test::XTestKeyboard;

namespace {

// Real X round trips between clients and a program starting; generous for a loaded machine.
constexpr int kWaitMs = 20000;

struct Preset {
    const char* name;
    ShortcutConfiguration shortcut;
    // The user's keys, in order (true: press), and the transitions they make.
    std::vector<std::pair<KeySym, bool>> keys;
    std::vector<std::string> transitions;
};

const std::vector<Preset>& altPresets() {
    static const std::vector<Preset> presets{
        {"Alt held",
         configuration(ShortcutChoice::optionKey),
         {{XK_Alt_L, true}, {XK_Alt_L, false}},
         {"press", "release"}},
        // Start and stop: four lone Alt taps, across both Alt keys.
        {"Double tap Alt",
         configuration(ShortcutChoice::doubleTapOption),
         {{XK_Alt_L, true},
          {XK_Alt_L, false},
          {XK_Alt_R, true},
          {XK_Alt_R, false},
          {XK_Alt_L, true},
          {XK_Alt_L, false},
          {XK_Alt_L, true},
          {XK_Alt_L, false}},
         {"toggle", "toggle"}},
    };
    return presets;
}

// The app's shortcut service as the app wires it on X11: the session tap, the local monitor and
// the mask share the record of the keys this process posts.
struct ShortcutRig {
    std::shared_ptr<X11Connection> connection = X11Connection::open();
    std::shared_ptr<OwnPostedKeyEvents> ownKeyEvents = std::make_shared<OwnPostedKeyEvents>();
    VirtualScheduler hotkeyTime;
    NotificationCenter center;
    std::unique_ptr<HotkeyService> service;
    std::vector<std::string> transitions;
    int keysHeard = 0;

    explicit ShortcutRig(ShortcutConfiguration shortcut) {
        service =
            std::make_unique<HotkeyService>(std::make_unique<XInput2KeyEventTap>(ownKeyEvents, QByteArray()),
                                            std::make_unique<QtLocalKeyMonitor>(), hotkeyTime, center,
                                            std::make_unique<X11LoneModifierMask>(connection, ownKeyEvents));
        service->onPress = [this] { transitions.push_back("press"); };
        service->onRelease = [this] { transitions.push_back("release"); };
        service->onToggle = [this] { transitions.push_back("toggle"); };
        service->onKeyActivity = [this] { ++keysHeard; };
        service->start([shortcut] { return shortcut; });
    }

    // A hand on a key is far slower than the app, which can answer a press only once it heard it
    // (the tap's events come after the server delivered the key): the user moves on once it has.
    // A release that beats the app to it reaches the window after a lone press.
    bool userKey(XTestKeyboard& keyboard, KeySym key, bool down) {
        const int before = keysHeard;
        down ? keyboard.press(key) : keyboard.release(key);
        return test::pumpUntil([&] { return keysHeard > before; }, kWaitMs);
    }
};

std::vector<ForeignWindow::Key> withoutKeycode(std::vector<ForeignWindow::Key> keys, unsigned keycode) {
    std::erase_if(keys, [&](const ForeignWindow::Key& key) { return key.keycode == keycode; });
    return keys;
}

TEST(AltShortcutOnX11, TheFocusedWindowNeverSeesALoneAltAndTheShortcutStillWorks) {
    for (const Preset& preset : altPresets()) {
        SCOPED_TRACE(preset.name);
        XTestKeyboard keyboard;
        ASSERT_TRUE(keyboard.ok());
        ForeignWindow window;
        ShortcutRig rig(preset.shortcut);
        ASSERT_NE(rig.connection, nullptr);
        std::vector<ForeignWindow::Key> typed;
        for (const auto& [key, down] : preset.keys) {
            ASSERT_TRUE(rig.userKey(keyboard, key, down));
            typed.push_back({down, keyboard.keycode(key)});
        }
        // The keys struck in between are not the user's: no activity, no broken double tap.
        EXPECT_EQ(rig.transitions, preset.transitions);
        EXPECT_EQ(rig.keysHeard, static_cast<int>(preset.keys.size()));

        const std::vector<ForeignWindow::Key> seen = window.drain();
        EXPECT_EQ(test::loneTaps(seen, keyboard.keycode(XK_Alt_L)), 0);
        EXPECT_EQ(test::loneTaps(seen, keyboard.keycode(XK_Alt_R)), 0);
        // The window got every key of the user's, in order, and besides them only a key that
        // types nothing.
        const unsigned neutral = neutralKeycode(rig.connection->display());
        ASSERT_NE(neutral, 0u);
        EXPECT_EQ(withoutKeycode(seen, neutral), typed);
    }
}

TEST(AltShortcutOnX11, ThePasteMakesNoLoneAltOfAnAltTheUserHolds) {
    XTestKeyboard keyboard;
    ForeignWindow window;
    auto connection = X11Connection::open();
    ASSERT_NE(connection, nullptr);
    X11PasteEventPoster poster(connection, std::make_shared<OwnPostedKeyEvents>());
    const RunningApplication target{::getpid(), QStringLiteral("HLVForeignWindow"), window.window()};

    // A live paste while the Alt shortcut is held: the paste lets go of Alt and presses it again.
    keyboard.press(XK_Alt_L);
    ASSERT_TRUE(poster.postPaste(target));
    keyboard.release(XK_Alt_L);
    const std::vector<ForeignWindow::Key> seen = window.drain();
    const unsigned alt = keyboard.keycode(XK_Alt_L), v = keyboard.keycode(XK_v);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), ForeignWindow::Key{true, v}), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), ForeignWindow::Key{true, alt}), 2);
    EXPECT_EQ(test::loneTaps(seen, alt), 0);
}

// The Alt shortcut into a real Qt editor with a menu bar, the whole way: the gesture, the paste
// of the dictation, then a key the user types, and the editor saves what it holds.
TEST(AltShortcutOnX11, TheDictationAndTheNextKeyLandInAnEditorWithAMenuBar) {
    const QString executable = QStandardPaths::findExecutable(QStringLiteral("featherpad"));
    ASSERT_FALSE(executable.isEmpty()) << "featherpad is not installed (see scripts/apt-packages.txt)";
    for (const Preset& preset : altPresets()) {
        SCOPED_TRACE(preset.name);
        QTemporaryDir home;
        const QString document = home.filePath(QStringLiteral("note.txt"));
        {
            QFile empty(document);
            ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
        }
        QProcess editor;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        // No session bus: nor one started for it.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        editor.setProcessEnvironment(environment);
        editor.start(executable, {QStringLiteral("--standalone"), document});
        ASSERT_TRUE(editor.waitForStarted());
        const struct Stop {
            QProcess& process;
            ~Stop() {
                process.kill();
                process.waitForFinished();
            }
        } stop{editor};

        ShortcutRig rig(preset.shortcut);
        ASSERT_NE(rig.connection, nullptr);
        Display* display = rig.connection->display();
        std::vector<Window> windows;
        ASSERT_TRUE(test::pumpUntil(
            [&] { return !(windows = test::viewableWindowsOf(display, editor.processId())).empty(); },
            kWaitMs));
        // There is no window manager: focus the editor and name it the active window ourselves.
        XSetInputFocus(display, windows.front(), RevertToParent, CurrentTime);
        const long active = static_cast<long>(windows.front());
        XChangeProperty(display, DefaultRootWindow(display),
                        XInternAtom(display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&active), 1);
        rig.connection->sync();

        XTestKeyboard keyboard;
        for (const auto& [key, down] : preset.keys)
            ASSERT_TRUE(rig.userKey(keyboard, key, down));
        ASSERT_EQ(rig.transitions, preset.transitions);

        X11Pasteboard pasteboard(rig.connection, QGuiApplication::clipboard());
        X11Workspace workspace(rig.connection);
        X11PasteEventPoster poster(rig.connection, rig.ownKeyEvents);
        QtScheduler scheduler;
        TextInsertionService insertion(pasteboard, workspace, poster, scheduler, [] { return true; });
        const QString dictation = QStringLiteral("Dictated into the editor %1.").arg(::getpid());
        EXPECT_EQ(test::await(insertion.insertFinalText(dictation, insertion.editingApplication())),
                  TextDeliveryResult::insertionSent);
        // The editor read the transcript before the clipboard came back.
        EXPECT_EQ(test::await(insertion.pasteCleanup().finish()),
                  TextDeliveryResult::insertedAndClipboardRestored);

        // The user's next key; then Escape (it leaves a menu bar that has the keyboard) and Ctrl+S.
        keyboard.tap(XK_z);
        keyboard.tap(XK_Escape);
        keyboard.press(XK_Control_L);
        keyboard.tap(XK_s);
        keyboard.release(XK_Control_L);
        QByteArray saved;
        EXPECT_TRUE(test::pumpUntil(
            [&] {
                QFile file(document);
                return file.open(QIODevice::ReadOnly) && !(saved = file.readAll()).isEmpty();
            },
            kWaitMs));
        // The editor ends a saved file with a line break.
        EXPECT_EQ(saved, dictation.toUtf8() + "z\n");
    }
}

} // namespace
