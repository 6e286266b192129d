// Endpoints: PORT and IP arguments checked and turned into socket
// addresses, and socket addresses turned back into text.
#ifndef GREETING_ENDPOINT_H
#define GREETING_ENDPOINT_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Parses a whole number given as decimal digits only, from min to max.
// Returns true and stores it on success; false for anything else, including
// signs, blanks, trailing characters, the empty text and overflow.
bool parse_whole_number(const char *text, unsigned long min, unsigned long max,
                        unsigned long *value);

// Parses a port given as decimal digits only, 1 to 65535. Returns true and
// stores the port (host byte order) on success; false for anything else,
// including signs, blanks, trailing characters and the empty text.
bool parse_port(const char *text, std::uint16_t *port);

// Parses a dotted-quad IPv4 address such as "127.0.0.1". Returns true and
// stores the address (network byte order) on success. Host names, shortened
// forms ("1.2.3") and out-of-range parts are refused.
bool parse_ipv4(const char *text, in_addr *addr);

// Builds the IPv4 endpoint for an address (network order) and a port (host
// order); every byte other than family, port and address is zero.
sockaddr_in make_endpoint(in_addr addr, std::uint16_t port);

// An IPv4 or IPv6 endpoint, ready for bind or connect.
struct ip_endpoint {
    sockaddr_storage address;
    socklen_t length;
};

// Parses an address in its usual text form, an IPv4 dotted quad
// ("127.0.0.1") or an IPv6 address ("::1", "2001:db8::7"), and builds its
// endpoint at the port (host order). Host names, shortened IPv4 forms,
// brackets and zone suffixes are refused.
bool parse_ip_endpoint(const char *text, std::uint16_t port, ip_endpoint *endpoint);

// The endpoint as "127.0.0.1:8080" or "[::1]:8080", into buf.
constexpr std::size_t endpoint_text_size = 64;
void format_endpoint(const ip_endpoint &endpoint, char *buf);

// Sets the endpoint's port (host order).
void set_port(ip_endpoint *endpoint, std::uint16_t port);

// True for the any-address of its family (0.0.0.0 or ::).
bool is_any_address(const ip_endpoint &endpoint);

// Checks PORT, or writes "<program>: invalid port '<text>': ..." to stderr and
// ends the process with status -1.
std::uint16_t port_or_exit(const char *text);

#endif
