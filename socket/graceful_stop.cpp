#include "graceful_stop.h"

#include "accept_policy.h"
#include "clock.h"
#include "handlers.h"
#include "handshake_filter.h"
#include "lines.h"
#include "notify.h"
#include "report.h"
#include "signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The connections taken from the queues and not yet handed to a handler:
// at most this many at once. The kernel holds the rest meanwhile.
constexpr unsigned max_held = 4096;
int held_fds[max_held];
sockaddr_in6 held_peers[max_held];
unsigned held = 0;

// After the last handshake was refused, those already under way (the
// client has its answer, the server waits for the client's last step)
// still complete: the queues stay open this long for them.
constexpr int handshake_grace_milliseconds = 250;

// All the progress lines of a stop together wait at most this long for a
// stdout that does not take them.
constexpr int progress_budget_milliseconds = 1000;

// Takes what waits in the queues, while there is room and descriptors.
// Returns true when every queue was found empty.
bool take_from_queues(const listen_set &listeners)
{
    bool all_empty = true;
    for (unsigned i = 0; i < listeners.count; ++i) {
        // Each try takes a connection or meets one that failed, and the
        // queue holds a bounded number of them; the count of tries keeps
        // even a stream of interruptions from holding the stop.
        bool empty = false;
        for (unsigned tries = 0; held < max_held && tries < 2 * max_held; ++tries) {
            socklen_t addrlen = sizeof held_peers[held];
            int conn = accept(listeners.fds[i], reinterpret_cast<sockaddr *>(&held_peers[held]), &addrlen);
            if (conn != -1) {
                held_fds[held++] = conn;
                continue;
            }
            if (errno == EAGAIN) {
                empty = true;
                break;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                break;  // the next turn, once handlers have taken some
            if (!is_transient_accept_error(errno)) {
                report_error("accept");
                empty = true;  // a queue that fails so is served no more
                break;
            }
        }
        all_empty = all_empty && empty;
    }
    return all_empty;
}

// Hands the connections held to handlers, in the order taken, as the limits
// allow, and keeps the others in order. Ends the stop at once on a stop at
// once, even in the middle: each handler's progress line may have waited.
void serve_held(void (*serve)(int, const sockaddr_in6 &))
{
    unsigned kept = 0;
    for (unsigned i = 0; i < held; ++i) {
        if (stop_requested() != SIGQUIT)
            end_by_signal(stop_requested());
        bool wait = handlers_at_limit() || source_is_full(source_of(reinterpret_cast<const sockaddr *>(&held_peers[i])));
        if (wait) {
            held_fds[kept] = held_fds[i];
            held_peers[kept++] = held_peers[i];
            continue;
        }
        serve(held_fds[i], held_peers[i]);
    }
    held = kept;
}

// Which of the listening sockets carry the filter that this stop put on
// them, to take off again; one that had a filter already keeps it.
bool filter_put_here[max_listen_addresses];

// Makes every listening socket refuse new handshakes: with the filter that
// this process puts on, or with one that a process with the privilege to
// (the package's removal) put on first. False when a socket is left without
// one.
bool refuse_all_new_handshakes(const listen_set &listeners)
{
    for (unsigned i = 0; i < listeners.count; ++i) {
        filter_put_here[i] = false;
        if (has_socket_filter(listeners.fds[i]))
            continue;
        if (!refuse_new_handshakes(listeners.fds[i]))
            return false;
        filter_put_here[i] = true;
    }
    return true;
}

// A passed socket lives on with the service manager, whose copy must wake
// the next server: it goes back without the filter put on here, taken off
// the moment before the close, so that no handshake can begin in between.
void close_all(const listen_set &listeners, bool own_queues)
{
    for (unsigned i = 0; i < listeners.count; ++i) {
        if (!own_queues && filter_put_here[i])
            accept_new_handshakes(listeners.fds[i]);
        close(listeners.fds[i]);
    }
}

// The queues' sockets, to wait on while they are open.
unsigned queue_polls(const listen_set &listeners, pollfd *polls)
{
    for (unsigned i = 0; i < listeners.count; ++i)
        polls[i] = {listeners.fds[i], POLLIN, 0};
    return listeners.count;
}

}  // namespace

void reserve_descriptors_for_stop(unsigned listeners)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    rlim_t wanted = max_held + listeners + 64;
    if (limit.rlim_cur >= wanted || limit.rlim_cur == RLIM_INFINITY)
        return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

void stop_gracefully(const listen_set &listeners, bool own_queues, void (*serve)(int conn, const sockaddr_in6 &peer))
{
    limit_progress_waits(progress_budget_milliseconds);
    // Passed sockets too: the service manager may have closed its copy
    // already (a package removal stops the socket before the service), and
    // a handshake under way when the last copy closes would be reset.
    bool queues_open = refuse_all_new_handshakes(listeners);
    // Without the filter, the queues are taken once and the sockets closed
    // at once, so that no new connection waits for a listener that will
    // not take it. A handshake under way at the close is then reset: said
    // where the sockets are this server's own (a passed socket's copy with
    // the service manager takes what comes next, or the removal that
    // stopped it put the filter on first).
    if (!queues_open && own_queues)
        report("setsockopt SO_ATTACH_FILTER: %s: this stop cannot refuse new handshakes, and one under way "
               "when the sockets close is reset",
               strerror(errno));
    if (!queues_open)
        take_from_queues(listeners);
    if (!queues_open)
        close_all(listeners, own_queues);
    long long refused_from = monotonic_ms();
    pollfd polls[max_listen_addresses];
    bool told = false;
    for (;;) {
        collect_ended_handlers();
        if (stop_requested() != SIGQUIT)
            end_by_signal(stop_requested());
        bool more_queued = false;
        if (queues_open) {
            more_queued = !take_from_queues(listeners);
            if (!more_queued && monotonic_ms() - refused_from >= handshake_grace_milliseconds) {
                close_all(listeners, own_queues);
                queues_open = false;
            }
        }
        if (!told) {
            notify_stopping(handlers_alive() + held);
            told = true;
        }
        unsigned before = held;
        serve_held(serve);
        write_progress_lines();
        bool served_some = held < before;
        if (!queues_open && held == 0 && handlers_alive() == 0) {
            if (progress_lines_dropped() != 0)
                report("%u progress lines dropped: standard output took none within the stop's second",
                       progress_lines_dropped());
            exit(0);
        }
        if (more_queued && served_some)
            continue;  // room was made: take more at once
        if (queues_open && !more_queued)
            wait_within(polls, queue_polls(listeners, polls), handshake_grace_milliseconds);
        else if (handlers_alive() != 0)
            wait_for_handler_end();
        else
            wait_within(nullptr, 0, 100);  // short of descriptors with no handler to wait for
    }
}
