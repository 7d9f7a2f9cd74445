#pragma once

#include "HLVModelDownloaderXPC/NetworkPathMonitor.h"

namespace hlv {

// Reachability from the kernel's routing tables: a loopback address is always reachable; any
// other needs a route through an interface other than loopback that is up (IPv6 link-local and
// multicast routes, present on every interface, do not count).
class RouteNetworkPathMonitor : public NetworkPathMonitor {
public:
    RouteNetworkPathMonitor(std::string ipv4RouteTable, std::string ipv6RouteTable);
    bool canReach(const std::string& url) const override;

    static constexpr const char* kIpv4RouteTable = "/proc/net/route";
    static constexpr const char* kIpv6RouteTable = "/proc/net/ipv6_route";

private:
    bool hasIpv4Route() const;
    bool hasIpv6Route() const;

    std::string m_ipv4RouteTable;
    std::string m_ipv6RouteTable;
};

// The host part of an http(s) address, without brackets around an IPv6 literal; empty when there
// is none.
std::string hostOfURL(const std::string& url);
bool isLoopbackHost(const std::string& host);

} // namespace hlv
