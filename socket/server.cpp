// server: a fork-per-connection TCP greeting server.
//
// Usage: server PORT
//
// Listens on every IPv4 interface at PORT. Each accepted connection gets a
// handler process of its own, which sends a greeting, reads one message of at
// most 200 bytes, answers "howdy there!\n" if the message holds "hello" and
// "lamer\n" otherwise, and closes. The listener writes "<pid> child started"
// for each handler process and runs until it is stopped from outside.
#include "net_common.h"

#include <arpa/inet.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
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

// The buffer of stdout: a page of its own, which handler processes do not
// inherit (they would find it zero-filled, but they never print). The
// listener writes a progress line into it after every fork; were it an
// ordinary page, each write would copy it while a handler still shares it,
// costing the listener time and every handler a page of memory.
alignas(4096) static char progress_buffer[4096];

static void set_up_progress_output()
{
    setvbuf(stdout, progress_buffer, _IOFBF, sizeof progress_buffer);
    madvise(progress_buffer, sizeof progress_buffer, MADV_WIPEONFORK);
}

// Writes the progress line for a handler process at once. The buffer is
// empty again afterwards, also when the write failed: a line left in it
// would be written again by the next handler that exits.
static void write_progress_line(pid_t pid)
{
    printf("%d child started\n", pid);
    if (fflush(stdout) != 0)
        __fpurge(stdout);
}

// Serves one accepted connection in its own handler process: greeting, one
// read, one reply, close. Never returns; the process always ends with -1.
[[noreturn]] void handle_client(int conn)
{
    char text[message_limit + 1];

    write_all(conn, welcome, strlen(welcome));

    // A silent peer must not hold this process for ever: the read gives up
    // after the time limit and the message then counts as empty.
    struct timeval limit = {receive_timeout_seconds, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    ssize_t n = read_once(conn, text, message_limit);
    text[n > 0 ? n : 0] = '\0';

    // The text ends at its first zero byte; a keyword behind one is not seen.
    const char *reply = strstr(text, "hello") != nullptr ? msg : fail;
    write_all(conn, reply, strlen(reply));

    close(conn);
    exit(-1);
}

// Accept errors that concern only the connection being accepted (it was
// aborted or hit a network error) or an interruption: retry at once.
static bool is_transient_accept_error(int error)
{
    switch (error) {
    case EINTR:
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

// Reports a shortage of descriptors, memory or processes through perror, at
// most about once a second while it lasts, so that stderr is not flooded.
static void report_shortage(const char *call, unsigned *streak)
{
    if (*streak % report_every == 0)
        perror(call);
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

int main(int argc, char *argv[])
{
    open_standard_descriptors();
    if (argc != 2) {
        printf("Usage: %s PORT\n", argv[0]);
        exit(-1);
    }
    std::uint16_t port = port_or_exit(argv[0], argv[1]);

    in_addr any;
    any.s_addr = inet_addr("0.0.0.0");
    sockaddr_in endpoint = make_endpoint(any, port);
    socklen_t addrlen = sizeof endpoint;

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener == -1)
        report_and_exit("socket");
    if (bind(listener, reinterpret_cast<sockaddr *>(&endpoint), addrlen) == -1)
        report_and_exit("bind");
    // The largest queue the system allows: a burst of clients waits there
    // instead of being left connected to a queue that has overflowed.
    if (listen(listener, SOMAXCONN) == -1)
        report_and_exit("listen");

    // Ended handler processes are reaped by the kernel at once, so none is
    // left as a zombie. The disposition stays the default, so no signal ever
    // interrupts the listener.
    struct sigaction reap;
    memset(&reap, 0, sizeof reap);
    reap.sa_handler = SIG_DFL;
    reap.sa_flags = SA_NOCLDWAIT;
    sigaction(SIGCHLD, &reap, nullptr);

    set_up_progress_output();
    unsigned accept_streak = 0;
    unsigned fork_streak = 0;
    for (;;) {
        addrlen = sizeof endpoint;
        int conn = accept(listener, reinterpret_cast<sockaddr *>(&endpoint), &addrlen);
        if (conn == -1) {
            if (!is_transient_accept_error(errno)) {
                report_shortage("accept", &accept_streak);
                back_off();
            }
            continue;
        }
        accept_streak = 0;

        pid_t pid = fork();
        if (pid == 0) {
            // The handler drops the listening socket first: once the listener
            // is stopped, nobody must hold a queue that is never accepted from.
            close(listener);
            handle_client(conn);
        }

        if (pid == -1) {
            // Nobody can serve this client: closing the connection tells it
            // so at once, instead of leaving it to wait for a greeting.
            report_shortage("fork", &fork_streak);
            close(conn);
            back_off();
            continue;
        }
        fork_streak = 0;

        // The listener closes its copy so that the client sees the end of the
        // stream when the handler closes, and no descriptor piles up here.
        close(conn);

        write_progress_line(pid);
    }
}
