#pragma once

// Room for the reason of a failed install. Plain C++: the installer and the launcher use it.

#include <cstddef>
#include <optional>
#include <string>

namespace hlv::bundle_swap {

// A reason longer than this is cut.
inline constexpr std::size_t maximumFailureBytes = 4 * 1024;
// The reservation's name inside a staging folder.
inline constexpr const char* failureReservationName = "failure-reason";

// Room for the reason of a failed install, taken before the risky steps while the disk still
// has some: a disk that is full by the time the install fails still gets its reason. It lies in
// the installer's staging folder (the bundle's file system) until it is used or dropped.
class FailureReservation {
public:
    FailureReservation() = default;
    FailureReservation(FailureReservation&& other) noexcept;
    FailureReservation& operator=(FailureReservation&& other) noexcept;
    ~FailureReservation(); // an unused reservation goes

    static std::optional<FailureReservation> take(const std::string& bundle, const std::string& folder);
    // Writes the reason into the room taken and moves it beside the bundle; false when that failed.
    bool write(const std::string& reason);

private:
    void drop();
    std::string m_bundle, m_path;
    int m_fd = -1;
};

} // namespace hlv::bundle_swap
