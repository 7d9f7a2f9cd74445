#pragma once

#include <cstdint>

namespace hlv {

// What an update check found: an offered build, or that this installation is up to date.
class UpdateCheckResult {
public:
    static UpdateCheckResult available(std::uint64_t build) { return UpdateCheckResult(true, build); }
    static UpdateCheckResult upToDate() { return UpdateCheckResult(false, 0); }

    bool isAvailable() const { return m_available; }
    // The offered build; 0 for up to date.
    std::uint64_t build() const { return m_build; }

    bool operator==(const UpdateCheckResult&) const = default;

private:
    UpdateCheckResult(bool available, std::uint64_t build) : m_available(available), m_build(build) {}
    bool m_available;
    std::uint64_t m_build;
};

} // namespace hlv
