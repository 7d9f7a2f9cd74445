/*
 * Checks the recording pill's model without drawing anything: tests set its fields or feed it
 * levels, ticks and mouse positions, then compare the colours, rectangles, dots and texts it
 * returns. State, level and phase are plain fields, so a test can jump straight to a moment that
 * ticking would take long to reach. Geometry is worked out from the rectangle or point passed in,
 * with expected numbers written out by hand. The mouse test depends on order: a press, then moves,
 * then a release.
 */
#include "HLVPrototype/Shell/Indicator/RecordingPillModel.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace hlv;
using Content = RecordingPillModel::Content;

TEST(RecordingPillModel, LevelIsClampedForTheWaveform) {
    const std::pair<double, double> cases[] = {{1.7, 1}, {-0.2, 0}, {0, 0},       {0.42, 0.42},
                                               {1, 1},   {NAN, 0},  {INFINITY, 1}};
    // Not-a-number becomes 0 and infinity becomes 1, so a bad level can't reach the drawing as a
    // bad height.
    for (const auto& [level, target] : cases) {
        RecordingPillModel m;
        m.setAudioLevel(level);
        EXPECT_EQ(m.targetLevel, target) << level;
        // NaN never equals itself, so the check that the raw level is kept has to leave it out.
        if (!std::isnan(level)) {
            EXPECT_EQ(m.audioLevel, level);
        }
    }
}

TEST(RecordingPillModel, TicksSmoothTheLevelAndAdvanceThePhase) {
    RecordingPillModel m;
    m.state = DictationState::listening();
    m.targetLevel = 1;
    m.tick();
    EXPECT_DOUBLE_EQ(m.displayedLevel, 0.28);
    EXPECT_DOUBLE_EQ(m.phase, 0.13);
    m.tick();
    // Each tick closes 28% of the gap to the target: 0.28 + 0.28 * (1 - 0.28) = 0.4816.
    EXPECT_DOUBLE_EQ(m.displayedLevel, 0.4816);
    m.state = DictationState::transcribing();
    m.tick();
    // The step depends on the state at the time of the tick: two listening steps of 0.13, then one
    // transcribing step of 0.095.
    EXPECT_DOUBLE_EQ(m.phase, 0.13 + 0.13 + 0.095);
}

TEST(RecordingPillModel, ContentAndMessagePerState) {
    // The error state shows a dot and its text "Boom" doesn't come out of message(). Listening
    // that has fallen behind swaps the moving waveform for still text, so it doesn't animate.
    const std::tuple<DictationState, Content, QString, bool> cases[] = {
        {DictationState::ready(), Content::none, "", false},
        {DictationState::error("Boom"), Content::errorDot, "", false},
        {DictationState::warning("Careful now"), Content::text, "Careful now", false},
        {DictationState::listeningBehind(), Content::text,
         QString::fromUtf8("Recognition is catching up\u2026"), false},
        {DictationState::listening(), Content::waveform, "", true},
        {DictationState::transcribing(), Content::dots, "", true},
        {DictationState::success(), Content::checkMark, "", false},
        {DictationState::insertedAndClipboardRestored(), Content::checkMark, "", false},
        {DictationState::insertedAndTranscriptKept(), Content::checkMark, "", false},
        {DictationState::insertionSentClipboardChanged(), Content::checkMark, "", false},
        // Copied text is not inserted text: the pill says where it is and how to paste it.
        {DictationState::copied(), Content::text, QString::fromUtf8("Copied \u2014 press Ctrl+V"), false},
        {DictationState::copied(PasteKeystroke::shiftInsert), Content::text,
         QString::fromUtf8("Copied \u2014 press Shift+Insert"), false},
    };
    for (const auto& [state, content, message, animates] : cases) {
        RecordingPillModel m;
        m.state = state;
        EXPECT_EQ(m.content(), content) << state.title().toStdString();
        EXPECT_EQ(m.message(), message);
        EXPECT_EQ(m.animates(), animates);
    }
}

TEST(RecordingPillModel, BodyIsTheIdleBarOrTheInsetCapsule) {
    RecordingPillModel m;
    m.isHorizontal = false;
    auto body = m.body(QRectF(0, 0, 18, 34));
    EXPECT_EQ(body.rect, QRectF(6, 5, 6, 24)); // 6 x 24, centred
    EXPECT_DOUBLE_EQ(body.white, 0.18);
    EXPECT_DOUBLE_EQ(body.alpha, 0.9);
    m.isHorizontal = true;
    // Lying down swaps the sides of the same bar: (34 - 24) / 2 = 5 and (18 - 6) / 2 = 6.
    EXPECT_EQ(m.body(QRectF(0, 0, 34, 18)).rect, QRectF(5, 6, 24, 6));
    m.state = DictationState::listening();
    body = m.body(QRectF(0, 0, 72, 26));
    // The capsule leaves 2 points on each side: 72 - 4 = 68 and 26 - 4 = 22.
    EXPECT_EQ(body.rect, QRectF(2, 2, 68, 22));
    EXPECT_DOUBLE_EQ(body.alpha, 0.94);
}

TEST(RecordingPillModel, WaveformAtRestUsesTheLevelFloorAndEnvelope) {
    RecordingPillModel m;
    m.state = DictationState::listening();
    m.isHorizontal = true;
    // The sweep passes 2 pi, so each bar goes through its whole wave. The displayed level stays 0,
    // and the heights come from the floor of 0.3.
    for (double phase = 0; phase < 7; phase += 0.37) {
        m.phase = phase;
        const auto bars = m.waveformBars(QRectF(2, 2, 68, 22));
        const double middle = bars[4].rect.height();
        EXPECT_GE(middle, 0.3 * 19.5 * 0.48 + 2.5 - 1e-9); // 5.308
        // The top of the wave at the floor level: 0.3 * 19.5 + 2.5 = 8.35.
        EXPECT_LE(middle, 8.35 + 1e-9);
        for (int i : {0, 8}) {
            const double wave = std::sin(i * 0.92 + phase) * 0.5 + 0.5;
            EXPECT_NEAR(bars[static_cast<std::size_t>(i)].rect.height(),
                        0.3 * 19.5 * 0.3 * (wave * 0.52 + 0.48) + 2.5, 1e-9);
        }
        for (int i = 0; i < 9; ++i) {
            EXPECT_DOUBLE_EQ(bars[static_cast<std::size_t>(i)].rect.width(), 2.4);
            EXPECT_DOUBLE_EQ(bars[static_cast<std::size_t>(i)].rect.center().x(), 36 + 5 * (i - 4));
            EXPECT_DOUBLE_EQ(bars[static_cast<std::size_t>(i)].rect.center().y(), 13);
        }
    }
    // Full level, vertical pill: the middle bar reaches 22 points at the top of its wave.
    m.isHorizontal = false;
    m.displayedLevel = 1;
    // Solves sin(4 * 0.92 + phase) = 1 for the middle bar, whose length is then 19.5 + 2.5 = 22.
    m.phase = std::acos(-1.0) / 2 - 4 * 0.92;
    const auto bars = m.waveformBars(QRectF(0, 0, 26, 72));
    EXPECT_NEAR(bars[4].rect.width(), 22, 1e-9);
    EXPECT_DOUBLE_EQ(bars[4].rect.height(), 2.4);
    // In a vertical pill the bars stack along y, 5 points apart, so bar 0 lies 4 * 5 = 20 from the
    // centre.
    EXPECT_DOUBLE_EQ(bars[0].rect.center().y(), 36 - 20);
}

TEST(RecordingPillModel, TranscribingDotsAndCheckMark) {
    RecordingPillModel m;
    m.phase = 0;
    const auto dots = m.transcribingDots(QPointF(36, 13));
    EXPECT_NEAR(dots[0].center.x(), 43, 1e-9);
    EXPECT_NEAR(dots[0].center.y(), 13, 1e-9);
    // Dot 2 is a quarter turn from dot 0 on a circle of radius 7, which puts neighbours 45 degrees
    // apart.
    EXPECT_NEAR(dots[2].center.x(), 36, 1e-9);
    EXPECT_NEAR(dots[2].center.y(), 20, 1e-9); // y grows upwards
    EXPECT_DOUBLE_EQ(dots[0].alpha, 0.29375);
    EXPECT_DOUBLE_EQ(dots[7].alpha, 0.95);
    EXPECT_DOUBLE_EQ(dots[3].diameter, 2.4);
    const auto check = RecordingPillModel::checkMark(QPointF(10, 10));
    EXPECT_EQ(check[0], QPointF(3, 10));
    // The corner of the tick is its lowest point, since y grows upwards here.
    EXPECT_EQ(check[1], QPointF(8, 5));
    EXPECT_EQ(check[2], QPointF(18, 16));
}

TEST(RecordingPillModel, ThreePointsIsAClickMoreIsADrag) {
    struct Case {
        QPointF to;
        bool drag;
    };
    // The straight-line distance counts, and exactly 3 is still a click: (2.2, 2.2) is about 3.11
    // away and drags, (2.1, 2.1) is about 2.97 and doesn't.
    for (const Case c : {Case{{3, 0}, false}, Case{{0, -3}, false}, Case{{3.1, 0}, true},
                         Case{{2.2, 2.2}, true}, Case{{2.1, 2.1}, false}}) {
        RecordingPillModel m;
        m.mouseDown(QPointF(100, 100), QPointF(500, 40));
        const auto origin = m.mouseDragged(QPointF(100, 100) + c.to);
        EXPECT_EQ(origin.has_value(), c.drag) << c.to.x() << "," << c.to.y();
        if (origin) {
            EXPECT_EQ(*origin, QPointF(500, 40) + c.to);
        }
        EXPECT_EQ(m.mouseUp() == RecordingPillModel::GestureEnd::drag, c.drag);
        EXPECT_FALSE(m.dragStartOnScreen.has_value());
    }
    // Once a drag, always a drag until the next press, even back at the start.
    RecordingPillModel m;
    m.mouseDown(QPointF(0, 0), QPointF(0, 0));
    m.mouseDragged(QPointF(10, 0));
    EXPECT_EQ(m.mouseDragged(QPointF(0, 0)), QPointF(0, 0));
    EXPECT_EQ(m.mouseUp(), RecordingPillModel::GestureEnd::drag);
    // The flag outlives the release, so the next press starts with it set and must still be able
    // to end as a click.
    EXPECT_TRUE(m.didDrag);
    // Without a window nothing moves and the gesture stays a click.
    m.mouseDown(QPointF(0, 0), std::nullopt);
    EXPECT_FALSE(m.mouseDragged(QPointF(50, 50)).has_value());
    EXPECT_EQ(m.mouseUp(), RecordingPillModel::GestureEnd::click);
}
