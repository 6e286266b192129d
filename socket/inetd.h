// Inetd mode (-i): the connection is already open on standard input and
// output, accepted by a super-server (inetd, systemd's Accept=yes).
#ifndef GREETING_INETD_H
#define GREETING_INETD_H

// Checks that standard input is a connected stream socket, or ends the
// process with status -1 and one line on stderr. Then closes every
// descriptor above 2, points stdout (and stderr, when it is the connection
// too, as inetd and xinetd pass it) at /dev/null so that the handler's
// close ends the connection, and returns the connection's descriptor, 0.
// With stderr on the connection, the -v line goes to the system log.
int inetd_connection_or_exit(const char *program);

// The status a handler ends with, under the listener as with -i: 0 once its
// reply has gone out, -1 (255) when it could not be sent. A super-server
// (tcpserver, socat, inetd) takes a non-zero status for a failure: it logs
// one for every exchange, and socat even cuts the connection short. Inline:
// a handler must not fault in another page of code for it.
constexpr int handler_exit_status(bool replied) { return replied ? 0 : -1; }

#endif
