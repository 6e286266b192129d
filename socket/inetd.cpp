#include "inetd.h"

#include "connection_log.h"
#include "report.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void refuse_stdin(const char *why)
{
    complain("standard input %s", why);
    exit(-1);
}

// True when descriptor fd is the same open socket as standard input.
bool is_the_connection(int fd, const struct stat &connection)
{
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_dev == connection.st_dev && st.st_ino == connection.st_ino;
}

}  // namespace

int inetd_connection_or_exit()
{
    struct stat connection;
    if (fstat(STDIN_FILENO, &connection) != 0 || !S_ISSOCK(connection.st_mode))
        refuse_stdin("is not a socket: -i serves a connection that a super-server (inetd, "
                     "systemd's Accept=yes) has accepted and passed on standard input");
    int type = 0, listening = 0;
    socklen_t len = sizeof type;
    getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &len);
    len = sizeof listening;
    getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
    if (listening != 0)
        refuse_stdin("is a listening socket, not a connection: use Accept=yes (inetd: "
                     "nowait), or run the server without -i on that socket");
    if (type != SOCK_STREAM)
        refuse_stdin("is not a stream (TCP) connection");
    sockaddr_storage peer;
    socklen_t peer_len = sizeof peer;
    if (getpeername(STDIN_FILENO, reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0)
        refuse_stdin("is a socket that is not connected to a peer: -i serves a connection "
                     "that a super-server has accepted");

    // A super-server may pass the connection in non-blocking mode; the
    // handler waits for the message as on any connection, within its limit.
    int flags = fcntl(STDIN_FILENO, F_GETFL);
    if (flags != -1 && (flags & O_NONBLOCK) != 0)
        fcntl(STDIN_FILENO, F_SETFL, flags & ~O_NONBLOCK);

    // Nothing that a super-server left open is inherited by the exchange.
    close_range(3, ~0U, 0);
    // The handler closes the connection to tell the client that the reply
    // is complete; a copy on stdout or stderr would keep it open until the
    // process ends, and a report there would go to the client. A classic
    // inetd passes the connection as stderr too: the -v line then goes to
    // the system log, the one log such a super-server has.
    bool stderr_is_connection = is_the_connection(STDERR_FILENO, connection);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        if (stderr_is_connection)
            dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO)
            close(null);
    }
    if (stderr_is_connection)
        send_connection_line_to_syslog();
    return STDIN_FILENO;
}
