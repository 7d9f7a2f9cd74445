/*
 * Judges whether a URL could be reached from its host and the routing tables alone, sending
 * nothing. canReach takes the host out of the URL and accepts loopback at once; for other hosts
 * one usable IPv4 or IPv6 route is enough, whatever destination that route covers. The tables are
 * opened again on each call, so nothing is cached, and one that cannot be opened counts as having
 * no route.
 */
#include "HLVModelDownloaderXPC/RouteNetworkPathMonitor.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace hlv {

namespace {

constexpr unsigned long kRouteUp = 0x1; // RTF_UP

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

} // namespace

std::string hostOfURL(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return {};
    std::size_t begin = scheme + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", begin), url.size());
    std::string authority = url.substr(begin, end - begin);
    if (const auto at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);
    // An IPv6 literal has colons of its own, so it must be cut at its bracket before the port is
    // looked for: [::1]:8080 gives ::1.
    if (authority.starts_with("[")) {
        const auto close = authority.find(']');
        return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
    }
    return lowercased(authority.substr(0, authority.find(':')));
}

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host.ends_with(".localhost"))
        return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return false;
}

RouteNetworkPathMonitor::RouteNetworkPathMonitor(std::string ipv4RouteTable, std::string ipv6RouteTable)
    : m_ipv4RouteTable(std::move(ipv4RouteTable)), m_ipv6RouteTable(std::move(ipv6RouteTable)) {}

bool RouteNetworkPathMonitor::canReach(const std::string& url) const {
    if (isLoopbackHost(hostOfURL(url)))
        return true;
    return hasIpv4Route() || hasIpv6Route();
}

// Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT.
bool RouteNetworkPathMonitor::hasIpv4Route() const {
    std::ifstream in(m_ipv4RouteTable);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags;
        if (!(fields >> iface >> destination >> gateway >> flags))
            continue;
        if (iface != "lo" && (std::strtoul(flags.c_str(), nullptr, 16) & kRouteUp))
            return true;
    }
    return false;
}

// Columns: destination, prefix length, source, source prefix, next hop, metric, references, use,
// flags, interface.
bool RouteNetworkPathMonitor::hasIpv6Route() const {
    std::ifstream in(m_ipv6RouteTable);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string destination, length, source, sourceLength, nextHop, metric, references, use, flags, iface;
        if (!(fields >> destination >> length >> source >> sourceLength >> nextHop >> metric >> references >>
              use >> flags >> iface))
            continue;
        if (iface == "lo" || !(std::strtoul(flags.c_str(), nullptr, 16) & kRouteUp))
            continue;
        // Link-local is fe80::/10: ten fixed bits leave the third hex digit free from 8 to b, so
        // fe80 to febf. A default route, all zeros, is neither kind and counts.
        const auto prefix = lowercased(destination.substr(0, 4));
        const bool linkLocal = prefix.size() == 4 && prefix.starts_with("fe") &&
                               (prefix[2] == '8' || prefix[2] == '9' || prefix[2] == 'a' || prefix[2] == 'b');
        const bool multicast = prefix.starts_with("ff");
        if (!linkLocal && !multicast)
            return true;
    }
    return false;
}

} // namespace hlv
