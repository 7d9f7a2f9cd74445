#pragma once

#include <string>

namespace hlv {

// The shortest decimal text that reads back as the same double ("0.1", "1", "1e-05").
std::string shortestRoundTrip(double value);

// A double written the way the original logs wrote it: shortest round trip, always with a
// fraction for integral values ("1.0", "0.25", "-3.0"), exponent form below 1e-4 and from
// 1e16 on ("1e-05", "1e+16"), and "inf", "-inf", "nan" for the non-finite values.
std::string describeDouble(double value);

} // namespace hlv
