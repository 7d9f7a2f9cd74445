/*
 * Appends the huge page setting to a colon-separated tunables string, unless a pair of that exact
 * name is present with whatever value.
 */
#include "HugePageTunables.h"

#include <algorithm>
#include <string_view>

namespace hlv::speech {

namespace {
constexpr std::string_view kName = "glibc.malloc.hugetlb";
constexpr std::string_view kHugePages = "glibc.malloc.hugetlb=1";
} // namespace

std::optional<std::string> tunablesWithHugePages(const char* current) {
    const std::string_view now = current ? current : "";
    // Tunables are name=value pairs separated by colons.
    for (size_t begin = 0; begin <= now.size();) {
        // For the last pair find gives npos, which min cuts to the length; begin then passes the
        // end and the loop stops.
        const size_t end = std::min(now.find(':', begin), now.size());
        const std::string_view pair = now.substr(begin, end - begin);
        if (pair.substr(0, pair.find('=')) == kName)
            return std::nullopt;
        begin = end + 1;
    }
    return now.empty() ? std::string(kHugePages) : std::string(now) + ':' + std::string(kHugePages);
}

} // namespace hlv::speech
