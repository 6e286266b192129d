#include "accept_policy.h"

#include "handlers.h"
#include "lines.h"
#include "report.h"
#include "signals.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

namespace {

// How long the listener waits after a shortage before it tries again, and
// how often such a shortage is reported while it lasts (every tenth retry,
// so about once a second).
constexpr int back_off_milliseconds = 100;
constexpr unsigned report_every = 10;

unsigned accept_failures_in_a_row = 0;

// Accept errors that mean the listening socket itself is gone or unusable:
// no retry can help, and a supervisor should start a new server.
bool is_fatal_accept_error(int error)
{
    return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EFAULT;
}

// Reports the shortage, at most every report_every-th time in a row, and
// waits a little, so that the listener does not spin while it lasts:
// connections meanwhile wait in the listening queues. A stop, or the end of
// a handler (which frees what was short), ends the pause early.
void deal_with_shortage(const char *call, unsigned *in_a_row)
{
    if (*in_a_row % report_every == 0)
        report_error(call);
    ++*in_a_row;
    // The lines of the handlers started before it are not held back by it.
    write_progress_lines();
    wait_within(nullptr, 0, back_off_milliseconds);
}

}  // namespace

bool is_transient_accept_error(int error)
{
    switch (error) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

int accept_connection(int listener, sockaddr_in6 *peer)
{
    // Room for either family, and no more: a sockaddr_storage on the loop's
    // stack would reach into one more page (page_economy.h).
    socklen_t addrlen = sizeof *peer;
    int conn = accept(listener, reinterpret_cast<sockaddr *>(peer), &addrlen);
    if (conn != -1) {
        if (accept_failures_in_a_row != 0)
            accept_failures_in_a_row = 0;
        return conn;
    }
    if (is_fatal_accept_error(errno)) {
        report_error("accept");
        exit(-1);
    }
    if (!is_transient_accept_error(errno))
        deal_with_shortage("accept", &accept_failures_in_a_row);
    return -1;
}

int accept_round::next(sockaddr_in6 *peer)
{
    bool fork_failed_in_round = taken_ != 0 && fork_failures_in_a_row != 0;
    if (taken_ == connections_per_round || fork_failed_in_round || handlers_at_limit() || stop_requested() != 0)
        return -1;
    // While the turn goes on, the handlers it started end: one of them is
    // collected before each further connection (handlers.h).
    if (taken_ != 0)
        collect_one_ended_handler();
    int conn = accept_connection(listener_, peer);
    // Empty, or a failure dealt with: the next wait says whether more wait.
    taken_ = conn >= 0 ? taken_ + 1 : connections_per_round;
    return conn;
}

void fork_failed() { deal_with_shortage("fork", &fork_failures_in_a_row); }
