/*
 * Checks textual numbers, ports and IP addresses strictly and converts between text and socket
 * addresses. Parsers return false on refusal; the port parser builds on the whole-number one, and
 * the two-family address parser tries IPv4 before IPv6. An ip_endpoint holds either family in one
 * storage, told apart by ss_family and copied in and out with memcpy. Ports are in host order as
 * arguments and in network order inside addresses.
 */
#include "endpoint.h"

#include "report.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool parse_whole_number(const char *text, unsigned long min, unsigned long max,
                        unsigned long *value)
{
    unsigned long n = 0;
    // The loop would pass over an empty text and leave n at 0, which a min of 0 would accept.
    if (*text == '\0')
        return false;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        // With max 65535, "65536" reaches 6553, then 65536, and is refused. Leading zeros pass:
        // "0080" gives 80.
        n = n * 10 + static_cast<unsigned long>(*p - '0');
        // Stop before the sum can wrap: every bound here is far below it.
        if (n > max)
            return false;
    }
    // Checked only after the last digit, as a prefix may be too small: with min 10, "80" passes
    // through 8.
    if (n < min)
        return false;
    *value = n;
    return true;
}

bool parse_port(const char *text, std::uint16_t *port)
{
    unsigned long value = 0;
    if (!parse_whole_number(text, 1, 65535, &value))
        return false;
    *port = static_cast<std::uint16_t>(value);
    return true;
}

bool parse_ipv4(const char *text, in_addr *addr)
{
    // inet_pton takes exactly four decimal parts, unlike inet_addr, which
    // also takes "1.2.3" or "0x7f.1" and turns garbage into 255.255.255.255.
    return inet_pton(AF_INET, text, addr) == 1;
}

sockaddr_in make_endpoint(in_addr addr, std::uint16_t port)
{
    sockaddr_in endpoint;
    std::memset(&endpoint, 0, sizeof endpoint);
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    endpoint.sin_addr = addr;
    return endpoint;
}

bool parse_ip_endpoint(const char *text, std::uint16_t port, ip_endpoint *endpoint)
{
    // Cleared before parsing, so a refused text leaves the endpoint zeroed, not with its former
    // value.
    std::memset(endpoint, 0, sizeof *endpoint);
    in_addr v4;
    if (parse_ipv4(text, &v4)) {
        sockaddr_in e = make_endpoint(v4, port);
        std::memcpy(&endpoint->address, &e, sizeof e);
        endpoint->length = sizeof e;
        return true;
    }
    sockaddr_in6 v6;
    std::memset(&v6, 0, sizeof v6);
    if (inet_pton(AF_INET6, text, &v6.sin6_addr) != 1)
        return false;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&endpoint->address, &v6, sizeof v6);
    // The length is that of the family's own structure, not of the larger sockaddr_storage.
    endpoint->length = sizeof v6;
    return true;
}

void format_endpoint(const ip_endpoint &endpoint, char *buf)
{
    char text[INET6_ADDRSTRLEN];
    if (endpoint.address.ss_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, &endpoint.address, sizeof v4);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        std::snprintf(buf, endpoint_text_size, "%s:%u", text, ntohs(v4.sin_port));
        return;
    }
    sockaddr_in6 v6;
    std::memcpy(&v6, &endpoint.address, sizeof v6);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    // The longest text, 45 characters of address, brackets, colon and five digits, takes 53 bytes
    // with its terminator; buf must still have room for endpoint_text_size.
    std::snprintf(buf, endpoint_text_size, "[%s]:%u", text, ntohs(v6.sin6_port));
}

void set_port(ip_endpoint *endpoint, std::uint16_t port)
{
    // sin_port and sin6_port lie at the same offset, right after the family.
    static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));
    std::uint16_t network_order = htons(port);
    std::memcpy(reinterpret_cast<unsigned char *>(&endpoint->address) + offsetof(sockaddr_in, sin_port),
                &network_order, sizeof network_order);
}

bool is_any_address(const ip_endpoint &endpoint)
{
    if (endpoint.address.ss_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, &endpoint.address, sizeof v4);
        return v4.sin_addr.s_addr == htonl(INADDR_ANY);
    }
    sockaddr_in6 v6;
    std::memcpy(&v6, &endpoint.address, sizeof v6);
    // Any family other than AF_INET is read as IPv6 here.
    return IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr);
}

std::uint16_t port_or_exit(const char *text)
{
    std::uint16_t port = 0;
    if (!parse_port(text, &port)) {
        complain("invalid port '%s': expected a number from 1 to 65535", text);
        // The parent process sees this status as 255, since only its low eight bits are passed on.
        std::exit(-1);
    }
    return port;
}
