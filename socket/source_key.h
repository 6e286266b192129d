// A peer as the per-source limit counts it: an IPv4 address, or the /64
// network of an IPv6 address, since one IPv6 peer usually holds a whole /64.
#ifndef GREETING_SOURCE_KEY_H
#define GREETING_SOURCE_KEY_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// An IPv4 address is kept as its IPv4-mapped IPv6 form (::ffff:a.b.c.d), an
// IPv6 peer as its first 64 bits with the rest zero; the two never meet,
// since the second half of an IPv4 key is never zero.
struct source_key {
    std::uint64_t high;
    std::uint64_t low;
};

inline bool operator==(const source_key &a, const source_key &b)
{
    return a.high == b.high && a.low == b.low;
}

// 64 bits for a hash table's home slot.
struct source_hash {
    std::uint64_t operator()(const source_key &k) const
    {
        return (k.high * 0xFF51AFD7ED558CCDu) ^ k.low;
    }
};

// The key of an IPv4 address in network byte order.
source_key ipv4_source(std::uint32_t address);

// The key of a peer's address (AF_INET or AF_INET6); an IPv4-mapped IPv6
// address counts as the IPv4 address. Any other family gives {0, 0}.
source_key source_of(const sockaddr *peer);

// The key as text, "192.0.2.7" or "2001:db8:0:1::/64", into buf (at least
// source_text_size bytes).
constexpr std::size_t source_text_size = 64;
void format_source(const source_key &key, char *buf);

#endif
