/*
 * Pins the exact text of the single log line that notice() builds from a diagnostics record plus
 * two arguments, the optional live insertion block and the device-changed flag. The tests set
 * fields directly, render the line and compare it whole or by key=value fragments, so key names,
 * key order and number formatting are all fixed here. The last test instead fills two fields from
 * a pause detector that has been fed silent audio.
 */
#include "HLVPrototype/Dictation/Capture/LivePhrasePauseDetector.h"
#include "HLVPrototype/Dictation/DictationDiagnostics.h"

#include "SyntheticAudio.h"

#include <gtest/gtest.h>

#include <limits>

using namespace hlv;

TEST(DictationDiagnostics, FreshRecordWritesZerosAndNone) {
    EXPECT_EQ(
        DictationDiagnostics{}.notice(std::nullopt, false).toStdString(),
        "dictation_stop duration_seconds=0.0 requests_started_before_stop=0 segments_completed_before_stop=0 "
        "calibration_batches=0 minimum_window_db=0.0 leading_low_level_seconds=0.0 empty=0 carried=0 "
        "recovered=0 unresolved=0 successor_salvaged=0 abandoned_seconds=0.0 maximum_backlog_seconds=0.0 "
        "lagged=false slow_request_observed=false live_blocked=none device_changed=false");
}

// The numeric values all differ, so two swapped keys would change the line. Some keys are not
// named after their field: segmentsBeforeStop feeds requests_started_before_stop and everBehind
// feeds lagged.
TEST(DictationDiagnostics, EveryFieldLandsUnderItsOwnKey) {
    DictationDiagnostics d;
    d.duration = 12.0;
    d.minimumWindowDB = -63.25;
    d.leadingLowLevelSeconds = 0.34;
    d.segmentsBeforeStop = 7;
    d.completedBeforeStop = 6;
    d.calibrationBatches = 2;
    d.empty = 3;
    d.carried = 4;
    d.recovered = 5;
    d.unresolved = 8;
    d.successorSalvaged = 9;
    d.abandonedSeconds = 1e-05;
    d.maximumBacklog = 10.5;
    d.everBehind = true;
    d.slowRequestObserved = true;
    EXPECT_EQ(
        d.notice(LiveInsertionBlock::secureInput, true).toStdString(),
        "dictation_stop duration_seconds=12.0 requests_started_before_stop=7 "
        "segments_completed_before_stop=6 "
        "calibration_batches=2 minimum_window_db=-63.25 leading_low_level_seconds=0.34 empty=3 carried=4 "
        "recovered=5 unresolved=8 successor_salvaged=9 abandoned_seconds=1e-05 maximum_backlog_seconds=10.5 "
        "lagged=true slow_request_observed=true live_blocked=secure_input device_changed=true");
}

// Covers each case allCases lists. The suffix match relies on live_blocked and device_changed
// staying the last two keys, so a key added after them fails here.
TEST(DictationDiagnostics, BlockedRecordingLogsTheRawValue) {
    const DictationDiagnostics d;
    for (LiveInsertionBlock block : allCases<LiveInsertionBlock>()) {
        const QString line = d.notice(block, false);
        EXPECT_TRUE(line.endsWith(QStringLiteral(" live_blocked=") + rawValue(block) +
                                  QStringLiteral(" device_changed=false")))
            << line.toStdString();
    }
}

namespace {

struct NumberCase {
    double value;
    const char* text;
};

class DictationDiagnosticsNumbers : public ::testing::TestWithParam<NumberCase> {};

} // namespace

// Shortest round trip, always with a fraction or an exponent; the non-finite values as the
// words a reader of the log recognises.
TEST_P(DictationDiagnosticsNumbers, DoubleFieldsUseTheShortestFormWithFractionOrExponent) {
    DictationDiagnostics d;
    d.duration = GetParam().value;
    d.minimumWindowDB = GetParam().value;
    d.maximumBacklog = GetParam().value;
    const std::string line = d.notice(std::nullopt, false).toStdString();
    const std::string text = GetParam().text;
    // The trailing space ends the value: without it, an expected 0.1 would also match 0.10 or
    // 0.125.
    EXPECT_NE(line.find("duration_seconds=" + text + " "), std::string::npos) << line;
    EXPECT_NE(line.find("minimum_window_db=" + text + " "), std::string::npos) << line;
    EXPECT_NE(line.find("maximum_backlog_seconds=" + text + " "), std::string::npos) << line;
}

// The values straddle the switches in notation: 0.0001 stays positional while 1e-05 does not, and
// 123456789.0 stays positional while 1e16 gains a signed exponent. 0.30000000000000004 needs all
// 17 digits to read back as the same double, and negative zero keeps its sign.
INSTANTIATE_TEST_SUITE_P(Values, DictationDiagnosticsNumbers,
                         ::testing::Values(NumberCase{12.0, "12.0"}, NumberCase{0.25, "0.25"},
                                           NumberCase{1e-05, "1e-05"}, NumberCase{0.0001, "0.0001"},
                                           NumberCase{0.1, "0.1"},
                                           NumberCase{0.30000000000000004, "0.30000000000000004"},
                                           NumberCase{-240.0, "-240.0"}, NumberCase{3600.5, "3600.5"},
                                           NumberCase{1e16, "1e+16"}, NumberCase{123456789.0, "123456789.0"},
                                           NumberCase{-0.0, "-0.0"},
                                           NumberCase{std::numeric_limits<double>::infinity(), "inf"},
                                           NumberCase{-std::numeric_limits<double>::infinity(), "-inf"},
                                           NumberCase{std::numeric_limits<double>::quiet_NaN(), "nan"}));

TEST(DictationDiagnostics, IntegersAreWrittenInDecimal) {
    DictationDiagnostics d;
    // Too large for 32 bits, so a narrower field or conversion would alter the digits.
    d.segmentsBeforeStop = 1234567890123;
    // A negative count must come out with its sign, not wrapped to a large unsigned number.
    d.empty = -1;
    const std::string line = d.notice(std::nullopt, false).toStdString();
    EXPECT_NE(line.find(" requests_started_before_stop=1234567890123 "), std::string::npos) << line;
    EXPECT_NE(line.find(" empty=-1 "), std::string::npos) << line;
}

// A recording of nothing but digital silence reaches the level floor, not minus infinity.
TEST(DictationDiagnostics, DigitalSilenceLogsTheLevelFloor) {
    const double rate = 16000;
    LivePhrasePauseDetector detector(rate, 3.0, 1.0, LivePauseTuning::fixed);
    const auto silence = test::Signal(rate).silence(1.0).samples();
    // Feeds 320 samples at a time, which is 20 ms at 16000 Hz. The bound keeps each span inside
    // the buffer and would drop a partial tail.
    for (std::size_t start = 0; start + 320 <= silence.size(); start += 320)
        detector.consume(std::span<const float>(silence.data() + start, 320));
    DictationDiagnostics d;
    d.minimumWindowDB = detector.minimumWindowDB();
    // Turns a window count into seconds: one second of silence gives 50 windows, and 50 * 0.02 is
    // logged as 1.0.
    d.leadingLowLevelSeconds = static_cast<double>(detector.leadingLowLevelWindows()) * 0.02;
    const std::string line = d.notice(std::nullopt, false).toStdString();
    EXPECT_NE(line.find(" minimum_window_db=-240.0 leading_low_level_seconds=1.0 "), std::string::npos)
        << line;
}
