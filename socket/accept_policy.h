// Taking connections as a daemon must: a failure of one connection is
// passed over, a shortage of descriptors, memory or processes is reported
// and waited out, and only a listening socket that is gone ends the server.
#ifndef GREETING_ACCEPT_POLICY_H
#define GREETING_ACCEPT_POLICY_H

#include <netinet/in.h>

// Accepts a connection from the listening socket, which does not block, and
// returns it with the peer's address in *peer; or -1 once the failure has
// been dealt with: at once when there was nothing to take (another process
// that shares the socket took it first) or the one connection failed;
// after a report (at most about once a second while it lasts) and a pause
// of 100 ms for a shortage. A listening socket that no longer is one ends
// the process with a report and status -1.
int accept_connection(int listener, sockaddr_in6 *peer);

// The connections that one wake-up of the listener takes from a listening
// socket: every one that waits, so that what a wake-up costs is shared by
// all of them, but at most connections_per_round, so that a stop that
// came meanwhile, the other sockets and the collection of ended handlers
// wait no longer than that for the top of the loop. A round also ends at
// the total limit, at a stop, and at a failure of accept or fork (after its
// report and pause), before it takes the next connection. Before each
// connection after the first, one ended handler is collected, if there is
// one.
constexpr unsigned connections_per_round = 64;
class accept_round {
public:
    explicit accept_round(int listener) : listener_(listener) {}

    // The next connection, with its peer's address in *peer; or -1 once
    // the round is over (the queue was empty, or one of the ends above).
    int next(sockaddr_in6 *peer);

private:
    int listener_;
    unsigned taken_ = 0;
};

// The same report and pause for a fork that failed; and the end of such a
// spell once a fork succeeds.
void fork_failed();
inline unsigned fork_failures_in_a_row = 0;
inline void fork_succeeded()
{
    // Written only when it changes: a page written after a fork is copied.
    if (fork_failures_in_a_row != 0)
        fork_failures_in_a_row = 0;
}

// Accept errors that concern only the connection being accepted (it was
// aborted or hit a network error) or an interruption: try again at once.
bool is_transient_accept_error(int error);

#endif
