// Where the listening socket comes from: bound here, or inherited from a
// service manager that holds it across restarts (socket activation).
#ifndef GREETING_LISTEN_SOCKET_H
#define GREETING_LISTEN_SOCKET_H

#include <cstdint>

// The descriptor at which a service manager passes its one socket.
constexpr int inherited_socket_fd = 3;

// True when a service manager has passed this process a socket (LISTEN_PID
// names this process). Removes LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES
// from the environment either way, so that handlers never see them. A
// hand-over of other than exactly one socket ends the process with -1.
bool socket_was_passed(const char *program);

// The inherited socket, once it is checked to be a listening IPv4 TCP
// socket on the given port; otherwise a one-line complaint and status -1.
int inherited_listener_or_exit(const char *program, std::uint16_t port);

// A new TCP socket listening on every IPv4 interface at the port; a failed
// step is reported by its call's name ("socket", "bind", "listen") and ends
// the process with status -1.
int bound_listener_or_exit(std::uint16_t port);

#endif
