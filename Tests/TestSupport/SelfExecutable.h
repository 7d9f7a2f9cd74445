#pragma once

#include <climits>
#include <string>
#include <unistd.h>

namespace hlv::test {

// The path of this test executable, for a child that is to run it again.
inline std::string selfExecutable() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

} // namespace hlv::test
