// A handler process's beginning: it keeps its connection and the standard descriptors only, takes back the signal mask the server was started with, learns what a trusted balancer said of its client, and is served.
#ifndef GREETING_HANDLER_START_H
#define GREETING_HANDLER_START_H

#include "proxy_intake.h"

#include <sys/types.h>

// What serves a connection in its handler process; it never returns.
using connection_handler = void (*)(int conn);

// Names the connection handler; once, before the first start.
void set_connection_handler(connection_handler serve);

// In the listener: starts a handler process for conn, and returns its pid,
// or -1 with errno set. held_above: the listener holds connections at
// higher descriptors too (a graceful stop's queue, those waiting for a
// header); peer: what a trusted balancer's header said of the client,
// which goes with the handler, or nullptr. The listener's copy of conn
// stays open.
pid_t start_connection_handler(int conn, bool held_above, const relayed_peer *peer);

// At a stop at once, a connection still waiting for its header: its own
// handler process reads the header (read_header_or_exit), then serves it;
// the listener's copy is closed.
void start_header_reader(int conn);

// In the listener, once: a pipe that handlers tell it through that their
// connection is served (tell_listener_served). Returns its read end, or -1
// when none could be had (the ends alone then free the places).
int set_up_served_notices();

// In a handler process, once its connection is served and closed or about
// to close: tells the listener (its pid, into that pipe, never waiting), so
// that the source's place is free at once, before the end reaches the
// listener. Nothing where there is no such pipe (-i).
void tell_listener_served();

// In a handler process: what the balancer that relayed its connection
// said, or nullptr for a connection that came directly.
const relayed_peer *relayed_client();

// With -i, before the one connection is served: what its balancer said.
void set_relayed_client(const relayed_peer *peer);

#endif
