// server: a fork-per-connection TCP greeting server.
//
// Usage: server [-b ADDRESS]... [-c MAX] [-s MAX_PER_SOURCE] [-r] [-v] PORT
//        server -i [-v]
//
// Listens on every IPv4 interface at PORT, on the addresses given with -b
// (IPv4 or IPv6), or on the sockets that a service manager passed it. Each accepted connection gets a handler process of its
// own, which sends a greeting, reads one message of at most 200 bytes,
// answers "howdy there!\n" if the message holds "hello" and "lamer\n"
// otherwise, and closes. The listener writes "<pid> child started" for each
// handler process and runs until it is stopped from outside: at once by
// SIGTERM, SIGINT or SIGHUP, or by SIGQUIT once the handlers alive have
// finished their exchanges. At most MAX
// handlers run at once, and at most MAX_PER_SOURCE for one peer: one IPv4
// address, or one IPv6 /64 network. With -v each handler logs its
// connection on stderr; with -i the server is the handler of the one
// connection that a super-server passed it on standard input.
#include "connection_log.h"
#include "handlers.h"
#include "inetd.h"
#include "lines.h"
#include "listen_socket.h"
#include "listener_memory.h"
#include "net_common.h"
#include "notify.h"
#include "options.h"
#include "signals.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <alloca.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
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

// How long the listener waits after a shortage of descriptors, memory or
// processes before it tries again, and how often such a shortage is reported
// while it lasts (every tenth retry, so about once a second).
constexpr long back_off_nanoseconds = 100L * 1000 * 1000;
constexpr unsigned report_every = 10;

// The name the server was started under, for its reports.
static const char *program = "server";

// -v: each handler logs its connection. Set once before the first fork,
// and kept here, so that a handler without it touches no code of the log.
static bool log_connections = false;

// Set once before the first fork: stdout is a regular file or /dev/null,
// where a write never waits for a reader.
static bool stdout_never_waits = false;

static void note_kind_of_stdout()
{
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) == 0)
        stdout_never_waits = S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3));
}

static line_stream progress = {STDOUT_FILENO, false};

// Room for the longest progress line: a pid has at most 10 digits.
constexpr std::size_t progress_line_size = 10 + sizeof " child started\n" - 1;

// Puts "<pid> child started\n" into line (progress_line_size bytes of room)
// and returns its length. Formatted by hand: snprintf's frame is deep, and
// everything that runs between a fork and the next wait must stay in the
// one stack page that the fork itself writes (see main).
static std::size_t format_progress_line(pid_t pid, char *line)
{
    static const char tail[] = " child started\n";
    char digits[10];
    std::size_t count = 0;
    auto value = static_cast<unsigned>(pid);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < sizeof digits);
    std::size_t len = 0;
    while (count > 0)
        line[len++] = digits[--count];
    memcpy(line + len, tail, sizeof tail - 1);
    return len + sizeof tail - 1;
}

// Writes the progress line for a handler process at once, in one write. A
// stop that comes meanwhile is acted on only after it, so the line of a
// handler that is already serving is kept whenever stdout can take it. A
// stdout that may make the listener wait (a pipe or a terminal that nobody
// reads, a background job's terminal with tostop) lets the stop signals
// interrupt the write: a stuck reader must never keep the listener from
// being stopped. A line that cannot be written is dropped.
//
// The line is formatted on the stack, not in stdout's buffer: every page the
// listener writes after a fork is copied while the new handler still shares
// it, and stdout's buffer, its lock and its bookkeeping are three such pages.
static void write_progress_line(pid_t pid)
{
    char line[progress_line_size];
    std::size_t length = format_progress_line(pid, line);
    if (!stdout_never_waits)
        let_stop_signals_in();
    write_line(&progress, line, length);
    if (!stdout_never_waits)
        hold_stop_signals();
}

// Serves one accepted connection in its own handler process: greeting, one
// read, one reply, close. peer is the address that accept gave, or nullptr
// when none is at hand. Never returns; the process always ends with -1.
[[noreturn]] void handle_client(int conn, const sockaddr *peer)
{
    char text[message_limit + 1];
    connection_record record;
    bool logged = log_connections;
    if (logged)
        begin_connection_record(&record, conn, peer);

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

    close(conn);
    if (logged)
        write_connection_line(record, n > 0 ? static_cast<std::size_t>(n) : 0,
                              sent != 0 ? "none" : (reply == msg ? "howdy" : "lamer"));
    // A handler has printed nothing and has nothing to clean up, so it ends
    // at once: exit's clean-up of stdio and of the unwinder's frame tables
    // would only touch, and so copy, pages that it shares with the listener.
    _exit(-1);
}

// Accept errors that concern only the connection being accepted (it was
// aborted or hit a network error) or an interruption: retry at once.
static bool is_transient_accept_error(int error)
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

// Accept errors that mean the listening socket itself is gone or unusable:
// no retry can help, and a supervisor should start a new server.
static bool is_fatal_accept_error(int error)
{
    return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EFAULT;
}

// Reports a shortage of descriptors, memory or processes as perror would, at
// most about once a second while it lasts, so that stderr is not flooded.
static void report_shortage(const char *call, unsigned *streak)
{
    if (*streak % report_every == 0)
        report_error(call);
    ++*streak;
}

// Waits a little after a shortage, so that the listener does not spin while
// it lasts; connections meanwhile wait in the listening queue.
static void back_off()
{
    struct timespec pause_for = {0, back_off_nanoseconds};
    while (nanosleep(&pause_for, &pause_for) == -1 && errno == EINTR) {
    }
}

static long long monotonic_milliseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// At the total limit: one line when the limit is reached, none more while
// it lasts. It counts as over once the listener has gone a second or more
// without meeting it.
static void wait_at_total_limit()
{
    static long long last_at_limit = -1;
    if (last_at_limit < 0 || monotonic_milliseconds() - last_at_limit >= 1000)
        report("%u handlers running; new connections wait", total_limit());
    wait_for_handler_end();
    collect_ended_handlers();
    last_at_limit = monotonic_milliseconds();
}

// A connection from a source that has all its handlers running is closed
// at once, unserved; reported at most once a second.
static void refuse_for_source(int conn, const source_key &source)
{
    static long long last_report = -1;
    close(conn);
    long long now = monotonic_milliseconds();
    if (last_report < 0 || now - last_report >= 1000) {
        char text[source_text_size];
        format_source(source, text);
        report("%s has %u handlers running; its new connections are closed", text, source_limit());
        last_report = now;
    }
}

// A graceful stop: the listening sockets are closed at once, so that no
// connection waits for a listener that will not take it, and the handlers
// alive finish their exchanges. The listener ends with status 0 when the
// last of them has ended (each within the receive limit), or at once on a
// stop that asks for that.
[[noreturn]] static void stop_after_handlers(const listen_set &listeners)
{
    notify_stopping(handlers_alive());
    for (unsigned i = 0; i < listeners.count; ++i)
        close(listeners.fds[i]);
    for (;;) {
        collect_ended_handlers();
        if (handlers_alive() == 0)
            exit(0);
        if (stop_requested() != SIGQUIT)
            end_by_signal(stop_requested());
        wait_for_handler_end();
    }
}

// Acts on a stop that has come: only here, at the top of the loop, where no
// connection is in the listener's hands.
static void act_on_stop(const listen_set &listeners)
{
    int signal_number = stop_requested();
    if (signal_number == SIGQUIT)
        stop_after_handlers(listeners);
    if (signal_number != 0)
        end_by_signal(signal_number);
}

// Accepts connections on every listening socket and starts a handler
// process for each, until it is stopped. Never inlined: main places its
// frame (see there).
[[noreturn]] __attribute__((noinline)) static void serve_forever(const listen_set &listeners)
{
    unsigned accept_streak = 0;
    unsigned fork_streak = 0;
    unsigned next_turn = 0;
    for (;;) {
        act_on_stop(listeners);
        notify_handlers_alive(handlers_alive());
        if (handlers_at_limit()) {
            // New connections wait in the listening queues until one ends.
            wait_at_total_limit();
            continue;
        }
        int ready = wait_for_connection_or_handler_end(listeners.fds, listeners.count, next_turn);
        collect_ended_handlers();
        if (ready < 0)
            continue;
        // The next wait looks at the other sockets first.
        next_turn = static_cast<unsigned>(ready) + 1 < listeners.count ? static_cast<unsigned>(ready) + 1 : 0;
        int listener = listeners.fds[ready];

        // The listening socket does not block: when another process that
        // shares it took the connection first, accept fails with EAGAIN
        // and the listener goes back to the wait, where a stop gets in.
        // Room for either family, and no more: every stack page that the
        // listener writes after a fork is copied, and a sockaddr_storage
        // would reach into one more page on most rounds.
        sockaddr_in6 peer;
        socklen_t addrlen = sizeof peer;
        int conn = accept(listener, reinterpret_cast<sockaddr *>(&peer), &addrlen);
        if (conn == -1) {
            if (is_fatal_accept_error(errno)) {
                report_error("accept");
                exit(-1);
            }
            if (!is_transient_accept_error(errno)) {
                report_shortage("accept", &accept_streak);
                back_off();
            }
            continue;
        }
        accept_streak = 0;

        source_key source = source_of(reinterpret_cast<const sockaddr *>(&peer));
        if (source_is_full(source)) {
            refuse_for_source(conn, source);
            continue;
        }

        // _Fork, not fork: fork also resets, in the new process, locks and
        // lists of the C library that a single-threaded listener never holds
        // (stdio's, the loader's, the thread list), and those writes copy
        // three pages in every handler. A handler calls nothing that needs
        // them: only system calls and strstr, then _exit.
        pid_t pid = _Fork();
        if (pid == 0) {
            // The handler drops the listening sockets first: once the listener
            // is stopped, nobody must hold a queue that is never accepted from.
            for (unsigned i = 0; i < listeners.count; ++i)
                close(listeners.fds[i]);
            restore_default_signals();
            handle_client(conn, reinterpret_cast<const sockaddr *>(&peer));
        }

        // The listener closes its copy so that the client sees the end of the
        // stream when the handler closes, and no descriptor piles up here.
        // With no handler, that tells the client at once that nobody will
        // serve it, instead of leaving it to wait for a greeting.
        close(conn);

        if (pid == -1) {
            report_shortage("fork", &fork_streak);
            back_off();
            continue;
        }
        fork_streak = 0;
        handler_started(pid, source);
        write_progress_line(pid);
    }
}

int main(int argc, char *argv[])
{
    open_standard_descriptors();
    if (argc > 0)
        program = argv[0];
    set_report_name(program);
    server_options options = parse_options_or_exit(argc, argv);
    log_connections = options.log_connections;
    if (options.inetd)
        handle_client(inetd_connection_or_exit(program), nullptr);
    // From here on a stop is only noted and acted on at the first wait, so
    // that a graceful stop that a service manager sends while the server is
    // still starting ends it cleanly instead of by SIGQUIT's core dump.
    set_up_listener_signals();

    // Descriptors that a shell or supervisor left open would otherwise be
    // inherited by every handler; only sockets passed to us are kept.
    unsigned passed = sockets_passed(program);
    take_notify_socket();
    if (passed != 0 && options.address_count != 0) {
        fprintf(stderr, "%s: -b cannot be used with sockets passed by a service manager; "
                        "set the addresses where the sockets are made (ListenStream=)\n",
                program);
        exit(-1);
    }
    close_range(first_passed_fd + passed, ~0U, 0);
    listen_set listeners = passed != 0 ? inherited_listeners_or_exit(program, passed, options.port)
                                       : bound_listeners_or_exit(program, options);

    // Only the wait blocks, and it lets the stop signals in; an accept that
    // blocked would hold them back for as long as it waits.
    for (unsigned i = 0; i < listeners.count; ++i)
        fcntl(listeners.fds[i], F_SETFL, fcntl(listeners.fds[i], F_GETFL) | O_NONBLOCK);

    note_kind_of_stdout();
    stop_thread_area_updates();
    if (!track_handlers(options.max_handlers, options.max_per_source, program))
        report_and_exit("mmap");
    notify_ready();
    // Every stack page that the listener writes after a fork is copied while
    // the new handler still shares it. The loop and all it calls between a
    // fork and the next wait take well under a page, but where the stack
    // starts within its page differs at every start, and on many starts
    // that path would straddle two pages. Moving the stack pointer down to
    // a page boundary first puts the whole path in the one page below it,
    // whatever the start.
    char here = 0;
    std::size_t into_page = reinterpret_cast<std::uintptr_t>(&here) % stack_page_size();
    // cppcheck-suppress allocaCalled ; moving the stack pointer is the point
    void *gap = alloca(into_page);
    asm volatile(""
                 :
                 : "r"(gap)
                 : "memory");  // the gap must stay
    serve_forever(listeners);
}
