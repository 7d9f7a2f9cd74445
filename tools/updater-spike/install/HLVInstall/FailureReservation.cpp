/*
 * Holds disk space for a failure reason from before an install's risky steps until it is needed.
 * take() makes a file of full size in the staging folder, and write() later overwrites it, cuts it
 * to length and renames it to the bundle's failure path. An open m_fd marks a reservation still
 * owned: moves hand it on, and drop() deletes the file unless write() succeeded.
 */
#include "HLVInstall/FailureReservation.h"

#include "HLVInstall/BundleFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace hlv::bundle_swap {

FailureReservation::FailureReservation(FailureReservation&& other) noexcept
    : m_bundle(std::move(other.m_bundle)), m_path(std::move(other.m_path)), m_fd(other.m_fd) {
    other.m_fd = -1;
}

FailureReservation& FailureReservation::operator=(FailureReservation&& other) noexcept {
    if (this != &other) {
        // Must come before m_path is overwritten, or the file held so far could no longer be found
        // and unlinked.
        drop();
        m_bundle = std::move(other.m_bundle);
        m_path = std::move(other.m_path);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

FailureReservation::~FailureReservation() {
    drop();
}

void FailureReservation::drop() {
    if (m_fd < 0)
        return;
    ::unlink(m_path.c_str());
    ::close(m_fd);
    m_fd = -1;
}

std::optional<FailureReservation> FailureReservation::take(const std::string& bundle,
                                                           const std::string& folder) {
    FailureReservation reservation;
    reservation.m_bundle = bundle;
    reservation.m_path = folder + "/" + failureReservationName;
    ::unlink(reservation.m_path.c_str());
    reservation.m_fd =
        ::open(reservation.m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (reservation.m_fd < 0)
        return std::nullopt;
    // Blocks that belong to the file: writing into them later takes nothing from the disk.
    bool taken = ::posix_fallocate(reservation.m_fd, 0, maximumFailureBytes) == 0;
    if (!taken) // a file system without fallocate: the same room, written
        taken = ::pwrite(reservation.m_fd, std::string(maximumFailureBytes, '\n').data(), maximumFailureBytes,
                         0) == static_cast<ssize_t>(maximumFailureBytes);
    if (!taken || ::fsync(reservation.m_fd) != 0)
        return std::nullopt; // the destructor removes what was made
    return reservation;
}

bool FailureReservation::write(const std::string& reason) {
    if (m_fd < 0)
        return false;
    const std::string text = reason.substr(0, maximumFailureBytes);
    std::size_t done = 0;
    while (done < text.size()) {
        // Explicit offsets let a short write go on: after 1000 of 3000 bytes, the next call puts
        // 2000 at offset 1000.
        const ssize_t put = ::pwrite(m_fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<std::size_t>(put);
    }
    // The file is still 4096 bytes long, so a 20-byte reason needs the cut to lose the filler. The
    // rename comes last, so the failure path never names a half-written reason.
    if (::ftruncate(m_fd, static_cast<off_t>(text.size())) != 0 || ::fsync(m_fd) != 0 ||
        ::rename(m_path.c_str(), failurePath(m_bundle).c_str()) != 0)
        return false;
    syncFolder(parentOf(m_bundle));
    ::close(m_fd);
    m_fd = -1;
    return true;
}

} // namespace hlv::bundle_swap
