#pragma once

namespace hlv {

// Re-reads the permission state (the permission service).
class PermissionRefresher {
public:
    virtual ~PermissionRefresher() = default;
    virtual void refresh() = 0;
};

} // namespace hlv
