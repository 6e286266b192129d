// Where the listening sockets come from: bound here, or inherited from a
// service manager that holds them across restarts (socket activation).
#ifndef GREETING_LISTEN_SOCKET_H
#define GREETING_LISTEN_SOCKET_H

#include "options.h"

#include <cstdint>

// The descriptor at which a service manager passes its first socket; the
// others follow it.
constexpr int first_passed_fd = 3;

// The sockets that the listener serves, all from one wait. They do not
// block: only the listener's wait does.
struct listen_set {
    int fds[max_listen_addresses];
    unsigned count;
};

// How many sockets a service manager has passed to this process (LISTEN_PID
// names this process and LISTEN_FDS counts them); 0 when none. Removes
// LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES from the environment either way,
// so that handlers never see them. A count that is not 1 to
// max_listen_addresses ends the process with -1 and a one-line complaint.
unsigned sockets_passed();

// The passed sockets, once each is checked to be a listening IPv4 or IPv6
// TCP socket on the given port; otherwise a one-line complaint and -1.
listen_set inherited_listeners_or_exit(unsigned count, std::uint16_t port);

// New TCP sockets listening at the addresses of the options, or on every
// IPv4 interface at the port when none is given; with SO_REUSEADDR for -r
// and no socket option otherwise. A failed step is reported
// by its call's name ("socket", "bind", "listen"), a failed bind also with
// the address and what usually helps, and ends the process with -1.
listen_set bound_listeners_or_exit(const server_options &options);

#endif
