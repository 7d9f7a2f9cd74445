#pragma once

#include <QString>

namespace hlv {

// A fresh random UUID as 36 upper-case characters with hyphens, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
QString makeUuidString();
// True for exactly that form (either letter case accepted).
bool isUuidString(const QString& text);

} // namespace hlv
