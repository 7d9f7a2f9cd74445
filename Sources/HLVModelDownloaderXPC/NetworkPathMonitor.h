#pragma once

#include <string>

namespace hlv {

// Whether the network could carry a request to an address right now. The service asks it after a
// transfer failed for want of a network: while the answer is no, it waits instead of spending
// its automatic retries.
class NetworkPathMonitor {
public:
    virtual ~NetworkPathMonitor() = default;
    virtual bool canReach(const std::string& url) const = 0;
};

} // namespace hlv
