// The trusted balancers' networks (-p) driven directly: which peers each
// holds, at the edges of its prefix, across the two families and the
// IPv4-mapped form in which an IPv6 socket shows an IPv4 peer.
#include "balancers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A peer as accept gives it: sockaddr_in for IPv4, sockaddr_in6 otherwise.
sockaddr_in6 peer(const std::string &address)
{
    // Zeroed first, so the port, and the bytes past the end of a shorter IPv4 address, are zero.
    sockaddr_in6 p{};
    sockaddr_in v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        // sockaddr_in is the smaller structure and has its family field in the same place, so code
        // that looks at the family first can tell that p holds an IPv4 peer.
        std::memcpy(&p, &v4, sizeof v4);
        return p;
    }
    p.sin6_family = AF_INET6;
    // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
    // function that returns one.
    EXPECT_EQ(inet_pton(AF_INET6, address.c_str(), &p.sin6_addr), 1) << address;
    return p;
}

balancer_set set_of(const std::vector<std::string> &networks)
{
    balancer_set set;
    for (const auto &text : networks) {
        // The network is parsed straight into the next free slot, and a null result means it was
        // accepted. count moves on afterwards, so slots 0 to count - 1 are the filled ones.
        EXPECT_EQ(parse_balancer_network(text.c_str(), &set.networks[set.count]), nullptr) << text;
        ++set.count;
    }
    return set;
}

struct TrustCase {
    const char *name;
    std::vector<std::string> networks;
    std::vector<std::string> trusted;
    std::vector<std::string> not_trusted;
};

void PrintTo(const TrustCase &c, std::ostream *os) { *os << c.name; }

class Trust : public testing::TestWithParam<TrustCase> {};

TEST_P(Trust, HoldsExactlyItsPeers)
{
    const TrustCase &c = GetParam();
    balancer_set set = set_of(c.networks);
    for (const auto &p : c.trusted)
        EXPECT_TRUE(is_trusted_balancer(set, peer(p))) << p;
    for (const auto &p : c.not_trusted)
        EXPECT_FALSE(is_trusted_balancer(set, peer(p))) << p;
}

INSTANTIATE_TEST_SUITE_P(
    Balancers, Trust,
    testing::Values(
        TrustCase{"one_ipv4_address", {"192.0.2.10"}, {"192.0.2.10", "::ffff:192.0.2.10"},
                  {"192.0.2.11", "192.0.2.9", "::192.0.2.10", "2001:db8::c000:20a", "::ffff:192.0.2.11"}},
        TrustCase{"ipv4_slash_24", {"192.0.2.0/24"}, {"192.0.2.0", "192.0.2.255", "::ffff:192.0.2.77"},
                  {"192.0.1.255", "192.0.3.0", "::ffff:192.0.3.0"}},
        TrustCase{"ipv4_slash_31_at_an_odd_byte", {"198.51.100.6/31"}, {"198.51.100.6", "198.51.100.7"},
                  {"198.51.100.5", "198.51.100.8"}},
        TrustCase{"ipv4_slash_0_takes_no_ipv6", {"0.0.0.0/0"}, {"0.0.0.0", "255.255.255.255", "::ffff:10.1.2.3"},
                  {"::1", "2001:db8::1", "::"}},
        TrustCase{"one_ipv6_address", {"2001:db8::7"}, {"2001:db8::7"}, {"2001:db8::6", "2001:db8::8", "2001:db9::7"}},
        TrustCase{"ipv6_slash_64", {"2001:db8:0:1::/64"}, {"2001:db8:0:1::", "2001:db8:0:1:ffff:ffff:ffff:ffff"},
                  {"2001:db8:0:2::", "2001:db8::ffff:ffff:ffff:ffff"}},
        TrustCase{"ipv6_slash_127", {"2001:db8::/127"}, {"2001:db8::", "2001:db8::1"}, {"2001:db8::2"}},
        TrustCase{"ipv6_slash_0_takes_no_ipv4", {"::/0"}, {"::1", "2001:db8::1", "fe80::1"},
                  {"127.0.0.1", "::ffff:127.0.0.1"}},
        TrustCase{"ipv6_slash_96_takes_no_ipv4", {"::/96"}, {"::1", "::192.0.2.1"}, {"192.0.2.1", "::ffff:192.0.2.1"}},
        TrustCase{"several", {"127.0.0.1", "10.0.0.0/8", "::1", "2001:db8:5::/48"},
                  {"127.0.0.1", "10.200.3.4", "::1", "2001:db8:5:ffff::1"},
                  {"127.0.0.2", "11.0.0.0", "::2", "2001:db8:6::1"}},
        TrustCase{"none", {}, {}, {"127.0.0.1", "::1", "0.0.0.0", "::"}}),
    [](const testing::TestParamInfo<TrustCase> &p) { return std::string(p.param.name); });

}  // namespace
