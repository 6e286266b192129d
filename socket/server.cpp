// server: a fork-per-connection TCP greeting server.
//
// Usage: server [-b ADDRESS]... [-c MAX] [-s MAX_PER_SOURCE] [-p ADDRESS[/PREFIX]]... [-r] [-v] PORT
//        server -i [-p ADDRESS[/PREFIX]]... [-v]
//
// Listens on every IPv4 interface at PORT, on the addresses given with -b
// (IPv4 or IPv6), or on the sockets that a service manager passed it. Each
// accepted connection gets a handler process of its own, which sends a
// greeting, reads one message of at most 200 bytes, answers "howdy
// there!\n" if the message holds "hello" and "lamer\n" otherwise, and
// closes. The listener writes "<pid> child started" for each handler
// process, whose end the process started as the server collects, and runs
// until it is stopped from outside: at once by SIGTERM,
// SIGINT or SIGHUP, or by SIGQUIT once the connections queued and the
// handlers alive have finished their exchanges. At most MAX handlers run
// at once, and at most MAX_PER_SOURCE for one peer: one IPv4 address, or
// one IPv6 /64 network. A connection from a balancer trusted with -p
// begins with a PROXY header, read without holding the listener up, and
// counts as the client that the header names. With -v each handler logs
// its connection on stderr; with -i the server is the handler of the one
// connection that a super-server passed it on standard input.
#include "accept_policy.h"
#include "at_limits.h"
#include "connection_end.h"
#include "connection_log.h"
#include "graceful_stop.h"
#include "handler_start.h"
#include "handlers.h"
#include "inetd.h"
#include "io.h"
#include "lines.h"
#include "listen_socket.h"
#include "notify.h"
#include "options.h"
#include "page_economy.h"
#include "proxy_intake.h"
#include "reaper.h"
#include "report.h"
#include "signals.h"
#include "terminal_relay.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

// The three texts of the exchange. Only their bytes go on the wire, never
// the terminating zero.
const char *const welcome = "Welcome fair user\n";
const char *const msg = "howdy there!\n";
const char *const fail = "lamer\n";

// A peer that connects and stays silent holds its handler process this long.
constexpr time_t receive_timeout_seconds = 30;

// The most bytes of a message that the handler reads and tests.
constexpr std::size_t message_limit = 200;

// The status a handler ends with, under the listener as with -i: 0 once its
// reply has gone out, -1 (255) when it could not be sent. A super-server
// (tcpserver, socat, inetd) takes a non-zero status for a failure: it logs
// one for every exchange, and socat even cuts the connection short.
constexpr int handler_exit_status(bool replied) { return replied ? 0 : -1; }

// -v: each handler logs its connection. Set once before the first fork, so
// that a handler without it touches no code of the log.
static bool log_connections = false;

// Set in main: the listening sockets are this server's own, not passed by
// a service manager, which keeps their queue for the next server.
static bool own_listeners = false;

// Serves one accepted connection in its own handler process: greeting, one
// read, one reply, then the end of the stream in order. Never returns.
[[noreturn]] void handle_client(int conn)
{
    char text[message_limit + 1];
    connection_record record;
    bool logged = log_connections;
    if (logged) {
        begin_connection_record(&record, conn);
        note_relayed_peer(&record, relayed_client());
    }

    write_all(conn, welcome, strlen(welcome));

    // A silent peer must not hold this process for ever: the read gives up
    // after the time limit and the message then counts as empty.
    struct timeval limit = {receive_timeout_seconds, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    ssize_t n = read_once(conn, text, message_limit);
    text[n > 0 ? n : 0] = '\0';

    // The text ends at its first zero byte; a keyword behind one is not seen.
    const char *reply = strstr(text, "hello") != nullptr ? msg : fail;
    int sent = write_all(conn, reply, strlen(reply));
    end_in_order(conn, n == static_cast<ssize_t>(message_limit));

    if (logged) {
        // The connection is ended before the line, which may have to wait.
        close(conn);
        tell_listener_served();
        write_connection_line(record, n > 0 ? static_cast<std::size_t>(n) : 0,
                              sent != 0 ? "none" : (reply == msg ? "howdy" : "lamer"));
    }
    // A handler has printed nothing and has nothing to clean up, so it ends
    // at once, which also closes the connection: exit's clean-up would only
    // touch, and so copy, pages that it shares with the listener.
    if (!logged)
        tell_listener_served();
    _exit(handler_exit_status(sent == 0));
}

// Starts a handler process for the accepted connection and writes its
// progress line, or closes the connection unserved when its source has all
// its handlers running or no process can be had. held_above: the listener
// holds connections at higher descriptors too (a graceful stop's queue).
// Inlined into both of its callers: where the listener's stack is shared
// with handlers (page_economy.h), a call frame in the loop would reach
// further down the stack page that each fork shares.
__attribute__((always_inline)) static inline void start_handler(int conn, const sockaddr_in6 &peer, bool held_above,
                                                                const relayed_peer *relayed = nullptr)
{
    source_key source = source_of(reinterpret_cast<const sockaddr *>(&peer));
    if (source_is_full_now(source)) {
        refuse_for_source(conn, source);
        return;
    }

    pid_t pid = start_connection_handler(conn, held_above, relayed);

    // The listener closes its copy so that the client sees the end of the
    // stream when the handler closes, and no descriptor piles up here.
    // With no handler, that tells the client at once that nobody will
    // serve it, instead of leaving it to wait for a greeting.
    close(conn);
    if (pid == -1) {
        fork_failed();
        return;
    }
    fork_succeeded();
    handler_started(pid, source);
    queue_progress_line(pid);
}

// A connection served while the listener holds others at higher
// descriptors: a graceful stop's queue, or those waiting for a header.
static void serve_held(int conn, const sockaddr_in6 &source, const relayed_peer *relayed)
{
    start_handler(conn, source, true, relayed);
}

// A connection that a graceful stop took from the queue; one from a trusted
// balancer once its header has come. The stop writes the lines of each of
// its turns together.
static void serve_queued(int conn, const sockaddr_in6 &peer) { serve_from_stop_queue(conn, peer, serve_held); }

// Acts on a stop that has come: only here, at the top of the loop, where no
// connection is in the listener's hands but those waiting for a header.
static void act_on_stop(const listen_set &listeners)
{
    int signal_number = stop_requested();
    if (signal_number != 0 && signal_number != SIGQUIT && trusting_balancers)
        hand_over_waiting_headers(start_header_reader);
    if (signal_number == SIGQUIT && trusting_balancers)
        decide_waiting_headers(serve_held);
    if (signal_number == SIGQUIT)
        stop_gracefully(listeners, own_listeners, serve_queued);
    if (signal_number != 0)
        end_by_signal(signal_number);
}

// Accepts connections on every listening socket and starts a handler
// process for each, until it is stopped: wait, accept, check the limits,
// fork, close, line. Each wake-up takes every connection that waits on the
// socket, within a bound, and writes their lines together; ended handlers
// are collected one between two connections, and the rest once a pass.
// With -p, the connections waiting for their header are one more
// descriptor to wait on, behind the listening sockets.
[[noreturn]] static void serve_forever(const void *arg)
{
    const listen_set &listeners = *static_cast<const listen_set *>(arg);
    pollfd polls[max_listen_addresses + 1];
    for (unsigned i = 0; i < listeners.count; ++i)
        polls[i] = {listeners.fds[i], POLLIN, 0};
    unsigned count = listeners.count;
    if (trusting_balancers)
        polls[count++] = intake_poll();
    unsigned next_turn = 0;
    for (;;) {
        act_on_stop(listeners);
        collect_signalled_handler_ends();
        notify_handlers_alive(handlers_alive());
        if (handlers_at_limit() || (trusting_balancers && intake_fills_limit())) {
            // New connections wait in the listening queues until one ends;
            // the headers under way still come in.
            if (wait_at_total_limit(polls + listeners.count, count - listeners.count))
                serve_intake(serve_held);
            write_progress_lines();
            continue;
        }
        int ready = wait_for_connection_or_handler_end(polls, count, next_turn);
        if (ready < 0)
            continue;
        // The next wait looks at the other sockets first.
        next_turn = static_cast<unsigned>(ready) + 1 < count ? static_cast<unsigned>(ready) + 1 : 0;
        if (static_cast<unsigned>(ready) == listeners.count) {
            serve_intake(serve_held);
            write_progress_lines();
            continue;
        }
        sockaddr_in6 peer;
        accept_round round(listeners.fds[ready]);
        for (int conn; (conn = round.next(&peer)) >= 0;) {
            if (trusting_balancers && from_trusted_balancer(peer))
                take_from_balancer(conn, peer, serve_held);
            else
                start_handler(conn, peer, trusting_balancers);
            if (trusting_balancers && intake_fills_limit())
                break;
        }
        write_progress_lines();
    }
}

int main(int argc, char *argv[])
{
    // From the first step on, a stop is only noted and acted on at the first
    // wait, so that a graceful stop that a service manager or a terminal
    // sends while the server is still starting ends it cleanly instead of
    // by SIGQUIT's core dump. Only the moment before main is left.
    set_up_listener_signals();
    open_standard_descriptors();
    set_program_name(argc > 0 ? argv[0] : "server");
    server_options options = parse_options_or_exit(argc, argv);
    log_connections = options.log_connections;
    set_connection_handler(handle_client);
    if (options.inetd) {
        int conn = inetd_connection_or_exit();
        serve_as_handler();
        set_relayed_client(read_inetd_header_or_exit(conn, options.balancers));
        handle_client(conn);
    }

    // Descriptors that a shell or supervisor left open would otherwise be
    // inherited by every handler; only sockets passed to us are kept.
    unsigned passed = sockets_passed();
    take_notify_socket();
    if (passed != 0 && options.address_count != 0)
        fatal("-b cannot be used with sockets passed by a service manager; "
              "set the addresses where the sockets are made (ListenStream=)");
    close_range(first_passed_fd + passed, ~0U, 0);
    relay_terminal_output();
    own_listeners = passed == 0;
    listen_set listeners = passed != 0 ? inherited_listeners_or_exit(passed, options.port)
                                       : bound_listeners_or_exit(options);
    // The process started as the server stays to collect the handlers;
    // the listener goes on as its child.
    int reported_ends = split_off_listener();
    reserve_descriptors_for_stop(listeners.count);

    // From here on the listener's messages never wait for stderr.
    note_output_streams();
    set_message_writer(write_report_line);
    stop_thread_area_updates();
    if (!track_handlers(options.max_handlers, options.max_per_source))
        report_and_exit("mmap");
    if (reported_ends >= 0) {
        take_reported_ends(reported_ends);
        take_served_notices(set_up_served_notices());
    }
    if (options.balancers.count != 0 && !set_up_proxy_intake(options.balancers, options.max_handlers))
        report_and_exit("epoll_create1");
    notify_ready();
    run_listener(serve_forever, &listeners);
}
