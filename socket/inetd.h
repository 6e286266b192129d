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
int inetd_connection_or_exit();

#endif
