/*
 * Turns a peer's socket address into a key of two host-order integers, undoing network byte order
 * on the way in and restoring it when the key is printed.
 */
#include "source_key.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint64_t ipv4_mark = 0x0000FFFF00000000u;

std::uint64_t load_big_endian(const unsigned char *p)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

void store_big_endian(std::uint64_t v, unsigned char *p)
{
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(v & 0xFF);
        v >>= 8;
    }
}

}  // namespace

source_key ipv4_source(std::uint32_t address)
{
    return source_key{0, ipv4_mark | ntohl(address)};
}

source_key source_of(const sockaddr *peer)
{
    if (peer->sa_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, peer, sizeof v4);
        return ipv4_source(v4.sin_addr.s_addr);
    }
    if (peer->sa_family == AF_INET6) {
        sockaddr_in6 v6;
        // This reads past the generic sockaddr, so peer must point to a full sockaddr_in6.
        std::memcpy(&v6, peer, sizeof v6);
        const unsigned char *bytes = v6.sin6_addr.s6_addr;
        // The first eight bytes of a mapped address are zero, so without this test all such peers
        // would share the key {0, 0}.
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            std::uint32_t address;
            std::memcpy(&address, bytes + 12, sizeof address);
            return ipv4_source(address);
        }
        return source_key{load_big_endian(bytes), 0};
    }
    return source_key{0, 0};
}

void format_source(const source_key &key, char *buf)
{
    // The {0, 0} of an unknown family takes the IPv6 path and prints as "::/64".
    if (key.low != 0) {
        in_addr v4;
        v4.s_addr = htonl(static_cast<std::uint32_t>(key.low));
        inet_ntop(AF_INET, &v4, buf, source_text_size);
        return;
    }
    in6_addr v6{};
    store_big_endian(key.high, v6.s6_addr);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    std::snprintf(buf, source_text_size, "%s/64", text);
}
