// Connections from trusted balancers (-p) wait here, never holding the listener up, for their PROXY header, which then names the source they count against.
//
// Each such connection is read without waiting (a look at what has come
// with MSG_PEEK, then a read of exactly the header's bytes, so that the
// handler's one read takes the client's message as it was sent), polled
// together with the listening sockets through one descriptor, counted
// against -c while it waits, and given proxy_header_wait_ms for its header.
// A header that is malformed, too long, cut short by the end of the
// connection, or not whole in time closes the connection unserved, with a
// report at most once a second.
#ifndef GREETING_PROXY_INTAKE_H
#define GREETING_PROXY_INTAKE_H

#include "balancers.h"
#include "connection_log.h"

#include <netinet/in.h>
#include <poll.h>

// How long a connection from a trusted balancer has for its whole header,
// counted from its accept. HAProxy sends it with the connection's first
// bytes.
constexpr int proxy_header_wait_ms = 2000;

// The most connections that wait for their header at once, whatever -c.
constexpr unsigned max_waiting_for_header = 1024;

// Set once at start when -p was given; false: nothing here is ever used.
inline bool trusting_balancers = false;

// With -p, in the listener before its first fork: the trusted networks,
// and room for the connections waiting for their header (at most
// max_total of them, and max_waiting_for_header). Returns false when the
// memory or descriptors cannot be had.
bool set_up_proxy_intake(const balancer_set &balancers, unsigned max_total);

// True when the peer is one of the trusted balancers.
bool from_trusted_balancer(const sockaddr_in6 &peer);

// A relayed connection's client, from its header, and the balancer.
struct relayed_peer {
    sockaddr_in6 client;
    sockaddr_in6 balancer;
};

// Serves a connection, given the source it counts against and, for one
// relayed by a balancer, its relayed_peer (valid in the handler that serve
// starts, for its whole life; nullptr for a direct one); it must close its
// copy of the connection.
using serve_function = void (*)(int conn, const sockaddr_in6 &source, const relayed_peer *relayed);

// Takes an accepted connection from a trusted balancer and reads what has
// come of its header: a whole one has it served at once, a wrong one
// closes it, and one that is not yet whole waits.
void take_from_balancer(int conn, const sockaddr_in6 &balancer, serve_function serve);

// The one descriptor that the listener waits on for the connections
// waiting here: ready when one of them has more bytes or an end, or the
// time of the oldest is up.
pollfd intake_poll();

// Once that descriptor is ready: reads what has come, serves or closes the
// connections whose header is decided, and closes those out of time.
void serve_intake(serve_function serve);

// True when the connections waiting here take, with the handlers alive,
// all of -c, or all the room there is: accept nothing more until one of
// them is decided or a handler ends.
bool intake_fills_limit();

// In a graceful stop, a connection taken from the queue: served at once
// when it is not from a trusted balancer, else taken here and its header
// waited for as decide_waiting_headers does.
void serve_from_stop_queue(int conn, const sockaddr_in6 &peer, serve_function serve);

// In a graceful stop, once a connection was taken: waits for the headers
// of all that are waiting, with the stop signals let in, at most
// proxy_header_wait_ms from the first call in all, so that no stop waits
// longer for headers; once that is spent, a header that has not come
// whole closes its connection at once.
void decide_waiting_headers(serve_function serve);

// A stop at once (SIGTERM, SIGINT, SIGHUP): each connection still waiting
// for its header goes to start, which must start a handler process for it
// that reads the header itself (read_header_or_exit) and close the
// listener's copy; so the listener ends at once and drops none of them.
void hand_over_waiting_headers(void (*start)(int conn));

// In a handler started so: the header of its connection, read within
// proxy_header_wait_ms, or the end of the process with one report.
const relayed_peer *read_header_or_exit(int conn);

// In a handler, at its start: the record's peer becomes the client's
// address from the header, and its via the balancer's, for the -v line.
// Nothing changes for a connection that came directly (nullptr).
void note_relayed_peer(connection_record *record, const relayed_peer *relayed);

// -i with -p: when standard input's peer is a trusted balancer, reads the
// header from it within proxy_header_wait_ms (nothing behind it) and
// returns what it says, or ends the process with status -1 and one report
// when it is wrong or does not come. A peer that is no trusted balancer is
// served as it is: nullptr.
const relayed_peer *read_inetd_header_or_exit(int conn, const balancer_set &balancers);

#endif
