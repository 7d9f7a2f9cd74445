/*
 * Checks the floating panel that holds the recording pill: its size and place on the screen, its
 * opacity, clicks, menu and mask. A Rig joins a controller to fake settings and a virtual
 * scheduler, so animation and delayed moves run only when a test advances the time or runs what is
 * due. A state goes in through update(), which also shows the panel the first time. A menu choice
 * writes the settings, whose observer then leads back to the controller on a later turn. The
 * expected places come from the primary screen, so the tests need a running GUI application.
 */
#include "HLVPrototype/Shell/Indicator/OverlayController.h"

#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Shell/Indicator/RecordingPillView.h"
#include "TestSupport/TestHelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

using namespace hlv;

namespace {

// Settings kept in plain fields. Writing a field directly tells nobody, while setOverlayPosition()
// records the value and calls the observer.
class FakeOverlaySettings final : public OverlaySettings {
public:
    OverlayPosition position = OverlayPosition::bottom;
    bool smart = false;
    bool smartReady = true;
    std::function<void(OverlayPosition)> observer;
    // Each value written through the setter, repeats included, so tests can count the writes.
    std::vector<OverlayPosition> stored;

    OverlayPosition overlayPosition() const override { return position; }
    // The field changes before the observer is called, so an observer that reads the settings back
    // sees the new value. Equal values are reported too, which leaves it to the controller to skip
    // them.
    void setOverlayPosition(OverlayPosition value) override {
        position = value;
        stored.push_back(value);
        if (observer)
            observer(value);
    }
    bool smartFormatting() const override { return smart; }
    void setSmartFormatting(bool value) override { smart = value; }
    bool isSelectedSmartLocalModelReady() const override { return smartReady; }
    QString languageProfileSummary() const override { return QStringLiteral("English"); }
    // Holds a single observer; a later one replaces it.
    void observeOverlayPosition(std::function<void(OverlayPosition)> o) override { observer = std::move(o); }
};

// The controller refers to the settings and the scheduler, so it is declared after them and
// destroyed before them.
struct Rig {
    VirtualScheduler scheduler;
    FakeOverlaySettings settings;
    std::unique_ptr<OverlayController> controller;
    int toggles = 0;

    // The starting position is set through the field, so it does not show up in the stored list.
    explicit Rig(OverlayPosition position = OverlayPosition::bottom) {
        settings.position = position;
        controller = std::make_unique<OverlayController>(settings, scheduler);
        // Captures this, so a Rig must not be moved once it is built.
        controller->onToggleDictation = [this] { ++toggles; };
    }
    // The panel is a window of its own, so its position is in screen coordinates and can be
    // compared with visible().
    QRect frame() const { return QRect(controller->panel()->pos(), controller->panel()->size()); }
};

// The screen without the areas the desktop reserves, such as a task bar.
QRect visible() {
    return QGuiApplication::primaryScreen()->availableGeometry();
}

// Separators become dashes, so one comparison covers both the order and the grouping of a menu.
std::vector<QString> titles(const QMenu& menu) {
    std::vector<QString> out;
    for (QAction* a : menu.actions())
        out.push_back(a->isSeparator() ? QStringLiteral("---") : a->text());
    return out;
}

} // namespace

TEST(OverlayController, SizeAndPlacePerPositionAndState) {
    struct Case {
        OverlayPosition position;
        DictationState state;
        QSize size;
    };
    // At the left and right edges the small pill swaps its sides: 34 by 18 becomes 18 by 34, and
    // 72 by 26 becomes 26 by 72. The message box stays 340 by 52 at every edge.
    const Case cases[] = {
        {OverlayPosition::bottom, DictationState::ready(), {34, 18}},
        {OverlayPosition::left, DictationState::ready(), {18, 34}},
        {OverlayPosition::top, DictationState::listening(), {72, 26}},
        {OverlayPosition::right, DictationState::transcribing(), {26, 72}},
        {OverlayPosition::right, DictationState::error("x"), {26, 72}},
        {OverlayPosition::top, DictationState::insertedAndClipboardRestored(), {72, 26}},
        // Copied text is told in words, in the panel of a message.
        {OverlayPosition::top, DictationState::copied(), {340, 52}},
        {OverlayPosition::right, DictationState::listeningBehind(), {340, 52}},
        {OverlayPosition::bottom, DictationState::warning("Short"), {340, 52}},
    };
    const QRect v = visible();
    for (const auto& c : cases) {
        Rig rig(c.position);
        rig.controller->update(c.state);
        const QRect f = rig.frame();
        EXPECT_EQ(f.size(), c.size) << rawValue(c.position).toStdString() << " "
                                    << c.state.title().toStdString();
        // The pill covers the panel exactly, starting at the panel's own origin.
        EXPECT_EQ(rig.controller->pillView()->geometry(), QRect(QPoint(0, 0), c.size));
        switch (c.position) {
        case OverlayPosition::top:
            EXPECT_EQ(f.top(), v.top() + 8);
            // One pixel of play, since halving an odd and an even length in whole numbers can
            // differ by one.
            EXPECT_LE(std::abs(f.center().x() - v.center().x()), 1);
            break;
        case OverlayPosition::bottom:
            // Uses y plus height because QRect::bottom() is one less than that; the 8 pixel margin
            // would come out wrong with it.
            EXPECT_EQ(f.y() + f.height(), v.y() + v.height() - 8);
            EXPECT_LE(std::abs(f.center().x() - v.center().x()), 1);
            break;
        case OverlayPosition::left:
            EXPECT_EQ(f.left(), v.left() + 8);
            EXPECT_LE(std::abs(f.center().y() - v.center().y()), 1);
            break;
        case OverlayPosition::right:
            EXPECT_EQ(f.x() + f.width(), v.x() + v.width() - 8);
            EXPECT_LE(std::abs(f.center().y() - v.center().y()), 1);
            break;
        }
        // The orientation follows the edge and not the shape of the panel: the wide message box at
        // the right still has that edge's orientation.
        EXPECT_EQ(rig.controller->pillView()->model().isHorizontal, isHorizontal(c.position));
    }
}

TEST(OverlayController, LongWarningGrowsByItsMeasuredHeight) {
    const QString longText =
        QString("This warning is long enough to wrap over several lines of the box. ").repeated(4);
    // Asks for the size alone, with no controller or panel. The short text gives the one-line box
    // that the longer ones are measured against.
    const QSize one =
        OverlayController::panelSize(DictationState::warning("Short"), true, OverlayPosition::top, QFont());
    const QSize many =
        OverlayController::panelSize(DictationState::warning(longText), true, OverlayPosition::top, QFont());
    EXPECT_EQ(one, QSize(340, 52));
    EXPECT_EQ(many.width(), 340);
    // More than 20 pixels above the one-line box, so the growth cannot be mere rounding.
    EXPECT_GT(many.height(), 52 + 20);
    // A message far past the box's height stops growing with it.
    const QSize huge = OverlayController::panelSize(DictationState::warning(longText.repeated(40)), true,
                                                    OverlayPosition::top, QFont());
    // 160 copies of the sentence have to fit within 529 pixels.
    EXPECT_LE(huge.height(), 500 + 28 + 1);
}

TEST(OverlayController, FirstUpdateShowsThePanelDimmedWhileIdle) {
    Rig rig;
    // Building the controller does not show the panel; the first update does.
    EXPECT_FALSE(rig.controller->panel()->isVisible());
    rig.controller->update(DictationState::ready());
    EXPECT_TRUE(rig.controller->panel()->isVisible());
    EXPECT_FALSE(rig.controller->isActive());
    // This is the opacity the panel is heading for, not the one it has at this moment.
    EXPECT_DOUBLE_EQ(rig.controller->targetAlpha(), 0.62);
    // Showing the panel must not take the focus from the window the user is working in.
    EXPECT_TRUE(rig.controller->panel()->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(rig.controller->panel()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(rig.controller->panel()->windowFlags().testFlag(Qt::FramelessWindowHint));
    rig.controller->update(DictationState::listening());
    EXPECT_TRUE(rig.controller->isActive());
    // Any dimming ends with the idle state: listening aims at full opacity.
    EXPECT_DOUBLE_EQ(rig.controller->targetAlpha(), 1.0);
}

TEST(OverlayController, UpdateResetsTheLevelAndRunsTheClockOnlyWhileSomethingMoves) {
    Rig rig;
    rig.controller->update(DictationState::listening());
    rig.controller->updateAudioLevel(1.7);
    // The raw level is kept as given, while the target the pill moves towards is limited to 1.0.
    EXPECT_EQ(rig.controller->pillView()->model().audioLevel, 1.7);
    EXPECT_EQ(rig.controller->pillView()->model().targetLevel, 1.0);
    // Two frames at 60 a second, plus ten microseconds so that rounding cannot leave the second
    // one out.
    rig.scheduler.advance(seconds(2.0 / 60.0) + std::chrono::microseconds(10));
    // The value equals two steps that each close 28 percent of the gap to 1.0: first 0.28, then
    // 0.28 + 0.72 * 0.28 = 0.4816.
    EXPECT_NEAR(rig.controller->pillView()->model().displayedLevel, 0.4816, 1e-12);
    rig.controller->update(DictationState::success());
    // The new state drops the earlier level, so a loud moment does not carry over into it.
    EXPECT_EQ(rig.controller->pillView()->model().targetLevel, 0.0);
    EXPECT_FALSE(rig.controller->pillView()->isAnimating());
    // The phase is noted and a whole second goes by; an exactly equal value shows that no frame
    // ran.
    const double phase = rig.controller->pillView()->model().phase;
    rig.scheduler.advance(seconds(1));
    EXPECT_EQ(rig.controller->pillView()->model().phase, phase);
    rig.controller->update(DictationState::transcribing());
    // Transcribing moves without any sound level, so the clock starts again.
    EXPECT_TRUE(rig.controller->pillView()->isAnimating());
}

TEST(OverlayController, DroppingThePillSnapsToTheNearestEdge) {
    const QRect v = visible();
    struct Case {
        QPoint center;
        OverlayPosition expected;
    };
    // The points lie near one edge and some of them off its middle, so only the distance to the
    // edge can decide.
    const Case cases[] = {
        {{v.left() + 20, v.center().y()}, OverlayPosition::left},
        {{v.right() - 20, v.center().y() + 30}, OverlayPosition::right},
        {{v.center().x() + 100, v.top() + 10}, OverlayPosition::top},
        {{v.center().x() - 100, v.bottom() - 10}, OverlayPosition::bottom},
    };
    for (const auto& c : cases) {
        // Every case starts at the top, so the third one is dropped on the edge it already had.
        Rig rig(OverlayPosition::top);
        rig.controller->update(DictationState::ready());
        QWidget* panel = rig.controller->panel();
        // move() sets the top left corner, so half the size is taken off to put the middle on the
        // wanted point.
        panel->move(c.center - QPoint(panel->width() / 2, panel->height() / 2));
        rig.controller->snapToNearestEdge();
        // Exactly one write for each drop, also when the edge is the old one.
        EXPECT_EQ(rig.settings.stored, (std::vector<OverlayPosition>{c.expected}));
        // Moved to the anchored place at once, even when the edge stayed the same.
        const QPoint origin = OverlayController::panelOrigin(c.expected, v, panel->size());
        // Compared without running the scheduler, so the move cannot have waited for the
        // observer's turn. The size was read after the snap, when the panel already had the shape
        // for its new edge.
        EXPECT_EQ(panel->pos(), origin);
    }
}

TEST(OverlayController, NearestEdgeTiesGoTopRightBottomLeft) {
    const QRectF wide(0, 0, 1000, 600);
    // Top and bottom are both 300 away and the sides 500, so top wins over bottom.
    EXPECT_EQ(OverlayController::nearestEdge(QPointF(500, 300), wide), OverlayPosition::top);
    const QRectF tall(0, 0, 600, 1000);
    // Left and right are both 300 away and the other two 500, so right wins over left.
    EXPECT_EQ(OverlayController::nearestEdge(QPointF(300, 500), tall), OverlayPosition::right);
    const QRectF square(0, 0, 100, 100);
    // All four edges are 50 away, and top comes first.
    EXPECT_EQ(OverlayController::nearestEdge(QPointF(50, 50), square), OverlayPosition::top);
    // Left and bottom are both 10 away, and bottom wins.
    EXPECT_EQ(OverlayController::nearestEdge(QPointF(10, 90), square), OverlayPosition::bottom);
    // Right and bottom are both 10 away, and right wins.
    EXPECT_EQ(OverlayController::nearestEdge(QPointF(90, 90), square), OverlayPosition::right);
}

// The wide box is placed by its right side: its left side has to lie 348 pixels in from the
// screen's right edge, or the text would run off the screen.
TEST(OverlayController, ListeningBehindAtTheRightKeepsTheMargin) {
    Rig rig(OverlayPosition::right);
    rig.controller->update(DictationState::listeningBehind());
    const QRect f = rig.frame();
    EXPECT_EQ(f.width(), 340);
    EXPECT_EQ(f.x() + f.width(), visible().x() + visible().width() - 8);
}

TEST(OverlayController, ClickStopsARecordingDoesNothingWhileTranscribingElseShowsTheMenu) {
    Rig rig;
    rig.controller->update(DictationState::listening());
    rig.controller->handleClick();
    EXPECT_EQ(rig.toggles, 1);
    EXPECT_EQ(rig.controller->shownMenu(), nullptr);
    rig.controller->update(DictationState::listeningBehind());
    rig.controller->handleClick();
    // Listening behind counts as a recording too, so a click stops it in the same way.
    EXPECT_EQ(rig.toggles, 2);
    rig.controller->update(DictationState::transcribing());
    rig.controller->handleClick();
    // The count stays at two and no menu opens: the click is dropped, not kept for later.
    EXPECT_EQ(rig.toggles, 2);
    EXPECT_EQ(rig.controller->shownMenu(), nullptr);
    rig.controller->update(DictationState::error("Microphone is busy"));
    rig.controller->handleClick();
    // The menu is still there after handleClick() has returned, so showing it does not block the
    // caller.
    ASSERT_NE(rig.controller->shownMenu(), nullptr);
    QAction* first = rig.controller->shownMenu()->actions().front();
    EXPECT_EQ(first->text(), "Microphone is busy");
    // The message heads the menu as a line to read; it cannot be chosen.
    EXPECT_FALSE(first->isEnabled());
    // Closes the popup so that it does not stay open into the next test.
    rig.controller->shownMenu()->hide();
}

TEST(OverlayController, MenuItemsInOrder) {
    test::TemporaryBundle bundle;
    Rig rig(OverlayPosition::right);
    // Set before the menu is built, since the check mark is read at that moment.
    rig.settings.smart = true;
    rig.controller->update(DictationState::ready());
    auto menu = rig.controller->buildMenu();
    // Separators count as entries, so the indexes used here and in the next test are 4 for the
    // positions, 6 for the settings and 7 for quitting. A new entry shifts them.
    const std::vector<QString> expected{"Start Dictation",
                                        "Smart Local",
                                        "English",
                                        "---",
                                        "Indicator Position",
                                        "---",
                                        QString::fromUtf8("Settings\u2026"),
                                        "Quit " + HLVAppIdentity::displayName()};
    EXPECT_EQ(titles(*menu), expected);
    const auto actions = menu->actions();
    EXPECT_TRUE(actions[0]->isEnabled());
    EXPECT_TRUE(actions[1]->isChecked());
    EXPECT_TRUE(actions[1]->isEnabled());
    // The language line only informs, so it is disabled.
    EXPECT_FALSE(actions[2]->isEnabled());
    // The name of the symbol travels as a dynamic property of the action.
    EXPECT_EQ(actions[0]->property("hlvSymbol").toString(), "waveform");
    EXPECT_EQ(actions[7]->property("hlvSymbol").toString(), "power");
    QMenu* positions = actions[4]->menu();
    ASSERT_NE(positions, nullptr);
    EXPECT_EQ(
        titles(*positions),
        (std::vector<QString>{QString::fromUtf8("12 o\u2019clock"), QString::fromUtf8("3 o\u2019clock"),
                              QString::fromUtf8("6 o\u2019clock"), QString::fromUtf8("9 o\u2019clock")}));
    // The raw values run clockwise from twelve o'clock, and each action carries its own as data.
    const QStringList raws{"top", "right", "bottom", "left"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(positions->actions()[i]->data().toString(), raws[i]);
        // Only the second entry is checked, as the rig was built at the right edge.
        EXPECT_EQ(positions->actions()[i]->isChecked(), i == 1);
    }
}

TEST(OverlayController, MenuActions) {
    Rig rig(OverlayPosition::bottom);
    rig.controller->update(DictationState::ready());
    int settingsOpened = 0, quits = 0;
    // The callbacks are set after the controller was built, so they have to be looked up when an
    // action runs.
    rig.controller->onOpenSettings = [&] { ++settingsOpened; };
    rig.controller->onQuit = [&] { ++quits; };
    auto menu = rig.controller->buildMenu();
    const auto actions = menu->actions();
    actions[0]->trigger();
    EXPECT_EQ(rig.toggles, 1);
    actions[1]->trigger();
    EXPECT_TRUE(rig.settings.smart);
    // A menu built anew now starts out checked, so triggering its entry turns the setting off
    // again.
    rig.controller->buildMenu()->actions()[1]->trigger();
    EXPECT_FALSE(rig.settings.smart);
    actions[6]->trigger();
    EXPECT_EQ(settingsOpened, 1);
    actions[7]->trigger();
    EXPECT_EQ(quits, 1);

    // Smart Local is disabled while the selected model is not ready.
    rig.settings.smartReady = false;
    // Readiness is read when a menu is built, so a new menu is needed to see the change.
    EXPECT_FALSE(rig.controller->buildMenu()->actions()[1]->isEnabled());

    // "3 o'clock" moves the panel to the right edge, in the vertical sizes, once the
    // observation has run.
    actions[4]->menu()->actions()[1]->trigger();
    // The setting changes at once, while the panel waits for the scheduler.
    EXPECT_EQ(rig.settings.position, OverlayPosition::right);
    rig.scheduler.runDue();
    EXPECT_EQ(rig.frame().size(), QSize(18, 34));
    EXPECT_EQ(rig.frame().x() + rig.frame().width(), visible().x() + visible().width() - 8);

    // Unknown positions are ignored; missing callbacks do nothing.
    rig.controller->changePosition("middle");
    // Raw values have to match in letter case too, so Top is as unknown as middle.
    rig.controller->changePosition("Top");
    // The one write is the move to three o'clock above; neither unknown name reached the settings.
    EXPECT_EQ(rig.settings.stored.size(), 1u);
    // Calling an empty std::function throws, so the controller has to test its callbacks before
    // using them.
    rig.controller->onToggleDictation = nullptr;
    rig.controller->onOpenSettings = nullptr;
    rig.controller->startDictation();
    rig.controller->openSettings();
}

// The indicator's Quit ends the app only through the quit it was handed, which tells a watcher
// that the user asked for it: without one it ends nothing behind the watcher's back.
TEST(OverlayController, QuitWithoutTheAnnouncedQuitEndsNothing) {
    Rig rig(OverlayPosition::bottom);
    rig.controller->update(DictationState::ready());
    // Leaves the controller without a quit to call, whatever it was built with.
    rig.controller->onQuit = nullptr;
    const auto menu = rig.controller->buildMenu();
    QAction* quit = menu->actions().last();
    ASSERT_TRUE(quit->text().startsWith(QStringLiteral("Quit ")));
    // The loop's status says who ended it: 0 from a quit, 7 from the test.
    QTimer::singleShot(0, [quit] {
        // Triggered from inside the loop, because a quit asked for before exec() would have no
        // effect and the test would prove nothing.
        quit->trigger();
        // Queued only after the trigger, so a quit caused by it would come first and end the loop
        // with 0.
        QTimer::singleShot(0, [] { QCoreApplication::exit(7); });
    });
    EXPECT_EQ(QCoreApplication::exec(), 7);
}

TEST(OverlayController, PositionObservationSkipsEqualValuesAndAGoneController) {
    Rig rig(OverlayPosition::bottom);
    rig.controller->update(DictationState::listening());
    const QPoint before = rig.controller->panel()->pos();
    // The fake reports this equal value all the same, so it is the controller that has to ignore
    // it.
    rig.settings.setOverlayPosition(OverlayPosition::bottom);
    rig.scheduler.runDue();
    EXPECT_EQ(rig.controller->panel()->pos(), before);
    // Does by hand what the setter does, field first and then the observer, but without a record
    // in the stored list.
    rig.settings.position = OverlayPosition::left;
    rig.settings.observer(OverlayPosition::left);
    EXPECT_EQ(rig.controller->panel()->pos(), before); // the move comes on a later turn
    rig.scheduler.runDue();
    // The state is still listening, so the new edge gives the upright active pill and not the idle
    // one.
    EXPECT_EQ(rig.frame().size(), QSize(26, 72));
    EXPECT_EQ(rig.frame().left(), visible().left() + 8);

    // The move is queued while the controller lives and falls due after it is gone, so the queued
    // work must not reach into the destroyed object.
    rig.settings.observer(OverlayPosition::top);
    rig.controller.reset();
    rig.scheduler.runDue(); // nothing left to touch
}

// Pictures of the pill in every state, four times enlarged, for a person to look at.
// Without a compositor translucent pixels show black: the panel is cut to the pill's rounded body
// in every state, so no black corner shows. With one the panel keeps its whole rectangle.
TEST(OverlayController, WithoutACompositorThePanelIsCutToThePill) {
    for (const DictationState& state : {DictationState::ready(), DictationState::listening(),
                                        DictationState::error(QStringLiteral("Recording failed"))}) {
        for (const bool composited : {false, true}) {
            SCOPED_TRACE(state.title().toStdString() + (composited ? ", composited" : ", no compositor"));
            Rig rig(OverlayPosition::top);
            // Has to be set before update(), which is where the mask is made.
            rig.controller->compositorRunning = [composited] { return composited; };
            rig.controller->update(state);
            QWidget* panel = rig.controller->panel();
            const QRegion mask = panel->mask();
            if (composited) {
                // In Qt an empty mask means that none is set, so the whole rectangle shows.
                EXPECT_TRUE(mask.isEmpty());
                continue;
            }
            // With an empty region the checks below would say nothing about the shape.
            ASSERT_FALSE(mask.isEmpty());
            const QRect body = mask.boundingRect();
            // The mask is in the panel's own coordinates and must not reach beyond it.
            EXPECT_TRUE(panel->rect().contains(body));
            // The corners of the body's box lie outside, its middle inside.
            EXPECT_FALSE(mask.contains(body.topLeft()));
            EXPECT_FALSE(mask.contains(body.bottomRight()));
            EXPECT_TRUE(mask.contains(body.center()));
        }
    }
    // The cut follows the state: the idle bar is smaller than the listening pill.
    Rig rig(OverlayPosition::top);
    // One rig passes through both states here, so the mask has to be made again on each update and
    // not only on the first.
    rig.controller->compositorRunning = [] { return false; };
    rig.controller->update(DictationState::listening());
    const QRect listening = rig.controller->panel()->mask().boundingRect();
    rig.controller->update(DictationState::ready());
    // At the top edge the pill lies flat, so its width is the side to compare.
    EXPECT_LT(rig.controller->panel()->mask().boundingRect().width(), listening.width());
}

TEST(OverlayController, WritesAScreenshotPerState) {
    const QString folder = QStringLiteral(HLV_BINARY_DIR) + "/screenshots";
    ASSERT_TRUE(QDir().mkpath(folder));
    // The first part becomes the file name, so it has to be unique or a later picture replaces an
    // earlier one.
    const std::pair<const char*, DictationState> states[] = {
        {"ready", DictationState::ready()},
        {"listening", DictationState::listening()},
        {"listening-behind", DictationState::listeningBehind()},
        {"transcribing", DictationState::transcribing()},
        {"success", DictationState::success()},
        {"copied", DictationState::copied()},
        {"copied-shift-insert", DictationState::copied(PasteKeystroke::shiftInsert)},
        {"warning", DictationState::warning("Speech was too quiet to recognise. Try again a little closer.")},
        {"error", DictationState::error("Recording failed")},
        // A press the microphone refused: the reason and what to do, as the coordinator words it.
        {"press-no-sound-server",
         DictationState::warning(
             "No sound server is running. Start PulseAudio or PipeWire, then try again.")},
        {"press-no-microphone", DictationState::warning("No microphone found. Connect one, then try again.")},
    };
    for (const auto& [name, state] : states) {
        Rig rig(OverlayPosition::top);
        rig.controller->update(state);
        // Comes after update(), which would otherwise reset the level to zero.
        rig.controller->updateAudioLevel(0.8);
        // A quarter of a second of virtual time lets the moving states get under way before the
        // picture is taken.
        rig.scheduler.advance(seconds(0.25));
        QWidget* panel = rig.controller->panel();
        constexpr int scale = 4;
        // Four times the panel's size; the painter is scaled to match, so the pill is drawn finer
        // and not merely blown up.
        QImage image(panel->size() * scale, QImage::Format_ARGB32_Premultiplied);
        image.fill(QColor(90, 120, 160));
        {
            // The inner block ends the painter before the image is saved.
            QPainter painter(&image);
            painter.scale(scale, scale);
            // The window background is left out, so the fill stays visible wherever the pill does
            // not paint.
            rig.controller->pillView()->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
        }
        const QString path = folder + "/pill-" + name + ".png";
        ASSERT_TRUE(image.save(path)) << path.toStdString();
        // Something was drawn over the background.
        const QImage small = image.scaled(panel->size());
        // scaled() picks pixels without blending by default, so a spot nobody painted keeps
        // exactly the fill colour.
        bool drawn = false;
        // Ends at the first pixel that differs from the fill, which has to be the same colour as
        // the one used above.
        for (int y = 0; y < small.height() && !drawn; ++y)
            for (int x = 0; x < small.width() && !drawn; ++x)
                drawn = small.pixelColor(x, y) != QColor(90, 120, 160);
        EXPECT_TRUE(drawn) << name;
    }
}
