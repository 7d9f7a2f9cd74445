/*
 * Checks two ways of writing a double as text: one for display that marks whole numbers with ".0",
 * and one with just enough digits to read back equal.
 */
#include "HLVPlatform/Util/NumberFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace hlv;

// The switch to an exponent lies between 0.0001, written plainly, and 1e-5, written as 1e-05.
TEST(NumberFormat, DescribeDouble) {
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},          {0.1, "0.1"},
        {-3.0, "-3.0"},        {0.25, "0.25"},
        {12.5, "12.5"},        {1e-5, "1e-05"},
        {0.0001, "0.0001"},    {1e16, "1e+16"},
        {0.0, "0.0"},          {-45.67, "-45.67"},
        {HUGE_VAL, "inf"},     {-HUGE_VAL, "-inf"},
        {std::nan(""), "nan"}, {1.0 / 3, "0.3333333333333333"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(describeDouble(value), text) << value;
}

TEST(NumberFormat, ShortestRoundTripReadsBack) {
    // The last two values are the smallest normal and the largest finite double.
    for (double v : {0.1, 1.0 / 3, 123456.789, 2.2250738585072014e-308, std::numeric_limits<double>::max()})
        EXPECT_EQ(std::stod(shortestRoundTrip(v)), v);
    EXPECT_EQ(shortestRoundTrip(1.0), "1");
}
