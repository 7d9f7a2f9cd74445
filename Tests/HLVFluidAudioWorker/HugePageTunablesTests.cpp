#include "HugePageTunables.h"

#include <gtest/gtest.h>

namespace hlv::speech {
namespace {

TEST(HugePageTunables, addsHugePagesAndKeepsWhatTheUserSet) {
    struct Case {
        const char* current;
        std::optional<std::string> wanted;
    };
    const Case cases[] = {
        {nullptr, "glibc.malloc.hugetlb=1"},
        {"", "glibc.malloc.hugetlb=1"},
        {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
        // A name that only begins like it is another tunable.
        {"glibc.malloc.hugetlbx=1", "glibc.malloc.hugetlbx=1:glibc.malloc.hugetlb=1"},
        // Already there, or the user's own choice: left as it is, so the worker starts only once.
        {"glibc.malloc.hugetlb=1", std::nullopt},
        {"glibc.malloc.hugetlb=0", std::nullopt},
        {"glibc.malloc.arena_max=2:glibc.malloc.hugetlb=2", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tunablesWithHugePages(c.current), c.wanted) << (c.current ? c.current : "(unset)");
}

} // namespace
} // namespace hlv::speech
