// The server's command line:
//   [-b ADDRESS]... [-c MAX] [-s MAX_PER_SOURCE] [-p ADDRESS[/PREFIX]]... [-r] [-v] PORT,
//   or -i [-p ADDRESS[/PREFIX]]... [-v].
#ifndef GREETING_OPTIONS_H
#define GREETING_OPTIONS_H

#include "balancers.h"
#include "endpoint.h"

#include <cstdint>

// The most addresses that -b may name, and the most sockets that a service
// manager may pass: each costs a descriptor in every handler until it
// closes them, and a wait that looks at all of them.
constexpr unsigned max_listen_addresses = 8;

struct server_options {
    // -b: where to listen, at PORT (set once PORT is read); none: 0.0.0.0.
    ip_endpoint addresses[max_listen_addresses] = {};
    unsigned address_count = 0;
    unsigned max_handlers = 512;   // handler processes alive at once
    unsigned max_per_source = 32;  // of those, for one peer address; 0: no limit
    balancer_set balancers;        // -p: whose PROXY headers are believed; none: nobody's
    std::uint16_t port = 0;        // 0 only with -i
    bool reuse_address = false;    // -r: SO_REUSEADDR on the sockets bound here
    bool log_connections = false;  // -v: each handler writes a line at its end
    bool inetd = false;            // -i: serve the connection on stdin and stdout
};

// Reads the command line, or ends the process with status -1: the usage
// line on stdout for an unknown option or a wrong number of arguments, a
// one-line complaint on stderr for a value out of range or an address that
// cannot be had (twice the same, more than max_listen_addresses, or one
// that an any-address of its family already covers, or one that can never
// be bound: IPv4-mapped or link-local IPv6), for a -p network that
// parse_balancer_network refuses, given twice or beyond
// max_balancer_networks, and for -i with -b, -c, -s, -r or a PORT. A first
// argument of
// exactly "--help" or "-h" prints the usage line and one line per option and
// argument, "--version" the program's version; both end with status 0.
server_options parse_options_or_exit(int argc, char *argv[]);

#endif
