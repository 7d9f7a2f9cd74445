#pragma once

#include <optional>
#include <string>

namespace hlv::speech {

// What GLIBC_TUNABLES must say for the allocator to give its large blocks (the packed weights,
// each request's buffers) to transparent huge pages, given what it says now (null when unset);
// nullopt when it already says how to, the user's own choice included.
std::optional<std::string> tunablesWithHugePages(const char* current);

} // namespace hlv::speech
