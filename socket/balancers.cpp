/*
 * Turns ADDRESS[/PREFIX] text into a network and tests whether a peer lies in one of a set. Both
 * sides are brought to 128-bit form by the same mapping, so parsing and matching share one bitwise
 * comparison. Parsing refuses stray bits past the prefix, and the equality test relies on that.
 */
#include "balancers.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

constexpr unsigned mapped_prefix = 96;  // the ::ffff:0:0/96 in front of an IPv4 address

// True when the first `prefix` bits of a and b agree.
bool same_prefix(const in6_addr &a, const in6_addr &b, unsigned prefix)
{
    unsigned whole = prefix / 8;
    if (std::memcmp(a.s6_addr, b.s6_addr, whole) != 0)
        return false;
    unsigned rest = prefix % 8;
    // Returning here also keeps a /128 from reading s6_addr[16], one past the end.
    if (rest == 0)
        return true;
    // Keeps the top rest bits of the first partly covered byte: a prefix of 20 gives whole 2, rest
    // 4 and mask 0xF0.
    auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a.s6_addr[whole] & mask) == (b.s6_addr[whole] & mask);
}

// True when every bit past the prefix is zero.
bool only_prefix_bits(const in6_addr &a, unsigned prefix)
{
    for (unsigned bit = prefix; bit < 128; ++bit)
        if ((a.s6_addr[bit / 8] >> (7 - bit % 8) & 1) != 0)
            return false;
    return true;
}

in6_addr mapped(const in_addr &v4)
{
    in6_addr a{};
    a.s6_addr[10] = 0xFF;
    a.s6_addr[11] = 0xFF;
    std::memcpy(&a.s6_addr[12], &v4, 4);
    return a;
}

// A prefix of decimal digits, without a sign or leading zeros, up to max.
bool parse_prefix(const char *text, unsigned max, unsigned *prefix)
{
    if (text[0] == '\0' || (text[0] == '0' && text[1] != '\0'))
        return false;
    unsigned value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        // A fourth character is refused before it is added, so value stays at most 999 and cannot
        // overflow.
        if (*p < '0' || *p > '9' || p - text >= 3)
            return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    if (value > max)
        return false;
    *prefix = value;
    return true;
}

}  // namespace

const char *parse_balancer_network(const char *text, balancer_network *network)
{
    char address[INET6_ADDRSTRLEN + 1];
    const char *slash = std::strchr(text, '/');
    std::size_t length = slash != nullptr ? static_cast<std::size_t>(slash - text) : std::strlen(text);
    const char *not_an_address = "expected an IPv4 or IPv6 address, such as 192.0.2.10 or 2001:db8::7, "
                                 "and an optional /PREFIX (host names are not accepted)";
    if (length >= sizeof address)
        return not_an_address;
    std::memcpy(address, text, length);
    address[length] = '\0';
    in_addr v4;
    in6_addr v6;
    bool is_v4 = inet_pton(AF_INET, address, &v4) == 1;
    if (!is_v4 && inet_pton(AF_INET6, address, &v6) != 1)
        return not_an_address;
    if (!is_v4 && IN6_IS_ADDR_V4MAPPED(&v6))
        return "an IPv4-mapped IPv6 address never comes as a peer; write the IPv4 address";
    unsigned family_bits = is_v4 ? 32 : 128;
    unsigned prefix = family_bits;
    if (slash != nullptr && !parse_prefix(slash + 1, family_bits, &prefix))
        return is_v4 ? "the prefix must be a number from 0 to 32" : "the prefix must be a number from 0 to 128";
    network->address = is_v4 ? mapped(v4) : v6;
    network->prefix = is_v4 ? mapped_prefix + prefix : prefix;
    if (!only_prefix_bits(network->address, network->prefix))
        return "the address has bits set past its prefix";
    return nullptr;
}

bool same_network(const balancer_network &a, const balancer_network &b)
{
    // Comparing all 16 bytes is enough only because the bits past the prefix are zero in both.
    return a.prefix == b.prefix && std::memcmp(&a.address, &b.address, sizeof a.address) == 0;
}

bool is_trusted_balancer(const balancer_set &set, const sockaddr_in6 &peer)
{
    in6_addr address;
    if (peer.sin6_family == AF_INET6) {
        address = peer.sin6_addr;
    } else if (peer.sin6_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, &peer, sizeof v4);
        address = mapped(v4.sin_addr);
    } else {
        return false;
    }
    for (unsigned i = 0; i < set.count; ++i) {
        const balancer_network &n = set.networks[i];
        // An IPv6 network of a prefix shorter than 96 (::/0 among them)
        // holds no IPv4 peer: its family is the one it was written in.
        bool n_is_v4 = n.prefix >= mapped_prefix && IN6_IS_ADDR_V4MAPPED(&n.address);
        if (n_is_v4 != (IN6_IS_ADDR_V4MAPPED(&address) != 0))
            continue;
        if (same_prefix(n.address, address, n.prefix))
            return true;
    }
    return false;
}
