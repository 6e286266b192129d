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
#include "journal.h"
#include "lines.h"
#include "listen_socket.h"
#include "listener_memory.h"
#include "net_common.h"
#include "notify.h"
#include "options.h"
#include "signals.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// After its reply, a handler reads and discards what the client still sends
// for at most this long and this many bytes before it closes (see
// end_in_order).
constexpr int linger_milliseconds = 10000;
constexpr std::size_t linger_byte_limit = std::size_t{1} << 20;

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

// Reads and discards what the client sends, until it closes its side, for
// at most linger_milliseconds and linger_byte_limit bytes. Touched only
// when a client sent more than its message: a static buffer, so that a
// handler that has nothing to discard faults in no page for it.
static void discard_input(int conn, std::size_t already)
{
    static char sink[16384];
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::size_t discarded = already;
    while (discarded < linger_byte_limit) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long waited = static_cast<long long>(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited >= linger_milliseconds)
            return;
        struct pollfd p = {conn, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(linger_milliseconds - waited));
        if (ready == 0)
            return;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        ssize_t n = recv(conn, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0)
            return;  // the client's end of the stream: a clean close
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return;
        }
        discarded += static_cast<std::size_t>(n);
    }
}

// recv that leaves errno alone: the look for unread input finds none at
// most exchanges, and the C library's wrapper would then set errno, which
// shares a page with the thread's control block: one more page copied in
// most handlers. Returns what the kernel returns: the byte count, or minus
// an error number.
static long recv_leaving_errno(int fd, void *buf, std::size_t len, int flags)
{
#if defined(__x86_64__) && defined(__linux__)
    long result;
    __asm__ volatile("mov %[flags], %%r10\n\txor %%r8d, %%r8d\n\txor %%r9d, %%r9d\n\tsyscall"
                     : "=a"(result)
                     : "0"(static_cast<long>(SYS_recvfrom)), "D"(static_cast<long>(fd)), "S"(buf), "d"(len),
                       [flags] "r"(static_cast<long>(flags))
                     : "rcx", "r8", "r9", "r10", "r11", "memory");
    return result;
#else
    ssize_t n = recv(fd, buf, len, flags);
    return n >= 0 ? n : -errno;
#endif
}

// Ends the connection in order after the reply, so that the handler's own
// close never destroys it. A close with unread input makes the kernel
// reset the connection and drop what it has not sent yet, and some client
// stacks then drop what they have received but not read. So:
// - shutdown sends the FIN behind the reply at once, and with it the reply,
//   whatever Nagle's algorithm would hold back while the greeting is not
//   yet acknowledged;
// - input still unread is read and discarded (discard_input), so that the
//   close sends no reset while the client may still be reading. The common
//   client, whose message was all read, costs one read that finds nothing
//   (or its end of stream) and then frees its place at once; so does one
//   that keeps its connection open and sends nothing more. A message that
//   filled the read may have more behind it that has not arrived yet, so
//   that one waits for it as well.
// A client that keeps streaming is cut off at the bound, and only then may
// the close send a reset.
static void end_in_order(int conn, bool message_filled_the_read)
{
    shutdown(conn, SHUT_WR);
    char probe;
    long n = recv_leaving_errno(conn, &probe, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && n != -EAGAIN && n != -EINTR))
        return;
    if (n < 0 && !message_filled_the_read)
        return;
    discard_input(conn, n > 0 ? 1 : 0);
}

// Serves one accepted connection in its own handler process: greeting, one
// read, one reply, then the end of the stream in order. peer is the address
// that accept gave, or nullptr when none is at hand. Never returns; the
// process ends with 0 once its reply went out, -1 otherwise.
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
    end_in_order(conn, n == static_cast<ssize_t>(message_limit));

    if (logged) {
        // The connection is ended before the line, which may have to wait.
        close(conn);
        write_connection_line(record, n > 0 ? static_cast<std::size_t>(n) : 0,
                              sent != 0 ? "none" : (reply == msg ? "howdy" : "lamer"));
    }
    // A handler has printed nothing and has nothing to clean up, so it ends
    // at once, which also closes the connection: exit's clean-up of stdio
    // and of the unwinder's frame tables would only touch, and so copy,
    // pages that it shares with the listener.
    _exit(handler_exit_status(sent == 0));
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
    // The line lets the stop signals in while it is written. A stop that
    // came then is acted on at the top of the loop, not once a handler
    // ends, which may be long after.
    if (stop_requested() == 0)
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

// The descriptors that a new handler must not keep: the listening sockets,
// or during a graceful stop the other connections taken from the queue.
struct descriptors {
    const int *fds;
    unsigned count;
};

// Starts a handler process for the accepted connection and writes its
// progress line, or closes the connection unserved when its source has all
// its handlers running or no process can be had. Inlined into both of its
// callers: a call frame in the loop would reach further down the stack
// page that each fork shares (see main).
__attribute__((always_inline)) static inline void start_handler(int conn, const sockaddr_in6 &peer, descriptors drop,
                                                                unsigned *fork_streak)
{
    source_key source = source_of(reinterpret_cast<const sockaddr *>(&peer));
    if (source_is_full(source)) {
        refuse_for_source(conn, source);
        return;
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
        for (unsigned i = 0; i < drop.count; ++i)
            if (drop.fds[i] != conn && drop.fds[i] >= 0)
                close(drop.fds[i]);
        restore_default_signals();
        handle_client(conn, reinterpret_cast<const sockaddr *>(&peer));
    }

    // The listener closes its copy so that the client sees the end of the
    // stream when the handler closes, and no descriptor piles up here.
    // With no handler, that tells the client at once that nobody will
    // serve it, instead of leaving it to wait for a greeting.
    close(conn);

    if (pid == -1) {
        report_shortage("fork", fork_streak);
        back_off();
        return;
    }
    *fork_streak = 0;
    handler_started(pid, source);
    write_progress_line(pid);
}

// Set in main: the listening sockets are this server's own, not passed by
// a service manager, which keeps their queue for the next server.
static bool own_listeners = false;

// The connections that a graceful stop takes from the listening queues:
// at most this many, and each is served before the listener ends.
constexpr unsigned max_queued_at_stop = 4096;
static int queued_fds[max_queued_at_stop];
static sockaddr_in6 queued_peers[max_queued_at_stop];

// Takes every connection waiting in the listening queues, without waiting
// for more, and returns how many it took. Stops early when descriptors run
// out: the connections left in a queue are reset when it closes.
static unsigned take_queued_connections(const listen_set &listeners)
{
    unsigned taken = 0;
    for (unsigned i = 0; i < listeners.count; ++i) {
        // Each try takes a connection or meets one that failed, and the
        // queue holds a bounded number of them; the count of tries keeps
        // even a stream of interruptions from holding the stop.
        for (unsigned tries = 0; taken < max_queued_at_stop && tries < 2 * max_queued_at_stop; ++tries) {
            socklen_t addrlen = sizeof queued_peers[taken];
            int conn = accept(listeners.fds[i], reinterpret_cast<sockaddr *>(&queued_peers[taken]), &addrlen);
            if (conn != -1) {
                queued_fds[taken++] = conn;
                continue;
            }
            if (errno == EAGAIN)
                break;
            if (!is_transient_accept_error(errno)) {
                report_error("accept");
                break;
            }
        }
    }
    return taken;
}

// Starts handlers for the connections taken from the queue, as the limits
// allow: a connection whose source has all its handlers running waits for
// one of them to end, as it would have waited in the queue, instead of
// being closed. Marks each one started with -1 and returns how many are
// left.
static unsigned start_queued_handlers(unsigned queued, unsigned *fork_streak)
{
    unsigned left = 0;
    for (unsigned i = 0; i < queued; ++i) {
        int conn = queued_fds[i];
        if (conn < 0)
            continue;
        if (handlers_at_limit() || source_is_full(source_of(reinterpret_cast<const sockaddr *>(&queued_peers[i])))) {
            ++left;
            continue;
        }
        queued_fds[i] = -1;
        start_handler(conn, queued_peers[i], {queued_fds, queued}, fork_streak);
    }
    return left;
}

// A graceful stop. The connections already waiting in the server's own
// listening queues are taken and served, and the sockets are closed at
// once, so that no new connection waits for a listener that will not take
// it. Sockets passed by a service manager are only closed: it keeps their
// queue for the server it starts next. Then the handlers alive finish, and
// the connections taken start theirs as the limits allow. The listener
// ends with status 0 when the last handler has ended (each within its
// time limits), or at once on a stop that asks for that. Each round starts
// a handler or waits for one to end, so the loop ends.
[[noreturn]] static void stop_after_handlers(const listen_set &listeners)
{
    unsigned queued = own_listeners ? take_queued_connections(listeners) : 0;
    notify_stopping(handlers_alive() + queued);
    for (unsigned i = 0; i < listeners.count; ++i)
        close(listeners.fds[i]);
    unsigned fork_streak = 0;
    for (;;) {
        collect_ended_handlers();
        unsigned left = start_queued_handlers(queued, &fork_streak);
        if (left == 0 && handlers_alive() == 0)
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
        start_handler(conn, peer, {listeners.fds, listeners.count}, &fork_streak);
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
    if (argc > 0)
        program = argv[0];
    set_report_name(program);
    server_options options = parse_options_or_exit(argc, argv);
    log_connections = options.log_connections;
    if (options.inetd) {
        int conn = inetd_connection_or_exit(program);
        serve_as_handler();
        handle_client(conn, nullptr);
    }

    // Descriptors that a shell or supervisor left open would otherwise be
    // inherited by every handler; only sockets passed to us are kept.
    unsigned passed = sockets_passed(program);
    take_notify_socket();
    if (passed != 0 && options.address_count != 0) {
        print_error("%s: -b cannot be used with sockets passed by a service manager; "
                    "set the addresses where the sockets are made (ListenStream=)\n",
                    program);
        exit(-1);
    }
    close_range(first_passed_fd + passed, ~0U, 0);
    own_listeners = passed == 0;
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
