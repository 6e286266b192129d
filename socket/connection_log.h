// The connection log of -v: each handler writes one line on stderr when it
// ends, in one write, such as
//   pid=4711 peer=127.0.0.1:50312 received=5 reply=howdy ms=3
// and, for a connection relayed by a trusted balancer (-p), with the
// balancer behind the client:
//   pid=4711 peer=192.0.2.7:50312 via=127.0.0.1:41000 received=5 reply=howdy ms=3
// The listener does no work for it: everything happens in the handler.
#ifndef GREETING_CONNECTION_LOG_H
#define GREETING_CONNECTION_LOG_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

// What a handler notes at its start for its line.
struct connection_record {
    sockaddr_in6 peer;  // room for either family; family 0 when unknown
    sockaddr_in6 via;   // the balancer that relayed it; family 0: none
    long long start_ns;
};

// In a handler, at its start: notes the peer (as getpeername tells of
// conn) and the time. SIGPIPE is
// ignored from here on, so that a reply to a reset connection fails and is
// logged as "none" instead of ending the handler unseen.
void begin_connection_record(connection_record *record, int conn);

// The line, with its line feed, into buf; returns its length. peer is an
// IPv4 address ("127.0.0.1:50312"; an IPv4-mapped IPv6 one is shown so),
// an IPv6 one ("[::1]:50312"), "local" for another family and "unknown"
// for family 0. reply is "howdy", "lamer" or "none". via, when given,
// follows the peer as "via=" and the balancer's address, in the same form.
constexpr std::size_t connection_line_size = 224;
std::size_t format_connection_line(char *buf, pid_t pid, const sockaddr_in6 &peer, std::size_t received,
                                   const char *reply, long long ms, const sockaddr_in6 *via = nullptr);

// How long a handler waits for stderr to take its line before it drops it.
constexpr unsigned connection_line_wait_seconds = 1;

// In a handler, at its end: writes its line on stderr in one write, or to
// the system log after send_connection_line_to_syslog; a line that cannot
// be written within connection_line_wait_seconds (the system log: twice
// that) is dropped. Uses SIGALRM.
void write_connection_line(const connection_record &record, std::size_t received, const char *reply);

// With -i, when stderr is the connection (inetd, xinetd): the line goes to
// the system log instead, through syslog(3) under the program's name
// (without its directory), facility LOG_DAEMON, priority LOG_INFO.
void send_connection_line_to_syslog();

#endif
