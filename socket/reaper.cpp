#include "reaper.h"

#include "listen_socket.h"
#include "notify.h"
#include "page_economy.h"
#include "signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

// The most ends written at once: well under PIPE_BUF, so that each write
// goes into the pipe whole or waits, and is never cut.
constexpr unsigned ends_per_write = 256;

// After a batch of ends, while they keep coming, the first process lets
// the next ones gather this long before it collects again: each wake-up
// costs a context switch, a signal and a few calls, which on a machine
// with few cores come out of the time that handlers and the listener
// could have had. The limits lose nothing to it worth counting: a source's
// place comes free at its handler's own notice (handler_start.h), and the
// total's only this much later.
constexpr long gathering_ns = 1000000;

// Room for the listener's messages to systemd that have come and are not
// yet sent: each is well under a pipe's 4,096 bytes.
constexpr std::size_t notes_room = 8192;

struct first_process {
    pid_t listener;
    int ends;          // the write end of the pipe that the ends go into
    int notes;         // the read end of the pipe of the listener's messages, or -1
    std::size_t kept;  // bytes of a message not yet whole
    char text[notes_room];
};

// Sends each whole message that the listener has written, as it wrote it.
void send_notes(first_process *p)
{
    for (;;) {
        ssize_t n = read(p->notes, p->text + p->kept, sizeof p->text - 1 - p->kept);
        if (n <= 0)
            return;  // none waiting (or the listener gone)
        p->kept += static_cast<std::size_t>(n);
        char *begin = p->text;
        char *end = p->text + p->kept;
        for (char *zero; (zero = static_cast<char *>(memchr(begin, '\0', static_cast<std::size_t>(end - begin))));) {
            notify_state(begin);
            begin = zero + 1;
        }
        p->kept = static_cast<std::size_t>(end - begin);
        memmove(p->text, begin, p->kept);
        // A message longer than the room could only come from a fault:
        // dropped, so that the next ones get through.
        if (p->kept == sizeof p->text - 1)
            p->kept = 0;
    }
}

// Ends the first process as the listener ended: with its exit status, or
// by its signal (without a core of its own: the listener's is the one
// that tells something), once its last messages have gone.
[[noreturn]] void end_as(first_process *p, int status)
{
    if (p->notes >= 0)
        send_notes(p);
    if (WIFEXITED(status))
        _exit(WEXITSTATUS(status));
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    end_by_signal(WTERMSIG(status));
}

// Collects every child that has ended, the listener's handlers and any that
// the server inherited, and passes their pids on, whole, in batches; then
// tells the listener that they are there. Once the listener is gone the
// write fails (SIGPIPE is not fatal here) and nobody needs them. Returns
// whether there were any.
bool collect_ended(first_process *p)
{
    bool any = false;
    std::uint32_t pids[ends_per_write];
    for (bool more = true; more;) {
        unsigned count = 0;
        int status = 0;
        pid_t pid;
        while (count < ends_per_write && (pid = waitpid(-1, &status, WNOHANG)) > 0) {
            if (pid == p->listener)
                end_as(p, status);
            pids[count++] = static_cast<std::uint32_t>(pid);
        }
        more = count == ends_per_write;
        if (count == 0)
            return any;
        any = true;
        while (write(p->ends, pids, count * sizeof *pids) == -1 && errno == EINTR) {
        }
        kill(p->listener, SIGCHLD);
    }
    return any;
}

// What the first process does from the split on: collects its children as
// they end and sends the listener's messages, until the listener ends.
[[noreturn]] void serve_listener(first_process *p)
{
    pollfd notes = {p->notes, POLLIN, 0};
    for (;;) {
        if (collect_ended(p)) {
            // Ends are coming: let more gather (a signal cuts it short).
            struct timespec gathering = {0, gathering_ns};
            nanosleep(&gathering, nullptr);
            if (p->notes >= 0)
                send_notes(p);
            continue;
        }
        // A stop signal, passed on, also ends the wait.
        if (wait_for_child_end_or(p->notes >= 0 ? &notes : nullptr))
            send_notes(p);
    }
}

// Closes every descriptor from first_passed_fd on but a and b (-1: none).
void close_all_but(int a, int b)
{
    int low = a < b ? a : b;
    int high = a < b ? b : a;
    unsigned from = first_passed_fd;
    for (int keep : {low, high}) {
        if (keep < static_cast<int>(from))
            continue;
        if (keep > static_cast<int>(from))
            close_range(from, static_cast<unsigned>(keep) - 1, 0);
        from = static_cast<unsigned>(keep) + 1;
    }
    close_range(from, ~0U, 0);
}

}  // namespace

int split_off_listener()
{
    int ends[2];
    int notes[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    if (notify_socket_known() && pipe2(notes, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(ends[0]);
        close(ends[1]);
        return -1;
    }
    pid_t first = getpid();
    pid_t listener = fork();
    if (listener == -1) {
        for (int fd : {ends[0], ends[1], notes[0], notes[1]})
            if (fd >= 0)
                close(fd);
        return -1;
    }
    if (listener == 0) {
        note_listener_process();
        // Without the first process nobody would collect the handlers, and
        // their places would never come free: the listener goes with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != first)
            raise(SIGKILL);
        close(ends[1]);
        // The listener reads what has come and goes on: it never waits here.
        fcntl(ends[0], F_SETFL, O_NONBLOCK);
        if (notes[0] >= 0) {
            close(notes[0]);
            relay_notifications_through(notes[1]);
        }
        start_handlers_beside_listener();
        return ends[0];
    }

    // The first process keeps only the standard descriptors and its ends of
    // the pipes: a listening socket that it held would go on taking
    // connections into its queue after the listener had closed its copy.
    static first_process p;
    p.listener = listener;
    p.ends = ends[1];
    p.notes = notes[0];
    close(ends[0]);
    if (notes[1] >= 0)
        close(notes[1]);
    close_all_but(p.ends, p.notes);
    forward_stop_signals_to(listener);
    serve_listener(&p);
}
