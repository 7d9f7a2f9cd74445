/*
 * Checks how reachability is judged from the system's IPv4 and IPv6 routing tables and from the
 * host in a URL. The monitor is given two file paths, so each case writes its own tables into a
 * temporary folder and asks about one remote address and several loopback ones. The parsing of the
 * host is also tested by itself, because the loopback exception rests on it.
 */
#include "HLVModelDownloaderXPC/RouteNetworkPathMonitor.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

namespace hlv {
namespace {

const std::string kIpv4Header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
const std::string kIpv4Default = "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
// Differs from the default route in its flags alone, 0002 against 0003: the lowest bit, which
// marks a route as up, is clear.
const std::string kIpv4DownRoute = "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n";
const std::string kIpv4Loopback = "lo\t0000007F\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n";
// This route and the multicast one are up, so they must be ruled out by their destination and not
// by their flags.
const std::string kIpv6LinkLocal =
    "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000100 00000002 00000000 00000001 eth0\n";
const std::string kIpv6Multicast =
    "ff000000000000000000000000000000 08 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000100 00000003 00000000 00000001 eth0\n";
const std::string kIpv6Default =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fd000000000000000000000000000001 00000400 00000002 00000000 00000003 wlan0\n";
const std::string kIpv6Loopback = "00000000000000000000000000000001 80 00000000000000000000000000000000 00 "
                                  "00000000000000000000000000000000 00000000 00000002 00000000 80200001 lo\n";

TEST(RouteNetworkPathMonitorTest, ReachabilityFollowsTheRoutingTables) {
    struct Row {
        const char* name;
        std::string ipv4;
        std::string ipv6;
        bool hubReachable;
    };
    const Row rows[] = {
        {"no tables at all", "", "", false},
        {"loopback only", kIpv4Header + kIpv4Loopback, kIpv6Loopback, false},
        {"a route that is down", kIpv4Header + kIpv4DownRoute, "", false},
        {"IPv6 link-local and multicast only", kIpv4Header, kIpv6LinkLocal + kIpv6Multicast, false},
        {"IPv4 default route", kIpv4Header + kIpv4Loopback + kIpv4Default, "", true},
        {"IPv6 default route only", kIpv4Header, kIpv6LinkLocal + kIpv6Default, true},
    };
    QTemporaryDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string v4 = dir.filePath(QStringLiteral("route")).toStdString();
        const std::string v6 = dir.filePath(QStringLiteral("ipv6_route")).toStdString();
        // Removing both files first makes an empty string in a row mean a missing file, not the
        // table left by the row before.
        std::remove(v4.c_str());
        std::remove(v6.c_str());
        if (!row.ipv4.empty())
            std::ofstream(v4) << row.ipv4;
        if (!row.ipv6.empty())
            std::ofstream(v6) << row.ipv6;
        RouteNetworkPathMonitor monitor(v4, v6);
        EXPECT_EQ(monitor.canReach("https://hub.example/a/b/resolve/x/m.bin?download=true"),
                  row.hubReachable);
        // Loopback needs no network.
        for (const char* url : {"http://127.0.0.1:8080/x", "http://localhost/x", "http://[::1]:80/x",
                                "http://user@127.3.4.5/x"})
            EXPECT_TRUE(monitor.canReach(url)) << url;
    }
}

// Case and port are dropped and the brackets of an IPv6 address are removed. A loopback address in
// the path or before the @ must not count, or a remote host would be taken for a local one.
TEST(RouteNetworkPathMonitorTest, HostIsTakenFromTheAuthorityOnly) {
    EXPECT_EQ(hostOfURL("https://Hub.Example:443/p?q=1"), "hub.example");
    EXPECT_EQ(hostOfURL("http://[::1]:8080/x"), "::1");
    EXPECT_EQ(hostOfURL("http://evil.example/127.0.0.1"), "evil.example");
    EXPECT_EQ(hostOfURL("http://127.0.0.1@evil.example/"), "evil.example");
    EXPECT_EQ(hostOfURL("no scheme"), "");
    EXPECT_FALSE(isLoopbackHost("evil.example"));
    EXPECT_FALSE(isLoopbackHost("128.0.0.1"));
    EXPECT_TRUE(isLoopbackHost("127.255.0.1"));
}

} // namespace
} // namespace hlv
