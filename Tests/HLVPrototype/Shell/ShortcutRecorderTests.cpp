/*
 * Plays scripted key presses into a shortcut recorder sheet and checks what it shows, counts and
 * saves. RecorderRig opens the sheet over a window; play splits a script into steps, looks each
 * key up in kKeys and has send deliver it as a Qt key event. Results come back through the save
 * callback, the dialog's finished signal and the sheet's labels. Delivery is synchronous, so tests
 * read the results right after play. Confirmations pile up inside a sheet, so each script gets a
 * fresh rig.
 */
#include "HLVPlatform/Keyboard/QtLocalKeyMonitor.h"
#include "HLVPrototype/Shell/Tabs/General/ShortcutRecorderView.h"
#include "TabPicture.h"

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QWindow>

#include <gtest/gtest.h>

// After gtest: Xlib defines None, which gtest uses as a name.
#include <X11/keysym.h>

#include <sstream>

using namespace hlv;

namespace {

using Kind = ShortcutConfiguration::Kind;
namespace M = KeyModifier;

// A key as the X11 platform hands it to Qt: the X key code as the scan code, the key's symbol
// as the native virtual key, and Qt's own key.
struct PhysicalKey {
    // The token scripts use. It must not start with + or - or end with *, since play takes those
    // as marks.
    const char* name;
    unsigned xKeycode;
    unsigned long keysym;
    int qtKey;
};

// Left and right Ctrl share one Qt key and differ only in X key code and symbol, so a recorder
// that looked at the Qt key alone could not pass the right Control case.
constexpr PhysicalKey kKeys[] = {
    {"ctrl", 37, XK_Control_L, Qt::Key_Control},
    {"rctrl", 105, XK_Control_R, Qt::Key_Control},
    {"shift", 50, XK_Shift_L, Qt::Key_Shift},
    {"alt", 64, XK_Alt_L, Qt::Key_Alt},
    {"super", 133, XK_Super_L, Qt::Key_Super_L},
    {"caps", 66, XK_Caps_Lock, Qt::Key_CapsLock},
    {"esc", 9, XK_Escape, Qt::Key_Escape},
    {"k", 45, XK_k, Qt::Key_K},
    {"a", 38, XK_a, Qt::Key_A},
    {"f5", 71, XK_F5, Qt::Key_F5},
    {"return", 36, XK_Return, Qt::Key_Return},
    {"slash", 61, XK_slash, Qt::Key_Slash},
    {"calculator", 148, 0x1008FF1D, Qt::Key_Calculator},
};

// Throws on an unknown name, so a typo in a script fails the test instead of silently dropping a
// key.
const PhysicalKey& keyNamed(const std::string& name) {
    for (const auto& key : kKeys)
        if (name == key.name)
            return key;
    throw std::invalid_argument(name);
}

// One recorder sheet on screen over a window with a text field, fed with Qt key events.
struct RecorderRig {
    QWidget window;
    // Owned by window through Qt's parent link, as is recorder, so neither is deleted here.
    QLineEdit* field = new QLineEdit(&window);
    std::vector<ShortcutConfiguration> saved;
    ShortcutRecorderView* recorder = nullptr;
    // Matches neither QDialog::Rejected (0) nor QDialog::Accepted (1), so -1 means the sheet has
    // not finished.
    int finishedWith = -1;

    RecorderRig() {
        window.resize(300, 200);
        window.show();
        // The field has the focus before the sheet opens, so typed text that slips past the
        // recorder would show up in it.
        field->setFocus();
        recorder = new ShortcutRecorderView(
            std::make_unique<QtLocalKeyMonitor>(), HLVDistributionChannel::direct,
            [this](const ShortcutConfiguration& c) { saved.push_back(c); }, &window);
        QObject::connect(recorder, &QDialog::finished, [this](int result) { finishedWith = result; });
        recorder->open();
    }

    void send(const PhysicalKey& key, bool press, bool autoRepeat = false) {
        // Modifiers and text are left empty even while a script holds Ctrl, so the event itself
        // does not tell of a chord; that shows only in the presses sent before it.
        QKeyEvent event(press ? QEvent::KeyPress : QEvent::KeyRelease, key.qtKey, Qt::NoModifier,
                        key.xKeycode, static_cast<quint32>(key.keysym), 0, QString(), autoRepeat);
        // A script can close the sheet before its last event. In "esc" the press closes it, so the
        // release goes to the window below.
        QWindow* target = recorder->isVisible() ? recorder->windowHandle() : window.windowHandle();
        QCoreApplication::sendEvent(target, &event);
    }

    // "+k" presses k, "-k" releases it, "k" taps it, "k*" is an auto-repeated press.
    void play(const std::string& script) {
        std::istringstream steps(script);
        std::string step;
        // Splits on white space, so a step is never empty and front() and back() are valid; an
        // empty script sends nothing.
        while (steps >> step) {
            if (step.front() == '+')
                send(keyNamed(step.substr(1)), true);
            else if (step.front() == '-')
                send(keyNamed(step.substr(1)), false);
            else if (step.back() == '*')
                send(keyNamed(step.substr(0, step.size() - 1)), true, true);
            else {
                send(keyNamed(step), true);
                send(keyNamed(step), false);
            }
        }
    }

    QString text(const char* objectName) const {
        return recorder->findChild<QLabel*>(QLatin1String(objectName))->text();
    }
};

const char* kHelp =
    "Right Ctrl, Alt, and Ctrl work alone. Super and Shift must be combined with another modifier or "
    "a key. Press Esc to cancel.";
const char* kTypingKey =
    "A single typing key would also type in your current app. Use Right Ctrl, Alt, Ctrl, or add a modifier.";
// The title opens the sentence: "Super" gives "Super was detected. Super and Shift cannot be used
// alone", the help expected once a lone Super is released.
QString modifierRefusal(const char* title) {
    return QString::fromUtf8(title) + " was detected. Super and Shift cannot be used alone because normal "
                                      "typing and the desktop use them constantly. "
                                      "Use Right Ctrl, Alt, Ctrl, or hold two modifiers together.";
}

} // namespace

TEST(ShortcutRecorder, StartsWithTheInvitationAndTakesEveryKeyOfTheApplication) {
    RecorderRig rig;
    EXPECT_TRUE(rig.recorder->isMonitoring());
    EXPECT_EQ(rig.text("recorderTitle"), "Press and release your shortcut three times");
    EXPECT_EQ(rig.text("recorderHelp"), kHelp);
    EXPECT_EQ(rig.text("recorderHeading"), "Record a shortcut");
    // Carries the text "a", unlike the events from send, so the field would insert it if it got
    // through.
    QKeyEvent typed(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, XK_a, 0, QStringLiteral("a"));
    QCoreApplication::sendEvent(rig.window.windowHandle(), &typed);
    EXPECT_EQ(rig.field->text(), "") << "the sheet consumed the key";
    EXPECT_EQ(rig.text("recorderTitle"), "A detected");

    rig.recorder->findChild<QPushButton*>(QStringLiteral("recorderCancel"))->click();
    EXPECT_EQ(rig.finishedWith, QDialog::Rejected);
    EXPECT_FALSE(rig.recorder->isMonitoring());
    EXPECT_TRUE(rig.saved.empty());
    // Gone with the sheet: keys reach the window again.
    QKeyEvent again(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, XK_a, 0, QStringLiteral("a"));
    QCoreApplication::sendEvent(rig.window.windowHandle(), &again);
    EXPECT_EQ(rig.field->text(), "a");
}

// Scripts of key presses and what the recorder then shows or saves.
TEST(ShortcutRecorder, ScriptedSequences) {
    struct Case {
        const char* name;
        const char* script;
        // When set, the recorder must have saved exactly this and closed; confirmations, title and
        // help of the row are then not looked at.
        std::optional<ShortcutConfiguration> saved;
        int confirmations; // when nothing is saved
        const char* title;
        QString help;
    };
    // The key number saved is not the X key code: left Control arrives as 37 and is expected as
    // 59.
    const ShortcutConfiguration control{Kind::modifiersOnly, 59, M::control, QString()};
    const QString help = QString::fromUtf8(kHelp);
    // A confirmation needs a release, so "+alt +f5", which leaves both keys down, expects 0 while
    // the title already names the chord. Three equal confirmations in a row save. In "+ctrl +k
    // -ctrl -k ctrl ctrl ctrl ctrl" the release of K confirms Ctrl+K once, the first Ctrl tap only
    // clears the ignoring, and the next three count 1, 2, 3 for Control. A different shortcut
    // starts again at one, so "ctrl alt ctrl alt" ends at 1.
    const Case cases[] = {
        {"Control three times", "ctrl ctrl ctrl", control, 0, "", help},
        {"a double tap counts two", "ctrl ctrl", std::nullopt, 2, "Ctrl", help},
        {"right Control is the Fn key of PC keyboards", "rctrl rctrl rctrl",
         ShortcutConfiguration{Kind::modifiersOnly, 63, M::function, QString()}, 0, "", help},
        {"Control-K with Control held", "+ctrl k k k",
         ShortcutConfiguration{Kind::key, 40, M::control, QStringLiteral("K")}, 0, "", help},
        {"Control, Option, then K: one confirmation of the key", "+ctrl +alt +k -k -alt -ctrl", std::nullopt,
         1, "Ctrl+Alt+K", help},
        {"auto-repeat of the held key is ignored", "+ctrl +k k* k* k* -k -ctrl", std::nullopt, 1, "Ctrl+K",
         help},
        {"a letter alone is refused", "ctrl a", std::nullopt, 0, "A detected", kTypingKey},
        {"a letter with Shift is refused", "+shift a -shift", std::nullopt, 0, "Shift+A detected",
         kTypingKey},
        {"a function key without Control, Option or Command is refused", "f5", std::nullopt, 0,
         "Key 96 detected", kTypingKey},
        {"a function key with Option", "+alt +f5", std::nullopt, 0, "Alt+Key 96", help},
        {"a named key", "+ctrl +return", std::nullopt, 0, "Ctrl+Enter", help},
        {"a character key", "+super +shift +slash", std::nullopt, 0, "Shift+Super+/", help},
        {"a key without a code or characters", "+ctrl +calculator", std::nullopt, 0, "Ctrl+Key 65535", help},
        {"Command alone is refused when released", "super", std::nullopt, 0, "Super detected",
         modifierRefusal("Super")},
        {"Command held is shown but not judged yet", "+super", std::nullopt, 0, "Super detected", help},
        {"Shift alone resets the count", "ctrl ctrl shift ctrl", std::nullopt, 1, "Ctrl", help},
        {"a refused press between two confirmations restarts at one", "ctrl a ctrl", std::nullopt, 1, "Ctrl",
         help},
        {"alternating shortcuts restart at one", "ctrl alt ctrl alt", std::nullopt, 1, "Alt", help},
        {"modifier changes while the key is held are ignored", "+ctrl +k -ctrl +alt -alt -k", std::nullopt, 1,
         "Ctrl+K", help},
        {"after the key the next modifier press only clears the ignoring", "+ctrl +k -ctrl -k ctrl",
         std::nullopt, 1, "Ctrl+K", help},
        {"then the following press counts", "+ctrl +k -ctrl -k ctrl ctrl ctrl ctrl", control, 0, "", help},
        // A chord still growing is judged when released.
        {"Command and Shift together",
         "+super +shift -shift -super +super +shift -shift -super +super +shift "
         "-shift -super",
         ShortcutConfiguration{Kind::modifiersOnly, 56, M::command | M::shift, QString()}, 0, "", help},
        {"Shift, then Control",
         "+shift +ctrl -ctrl -shift +shift +ctrl -ctrl -shift +shift +ctrl -ctrl -shift",
         ShortcutConfiguration{Kind::modifiersOnly, 59, M::control | M::shift, QString()}, 0, "", help},
        {"releasing in another order is another shortcut",
         "+super +shift -shift -super +super +shift -super -shift", std::nullopt, 1, "Shift+Super", help},
        {"Command-K with Command released in between", "+super k -super +super k -super +super k -super",
         ShortcutConfiguration{Kind::key, 40, M::command, QStringLiteral("K")}, 0, "", help},
        // Only the release of a chord confirms: Caps Lock is no press.
        {"Caps Lock toggles after Control do not count", "ctrl caps caps caps", std::nullopt, 1, "Ctrl",
         help},
        {"Caps Lock during a held Control changes nothing", "+ctrl caps -ctrl ctrl ctrl", control, 0, "",
         help},
        {"Caps Lock alone records nothing", "caps caps", std::nullopt, 0,
         "Press and release your shortcut three times", help},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecorderRig rig;
        rig.play(c.script);
        if (c.saved) {
            // Ends the whole test when it fails, later rows included, because front() on an empty
            // vector would be undefined.
            ASSERT_EQ(rig.saved.size(), 1u);
            EXPECT_EQ(rig.saved.front(), *c.saved);
            EXPECT_EQ(rig.finishedWith, QDialog::Accepted);
            EXPECT_FALSE(rig.recorder->isVisible());
            EXPECT_FALSE(rig.recorder->isMonitoring());
            continue;
        }
        EXPECT_TRUE(rig.saved.empty());
        // Still the starting value: the sheet must stay open after a refusal or an incomplete
        // count.
        EXPECT_EQ(rig.finishedWith, -1);
        EXPECT_EQ(rig.recorder->model().confirmations(), c.confirmations);
        EXPECT_EQ(rig.text("recorderTitle"), QString::fromUtf8(c.title));
        EXPECT_EQ(rig.text("recorderHelp"), c.help);
    }
}

// The scripts put Escape after confirmations, under held modifiers and as an auto-repeat. The
// press is enough: "+esc" sends no release and still has to reject.
TEST(ShortcutRecorder, EscapeClosesWithoutSavingAlsoRepeatedOrWithModifiers) {
    for (const char* script : {"esc", "+ctrl ctrl +esc", "ctrl ctrl esc*", "+super +shift +esc"}) {
        SCOPED_TRACE(script);
        RecorderRig rig;
        rig.play(script);
        EXPECT_TRUE(rig.saved.empty());
        EXPECT_EQ(rig.finishedWith, QDialog::Rejected);
        EXPECT_FALSE(rig.recorder->isMonitoring());
    }
}

TEST(ShortcutRecorder, MarksCountConfirmations) {
    RecorderRig rig;
    // Joins the labels recorderMark0 to recorderMark2 into one string, so a single comparison
    // covers the number and the order of the marks.
    const auto marks = [&] {
        QString out;
        for (int i = 0; i < 3; ++i)
            out += rig.text(QStringLiteral("recorderMark%1").arg(i).toLatin1().constData());
        return out;
    };
    EXPECT_EQ(marks(), "\u25cb\u25cb\u25cb");
    rig.play("alt");
    EXPECT_EQ(marks(), "\u2714\u25cb\u25cb");
    rig.play("alt");
    EXPECT_EQ(marks(), "\u2714\u2714\u25cb");
    // A refused key drops both confirmations, not only the last one.
    rig.play("a");
    EXPECT_EQ(marks(), "\u25cb\u25cb\u25cb");
}

TEST(ShortcutRecorder, WritesAScreenshotWhileRecording) {
    // Each script stops short of three confirmations, so the sheet is still open for the picture:
    // the second plays Ctrl+Alt twice, the third taps Super, which is refused.
    const std::pair<const char*, const char*> states[] = {
        {"recorder-start", ""},
        {"recorder-two-confirmations", "+ctrl +alt -alt -ctrl +ctrl +alt -alt -ctrl"},
        {"recorder-refused", "super"},
    };
    for (const auto& [name, script] : states) {
        RecorderRig rig;
        rig.play(script);
        test::saveTabPicture(*rig.recorder, QString::fromLatin1(name));
    }
}
