// The balancers whose PROXY headers are believed (-p ADDRESS[/PREFIX]): their networks, read from the command line and matched against a peer.
#ifndef GREETING_BALANCERS_H
#define GREETING_BALANCERS_H

#include <netinet/in.h>

// The most networks that -p may name.
constexpr unsigned max_balancer_networks = 16;

// One network: an IPv4 one is kept as its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d) with its prefix counted from there (96 + the IPv4
// prefix), so that one comparison serves both families; an IPv4 peer on an
// IPv6 socket (::ffff:a.b.c.d) then matches it too.
struct balancer_network {
    in6_addr address;  // the bits past the prefix all zero
    unsigned prefix;   // 0 to 128, on the mapped form for IPv4
};

struct balancer_set {
    balancer_network networks[max_balancer_networks];
    unsigned count = 0;
};

// Parses "192.0.2.10", "192.0.2.0/24", "2001:db8::7" or "2001:db8::/64":
// an address as -b takes it, and an optional prefix of decimal digits, 0 to
// 32 for IPv4 and 0 to 128 for IPv6, without a sign or leading zeros. No
// prefix: the one address. Returns nullptr and the network on success, or
// a short text that says what is wrong: not an address, a bad prefix, bits
// set past the prefix, an IPv4-mapped IPv6 address.
const char *parse_balancer_network(const char *text, balancer_network *network);

// True when the two are the same network.
bool same_network(const balancer_network &a, const balancer_network &b);

// True when the peer (AF_INET, or AF_INET6, IPv4-mapped or not) lies in one
// of the set's networks. False for any other family and an empty set.
bool is_trusted_balancer(const balancer_set &set, const sockaddr_in6 &peer);

#endif
