#include "graceful_stop.h"

#include "accept_policy.h"
#include "clock.h"
#include "handlers.h"
#include "lines.h"
#include "notify.h"
#include "report.h"
#include "signals.h"

#include <linux/filter.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

// A filter on a listening socket that drops every segment that opens a
// handshake (SYN without ACK) and passes the rest, among them the last
// step of the handshakes already under way. A client whose opening is
// dropped tries again a second later, and then finds the port closed
// (refused), or the next server.
bool refuse_new_handshakes(int listener)
{
    static sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),           // the TCP header's flags
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x12),        // SYN and ACK
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x02, 0, 1),  // SYN alone?
        BPF_STMT(BPF_RET | BPF_K, 0),                     // drop
        BPF_STMT(BPF_RET | BPF_K, 0xffffffffU),           // pass
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return setsockopt(listener, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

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

// A passed socket lives on with the service manager, whose copy must wake
// the next server: it goes back without the filter, dropped the moment
// before the close, so that no handshake can begin in between.
void close_all(const listen_set &listeners, bool own_queues)
{
    int no_filter = 0;  // the option takes no value
    for (unsigned i = 0; i < listeners.count; ++i) {
        if (!own_queues)
            setsockopt(listeners.fds[i], SOL_SOCKET, SO_DETACH_FILTER, &no_filter, sizeof no_filter);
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
    bool queues_open = true;
    for (unsigned i = 0; queues_open && i < listeners.count; ++i)
        queues_open = refuse_new_handshakes(listeners.fds[i]);
    // Without the filter, the queues are taken once and the sockets closed
    // at once, so that no new connection waits for a listener that will
    // not take it.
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
