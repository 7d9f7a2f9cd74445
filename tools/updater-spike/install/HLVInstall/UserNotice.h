#pragma once

// Telling the user why a start did not go as asked, from a program that has no window (the
// launcher the desktop entry starts, whose error output nobody reads). Plain C++.

#include <string>

namespace hlv::user_notice {

// Writes `text` to the error output and shows it as a desktop notification (through
// `notify-send`, or `gdbus` where that is missing) without waiting for the notification.
void tell(const std::string& summary, const std::string& text);

} // namespace hlv::user_notice
